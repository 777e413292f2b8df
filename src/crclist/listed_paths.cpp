#include "crclist/listed_paths.h"

#include "platform/os.h"

namespace vordex {

std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  if (!path.empty() && os::is_separator(path.front())) key += os::SEPARATOR;
  const std::size_t root = key.size();
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = at;
    while (end < path.size() && !os::is_separator(path[end])) ++end;
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (key.size() > root) key += os::SEPARATOR;
      key.append(part);
    }
    at = end + 1;
  }
  return key;
}

void ListedPaths::add(const ListEntry& entry) {
  // A check tries the path first and what a DOS list means only when that is not there.
  const bool foreign = !entry.foreign.empty() && !os::info_at(entry.path.c_str());
  keys_.insert(path_key(foreign ? entry.foreign : entry.path));
}

bool ListedPaths::names(std::string_view path) {
  if (keys_.empty() || keys_.count(path_key(path)) == 0) return false;
  ++matched_;
  return true;
}

}  // namespace vordex
