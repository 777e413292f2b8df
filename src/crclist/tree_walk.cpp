// The walk is a loop over a stack of directory levels rather than a recursion, so that no
// depth of tree can exhaust the call stack. Names are resolved against the open directory of
// their level, never as whole paths, so path length costs nothing and no path is limited to
// what one system call takes. To keep the number of open files small whatever the depth, a
// level deeper than OPEN_LEVELS reads the rest of its listing into memory and closes its
// directory before descending, and gets it back through the child's ".." on the way up.
//
// With listers, a level's entries are read a window at a time, and the directories among them
// are opened and listed ahead on the listers, a few at a time, while this thread queues the
// files before them: it keeps the order and shows the lines, and that is all it has time for.
// Whatever a lister could not do, this thread does itself when it comes to that entry, as it
// would without listers, so that every message and every entry is the same.

#include "crclist/tree_walk.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "console/console.h"
#include "console/fatal_error.h"

namespace vordex {
namespace {

constexpr std::size_t OPEN_LEVELS = 64;
// Subdirectories of one level that may be listed ahead at once.
constexpr std::size_t LEVEL_AHEAD = MAX_LISTINGS_AHEAD / 2;

// Whether the walk leaves the entry `name` of its deepest level out (the rules of --hidden and
// --exclude): neither listed nor entered. `is_directory`: known to be one.
bool left_out(Walk& walk, std::string_view name, bool is_directory) {
  if (walk.skipped_in && name == walk.skipped_name && walk.levels.back().device == walk.skipped_in->device &&
      walk.levels.back().inode == walk.skipped_in->inode)
    return true;
  // Names that begin with a dot are hidden, as are "." and "..".
  if (name.front() == '.' && (walk.rules == nullptr || !walk.rules->hidden || name == "." || name == "..")) return true;
  if (walk.rules == nullptr || walk.rules->excludes.empty()) return false;
  std::string& path = walk.below_top;
  path.assign(walk.path, walk.top_size, walk.levels.back().path_size - walk.top_size);
  path += name;
  if constexpr (os::SEPARATOR != '/') std::replace(path.begin(), path.end(), os::SEPARATOR, '/');
  return excluded(*walk.rules, path, is_directory, os::SEPARATOR != '/');
}

// Searching lines, where the visitor has them and the report is not quiet.
bool shows_searching(const Walk& walk) { return walk.visitor->shows_searching() && !walk.report->options.quiet; }

SharedDir share(os::File dir) { return share_directory(std::move(dir)); }

void park(Level& level) {
  if (level.listing.is_open()) {
    os::DirEntry entry;
    while (level.listing.next(entry)) level.saved.push_back({entry.name, entry.hint});
    level.windowed = false;
  }
  level.listing.close();
  level.dir.reset();
}

// Reads the level's next window of entries, once every one of the last was visited.
void refill_window(Level& level) {
  level.saved.clear();
  level.next_saved = 0;
  level.next_to_ask = 0;
  if (!read_entries(level.listing, level.saved, LISTED_BYTES)) level.listing.close();
}

bool next_in_level(Level& level, os::DirEntry& entry) {
  if (level.windowed && level.next_saved == level.saved.size() && level.listing.is_open()) refill_window(level);
  if (level.next_saved == level.saved.size()) return level.listing.next(entry);
  const ListedEntry& saved = level.saved[level.next_saved++];
  entry = {saved.name.c_str(), saved.hint};
  return true;
}

// Asks the listers for the directories of the deepest level's window, as many as may wait.
// Only a level of the first OPEN_LEVELS has a window, which bounds their memory.
void list_ahead(Walk& walk) {
  if (walk.listers == nullptr) return;
  Level& level = walk.levels.back();
  // A few for each level, so that the levels below this one find room too; asked for several
  // at once, once half of them are taken.
  if (!level.windowed || !level.is_open() || level.ahead.size() > LEVEL_AHEAD / 2) return;
  std::vector<std::string>& names = walk.names_to_list;
  names.clear();
  const std::size_t first = level.ahead.size();
  // Not an entry visited already: the window may have been refilled since the last ask, and an
  // entry asked behind the walk would never be taken, holding up every one asked after it.
  level.next_to_ask = std::max(level.next_to_ask, level.next_saved);
  for (; level.next_to_ask < level.saved.size(); ++level.next_to_ask) {
    const ListedEntry& e = level.saved[level.next_to_ask];
    if (e.hint != os::EntryHint::directory || left_out(walk, e.name, true)) continue;
    if (listings_ahead(*walk.listers) + names.size() >= MAX_LISTINGS_AHEAD || level.ahead.size() >= LEVEL_AHEAD) break;
    level.ahead.push_back({level.next_to_ask, 0});
    names.push_back(e.name);
  }
  if (names.empty()) return;
  const std::uint64_t ticket =
      ask_listings(*walk.listers, level.dir, names, std::string_view(walk.path).substr(0, level.path_size));
  for (std::size_t i = first; i < level.ahead.size(); ++i) level.ahead[i].ticket = ticket + (i - first);
}

// The listers' listing of the entry the deepest level visits now, if they were asked for it.
std::optional<ListedDir> listed_ahead(Walk& walk) {
  Level& level = walk.levels.back();
  if (level.ahead.empty() || level.ahead.front().entry + 1 != level.next_saved) return std::nullopt;
  const std::uint64_t ticket = level.ahead.front().ticket;
  level.ahead.pop_front();
  // The listing may not be in yet: the files met so far go to the readers meanwhile.
  if (walk.queue != nullptr) walk.queue->hand_over();
  return take_listing(*walk.listers, ticket);
}

bool is_level_dir(const os::File& dir, const Level& level) {
  const auto info = dir ? os::info_of(dir) : std::nullopt;
  return info && info->device == level.device && info->inode == level.inode;
}

bool on_walk_path(const Walk& walk, const os::Info& info) {
  return std::any_of(walk.levels.begin(), walk.levels.end(),
                     [&](const Level& level) { return level.device == info.device && level.inode == info.inode; });
}

// The name of level i in the directory of level i - 1.
std::string level_name(const Walk& walk, std::size_t i) {
  const std::size_t start = walk.levels[i - 1].path_size;
  return walk.path.substr(start, walk.levels[i].path_size - 1 - start);
}

// Opens a parked level's directory again, from its child when that is really its parent,
// otherwise (the child was reached through a link) name by name from the deepest open level,
// or from the top directory's own path when none is open.
void unpark(Walk& walk, std::size_t index, const os::File& child) {
  Level& level = walk.levels[index];
  os::File dir =
      open_in_walk(walk, walk.path.substr(0, level.path_size - 1), [&] { return os::open_directory(child, ".."); });
  if (!is_level_dir(dir, level)) {
    std::size_t next = index;
    while (next > 0 && !walk.levels[next - 1].is_open()) --next;
    // Levels next..index are opened by name, each in the one before; level 0 by its path.
    dir = next == 0 ? os::open_directory(walk.path.substr(0, walk.levels[0].path_size).c_str())
                    : os::open_directory(*walk.levels[next - 1].dir, level_name(walk, next).c_str());
    for (std::size_t i = next + 1; i <= index && dir; ++i) dir = os::open_directory(dir, level_name(walk, i).c_str());
    if (!is_level_dir(dir, level)) {
      const std::string path = walk.path.substr(0, level.path_size - 1);
      if (!dir && os::out_of_descriptors(os::last_error_code())) out_of_descriptors(path, os::last_error_text());
      stat_failed(path);
    }
  }
  level.dir = share(std::move(dir));
  level.dir_serial = new_directory_serial();
}

// Enters the directory of `listed`: its entries read ahead, if any, come first.
void push_level(Walk& walk, ListedDir listed) {
  if (walk.levels.size() >= OPEN_LEVELS) park(walk.levels.back());
  const bool windowed = walk.listers != nullptr && walk.levels.size() < OPEN_LEVELS;
  walk.levels.push_back({.dir = std::move(listed.dir),
                         .dir_serial = new_directory_serial(),
                         .listing = {},
                         .saved = std::move(listed.entries),
                         .next_saved = 0,
                         .windowed = windowed,
                         .next_to_ask = 0,
                         .ahead = {},
                         .path_size = walk.path.size(),
                         .device = listed.info.device,
                         .inode = listed.info.inode});
  Level& level = walk.levels.back();
  // The listing reads the same directory object, which moved with its shared pointer.
  level.listing = std::move(listed.rest);
  if (windowed && level.saved.empty() && level.listing.is_open()) refill_window(level);
  list_ahead(walk);
}

void push_level(Walk& walk, os::File dir, const os::Info& info) {
  ListedDir listed;
  listed.dir = share(std::move(dir));
  listed.info = info;
  listed.rest = os::Listing(*listed.dir);
  push_level(walk, std::move(listed));
}

void pop_level(Walk& walk) {
  const Level child = std::move(walk.levels.back());
  walk.levels.pop_back();
  if (!walk.levels.empty() && !walk.levels.back().is_open()) unpark(walk, walk.levels.size() - 1, *child.dir);
  if (!walk.levels.empty()) list_ahead(walk);
}

// A file the walk met, to be read and listed in its turn, unless its list names it already.
void queue_file(Walk& walk, const Level& level, const os::DirEntry& entry, FileJob::StatWhen stat_when) {
  // Read here through the walk's own form of its path, but never by a check of the list.
  if (os::is_reserved_name(entry.name)) {
    // Its own reason, in every form.
    walk.queue->add_line("Skipping device name ", walk.path, "!\n", &walk.report->counts.not_listed);
    return;
  }
  if (!walk.known.empty()) {
    ++walk.files_met;
    if (walk.known.names(walk.path)) return;
  }
  walk.visitor->file(walk, level, entry, stat_when);
}

void visit(Walk& walk, const os::DirEntry& entry) {
  // Devices, FIFOs and sockets are never opened: a FIFO would hang the walk and a device
  // might never end or act on being opened.
  if (entry.hint == os::EntryHint::special) return;
  // Freeing descriptors never closes the deepest level, so dir stays open throughout.
  const SharedDir& dir = walk.levels.back().dir;
  const auto open_entry = [&] { return os::open_for_reading(*dir, entry.name); };
  if (entry.hint == os::EntryHint::regular) {
    queue_file(walk, walk.levels.back(), entry, FileJob::StatWhen::after_failure);
    return;
  }
  // Only an entry the listing cannot tell the kind of may be a link.
  if (entry.hint == os::EntryHint::unknown && walk.rules != nullptr && walk.rules->no_follow &&
      os::is_link_at(*dir, entry.name)) {
    ++walk.report->counts.links_skipped;
    return;
  }
  std::optional<os::Info> info;
  os::File file;
  int error = 0;  // the system's code for why the entry could not be opened or its status read
  std::optional<ListedDir> listed = entry.hint == os::EntryHint::directory ? listed_ahead(walk) : std::nullopt;
  if (listed && listed->dir) {
    info = listed->info;
  } else if (entry.hint == os::EntryHint::unknown) {
    // A link: what it leads to decides whether it may be opened at all.
    info = os::info_at(*dir, entry.name);
    if (!info) error = os::last_error_code();
    if (info && info->kind == os::Kind::regular) {
      queue_file(walk, walk.levels.back(), entry, FileJob::StatWhen::never);
      return;
    }
    if (info && info->kind == os::Kind::directory) {
      file = open_in_walk(walk, walk.path, open_entry);
      if (!file) error = os::last_error_code();
    }
  } else {
    file = open_in_walk(walk, walk.path, open_entry);
    if (!file) error = os::last_error_code();
    info = file ? os::info_of(file) : os::info_at(*dir, entry.name);
    if (!info) error = os::last_error_code();
  }
  if (!info) {
    // Gone since the directory was listed, or a link that leads nowhere (its target missing,
    // its links in a loop): like a file that cannot be opened. Only a fault of the system
    // itself, such as an I/O error, leaves the walk unable to go on.
    const bool unreachable = os::entry_unreachable(error);
    if (unreachable || !os::entry_exists(*dir, entry.name)) {
      walk_problem(walk, "Could not open ", error);
      return;
    }
    stat_failed(walk.path);
  }

  switch (info->kind) {
    case os::Kind::other:
      return;
    case os::Kind::regular:
      // A directory that became a file since the walk listed it.
      walk_problem(walk, "Could not open ", "no longer a directory");
      return;
    case os::Kind::directory:
      // A pattern for directories only decides once the entry is known to be one.
      if (entry.hint != os::EntryHint::directory && walk.rules != nullptr && left_out(walk, entry.name, true)) return;
      if (on_walk_path(walk, *info)) {
        // Not counted: what is below it is listed by the way the walk first came to it.
        walk.queue->add_line("Skipping directory loop ", walk.path, "!\n");
        return;
      }
      if (shows_searching(walk)) walk.queue->add_line("Searching ", walk.path, "\n");
      // A directory that cannot be read says so: a subtree must not go missing silently.
      if (!file && !(listed && listed->dir)) {
        walk_problem(walk, "Could not open ", error);
        return;
      }
      walk.path += os::SEPARATOR;
      if (file)
        push_level(walk, std::move(file), *info);
      else
        push_level(walk, std::move(*listed));
      return;
  }
}

void walk_tree(Walk& walk) {
  os::DirEntry entry;
  while (!walk.levels.empty()) {
    if (!next_in_level(walk.levels.back(), entry)) {
      pop_level(walk);
      continue;
    }
    if (left_out(walk, entry.name, entry.hint == os::EntryHint::directory)) continue;
    walk.path.resize(walk.levels.back().path_size);
    walk.path += entry.name;
    visit(walk, entry);
  }
}

}  // namespace

void walk_problem(Walk& walk, std::string_view head, int error) {
  walk.queue->add_line(head, walk.path, problem_end(*walk.report, error, "!\n"), &walk.report->counts.not_listed);
}

void walk_problem(Walk& walk, std::string_view head, std::string_view why) {
  walk.queue->add_line(head, walk.path, problem_end(*walk.report, why, "!\n"), &walk.report->counts.not_listed);
}

[[noreturn]] void stat_failed(const std::string& path) {
  fatal_error("Error reading stat from file %s!\n", console_text(path).c_str());
}

[[noreturn]] void out_of_descriptors(const std::string& path, const char* reason) {
  fatal_error("Can't open %s: %s\n", console_text(path).c_str(), reason);
}

bool free_descriptors(Walk& walk) {
  bool freed = false;
  if (walk.listers != nullptr && listings_ahead(*walk.listers) != 0) {
    drop_listings(*walk.listers);
    freed = true;
  }
  for (std::size_t i = 0; i + 1 < walk.levels.size(); ++i)
    if (walk.levels[i].is_open()) {
      park(walk.levels[i]);
      freed = true;
    }
  return freed;
}

std::string walk_path_of(const char* given) {
  std::string path = given;
  if (!path.empty() && os::is_separator(path.back())) path.pop_back();
  return path;
}

TopDirectory open_input_directory(const std::string& path, const char* given) {
  os::File top = os::open_directory((path + os::SEPARATOR).c_str());
  if (!top && os::out_of_descriptors(os::last_error_code())) out_of_descriptors(path, os::last_error_text());
  const auto info = top ? os::info_of(top) : std::nullopt;
  if (!info) fatal_error("Can't open input directory: %s\n", console_text(given).c_str());
  return {std::move(top), *info};
}

void walk_below(Walk& walk, TopDirectory top) {
  const std::string given = walk.path;
  walk.path += os::SEPARATOR;
  walk.top_size = walk.path.size();
  push_level(walk, std::move(top.dir), top.info);
  walk_tree(walk);
  // A list whose paths start elsewhere, or are spelled otherwise, would have every file
  // listed again, or called new, without a word.
  if (walk.files_met != 0 && walk.known.matched() == 0)
    walk.queue->add_line("Warning: no file below ", given,
                         " is named in the list as a check finds it: its paths may start elsewhere (see -C)\n");
}

}  // namespace vordex
