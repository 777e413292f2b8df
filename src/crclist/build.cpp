// Build mode: walk the tree below the input directory depth first and list every file, in
// the order met, whichever thread reads it; an update lists only what its list does not name.

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "console/console.h"
#include "console/fatal_error.h"
#include "crclist/crclist.h"
#include "crclist/list_format.h"
#include "crclist/list_writer.h"
#include "crclist/report.h"
#include "crclist/run.h"
#include "crclist/tree_walk.h"
#include "sched/readers.h"
#include "sched/scheduler.h"

namespace vordex {
namespace {

// What build mode makes of each file once it is read, in the order the walk met them.
class BuildReport final : public ReportMode, public WalkVisitor {
 public:
  explicit BuildReport(Walk& walk) : walk_(walk) {}
  // The list the files read go to, once it is open.
  ListWriter* list = nullptr;
  // Each file met is read in its turn, named as walk.path names it.
  void file(Walk& walk, const Level& level, const os::DirEntry& entry, FileJob::StatWhen stat_when) override {
    walk.queue->add_file(level.dir, level.dir_serial, walk.path, walk.path.size() - std::strlen(entry.name), stat_when);
  }
  bool shows_searching() const override { return true; }
  std::string_view verb() const override { return "Scanning "; }
  void finish(const FileJob& job, std::uint32_t) override {
    using Outcome = FileJob::Outcome;
    switch (job.outcome) {
      case Outcome::checksummed:
        // Formed before the line ends: a line shown whole always has its entry, also when
        // memory runs out.
        if (!form_entry(*list, job.crc, job.path)) {
          if (!walk_.report->options.quiet) console_put("\n");
          report_problem(*walk_.report, "Could not list ", job.path, ": an SFV line cannot hold its name\n");
          return;
        }
        end_scan_line(*walk_.report, job);
        add_formed_entry(*list);
        return;
      case Outcome::read_failed:
        end_scan_line(*walk_.report, job);
        return;
      case Outcome::not_regular:
        // A device, FIFO or socket is skipped without a word; a directory here is one that
        // replaced the file since the walk listed it, and is not walked.
        if (job.info && job.info->kind == os::Kind::directory)
          report_problem(*walk_.report, "Could not open ", job.path, problem_end(*walk_.report, job, "!\n"));
        return;
      case Outcome::cannot_open:
        if (!job.info || job.info->kind == os::Kind::regular)
          report_problem(*walk_.report, "Could not open ", job.path, problem_end(*walk_.report, job, "!\n"));
        else if (job.info->kind == os::Kind::directory && !walk_.report->options.quiet)
          report_line("Searching ", job.path, "\n");
        return;
      case Outcome::no_status:
        // Gone since the directory was listed, or a link that leads nowhere: like a file that
        // cannot be opened.
        if (!job.exists || job.unreachable) {
          report_problem(*walk_.report, "Could not open ", job.path, problem_end(*walk_.report, job, "!\n"));
          return;
        }
        stat_failed(job.path);
      case Outcome::no_descriptors:
        out_of_descriptors(job.path, job.error_text);
      case Outcome::out_of_memory:
        throw std::bad_alloc();
      case Outcome::lost_elsewhere:
        fatal_error("%s", job.error_text);
    }
  }
  // A file read whole has its entry formed by its reader: the walk's lines and the list's own
  // entries are all that is left to this thread, a copy per file.
  const QuickFinish* quick_finish() const override { return &entries_; }
  void join_quick(std::string_view formed, std::uint64_t size) override {
    add_entry(*list, formed);
    count_listed(*walk_.report, size);
  }
  void free_descriptors() override { vordex::free_descriptors(walk_); }
  // The list inside the tree holds every entry before its own, as it would with one reader.
  void before_deferred() override { flush_list(*list); }
  void tick(const FileUnderWay& oldest) override {
    show_progress(*walk_.report, build_bytes_done(*walk_.report, oldest));
  }

 private:
  // The entry of a file read whole, formed as finish forms it; any other outcome is finish's.
  // The list's format is settled before any reader starts.
  struct Entries final : QuickFinish {
    explicit Entries(const BuildReport& of) : mode(of) {}
    bool finish_quickly(const FileJob& job, std::uint32_t, std::string& formed) const override {
      if (job.outcome != FileJob::Outcome::checksummed) return false;
      if (!mode.list->sfv) {
        append_entry(formed, job.crc, job.path);
        return true;
      }
      const std::size_t at = formed.size();
      if (append_sfv_entry(formed, job.crc, job.path)) return true;
      formed.resize(at);
      return false;
    }
    std::string_view line_end() const override { return "\n"; }
    const BuildReport& mode;
  };
  Walk& walk_;
  Entries entries_{*this};
};

// The list a prune writes anew beside the old one, which may lie inside the tree, is no file of
// the tree's.
void skip_new_list(Walk& walk, const ListWriter& list) {
  const std::string& name = list.new_name;
  std::size_t base = name.size();
  while (base > 0 && !os::is_separator(name[base - 1])) --base;
  walk.skipped_name = name.substr(base);
  walk.skipped_in = base == 0 ? os::info_of(*list.dir) : os::info_at(*list.dir, name.substr(0, base).c_str());
}

void scan_dir(Run& run, Walk& walk, BuildReport& mode, TopDirectory top, Offload* remote) {
  if (!walk.report->options.quiet) report_line("Searching ", walk.path, "\n");
  // The list itself, met inside the tree, is read only once every entry before it is written.
  ReadersFor what;
  what.jobs_hold_directories = true;
  what.defer = os::info_of(mode.list->file);
  what.remote = remote;
  what.skips_listed = !walk.known.empty();
  // As the scheduler does, with no readers elsewhere.
  what.in_runs = runs_shown_alike(!walk.report->options.quiet) && remote == nullptr;
  run.readers = start_readers_for(top.info, what);
  walk.queue = &run.scheduler.emplace(mode, run.readers, !walk.report->options.quiet);
  walk.listers = run.readers.listers.get();
  walk_below(walk, std::move(top));
}

}  // namespace

int build_crc_file(const char* input_dir, const char* crc_file, const RunOptions& options) {
  // The walk and what the mode makes of its files outlast the run's own objects, which the
  // run's owner may still use after the walk has stopped.
  Report report{options.report, {}, true};
  report.counts_links = options.walk.no_follow;
  Walk walk;
  walk.report = &report;
  walk.path = walk_path_of(input_dir);
  walk.rules = &options.walk;
  BuildReport mode(walk);
  walk.visitor = &mode;
  Run run;
  run.report = &report;
  return own_run(run, [&] {
    // The crc-file is named from where the run starts, the tree from where it works.
    os::File start;
    if (options.directory != nullptr) {
      start = os::open_directory(".");
      if (!start) fatal_error("Can't open crc log file: %s\n", console_text(crc_file).c_str());
      work_in(options.directory);
    }
    TopDirectory top = open_input_directory(walk.path, input_dir);
    mode.list = &run.list.emplace();
    mode.list->sfv = options.sfv;
    const auto know = [&](const ListEntry& entry, const ListPlace& place) {
      walk.known.add(entry, place.at, place.size);
    };
    if (options.update && options.prune) {
      // Gone: nothing there, by the path as a check finds it.
      const auto gone = [](const ListEntry& entry) {
        if (os::info_at(entry.path.c_str())) return false;
        if (!os::is_missing(os::last_error_code())) return false;
        return entry.foreign.empty() || (!os::info_at(entry.foreign.c_str()) && os::is_missing(os::last_error_code()));
      };
      report.counts_removed = true;
      reopen_list_pruned(*mode.list, crc_file, start ? &start : nullptr, know, gone);
      report.counts.removed = mode.list->removed;
      skip_new_list(walk, *mode.list);
    } else if (options.update) {
      // Under the build's lock before it is read: no other build changes it meanwhile.
      reopen_list(*mode.list, crc_file, start ? &start : nullptr, know, &walk.known);
    } else {
      create_list(*mode.list, crc_file, start ? &start : nullptr);
    }
    // The list's paths whole before the walk's threads start.
    walk.known.settle();
    scan_dir(run, walk, mode, std::move(top), options.remote);
  });
}

}  // namespace vordex
