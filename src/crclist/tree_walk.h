// The tree walk that a build, an update and a check's search for new files share: depth
// first, each level's names resolved in its open directory, directories listed ahead. What
// is done with each file it meets is its visitor's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crclist/listed_paths.h"
#include "crclist/report.h"
#include "crclist/walk_rules.h"
#include "platform/os.h"
#include "scan/dir_listing.h"
#include "scan/file_job.h"
#include "sched/listers.h"
#include "sched/scheduler.h"

namespace vordex {

using SharedDir = std::shared_ptr<const os::File>;

// A subdirectory of a level asked of the listers: the entry of the level's window it is.
struct Ahead {
  std::size_t entry;  // cppcheck-suppress unusedStructMember
  std::uint64_t ticket;
};

struct Level {
  // Its directory, where its names resolve; null while parked. Shared with the files of it
  // still waiting to be read, which keep it open until they are.
  SharedDir dir;
  std::uint64_t dir_serial = 0;  // dir's, for its files' jobs (FileJob::dir_serial)
  // Reads dir on after `saved` until the level is parked. Declared after dir, which it reads.
  os::Listing listing;
  // Entries read and not yet all visited: the rest of a level parked once, or the window read
  // ahead of the walk when there are listers.
  std::vector<ListedEntry> saved;
  std::size_t next_saved = 0;
  bool windowed = false;        // saved is a window, refilled from listing as it empties
  std::size_t next_to_ask = 0;  // the first entry of the window not yet looked at for listers
  std::deque<Ahead> ahead;      // asked of the listers, in the order of the window
  std::size_t path_size;        // length of its path with the trailing separator
  std::uint64_t device, inode;

  bool is_open() const { return dir != nullptr; }
};

struct Walk;

// What a walk does with the files it meets: a build reads and lists them, a search for new
// files reports those its list does not name.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // A file the walk met at walk.path, which its list does not name already; its name is
  // entry.name in level.dir, and stat_when says whether its status is yet to be read.
  virtual void file(Walk& walk, const Level& level, const os::DirEntry& entry, FileJob::StatWhen stat_when) = 0;
  // Whether the walk says "Searching DIR" for each directory it enters (not under -q).
  virtual bool shows_searching() const = 0;
};

struct Walk {
  std::string path;
  std::vector<Level> levels;
  Report* report = nullptr;
  WalkVisitor* visitor = nullptr;  // what is done with each file met
  Scheduler* queue = nullptr;
  Listers* listers = nullptr;              // null: each directory is opened and listed here, as it is met
  std::vector<std::string> names_to_list;  // list_ahead's, kept for the room it has
  // An update's list as it was: the files it names already are neither read nor listed again.
  ListedPaths known;
  std::uint64_t files_met = 0;  // files the walk met while `known` names any
  // Which entries the walk takes, and where the paths below its top begin in `path`.
  const WalkRules* rules = nullptr;
  std::size_t top_size = 0;
  // The entry of that name in that directory is never taken: the list a prune writes anew.
  std::string skipped_name;
  std::optional<os::Info> skipped_in;
  std::string below_top;  // left_out's, kept for the room it has
};

struct TopDirectory {
  os::File dir;
  os::Info info;
};

// The path a walk of the directory `given` forms its entries from: one trailing separator
// dropped, so that "photos/" gives "photos/...".
std::string walk_path_of(const char* given);
// The input directory, opened before anything else is done: a name mistyped must end the run
// before the crc-file it was to go with is touched. `given` is the name as the user gave it.
TopDirectory open_input_directory(const std::string& path, const char* given);
// Walks everything below top, whose path walk.path holds.
void walk_below(Walk& walk, TopDirectory top);

// What the walk says of an entry it did not list, counted once shown; a quiet report ends
// the line with why, `error` the system's code for it, or `why` where the system has none.
void walk_problem(Walk& walk, std::string_view head, int error);
void walk_problem(Walk& walk, std::string_view head, std::string_view why);
[[noreturn]] void stat_failed(const std::string& path);
// The walk cannot go on without a descriptor it cannot get: a silent gap in the list would
// be worse than no list.
[[noreturn]] void out_of_descriptors(const std::string& path, const char* reason);
// Closes every open level's directory but the deepest, and those read ahead; false if there
// was none to close.
bool free_descriptors(Walk& walk);

// Opens path with `open`; when the process has run out of descriptors, lets the files still
// waiting to be read finish (they hold directories open), frees what it can and tries once
// more, and ends the run if that does not help either.
template <typename Open>
os::File open_in_walk(Walk& walk, const std::string& path, const Open& open) {
  os::File file = open();
  if (!file && os::out_of_descriptors(os::last_error_code())) {
    walk.queue->finish();
    free_descriptors(walk);
    file = open();
    if (!file && os::out_of_descriptors(os::last_error_code())) out_of_descriptors(path, os::last_error_text());
  }
  return file;
}

}  // namespace vordex
