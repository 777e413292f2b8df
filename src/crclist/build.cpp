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
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/fatal_error.h"
#include "crclist/crclist.h"
#include "crclist/list_writer.h"
#include "crclist/report.h"

namespace vordex {
namespace {

constexpr std::size_t OPEN_LEVELS = 64;

struct SavedEntry {
  std::string name;
  os::EntryHint hint;
};

struct Level {
  os::Listing listing;            // its directory, where its names resolve; closed while parked
  bool parked_before = false;     // its entries come from `saved` from then on
  std::vector<SavedEntry> saved;  // what a level parked once has still to visit
  std::size_t next_saved = 0;
  std::size_t path_size;          // length of its path with the trailing '/'
  std::uint64_t device, inode;

  const os::File& dir() const { return listing.dir(); }
  bool is_open() const { return static_cast<bool>(listing); }
};

struct Walk {
  ListWriter& list;
  std::string& path;
  std::vector<Level> levels;
};

[[noreturn]] void stat_failed(const Walk& walk) {
  fatal_error("Error reading stat from file %s!\n", console_text(walk.path).c_str());
}

// The walk cannot go on without a descriptor it cannot get: a silent gap in the list would
// be worse than no list.
[[noreturn]] void out_of_descriptors(const std::string& path) {
  fatal_error("Can't open %s: %s\n", console_text(path).c_str(), os::last_error_text());
}

bool on_walk_path(const Walk& walk, const os::Info& info) {
  return std::any_of(walk.levels.begin(), walk.levels.end(), [&](const Level& level) {
    return level.device == info.device && level.inode == info.inode;
  });
}

void park(Level& level) {
  if (!level.parked_before) {
    os::DirEntry entry;
    while (level.listing.next(entry)) level.saved.push_back({entry.name, entry.hint});
    level.parked_before = true;
  }
  level.listing.close();
}

// Closes every open level's directory but the deepest; false if there was none to close.
bool free_descriptors(Walk& walk) {
  bool freed = false;
  for (std::size_t i = 0; i + 1 < walk.levels.size(); ++i)
    if (walk.levels[i].is_open()) {
      park(walk.levels[i]);
      freed = true;
    }
  return freed;
}

// Opens path with `open`; when the process has run out of descriptors, frees some and tries
// once more, and ends the run if that does not help either.
template <typename Open>
os::File open_in_walk(Walk& walk, const std::string& path, const Open& open) {
  os::File file = open();
  if (!file && os::out_of_descriptors() && free_descriptors(walk)) file = open();
  if (!file && os::out_of_descriptors()) out_of_descriptors(path);
  return file;
}

bool next_in_level(Level& level, os::DirEntry& entry) {
  if (!level.parked_before) return level.listing.next(entry);
  if (level.next_saved == level.saved.size()) return false;
  const SavedEntry& saved = level.saved[level.next_saved++];
  entry = {saved.name.c_str(), saved.hint};
  return true;
}

bool is_level_dir(const os::File& dir, const Level& level) {
  const auto info = dir ? os::info_of(dir) : std::nullopt;
  return info && info->device == level.device && info->inode == level.inode;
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
  os::File dir = open_in_walk(walk, walk.path.substr(0, level.path_size - 1),
                              [&] { return os::open_directory(child, ".."); });
  if (!is_level_dir(dir, level)) {
    std::size_t next = index;
    while (next > 0 && !walk.levels[next - 1].is_open()) --next;
    // Levels next..index are opened by name, each in the one before; level 0 by its path.
    dir = next == 0
              ? os::open_directory(walk.path.substr(0, walk.levels[0].path_size).c_str())
              : os::open_directory(walk.levels[next - 1].dir(), level_name(walk, next).c_str());
    for (std::size_t i = next + 1; i <= index && dir; ++i)
      dir = os::open_directory(dir, level_name(walk, i).c_str());
    if (!is_level_dir(dir, level)) {
      const bool no_descriptor = !dir && os::out_of_descriptors();
      walk.path.resize(level.path_size - 1);
      if (no_descriptor) out_of_descriptors(walk.path);
      stat_failed(walk);
    }
  }
  level.listing = os::Listing(std::move(dir));
}

void push_level(Walk& walk, os::File dir, const os::Info& info) {
  if (walk.levels.size() >= OPEN_LEVELS) park(walk.levels.back());
  walk.levels.push_back({os::Listing(std::move(dir)), false, {}, 0, walk.path.size(),
                         info.device, info.inode});
}

void pop_level(Walk& walk) {
  const Level child = std::move(walk.levels.back());
  walk.levels.pop_back();
  if (!walk.levels.empty() && !walk.levels.back().is_open())
    unpark(walk, walk.levels.size() - 1, child.dir());
}

void visit(Walk& walk, const os::DirEntry& entry) {
  // Devices, FIFOs and sockets are never opened: a FIFO would hang the walk and a device
  // might never end or act on being opened.
  if (entry.hint == os::EntryHint::special) return;
  // Freeing descriptors never closes the deepest level, so dir stays open throughout.
  const os::File& dir = walk.levels.back().dir();
  const auto open = [&] { return os::open_for_reading(dir, entry.name); };
  os::File file;
  std::optional<os::Info> info;
  if (entry.hint == os::EntryHint::unknown) {
    // A link: what it leads to decides whether it may be opened at all.
    info = os::info_at(dir, entry.name);
    if (info && info->kind != os::Kind::other) file = open_in_walk(walk, walk.path, open);
  } else {
    file = open_in_walk(walk, walk.path, open);
    info = file ? os::info_of(file) : os::info_at(dir, entry.name);
  }
  if (!info) {
    // Gone since the directory was listed: like a file that cannot be opened.
    if (!os::entry_exists(dir, entry.name)) {
      report_line("Could not open ", walk.path, "!\n");
      return;
    }
    stat_failed(walk);
  }

  switch (info->kind) {
    case os::Kind::other:
      return;
    case os::Kind::regular:
      if (!file) {
        report_line("Could not open ", walk.path, "!\n");
      } else if (const auto crc = report_scan(walk.path, file, info->size)) {
        add_entry(walk.list, *crc, walk.path);
      }
      return;
    case os::Kind::directory:
      if (on_walk_path(walk, *info)) {
        report_line("Skipping directory loop ", walk.path, "!\n");
        return;
      }
      report_line("Searching ", walk.path, "\n");
      walk.path += '/';
      if (file) push_level(walk, std::move(file), *info);
      return;
  }
}

void scan_dir(ListWriter& list, std::string& dir) {
  report_line("Searching ", dir, "\n");
  dir += '/';
  Walk walk{list, dir, {}};
  os::File top = open_in_walk(walk, dir.substr(0, dir.size() - 1),
                              [&] { return os::open_directory(dir.c_str()); });
  const auto info = top ? os::info_of(top) : std::nullopt;
  if (!info) return;
  push_level(walk, std::move(top), *info);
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
  ListWriter list;
  create_list(list, crc_file);
  scan_dir(list, dir);
  finish_list(list);
}

}  // namespace vordex
