#include "crclist/listed_paths.h"

#include <algorithm>

#include "platform/os.h"

namespace vordex {

namespace {

// Forms in `key` one spelling of `path`: no empty or "." components ("./a//b/." is "a/b"),
// the separators this system's own; "" for the directory itself. ".." is kept: through a link
// it leads elsewhere than its text says.
void form_path_key(std::string& key, std::string_view path) {
  key.clear();
  if (!path.empty() && os::is_separator(path.front())) key += os::SEPARATOR;
  const std::size_t root = key.size();
  for (std::size_t at = 0; at <= path.size();) {
#ifdef _WIN32
    std::size_t end = path.find_first_of("\\/", at);
#else
    std::size_t end = path.find('/', at);
#endif
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (key.size() > root) key += os::SEPARATOR;
      key.append(part);
    }
    at = end + 1;
  }
}

// Whether path is its one spelling already (form_path_key would give it back as it is), as
// nearly every path a list or a walk gives is.
bool is_one_spelling(std::string_view path) {
#ifdef _WIN32
  if (path.find('/') != std::string_view::npos) return false;
#endif
  std::size_t at = !path.empty() && os::is_separator(path.front()) ? 1 : 0;
  for (;;) {
    std::size_t end = path.find(os::SEPARATOR, at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == ".") return false;
    if (end == path.size()) return true;
    at = end + 1;
  }
}

void form_key(std::string& key, std::uint64_t dir, std::string_view name) {
  key.clear();
  for (; dir >= 0x80; dir >>= 7) key += static_cast<char>((dir & 0x7f) | 0x80);
  key += static_cast<char>(dir);
  key.append(name);
}

}  // namespace

std::string_view ListedPaths::path_key(std::string_view path) {
  if (is_one_spelling(path)) return path;
  form_path_key(key_, path);
  return key_;
}

std::optional<std::uint64_t> ListedPaths::dir_number(std::string_view dir, bool add) {
  std::uint64_t number = 0;
  std::size_t at = 0;
  if (!dir.empty() && os::is_separator(dir.front())) {
    number = 1;
    at = 1;
  }
  while (at < dir.size()) {
    std::size_t end = at;
    while (!os::is_separator(dir[end])) ++end;  // a directory's key ends with a separator
    form_key(dir_key_, number, dir.substr(at, end - at));
    const std::optional<std::uint64_t> place = add ? dirs_.insert(dir_key_) : dirs_.find(dir_key_);
    if (!place) return std::nullopt;
    number = *place + 2;
    at = end + 1;
  }
  return number;
}

bool ListedPaths::form_file_key(std::string_view key, bool add) {
  std::size_t name = key.size();
  while (name > 0 && !os::is_separator(key[name - 1])) --name;
  const std::string_view dir = key.substr(0, name);
  if (!last_dir_number_ || dir != last_dir_) {
    last_dir_number_ = dir_number(dir, add);
    last_dir_.assign(dir);
  }
  if (!last_dir_number_) return false;
  form_key(file_key_, *last_dir_number_, key.substr(name));
  return true;
}

void ListedPaths::add(const ListEntry& entry, std::uint64_t at, std::uint64_t list_bytes) {
  // Room made ahead, as the table found again at each doubling costs as much as the adds. Only
  // a few times, each for at most AHEAD_MOST times as many (or AHEAD_ANY), so that entries that
  // grow longer further on cost no more than a few doublings' room.
  if (++added_ == next_look_ahead_) {
    next_look_ahead_ *= AHEAD_MOST;
    if (at > 0 && list_bytes > at) {
      const double expected = static_cast<double>(list_bytes) / static_cast<double>(at) * static_cast<double>(added_);
      const double most = static_cast<double>(std::max(added_ * AHEAD_MOST, AHEAD_ANY));
      files_.reserve(static_cast<std::size_t>(std::min(expected, most)));
    }
  }
  // A check tries the path first and what a DOS list means only when that is not there.
  const bool foreign = !entry.foreign.empty() && !os::info_at(entry.path.c_str());
  form_file_key(path_key(foreign ? entry.foreign : entry.path), true);
  files_.add(file_key_);
}

bool ListedPaths::names(std::string_view path) {
  if (files_.empty()) return false;
  if (!form_file_key(path_key(path), false) || !files_.contains_in_turn(file_key_, last_file_)) return false;
  ++matched_;
  return true;
}

}  // namespace vordex
