// Threads that open and list a build's directories ahead of its walk, so that the walk's own
// thread, which keeps the order and shows every line, spends its time on the lines. Only the
// thread that starts them asks for listings and takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/dir_listing.h"

namespace vordex {

struct Listers;
struct StopListers {
  // Gives up the listings not taken, and joins the threads.
  void operator()(Listers* listers) const;
};
using ListersHandle = std::unique_ptr<Listers, StopListers>;

// Listings asked for and not yet taken, at most: each holds its directory open and up to
// LISTED_BYTES of its entries.
inline constexpr std::size_t MAX_LISTINGS_AHEAD = 64;

// Directories a remote lister asks for at once, at most: each ask is a message each way.
inline constexpr std::size_t MAX_LISTED_AT_ONCE = 8;

// Listers in other processes (the other ranks of an MPI job): lister n lists `count`
// directories by their paths through list(n, paths, count, out), false if it could not ask,
// and then they are listed here. Each listing is taken only as adopt_listing takes it.
class RemoteListers {
 public:
  virtual ~RemoteListers() = default;
  // How many there are.
  virtual unsigned count() const = 0;
  virtual bool list(unsigned lister, const std::string* paths, std::size_t count, ListedElsewhere* out) const = 0;
};

// Starts up to `count` threads, and with `remote` one for each of its first `remote_count`
// listers; null if not one could be started.
ListersHandle start_listers(unsigned count, const RemoteListers* remote = nullptr, unsigned remote_count = 0);
// Listings asked for and not yet taken.
std::size_t listings_ahead(const Listers& listers);
// Asks for the directory `name` in parent to be listed (list_directory); its ticket.
// parent_path is parent's path with its separator, for remote listers.
std::uint64_t ask_listing(Listers& listers, const std::shared_ptr<const os::File>& parent, std::string name,
                          std::string_view parent_path = {});
// Asks for each of names in parent at once; the first one's ticket, the others' follow it.
std::uint64_t ask_listings(Listers& listers, const std::shared_ptr<const os::File>& parent,
                           std::vector<std::string>& names, std::string_view parent_path = {});
// The listing of ticket, once done.
ListedDir take_listing(Listers& listers, std::uint64_t ticket);
// Every listing not yet taken gives its directory back and is taken as not read ahead: the
// process has run out of descriptors.
void drop_listings(Listers& listers);

}  // namespace vordex
