// The files a list names, for a walk that looks for the ones it does not (an update, and a
// check's search for new files): its paths compared as a check finds their files, not as the
// strings they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crclist/list_format.h"
#include "crclist/string_set.h"

namespace vordex {

// The files of a list kept as the names in each directory, and each directory as its name in
// its parent: a list of millions in a few tens of bytes an entry, where a set of whole paths
// keeps every directory's path again with each of its files.
class ListedPaths {
 public:
  // Adds the file the entry names as a check reads it: its path, or, when that is not there,
  // the path a list made on DOS or Windows means. Resolved from the current directory. Given
  // where the entry starts in its list (`at`) and the list's bytes, it makes room ahead for the
  // entries still to come, at the rate of those so far, but never for more than AHEAD_MOST
  // times as many as it holds (or AHEAD_ANY).
  void add(const ListEntry& entry, std::uint64_t at = 0, std::uint64_t list_bytes = 0);
  // Whether the list names the file at path (as a walk forms it); counts the ones it does.
  bool names(std::string_view path);
  bool empty() const { return files_.empty(); }
  std::uint64_t matched() const { return matched_; }

  // Entries added when the room ahead is first made, the factor between two times, and the
  // entries there may always be room for (a table of about a megabyte).
  static constexpr std::uint64_t FIRST_LOOK_AHEAD = 1024;
  static constexpr std::uint64_t AHEAD_MOST = 8;
  static constexpr std::uint64_t AHEAD_ANY = std::uint64_t{1} << 17;

 private:
  // The number of the directory `dir` (a path's one spelling up to and with its last
  // separator), adding it when `add`; none when it is not one the list names files in.
  std::optional<std::uint64_t> dir_number(std::string_view dir, bool add);
  // The one spelling of path: path itself, or formed in key_.
  std::string_view path_key(std::string_view path);
  // Forms the key of the file at `key` (a path's one spelling) in `file_key_`; false when its
  // directory is none the list names files in (and `add` false).
  bool form_file_key(std::string_view key, bool add);

  // A key: the number of a directory (seven bits a byte) and a name in it. A directory's number
  // is 0 for where the run works, 1 for the root, and 2 past its key's place in `dirs_`.
  StringSet dirs_;
  StringSet files_;
  std::string key_, file_key_, dir_key_, last_dir_;  // reused: a lookup allocates nothing
  std::optional<std::uint64_t> last_dir_number_;     // that of `last_dir_`: the walk stays in one
  // Where the file found last is kept in `files_`: a walk meets most files in the order that the
  // build that made the list met them, so the next one named is most often the next one kept.
  std::uint64_t last_file_ = StringSet::BEFORE_FIRST;
  std::uint64_t matched_ = 0;
  std::uint64_t added_ = 0, next_look_ahead_ = FIRST_LOOK_AHEAD;
};

}  // namespace vordex
