// Check mode: recompute each listed file's checksum and compare it with the list's.

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/fatal_error.h"
#include "crclist/crclist.h"
#include "crclist/list_format.h"
#include "crclist/report.h"
#include "crclist/run.h"
#include "crclist/walk.h"
#include "sched/readers.h"
#include "sched/scheduler.h"

namespace vordex {
namespace {

// What check mode makes of each listed file once it is read, in the list's order.
class CheckReport final : public ReportMode {
 public:
  explicit CheckReport(Report& report) : report_(report) {}
  std::string_view verb() const override { return "Checking "; }
  void finish(const FileJob& job, std::uint32_t expected) override {
    using Outcome = FileJob::Outcome;
    switch (job.outcome) {
      case Outcome::checksummed:
      case Outcome::read_failed:
        show_held();
        // A list inside the tree it lists never verifies its own entry: that is no problem
        // of the tree's, and a quiet report leaves it out.
        if (is_the_list(job)) {
          if (!report_.options.quiet) end_check_line(report_, job, expected, false);
          return;
        }
        end_check_line(report_, job, expected);
        return;
      case Outcome::no_descriptors:
        show_held();
        fatal_error("Can't open %s: %s\n", console_text(job.path).c_str(), job.error_text);
      case Outcome::out_of_memory:
        show_held();
        throw std::bad_alloc();
      case Outcome::lost_elsewhere:
        show_held();
        fatal_error("%s", job.error_text);
      case Outcome::not_regular:
      case Outcome::cannot_open:
      case Outcome::no_status:
        if (report_.ignoring_missing && job.outcome != Outcome::not_regular && os::is_missing(job.error)) {
          // Shown as ever in the default form, which shows every entry; never counted.
          show_held();
          ++report_.counts.missing_ignored;
          if (!report_.options.quiet) report_line("Could not open file ", job.path, "\n");
          return;
        }
        if (report_.options.quiet && job.outcome != Outcome::not_regular && hold_below_blocked(job)) return;
        show_held();
        // Only a regular file has a checksum to compare: a directory has no content of its
        // own, and a device or FIFO might never end. A quiet report says why, in the system's
        // words; the default form keeps its line as it always was.
        report_problem(report_, "Could not open file ", job.path, problem_end(report_, job, "\n"),
                       job.outcome != Outcome::not_regular && os::is_missing(job.error));
        return;
    }
  }
  // The files below one directory that cannot be entered are one line in a quiet report, not
  // one each: that line is held back while the files that follow lie below it too.
  void show_held() override {
    if (!held_) return;
    const Held held = std::move(*held_);
    held_.reset();
    // Held only in a quiet report, whose lines say why.
    const std::string reason = problem_end(report_, held.error, "\n");
    if (held.files == 1) {
      report_line("Could not open file ", held.first, reason);
      return;
    }
    report_line("Could not open " + std::to_string(held.files) + " listed files below ", held.dir, reason);
  }
  // A file that matches its entry is only counted: its reader tells so.
  const QuickFinish* quick_finish() const override { return &verified_; }
  void join_quick(std::string_view, std::uint64_t size) override {
    show_held();
    count_verified(report_, size);
  }
  // Nothing is held open but the list and the files being read.
  void free_descriptors() override {}
  // No file is deferred in a check.
  void before_deferred() override {}
  void tick(const FileUnderWay& oldest) override {
    show_progress(report_, check_bytes_done(report_, oldest, list_read()));
  }
  // The list being read, for the share of it done; its size, 0 for one that streams in; and
  // the entries read from it so far.
  const ListReader* list = nullptr;
  std::uint64_t list_size = 0;
  std::uint64_t entries_read = 0;
  std::optional<os::Info> list_info;  // the list's own file, when it is one

 private:
  // What finish shows nothing of, in a quiet report, but counts: a file read whole that
  // matches its entry, and is not the list itself.
  struct Verified final : QuickFinish {
    explicit Verified(const CheckReport& of) : mode(of) {}
    bool finish_quickly(const FileJob& job, std::uint32_t expected, std::string&) const override {
      return job.outcome == FileJob::Outcome::checksummed && job.crc == expected && !mode.is_the_list(job);
    }
    std::string_view line_end() const override { return "OK\n"; }
    const CheckReport& mode;
  };
  bool is_the_list(const FileJob& job) const {
    return list_info && job.info && job.info->device == list_info->device && job.info->inode == list_info->inode;
  }
  // The first directory on the path that cannot be searched, or "" if every one can.
  static std::string blocking_directory(const std::string& path) {
    for (std::size_t at = 1; at < path.size(); ++at) {
      if (!os::is_separator(path[at])) continue;
      std::string dir = path.substr(0, at);
      if (!os::can_search(dir.c_str())) return dir;
    }
    return {};
  }
  // Counts a file that rights keep out of reach below a directory that cannot be searched,
  // and holds its line back with the others below it; false for any other failure.
  bool hold_below_blocked(const FileJob& job) {
    if (!os::is_denied(job.error)) return false;
    std::string dir = blocking_directory(job.path);
    if (dir.empty()) return false;
    if (held_ && held_->dir != dir) show_held();
    if (!held_) held_ = Held{std::move(dir), job.path, 0, job.error};
    ++held_->files;
    ++report_.counts.checked;
    ++report_.counts.unopened;
    return true;
  }
  struct Held {
    std::string dir, first;
    std::uint64_t files;
    int error;
  };
  std::optional<Held> held_;
  Verified verified_{*this};
  // The reading of the list runs ahead of the checking by what waits for the readers.
  ListRead list_read() const {
    if (list == nullptr || !list->file) return {};
    const std::uint64_t read = os::position(list->file);
    const std::uint64_t buffered = list->end - list->pos;
    return {entries_read, read > buffered ? read - buffered : 0, list_size};
  }
  Report& report_;
};

os::File open_list(const char* crc_file) {
  // "-" is standard input; a list really named so is still reachable as ./-
  if (std::strcmp(crc_file, "-") == 0) return os::duplicate_standard_input();
  return os::open_input(crc_file);
}

// The storage the list's files are on, as its first path shows it (or the current
// directory's, when that is not there).
os::Info storage_of(const char* first) {
  if (const auto info = os::info_at(first)) return *info;
  if (const auto info = os::info_at(".")) return *info;
  return {os::Kind::other, 0, 0, 0};
}

}  // namespace

int check_crc_file(const char* crc_file, const RunOptions& options) {
  Report report{options.report, {}, false, options.new_files != nullptr};
  report.counts_links = options.walk.no_follow;
  report.ignoring_missing = options.ignore_missing;
  CheckReport mode(report);
  // The list, and its lock, are held until the run is over: a build must not rewrite a list
  // while it is still being checked.
  std::optional<ListReader> list;
  Run run;
  run.report = &report;
  return own_run(run, [&] {
    os::File file = open_list(crc_file);
    const auto info = file ? os::info_of(file) : std::nullopt;
    if (!info || info->kind == os::Kind::directory)
      fatal_error("Couldn't open the log file: %s\n", console_text(crc_file).c_str());
    // A build that rewrote the list meanwhile would leave a check that ends early, silently,
    // on a half-written list.
    if (!os::lock_shared(file))
      fatal_error("Couldn't open the log file: %s\nA build is writing it: check it once the build has ended.\n",
                  console_text(crc_file).c_str());
    ListReader& reader = list.emplace(list_reader_for_file(std::move(file), crc_file));
    reader.sfv = options.sfv;
    mode.list = &reader;
    mode.list_size = info->kind == os::Kind::regular ? info->size : 0;
    if (info->kind == os::Kind::regular) mode.list_info = info;
    // The list is open: its paths are for the directory it is checked in.
    work_in(options.directory);
    std::optional<NewFilesTop> new_files_top;
    if (options.new_files != nullptr) new_files_top = open_new_files_top(options.new_files);
    ListEntry entry;
    const bool any = read_entry(reader, entry);
    // How the list ended, when it ended too soon: said once everything before it is shown.
    const auto tell_list_end = [&] {
      if (!tells_more(report)) return;
      const ListStop stop = where_reading_stopped(reader);
      report.list.empty = mode.entries_read == 0;
      report.list.stopped_at_line = stop.early ? stop.line : 0;
      // Said after every line before it; with nothing to say, the files still being read go
      // on beside the search for new files.
      if (!report.list.empty && report.list.stopped_at_line == 0) return;
      if (run.scheduler) run.scheduler->finish();
      report_list_problem(report, crc_file, stop.at_ctrl_z, stop.unread);
    };
    if (!any && options.new_files == nullptr) {
      tell_list_end();
      return;
    }
    ReadersFor what;
    what.remote = options.remote;
    what.walks_after = options.new_files != nullptr;
    run.readers = start_readers_for(storage_of(any ? entry.path.c_str() : "."), what);
    Scheduler& scheduler = run.scheduler.emplace(mode, run.readers, !options.report.quiet);
    // A list that streams in shows each result as soon as its entry has arrived and its file
    // is read, not when the next entry comes; a list on a disk keeps its read-ahead.
    if (info->kind != os::Kind::regular) reader.before_wait = [&] { scheduler.finish(); };
    ListedPaths known;
    for (bool more = any; more; more = read_entry(reader, entry)) {
      if (options.new_files != nullptr) known.add(entry, reader.entry_at, mode.list_size);
      ++mode.entries_read;
      // The entry's path goes to the job as it is, never copied (it may be as long as memory
      // allows), and the entry reads the next one into the room of a job before.
      scheduler.add_path(entry.path, entry.foreign, entry.crc);
    }
    tell_list_end();
    if (new_files_top)
      report_new_files(scheduler, run.readers.listers.get(), report, std::move(*new_files_top), std::move(known), info,
                       options.walk);
  });
}

}  // namespace vordex
