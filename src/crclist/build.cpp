// Build mode: walk the tree below the input directory depth first and list every file.
//
// The walk is a loop over a stack of directory levels rather than a recursion, so that no
// depth of tree can exhaust the call stack. Names are resolved against the open directory of
// their level, never as whole paths, so path length costs nothing and no path is limited to
// what one system call takes. To keep the number of open files small whatever the depth, a
// level deeper than OPEN_LEVELS reads the rest of its listing into memory and closes its
// directory before descending, and gets it back through the child's ".." on the way up.

#include <algorithm>
#include <string>
#include <vector>

#include "crc/crc32.h"
#include "crclist/crclist.h"
#include "crclist/list_writer.h"
#include "front/console.h"
#include "front/fatal_error.h"

namespace vordex {
namespace {

constexpr std::size_t OPEN_LEVELS = 64;

struct SavedEntry {
  std::string name;
  os::EntryHint hint;
};

struct Level {
  os::Listing* listing;      // null once the level is parked
  os::File dir;              // where its names resolve; NO_FILE while parked
  std::vector<SavedEntry> saved;  // what a parked level has still to visit
  std::size_t next_saved;
  std::size_t path_size;     // length of its path with the trailing '/'
  std::uint64_t device, inode;
};

struct Walk {
  ListWriter& list;
  std::string& path;
  std::vector<Level> levels;
};

void put_line(std::string_view what, std::string_view path, std::string_view end) {
  console_put(what);
  console_put(path);
  console_put(end);
  console_flush();
}

[[noreturn]] void stat_failed(Walk& walk) {
  flush_list(walk.list);
  fatal_error("Error reading stat from file %s!\n", walk.path.c_str());
}

bool on_walk_path(const Walk& walk, const os::Info& info) {
  return std::any_of(walk.levels.begin(), walk.levels.end(), [&](const Level& level) {
    return level.device == info.device && level.inode == info.inode;
  });
}

void park(Level& level) {
  if (level.listing == nullptr) {  // parked before: its entries are saved already
    os::close_file(level.dir);
    level.dir = os::NO_FILE;
    return;
  }
  os::DirEntry entry;
  while (os::next_entry(level.listing, entry)) level.saved.push_back({entry.name, entry.hint});
  os::end_listing(level.listing);
  level.listing = nullptr;
  level.dir = os::NO_FILE;
}

bool next_in_level(Level& level, os::DirEntry& entry) {
  if (level.listing != nullptr) return os::next_entry(level.listing, entry);
  if (level.next_saved == level.saved.size()) return false;
  const SavedEntry& saved = level.saved[level.next_saved++];
  entry = {saved.name.c_str(), saved.hint};
  return true;
}

bool is_level_dir(os::File dir, const Level& level) {
  const auto info = dir == os::NO_FILE ? std::nullopt : os::info_of(dir);
  return info && info->device == level.device && info->inode == level.inode;
}

// Opens a parked level's directory again, from its child when that is really its parent,
// otherwise (the child was reached through a link) name by name from the deepest open level.
void unpark(Walk& walk, std::size_t index, os::File child) {
  Level& level = walk.levels[index];
  os::File dir = os::open_directory(child, "..");
  if (!is_level_dir(dir, level)) {
    os::close_file(dir);
    std::size_t open = index;
    while (walk.levels[open].dir == os::NO_FILE) --open;
    dir = walk.levels[open].dir;
    for (std::size_t i = open + 1; i <= index && dir != os::NO_FILE; ++i) {
      const std::size_t from = walk.levels[i - 1].path_size;
      const std::string name = walk.path.substr(from, walk.levels[i].path_size - 1 - from);
      const os::File next = os::open_directory(dir, name.c_str());
      if (i - 1 != open) os::close_file(dir);
      dir = next;
    }
    if (!is_level_dir(dir, level)) {
      walk.path.resize(level.path_size - 1);
      stat_failed(walk);
    }
  }
  level.dir = dir;
}

void push_level(Walk& walk, os::File dir, const os::Info& info) {
  if (walk.levels.size() >= OPEN_LEVELS) park(walk.levels.back());
  os::Listing* listing = os::start_listing(dir);
  if (listing == nullptr) return;
  walk.levels.push_back(
      {listing, os::listing_dir(listing), {}, 0, walk.path.size(), info.device, info.inode});
}

void pop_level(Walk& walk) {
  Level child = std::move(walk.levels.back());
  walk.levels.pop_back();
  if (!walk.levels.empty() && walk.levels.back().dir == os::NO_FILE)
    unpark(walk, walk.levels.size() - 1, child.dir);
  if (child.listing != nullptr)
    os::end_listing(child.listing);
  else
    os::close_file(child.dir);
}

void scan_file(Walk& walk, os::File file, const os::Info& info) {
  console_put("Scanning ");
  console_put(walk.path);
  console_put(" ");
  const auto crc = file_crc(file, info.size);
  os::close_file(file);
  if (!crc) {
    console_put("Error:  Could not read file\n");
  } else {
    console_put("\n");
    add_entry(walk.list, *crc, walk.path);
  }
  console_flush();
}

void visit(Walk& walk, const os::DirEntry& entry) {
  // Devices, FIFOs and sockets are never opened: a FIFO would hang the walk and a device
  // might never end or act on being opened.
  if (entry.hint == os::EntryHint::special) return;
  const os::File dir = walk.levels.back().dir;
  os::File file = os::NO_FILE;
  std::optional<os::Info> info;
  if (entry.hint == os::EntryHint::unknown) {
    // A link: what it leads to decides whether it may be opened at all.
    info = os::info_at(dir, entry.name);
    if (info && info->kind != os::Kind::other) file = os::open_for_reading(dir, entry.name);
  } else {
    file = os::open_for_reading(dir, entry.name);
    info = file != os::NO_FILE ? os::info_of(file) : os::info_at(dir, entry.name);
  }
  if (!info) {
    // Gone since the directory was listed: like a file that cannot be opened.
    if (!os::entry_exists(dir, entry.name)) {
      put_line("Could not open ", walk.path, "!\n");
      return;
    }
    stat_failed(walk);
  }

  switch (info->kind) {
    case os::Kind::other:
      os::close_file(file);
      return;
    case os::Kind::regular:
      if (file == os::NO_FILE)
        put_line("Could not open ", walk.path, "!\n");
      else
        scan_file(walk, file, *info);
      return;
    case os::Kind::directory:
      if (on_walk_path(walk, *info)) {
        os::close_file(file);
        put_line("Skipping directory loop ", walk.path, "!\n");
        return;
      }
      put_line("Searching ", walk.path, "\n");
      walk.path += '/';
      if (file != os::NO_FILE) push_level(walk, file, *info);
      return;
  }
}

void scan_dir(ListWriter& list, std::string& dir) {
  put_line("Searching ", dir, "\n");
  dir += '/';
  const os::File top = os::open_directory(os::CURRENT_DIR, dir.c_str());
  const auto info = top == os::NO_FILE ? std::nullopt : os::info_of(top);
  if (!info) {
    os::close_file(top);
    return;
  }
  Walk walk{list, dir, {}};
  push_level(walk, top, *info);
  os::DirEntry entry;
  while (!walk.levels.empty()) {
    if (!next_in_level(walk.levels.back(), entry)) {
      pop_level(walk);
      continue;
    }
    // Names that begin with a dot are hidden, as are "." and "..".
    if (entry.name[0] == '.') continue;
    walk.path.resize(walk.levels.back().path_size);
    walk.path += entry.name;
    visit(walk, entry);
  }
}

}  // namespace

void build_crc_file(const char* input_dir, const char* crc_file) {
  std::string dir = input_dir;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  ListWriter list = create_list(crc_file);
  scan_dir(list, dir);
  finish_list(list);
}

}  // namespace vordex
