/*
 * Turns the outcome of each file into counts, report lines, a progress status and a closing
 * summary, for building a list as well as for checking one. Functions that end a file's line or
 * report a problem update the counts in Report; the progress, verdict and summary functions only
 * read them. Two byte totals are kept apart: bytes_met takes in the size of a file whose read
 * failed too, and drives the progress share, while counts.bytes holds only what was read to its
 * checksum. A quiet report stays silent on good files and spells out the reason on bad ones.
 */
#include "crclist/report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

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
  // Without quiet there is nothing to do: the verb and path are expected on the line already, and
  // the caller only adds its ending.
  if (!report.options.quiet) return;
  console_put(verb);
  console_put_path(job.path);
  console_put(" ");
}

}  // namespace

// Raises both byte totals, so it is meant for a file that was read; a failed one adds to bytes_met
// alone.
void count_listed(Report& report, std::uint64_t size) {
  report.bytes_met += size;
  ++report.counts.listed;
  report.counts.bytes += size;
}

// Raises checked together with ok: all_well compares the two, so one must not move without the
// other here.
void count_verified(Report& report, std::uint64_t size) {
  ++report.counts.checked;
  ++report.counts.ok;
  report.bytes_met += size;
  report.counts.bytes += size;
}

void end_scan_line(Report& report, const FileJob& job) {
  if (job.outcome == FileJob::Outcome::checksummed) {
    count_listed(report, job.info ? job.info->size : 0);
    if (!report.options.quiet) console_put("\n");
    return;
  }
  // The size counts as met although the read failed, so that the progress share moves past this
  // file; counts.bytes stays as it was. A job without info adds 0.
  report.bytes_met += job.info ? job.info->size : 0;
  ++report.counts.not_listed;
  begin_quiet_line(report, "Scanning ", job);
  console_put(READ_ERROR);
}

void end_check_line(Report& report, const FileJob& job, std::uint32_t expected, bool counted) {
  if (!counted) {
    // The same line, its counts put back: not copied for the files that count, every one.
    const ReportCounts kept = report.counts;
    // The inner call passes true, so this goes one level deep. bytes_met lies outside counts and
    // keeps the file's size after they are put back, so the progress still advances.
    end_check_line(report, job, expected, true);
    report.counts = kept;
    return;
  }
  ReportCounts& c = report.counts;
  if (job.outcome == FileJob::Outcome::checksummed && job.crc == expected) {
    count_verified(report, job.info ? job.info->size : 0);
    if (!report.options.quiet) console_put("OK\n");
    return;
  }
  ++c.checked;
  report.bytes_met += job.info ? job.info->size : 0;
  // A file with the wrong checksum was still read to its end, so its bytes belong in the amount
  // read; after a read error they do not.
  if (job.outcome == FileJob::Outcome::checksummed) c.bytes += job.info ? job.info->size : 0;
  begin_quiet_line(report, "Checking ", job);
  if (job.outcome != FileJob::Outcome::checksummed) {
    ++c.read_errors;
    console_put(READ_ERROR);
    return;
  }
  ++c.changed;
  char text[] = "Error:  Expected ........, got ........\n";
  // The eight digits overwrite the dots in place: "Error:  Expected " is 17 characters, and 17 + 8
  // digits + 6 for ", got " gives 31 for the second number. Changing the text means changing both
  // offsets.
  format_hex8(expected, text + 17);
  format_hex8(job.crc, text + 31);
  console_put(text);
}

// In a check the entry counts as checked but not ok, which is enough to make all_well false. A
// missing file is counted within unopened as well, not instead of it; a build ignores `missing`.
void report_problem(Report& report, std::string_view head, std::string_view path, std::string_view tail, bool missing) {
  if (report.building) {
    ++report.counts.not_listed;
  } else {
    ++report.counts.checked;
    ++report.counts.unopened;
    if (missing) ++report.counts.missing;
  }
  report_line(head, path, tail);
}

namespace {

std::string reason_line(std::string_view reason) {
  std::string tail = ": ";
  tail += reason;
  tail += "\n";
  return tail;
}

}  // namespace

// Picks the reason in order: a job that is no regular file has no system error to show, so its
// kind is tested before job.error is passed to the overload below. Outside quiet, `plain` is
// returned unchanged.
std::string problem_end(const Report& report, const FileJob& job, std::string_view plain) {
  if (!report.options.quiet) return std::string(plain);
  if (job.outcome == FileJob::Outcome::not_regular)
    return reason_line(job.info && job.info->kind == os::Kind::directory ? "Is a directory" : "not a regular file");
  return problem_end(report, job.error, plain);
}

// An error of 0 means no system code was recorded, and a general phrase stands in for its text.
std::string problem_end(const Report& report, int error, std::string_view plain) {
  return problem_end(report, error != 0 ? os::error_text(error) : "cannot be opened", plain);
}

void StackLine::add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole text would have had, even when it was cut to fit.
  const int n = std::vsnprintf(bytes_ + size_, sizeof bytes_ - size_, format, args);
  va_end(args);
  // Capping at one less than the buffer keeps size_ on the terminating null. Once full, later
  // calls have room for that null alone and add nothing; a negative result leaves the line as it
  // was.
  if (n > 0) size_ = std::min(size_ + static_cast<std::size_t>(n), sizeof bytes_ - 1);
}

std::string problem_end(const Report& report, std::string_view why, std::string_view plain) {
  return report.options.quiet ? reason_line(why) : std::string(plain);
}

// The total covers the files met so far and the whole of the oldest one under way, so it grows as
// the build goes on and is not marked as projected.
BytesDone build_bytes_done(const Report& report, const FileUnderWay& oldest) {
  return {report.bytes_met + oldest.read, report.bytes_met + oldest.size, false};
}

// Projects the total from the average size of the entries met. With 10 entries in the first 250 of
// 1000 list bytes, 40 are expected; if 4 are met with 8 MiB, the 36 to come add 72 MiB, for a
// total of 80.
BytesDone check_bytes_done(const Report& report, const FileUnderWay& oldest, const ListRead& list) {
  const std::uint64_t met = report.bytes_met + oldest.size;
  BytesDone share{report.bytes_met + oldest.read, met, false};
  // The file under way counts as an entry met because its size is already in `met`; leaving it out
  // would raise the average.
  const std::uint64_t entries_met = report.counts.checked + (oldest.size != 0 ? 1 : 0);
  // Guards the divisions below by list.parsed and entries_met; until there is something to project
  // from, the share covers only what was met.
  if (list.size == 0 || list.parsed == 0 || list.entries == 0 || entries_met == 0) return share;
  const double entries = list.parsed >= list.size ? static_cast<double>(list.entries)
                                                  : static_cast<double>(list.entries) * static_cast<double>(list.size) /
                                                        static_cast<double>(list.parsed);
  // Whole entries: a list parsed but for its last line end would otherwise project a part of one.
  const double to_come = std::max(0.0, std::floor(entries - static_cast<double>(entries_met)));
  share.total = met + static_cast<std::uint64_t>(to_come * static_cast<double>(met) / static_cast<double>(entries_met));
  share.projected = true;
  return share;
}

void show_progress(const Report& report, const BytesDone& share) {
  if (!report.options.progress) return;
  const ReportCounts& c = report.counts;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - report.started).count();
  // With what is read of the file under way, which may be a large one.
  const std::uint64_t under_way = share.done > report.bytes_met ? share.done - report.bytes_met : 0;
  // Based on counts.bytes, not bytes_met, so files that could not be read do not inflate the
  // amount or the rate.
  const double mib = static_cast<double>(c.bytes + under_way) / (1024.0 * 1024.0);
  // The share first: a narrow terminal cuts the line's end.
  StackLine line;
  line.add("vordex: ");
  if (share.total != 0) {
    const double done = std::min(1.0, static_cast<double>(share.done) / static_cast<double>(share.total));
    // Never 100 before the end: a share rounded up would say it is done.
    line.add(share.projected ? "%.0f%% of about %.1f MiB, " : "%.0f%% of %.1f MiB found so far, ",
             std::floor(done * 100), static_cast<double>(share.total) / (1024.0 * 1024.0));
  }
  line.add("%llu files, %.1f MiB, %.1f MiB/s",
           static_cast<unsigned long long>(report.building ? c.listed + c.not_listed : c.checked), mib,
           seconds > 0 ? mib / seconds : 0.0);
  console_status(line.text());
}

void end_progress(const Report& report) {
  if (report.options.progress) console_status({});
}

// In a check, changed, unreadable and unopened files all show as checked without ok. An empty list
// would pass that test with 0 equal to 0, so it is ruled out separately, as is a list that stopped
// early.
bool all_well(const Report& report) {
  const ReportCounts& c = report.counts;
  return report.building ? c.not_listed == 0
                         : c.ok == c.checked && c.new_files == 0 && c.not_listed == 0 && !report.list.empty &&
                               report.list.stopped_at_line == 0;
}

bool tells_more(const Report& report) {
  return report.options.quiet || report.options.summary || report.options.strict;
}

void report_list_problem(const Report& report, std::string_view name, bool at_ctrl_z, std::uint64_t unread) {
  if (!report.list.empty && report.list.stopped_at_line == 0) return;
  // The list's name may be of any length: the line is a string, not the summary's bounded one.
  char size[32];
  const double bytes = static_cast<double>(unread);
  // Units go by thousands, not 1024: 999 gives "999 bytes" and 1500 gives "1.5 kB".
  if (unread < 1000)
    std::snprintf(size, sizeof size, "%llu byte%s", static_cast<unsigned long long>(unread), unread == 1 ? "" : "s");
  else
    std::snprintf(size, sizeof size, "%.1f %s",
                  bytes >= 1e9   ? bytes / 1e9
                  : bytes >= 1e6 ? bytes / 1e6
                                 : bytes / 1e3,
                  bytes >= 1e9   ? "GB"
                  : bytes >= 1e6 ? "MB"
                                 : "kB");
  std::string line = "vordex: ";
  line += console_text(name);
  const auto at_line = std::to_string(report.list.stopped_at_line);
  // A list that stopped before its first entry is both empty and stopped; it takes the other
  // branch, which names the line.
  if (report.list.empty && report.list.stopped_at_line == 0) {
    line += ": the list holds no entry\n";
  } else {
    line += at_ctrl_z ? ": a Ctrl-Z ends the list at line " + at_line : ": line " + at_line + " is no entry";
    line += "; the rest of the list (";
    line += size;
    line += ") was not checked\n";
  }
  // Console output still held goes out first, so that this line follows it.
  console_flush();
  os::write_standard_error(line.data(), line.size());
}

void write_summary(const Report& report, bool ended_early) {
  if (!report.options.summary) return;
  console_flush();
  // Formatted on the stack: the run may have ended because memory ran out.
  const ReportCounts& c = report.counts;
  const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  StackLine line;
  if (report.building) {
    line.add("vordex: %llu listed, %llu could not be listed", n(c.listed), n(c.not_listed));
    if (report.counts_removed) line.add(", %llu removed", n(c.removed));
  } else {
    // The functions above raise checked along with exactly one of ok, changed, unopened or
    // read_errors, so those four add up to it; a new outcome needs its own count here.
    line.add("vordex: %llu checked: %llu OK, %llu changed, %llu could not be opened", n(c.checked), n(c.ok),
             n(c.changed), n(c.unopened));
    // Missing files apart from the others: a subset of a tree checked, or a file deleted, is
    // not a file that rights or the system keep out of reach.
    if (c.unopened != 0) line.add(" (%llu missing)", n(c.missing));
    line.add(", %llu read errors", n(c.read_errors));
    if (report.finding_new) line.add(", %llu new files, %llu could not be listed", n(c.new_files), n(c.not_listed));
    if (report.ignoring_missing) line.add(", %llu missing ignored", n(c.missing_ignored));
  }
  if (report.counts_links && (report.building || report.finding_new))
    line.add(", %llu links skipped", n(c.links_skipped));
  // The stop is tested before emptiness, so a list that ended early without an entry is reported
  // by its line number.
  if (!report.building && report.list.stopped_at_line != 0)
    line.add("; the list ended early at line %llu", n(report.list.stopped_at_line));
  else if (!report.building && report.list.empty)
    line.add("; the list holds no entry");
  line.add(ended_early ? "; the run ended early\n" : "\n");
  os::write_standard_error(line.text().data(), line.text().size());
}

}  // namespace vordex
