// What a run's report shows and counts: the lines that end a read file's console line and
// the mode's other lines, each put together here and nowhere else, as the options select.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scan/file_job.h"
#include "sched/scheduler.h"

namespace vordex {

// What the command line asks of a run's report.
struct ReportOptions {
  bool quiet = false;     // only what needs a look: no progress, no OK, Searching or Scanning lines
  bool summary = false;   // the counts, on standard error, at the end
  bool strict = false;    // status 1 unless every file checked OK, or everything met was listed
  bool progress = false;  // a status line on standard error, when that is a terminal
};

// What a run's report counts, as its lines are shown.
struct ReportCounts {
  std::uint64_t checked = 0, ok = 0, changed = 0, unopened = 0, read_errors = 0;  // check mode
  std::uint64_t listed = 0, not_listed = 0;                                       // build mode
  std::uint64_t new_files = 0;        // check mode, looking for files its list does not name
  std::uint64_t bytes = 0;            // of the files read
  std::uint64_t missing = 0;          // check mode: of those not opened, the ones with nothing there
  std::uint64_t links_skipped = 0;    // symbolic links a walk did not follow (--no-follow)
  std::uint64_t missing_ignored = 0;  // check mode: listed files not there, and no problem
  std::uint64_t removed = 0;          // an update's entries left out because their files are gone
};

// How a check's list ended, when that is a problem: it holds no entry, or a check stopped
// reading it before its end.
struct ListProblem {
  bool empty = false;
  std::uint64_t stopped_at_line = 0;  // 0: it did not stop early
};

struct Report {
  ReportOptions options;
  ReportCounts counts;
  bool building = false;
  bool finding_new = false;       // a check that also looks for files its list does not name
  bool counts_links = false;      // a walk that skips symbolic links, and counts them (--no-follow)
  bool ignoring_missing = false;  // a check to which a listed file not there is no problem
  bool counts_removed = false;    // an update that leaves out the entries of files gone
  ListProblem list{};
  std::uint64_t bytes_met = 0;  // the sizes of the files opened to be read, for --progress
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Ends a read file's line as build mode does: a newline, or the read error; in a quiet
// report only the error, as a whole line.
void end_scan_line(Report& report, const FileJob& job);
// Counts a file of that size listed, as end_scan_line does, for a file whose line shows nothing.
void count_listed(Report& report, std::uint64_t size);
// Ends a read file's line as check mode does: the verdict against expected; in a quiet report
// only a mismatch or a read error, as a whole line. Counted, unless told otherwise.
void end_check_line(Report& report, const FileJob& job, std::uint32_t expected, bool counted = true);
// Counts a file of that size that matched its entry, as end_check_line does, for a file whose
// line shows nothing.
void count_verified(Report& report, std::uint64_t size);
// A line that says something was not done: head, path, tail, shown and counted at once;
// `missing` when nothing is there.
void report_problem(Report& report, std::string_view head, std::string_view path, std::string_view tail,
                    bool missing = false);
// The end of a problem line about a file: `plain` in the default form; in a quiet report, why,
// in the system's words where it has them.
std::string problem_end(const Report& report, const FileJob& job, std::string_view plain);
// The same for a problem the system told of by its code (os::last_error_code).
std::string problem_end(const Report& report, int error, std::string_view plain);
// The same for a reason in words of its own, where the system has no code for it.
std::string problem_end(const Report& report, std::string_view why, std::string_view plain);

// How much of the bytes to be read are read: `done` of `total`, which is `projected` over
// the rest of a list or only of the files found so far. No share is shown for a total of 0.
struct BytesDone {
  std::uint64_t done = 0, total = 0;
  bool projected = false;
};
// How far a check has read its list: entries read of the bytes parsed, of the list's size
// (0 for a list that streams in).
struct ListRead {
  std::uint64_t entries = 0, parsed = 0, size = 0;
};
// The share for a build: of the files found so far, since the walk does not read the status of
// each file before it is read.
BytesDone build_bytes_done(const Report& report, const FileUnderWay& oldest);
// The share for a check: the sizes of the files met so far and, for the entries still to come,
// as many bytes as those met held on average, their count projected from the list's bytes.
BytesDone check_bytes_done(const Report& report, const FileUnderWay& oldest, const ListRead& list);
// Shows the status line of --progress: files and bytes done, the rate and the share of bytes.
void show_progress(const Report& report, const BytesDone& share);
// Erases it at the end.
void end_progress(const Report& report);

// Whether the options ask to be told of problems that the default report keeps quiet about
// (a list that ends before its end): -q, --summary or --strict.
bool tells_more(const Report& report);
// The line on standard error that says how a check's list ended, when that is a problem;
// `name` is the list's, `unread` the bytes a check did not read.
void report_list_problem(const Report& report, std::string_view name, bool at_ctrl_z, std::uint64_t unread);

// A line put together on the stack, a part at a time, as the summary and the status line are
// (the run may be ending because memory ran out); what does not fit is cut off, and the line
// holds at most STACK_LINE_SIZE - 1 bytes.
inline constexpr std::size_t STACK_LINE_SIZE = 640;
class StackLine {
 public:
  __attribute__((format(printf, 2, 3))) void add(const char* format, ...);
  std::string_view text() const { return {bytes_, size_}; }

 private:
  char bytes_[STACK_LINE_SIZE] = "";
  std::size_t size_ = 0;
};

// True when the run found nothing amiss: every file checked OK, or everything met listed.
bool all_well(const Report& report);
// The summary line on standard error, after whatever standard output holds.
void write_summary(const Report& report, bool ended_early);

}  // namespace vordex
