// The files a list names, for a walk that looks for the ones it does not (an update, and a
// check's search for new files): its paths compared as a check finds their files, not as the
// strings they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crclist/list_format.h"
#include "crclist/string_set.h"

namespace vordex {

// The files of a list kept as the names in each directory, and each directory as its name in
// its parent: a list of millions in a few tens of bytes an entry, where a set of whole paths
// keeps every directory's path again with each of its files. A large list is kept in parts,
// each on a thread of its own while the list is read, the entries handed to them in batches
// in turn; only the thread that adds the entries uses it.
class ListedPaths {
 public:
  ListedPaths();
  ~ListedPaths();
  ListedPaths(ListedPaths&& other) noexcept;
  ListedPaths& operator=(ListedPaths&& other) noexcept;

  // Adds the file the entry names as a check reads it: its path, or, when that is not there,
  // the path a list made on DOS or Windows means. Resolved from the current directory. Given
  // where the entry starts in its list (`at`) and the list's bytes, it makes room ahead for the
  // entries still to come, at the rate of those so far, but never for more than AHEAD_MOST
  // times as many as it holds (or AHEAD_ANY); a list of PARTS_FROM_BYTES or more is kept in
  // parts. Throws std::bad_alloc when memory runs out, also on a part's thread.
  void add(const ListEntry& entry, std::uint64_t at = 0, std::uint64_t list_bytes = 0);
  // Waits until every entry added is in its place; std::bad_alloc if memory ran out on the way.
  // names does it first, if it is not done.
  void settle();

  // A list's file read ahead in parts, while the thread that adds the entries reads it up to
  // the first part: each part from a line's start up to the next part, read on a thread of
  // its own for as long as its entries are a build's own (read_plain_entries).
  struct PartRead {
    std::uint64_t stop = 0;   // where the first entry it did not read begins: its end if it read all
    std::uint64_t lines = 0;  // line ends from its start to there
  };
  // Starts reading `file`, of `size` bytes, ahead in parts, for a list of PARTS_FROM_BYTES or
  // more where add would keep it in parts; where each starts, in order (none: it is not).
  std::vector<std::uint64_t> read_ahead(const os::File& file, std::uint64_t size);
  // What the part from the n-th start read, once it has.
  PartRead part_read(std::size_t n);
  // Takes the files of the part from the n-th start in (`keep`), or leaves them out: the
  // caller read that part of the list itself.
  void keep_part(std::size_t n, bool keep);
  // Leaves every part not yet kept out, and ends their threads: before the file closes.
  void stop_reading_ahead();
  // Whether the list names the file at path (as a walk forms it); counts the ones it does.
  bool names(std::string_view path);
  bool empty() const { return !any_; }
  std::uint64_t matched() const { return matched_; }

  // Entries added when the room ahead is first made, the factor between two times, and the
  // entries there may always be room for (a table of about a megabyte).
  static constexpr std::uint64_t FIRST_LOOK_AHEAD = 1024;
  static constexpr std::uint64_t AHEAD_MOST = 8;
  static constexpr std::uint64_t AHEAD_ANY = std::uint64_t{1} << 17;
  // The smallest list kept in parts, the parts at most, and the bytes of paths in a batch
  // handed to one (it is handed over once it holds that many or more).
  static constexpr std::uint64_t PARTS_FROM_BYTES = std::uint64_t{1} << 20;
  static constexpr unsigned MOST_PARTS = 3;
  static constexpr std::size_t BATCH_BYTES = std::size_t{64} << 10;
  // A part read ahead reads this many bytes at a time, and carries an entry cut at their end
  // into the next only when less than AHEAD_CARRIED of it is there: a longer one is left to the
  // list's own reader.
  static constexpr std::size_t AHEAD_CHUNK = std::size_t{256} << 10;
  static constexpr std::size_t AHEAD_CARRIED = std::size_t{64} << 10;

 private:
  class Part;
  struct Helper;
  struct Ahead;
  // The one spelling of path: path itself, or formed in key_.
  std::string_view path_key(std::string_view path);
  // Starts the parts' threads for a list of list_bytes; none where there is one CPU to use,
  // under a limit of the address space, or where no thread can be started.
  void start_helpers(std::uint64_t list_bytes);
  // Hands the batch under way to the next part's thread, waiting while that has enough.
  void hand_over();

  std::vector<std::unique_ptr<Part>> parts_;      // one, or each helper's
  std::vector<std::unique_ptr<Helper>> helpers_;  // none once settled
  std::vector<std::unique_ptr<Ahead>> aheads_;    // the parts read ahead, until kept or left out
  std::uint64_t first_ahead_ = 0;                 // where the first of them starts
  std::string batch_;                             // paths for the next helper, each after its length
  std::uint64_t batch_at_ = 0;                    // where the batch's last entry starts in its list
  std::size_t next_helper_ = 0;
  std::size_t part_ = 0;  // the part that named the file named last
  std::string key_;       // reused: a lookup allocates nothing
  bool any_ = false;
  bool looked_at_size_ = false;
  std::uint64_t matched_ = 0;
};

}  // namespace vordex
