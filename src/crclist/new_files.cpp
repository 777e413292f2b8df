// A check's search for the files below a directory that its list does not name: the tree walked
// as a build walks it, each new file reported, none read.

#include <optional>
#include <utility>

#include "crclist/tree_walk.h"
#include "crclist/walk.h"

namespace vordex {
namespace {

// A file is new only if a build would list it: one that cannot be opened (no right to read it,
// or to search its directory) a build reports instead. Opened and closed, never read. The
// crc-file itself is not new.
class NewFilesSearch final : public WalkVisitor {
 public:
  explicit NewFilesSearch(const std::optional<os::Info>& list) : list_(list) {}
  void file(Walk& walk, const Level& level, const os::DirEntry& entry, FileJob::StatWhen) override {
    const auto info = list_ ? os::info_at(*level.dir, entry.name) : std::nullopt;
    if (info && info->device == list_->device && info->inode == list_->inode) return;
    if (!open_in_walk(walk, walk.path, [&] { return os::open_for_reading(*level.dir, entry.name); })) {
      walk_problem(walk, "Could not open ", os::last_error_code());
      return;
    }
    walk.queue->add_line("New file ", walk.path, "\n", &walk.report->counts.new_files);
  }
  // Only what a build would say of a problem: the search itself says nothing.
  bool shows_searching() const override { return false; }

 private:
  const std::optional<os::Info>& list_;
};

}  // namespace

NewFilesTop open_new_files_top(const char* dir) {
  NewFilesTop top;
  top.path = walk_path_of(dir);
  TopDirectory opened = open_input_directory(top.path, dir);
  top.dir = std::move(opened.dir);
  top.info = opened.info;
  return top;
}

void report_new_files(Scheduler& scheduler, Listers* listers, Report& report, NewFilesTop top, ListedPaths known,
                      const std::optional<os::Info>& list, const WalkRules& rules) {
  NewFilesSearch search(list);
  Walk walk;
  walk.visitor = &search;
  walk.rules = &rules;
  walk.report = &report;
  walk.queue = &scheduler;
  walk.listers = listers;
  walk.known = std::move(known);
  walk.path = std::move(top.path);
  walk_below(walk, {std::move(top.dir), top.info});
}

}  // namespace vordex
