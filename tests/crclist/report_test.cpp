#include "crclist/report.h"

#include <unistd.h>

#include <gtest/gtest.h>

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
  Report check{{.summary = true}, {most, most, most, most, most, 0, most, most, most, most}, false, true, {false, most}};
  Report build{{.summary = true}, {0, 0, 0, 0, 0, most, most, 0, most}, true, false};
  const struct {
    const Report* report;
    std::string line;
  } cases[] = {
      {&check, "vordex: " + n + " checked: " + n + " OK, " + n + " changed, " + n + " could not be opened (" + n + " missing), " + n +
                   " read errors, " + n + " new files, " + n + " could not be listed; the list ended early at line " + n +
                   "; the run ended early\n"},
      {&build, "vordex: " + n + " listed, " + n + " could not be listed; the run ended early\n"},
  };
  for (const auto& c : cases) {
    test::CapturedWrites err(STDERR_FILENO);
    write_summary(*c.report, true);
    EXPECT_EQ(err.writes(), std::vector<std::string>{c.line});
  }
}

// The progress line at the largest counts and rate fits its buffer and the console's bound.
TEST(Report, ProgressLineAtTheLargestCountsIsWhole) {
  Report report{{.progress = true}, {UINT64_MAX, 0, 0, 0, 0, 0, 0, 0, UINT64_MAX}, false, false};
  report.started = std::chrono::steady_clock::now() + std::chrono::hours(1);  // no time has passed
  test::CapturedWrites err(STDERR_FILENO);
  show_progress(report, 1);
  end_progress(report);
  const auto writes = err.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[1], "vordex: " + std::to_string(UINT64_MAX) + " files, 17592186044416.0 MiB, 0.0 MiB/s, 100% of the list");
  EXPECT_LE(writes[1].size(), CONSOLE_STATUS_SIZE);
}

}  // namespace
}  // namespace vordex
