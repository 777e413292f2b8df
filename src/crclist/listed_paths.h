// The files a list names, for a walk that looks for the ones it does not (an update, and a
// check's search for new files): its paths compared as a check finds their files, not as the
// strings they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "crclist/list_format.h"

namespace vordex {

// One spelling of a path: no empty or "." components ("./a//b/." is "a/b"), the separators
// this system's own; "" for the directory itself. ".." is kept: through a link it leads
// elsewhere than its text says.
std::string path_key(std::string_view path);

class ListedPaths {
 public:
  // Adds the file the entry names as a check reads it: its path, or, when that is not there,
  // the path a list made on DOS or Windows means. Resolved from the current directory.
  void add(const ListEntry& entry);
  // Whether the list names the file at path (as a walk forms it); counts the ones it does.
  bool names(std::string_view path);
  bool empty() const { return keys_.empty(); }
  std::uint64_t matched() const { return matched_; }

 private:
  std::unordered_set<std::string> keys_;
  std::uint64_t matched_ = 0;
};

}  // namespace vordex
