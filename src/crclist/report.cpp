#include "crclist/report.h"

#include <algorithm>
#include <cstdio>

#include "console/console.h"
#include "crclist/list_format.h"
#include "platform/os.h"
#include "sched/scheduler.h"

namespace vordex {
namespace {

constexpr std::string_view READ_ERROR = "Error:  Could not read file\n";

// A quiet report shows a read file's line only when it ends in a problem, and then whole:
// the head that the progress would have begun, the path, no marks.
void begin_quiet_line(const Report& report, std::string_view verb, const FileJob& job) {
  if (!report.options.quiet) return;
  console_put(verb);
  console_put_path(job.path);
  console_put(" ");
}

}  // namespace

void end_scan_line(Report& report, const FileJob& job) {
  if (job.outcome == FileJob::Outcome::checksummed) {
    ++report.counts.listed;
    if (!report.options.quiet) console_put("\n");
    return;
  }
  ++report.counts.not_listed;
  begin_quiet_line(report, "Scanning ", job);
  console_put(READ_ERROR);
}

void end_check_line(Report& report, const FileJob& job, std::uint32_t expected) {
  ++report.counts.checked;
  if (job.outcome == FileJob::Outcome::checksummed && job.crc == expected) {
    ++report.counts.ok;
    if (!report.options.quiet) console_put("OK\n");
    return;
  }
  begin_quiet_line(report, "Checking ", job);
  if (job.outcome != FileJob::Outcome::checksummed) {
    ++report.counts.read_errors;
    console_put(READ_ERROR);
    return;
  }
  ++report.counts.changed;
  char text[] = "Error:  Expected ........, got ........\n";
  format_hex8(expected, text + 17);
  format_hex8(job.crc, text + 31);
  console_put(text);
}

void report_problem(Report& report, std::string_view head, std::string_view path, std::string_view tail) {
  if (report.building) {
    ++report.counts.not_listed;
  } else {
    ++report.counts.checked;
    ++report.counts.unopened;
  }
  report_line(head, path, tail);
}

bool all_well(const Report& report) {
  const ReportCounts& c = report.counts;
  return report.building ? c.not_listed == 0 : c.ok == c.checked && c.new_files == 0;
}

void write_summary(const Report& report, bool ended_early) {
  if (!report.options.summary) return;
  console_flush();
  // Formatted on the stack: the run may have ended because memory ran out.
  const ReportCounts& c = report.counts;
  const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  char found_new[48] = "";
  if (report.finding_new) std::snprintf(found_new, sizeof found_new, ", %llu new files", n(c.new_files));
  const char* end = ended_early ? "; the run ended early\n" : "\n";
  char line[256];
  const int size =
      report.building
          ? std::snprintf(line, sizeof line, "vordex: %llu listed, %llu could not be listed%s", n(c.listed),
                          n(c.not_listed), end)
          : std::snprintf(line, sizeof line,
                          "vordex: %llu checked: %llu OK, %llu changed, %llu could not be opened, %llu read errors%s%s",
                          n(c.checked), n(c.ok), n(c.changed), n(c.unopened), n(c.read_errors), found_new, end);
  if (size > 0) os::write_standard_error(line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
}

}  // namespace vordex
