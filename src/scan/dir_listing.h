// A directory's entries read ahead of the walk that visits them: opened and listed on another
// thread, up to a bound, and handed over with the listing open where it goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"

namespace vordex {

struct ListedEntry {
  std::string name;
  os::EntryHint hint;
};

struct ListedDir {
  std::shared_ptr<const os::File> dir;  // null: not read ahead, the walk opens it itself
  os::Info info{};                      // of dir
  std::vector<ListedEntry> entries;     // its first entries, in its own order
  os::Listing rest;                     // its entries after those; declared after dir, which it reads
};

// A directory for the walk and its files' jobs to share; null for none. Its count, which the
// walk changes with every file it queues, lies on a cache line apart from the descriptor
// that the readers read.
std::shared_ptr<const os::File> share_directory(os::File dir);

// The memory one directory's entries read ahead may take, names and all.
inline constexpr std::size_t LISTED_BYTES = std::size_t{64} * 1024;

// Appends listing's next entries to out until it ends (then false) or out holds about
// max_bytes; throws std::bad_alloc.
bool read_entries(os::Listing& listing, std::vector<ListedEntry>& out, std::size_t max_bytes);

// Opens name in parent as the walk opens an entry, and reads its status and its first entries,
// if it is a directory. Whatever fails leaves the result's dir null, for the walk to try the
// entry itself and tell what is wrong as it always does. Throws nothing.
ListedDir list_directory(const std::shared_ptr<const os::File>& parent, const std::string& name) noexcept;

// A directory as another process of the run listed it, by its path: its status there and its
// entries, in its own order, when they all fit in LISTED_BYTES.
struct ListedElsewhere {
  bool listed = false;  // it opened there as a directory
  bool whole = false;   // entries are all of it
  std::uint64_t inode = 0, size = 0;
  std::vector<ListedEntry> entries;
};

// Lists the directory at path, for another process: as much as LISTED_BYTES holds. Throws
// std::bad_alloc.
ListedElsewhere list_directory_at(const std::string& path);

// list_directory, with the entries listed elsewhere taken for this directory's own when they
// are all of it and it is the same directory (its inode and size: another machine may number
// the device differently); otherwise it is listed here. Throws nothing.
ListedDir adopt_listing(const std::shared_ptr<const os::File>& parent, const std::string& name,
                        ListedElsewhere elsewhere) noexcept;

}  // namespace vordex
