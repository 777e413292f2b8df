#include "crclist/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "support/capture.h"

namespace vordex {
namespace {

// The summary is formatted into a buffer of its own: at the largest counts it is still whole.
TEST(Report, SummaryAtTheLargestCountsIsWhole) {
  const std::uint64_t most = UINT64_MAX;
  const std::string n = std::to_string(most);
  const ReportCounts all{.checked = most,
                         .ok = most,
                         .changed = most,
                         .unopened = most,
                         .read_errors = most,
                         .listed = most,
                         .not_listed = most,
                         .new_files = most,
                         .bytes = most,
                         .missing = most,
                         .links_skipped = most,
                         .missing_ignored = most};
  Report check{{.summary = true}, all, false, true};
  check.counts_links = check.ignoring_missing = true;
  check.list = {false, most};
  Report build{{.summary = true}, all, true, false};
  build.counts_links = true;
  const struct {
    const Report* report;
    std::string line;
  } cases[] = {
      {&check, "vordex: " + n + " checked: " + n + " OK, " + n + " changed, " + n + " could not be opened (" + n +
                   " missing), " + n + " read errors, " + n + " new files, " + n + " could not be listed, " + n +
                   " missing ignored, " + n + " links skipped; the list ended early at line " + n +
                   "; the run ended early\n"},
      {&build,
       "vordex: " + n + " listed, " + n + " could not be listed, " + n + " links skipped; the run ended early\n"},
  };
  for (const auto& c : cases) {
    test::CapturedWrites err(STDERR_FILENO);
    write_summary(*c.report, true);
    EXPECT_EQ(err.writes(), std::vector<std::string>{c.line});
  }
}

// The bounded line takes what fits: a part that ends one byte before its last, at it, or one
// past it, and parts after it once it is full.
TEST(Report, StackLineAtItsEdge) {
  const std::size_t most = STACK_LINE_SIZE - 1;
  for (const std::size_t size : {most - 1, most, most + 1}) {
    StackLine line;
    line.add("%s", std::string(size, 'x').c_str());
    line.add("!");
    const std::string want = size < most ? std::string(size, 'x') + "!" : std::string(most, 'x');
    EXPECT_EQ(line.text(), want) << size;
  }
}

// The progress line at the largest counts and rate fits its buffer and the console's bound.
TEST(Report, ProgressLineAtTheLargestCountsIsWhole) {
  Report report{{.progress = true}, {UINT64_MAX, 0, 0, 0, 0, 0, 0, 0, UINT64_MAX}, false, false};
  report.started = std::chrono::steady_clock::now() + std::chrono::hours(1);  // no time has passed
  test::CapturedWrites err(STDERR_FILENO);
  show_progress(report, {UINT64_MAX, UINT64_MAX, false});
  end_progress(report);
  const auto writes = err.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[1], "vordex: 100% of 17592186044416.0 MiB found so far, " + std::to_string(UINT64_MAX) +
                           " files, 17592186044416.0 MiB, 0.0 MiB/s");
  EXPECT_LE(writes[1].size(), CONSOLE_STATUS_SIZE);
}

// The share of bytes read: of the files found so far in a build; in a check also projected
// over the entries still to come, from how many the list's bytes held so far.
TEST(Report, BytesDoneAreOfTheFilesMetAndProjectedOverTheList) {
  const std::uint64_t MIB = 1 << 20;
  const struct {
    bool building;
    std::uint64_t checked, met;  // files done, and their sizes
    FileUnderWay oldest;
    ListRead list;
    BytesDone share;
  } cases[] = {
      // A build: what is found, and the oldest file read in part.
      {true, 0, 0, {}, {}, {0, 0, false}},
      {true, 10, 10 * MIB, {}, {}, {10 * MIB, 10 * MIB, false}},
      {true, 10, 10 * MIB, {MIB, 4 * MIB}, {}, {11 * MIB, 14 * MIB, false}},
      // A check of a list read a quarter of the way, 10 entries of 1 MiB checked of 40 read:
      // about 160 entries in all.
      {false, 10, 10 * MIB, {}, {40, 250, 1000}, {10 * MIB, 160 * MIB, true}},
      // The oldest file under way is met: 11 entries of 14 MiB, 149 to come.
      {false, 10, 10 * MIB, {MIB, 4 * MIB}, {40, 250, 1000}, {11 * MIB, 14 * MIB + 149 * 14 * MIB / 11, true}},
      // The whole list read: as many entries as it held.
      {false, 10, 10 * MIB, {}, {20, 1000, 1000}, {10 * MIB, 20 * MIB, true}},
      // Every entry met.
      {false, 20, 20 * MIB, {}, {20, 1000, 1000}, {20 * MIB, 20 * MIB, true}},
      // A list that streams in, or one that nothing was met of yet: the files found so far.
      {false, 10, 10 * MIB, {}, {40, 250, 0}, {10 * MIB, 10 * MIB, false}},
      {false, 0, 0, {}, {40, 250, 1000}, {0, 0, false}},
  };
  for (const auto& c : cases) {
    Report report{};
    report.building = c.building;
    report.counts.checked = c.checked;
    report.bytes_met = c.met;
    const BytesDone got = c.building ? build_bytes_done(report, c.oldest) : check_bytes_done(report, c.oldest, c.list);
    EXPECT_EQ(got.done, c.share.done) << c.checked << " " << c.list.size;
    EXPECT_EQ(got.total, c.share.total) << c.checked << " " << c.list.size;
    EXPECT_EQ(got.projected, c.share.projected) << c.checked << " " << c.list.size;
  }
}

// The share comes first, says of what, and reaches 100 only once everything is read; the bytes shown
// count what is read of the file under way.
TEST(Report, ProgressSaysWhatItsShareIsOf) {
  const struct {
    BytesDone share;
    std::string line;
  } cases[] = {
      {{0, 0, false}, "vordex: 0 files, 0.0 MiB, 0.0 MiB/s"},
      {{1, 3, false}, "vordex: 33% of 0.0 MiB found so far, 0 files, 0.0 MiB, 0.0 MiB/s"},
      {{999, 1000, true}, "vordex: 99% of about 0.0 MiB, 0 files, 0.0 MiB, 0.0 MiB/s"},
      {{3 << 20, 3 << 20, true}, "vordex: 100% of about 3.0 MiB, 0 files, 3.0 MiB, 0.0 MiB/s"},
      {{5 << 20, 4 << 20, false}, "vordex: 100% of 4.0 MiB found so far, 0 files, 5.0 MiB, 0.0 MiB/s"},
  };
  for (const auto& c : cases) {
    Report report{{.progress = true}, {}, false, false};
    report.started = std::chrono::steady_clock::now() + std::chrono::hours(1);
    test::CapturedWrites err(STDERR_FILENO);
    show_progress(report, c.share);
    end_progress(report);
    const auto writes = err.writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[1], c.line);
  }
}

}  // namespace
}  // namespace vordex
