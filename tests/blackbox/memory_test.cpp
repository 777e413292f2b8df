// Builds and checks with the default readers under address-space limits (ulimit -v), as a
// container or a shared host gives them. Whatever the limit, a run either does its whole work
// or ends with one clean fatal line, its list holding only whole entries, one for every file
// whose line it finished; it never hangs, crashes or loses an entry it showed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace vordex {
namespace {

using test::read_file;
using test::run_vordex;
using test::TempDir;
using test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One clean fatal line, the last one, and nothing else amiss.
::testing::AssertionResult ends_cleanly(const test::RunResult& r) {
  if (r.status != 255) return ::testing::AssertionFailure() << "status " << r.status << "\n" << r.err;
  const auto lines = lines_of(r.out);
  const auto fatal = std::count_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("Fatal error: ") != std::string::npos; });
  if (fatal != 1 || lines.back().find("Fatal error: ") == std::string::npos)
    return ::testing::AssertionFailure() << fatal << " fatal lines:\n"
                                         << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 500));
  return ::testing::AssertionSuccess();
}

struct AddressLimits : testing::Test {
  TempDir dir;
  std::string full;
  void SetUp() override {
    if (!test::ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not hold here";
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    for (int d = 0; d < 8; ++d) {
      const std::string sub = dir / ("t/d" + std::to_string(d));
      ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
      for (int f = 0; f < 100; ++f)
        write_file(sub + "/f" + std::to_string(f), std::string(static_cast<std::size_t>(f * 37), 'v'));
    }
    // Large enough to be read in chunks where there is room for the chunk readers.
    write_file(dir / "t/big", std::string(std::size_t{20} << 20, 'b'));
    ASSERT_EQ(run_vordex({"-b", "t", "full.crc"}, {.cwd = dir.path}).status, 0);
    full = read_file(dir / "full.crc");
  }
};

TEST_F(AddressLimits, WholeResultOrOneCleanFatalLine) {
  const std::set<std::string> entries = [&] {
    const auto lines = lines_of(full);
    return std::set<std::string>(lines.begin(), lines.end());
  }();
  const auto entry_count = static_cast<std::size_t>(std::count(full.begin(), full.end(), '\n'));
  constexpr rlim_t KIB = 1024;
  for (const rlim_t kib : {3000u, 4000u, 8000u, 16000u, 32000u, 40000u, 60000u, 100000u}) {
    const test::Limit limit{RLIMIT_AS, kib * KIB};
    for (int round = 0; round < 3; ++round) {
      const std::string what = std::to_string(kib) + " KiB, round " + std::to_string(round);
      const auto b = run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path, .limits = {limit}, .timeout_seconds = 60});
      // Below what the system's loader needs to start the program at all (its libraries, or
      // the first thread's own storage): not vordex's to handle.
      if (b.status == 127 && (b.err.find("error while loading shared libraries") != std::string::npos ||
                              b.err.find("cannot allocate TLS data structures") != std::string::npos))
        break;
      const std::string list = read_file(dir / "list.crc");
      if (b.status == 0) {
        EXPECT_EQ(list, full) << what;
      } else {
        EXPECT_TRUE(ends_cleanly(b)) << what;
        // Whole entries of the tree, one for each Scanning line that ended.
        EXPECT_TRUE(list.empty() || list.back() == '\n') << what;
        std::size_t listed = 0;
        for (const auto& line : lines_of(list)) {
          EXPECT_TRUE(entries.count(line)) << what << ": " << line;
          ++listed;
        }
        const auto lines = lines_of(b.out);
        const auto scanned =
            static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.rfind("Scanning ", 0) == 0 && l.back() == ' ';
            }));
        EXPECT_EQ(listed, scanned) << what;
      }
      const auto c = run_vordex({"full.crc"}, {.cwd = dir.path, .limits = {limit}, .timeout_seconds = 60});
      if (c.status == 0) {
        const auto lines = lines_of(c.out);
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                      lines.begin(), lines.end(),
                      [](const std::string& l) { return l.size() > 3 && l.compare(l.size() - 3, 3, " OK") == 0; })),
                  entry_count)
            << what;
      } else {
        EXPECT_TRUE(ends_cleanly(c)) << what;
      }
    }
  }
}

// A limit of about a gigabyte is room enough for 64 readers, their stacks and buffers: the run
// must not fail for address space that the C library's arenas, one for each thread, took first.
TEST(AddressLimit, ManyReadersFitInAGigabyte) {
  if (!test::ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not hold here";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (int d = 0; d < 50; ++d) {
    const std::string sub = dir / ("t/d" + std::to_string(d));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (int f = 0; f < 100; ++f) write_file(sub + "/f" + std::to_string(f), std::to_string(d * f));
  }
  ASSERT_EQ(run_vordex({"-b", "t", "full.crc"}, {.cwd = dir.path}).status, 0);
  const std::string full = read_file(dir / "full.crc");
  const test::Limit limit{RLIMIT_AS, rlim_t{1000000} * 1024};
  for (int round = 0; round < 3; ++round) {
    const auto b = run_vordex({"-b", "t", "list.crc"},
                              {.cwd = dir.path, .limits = {limit}, .threads = "64", .timeout_seconds = 60});
    EXPECT_EQ(b.status, 0) << round << "\n" << b.out.substr(b.out.size() - std::min<std::size_t>(b.out.size(), 300));
    EXPECT_EQ(read_file(dir / "list.crc"), full) << round;
    const auto c =
        run_vordex({"full.crc"}, {.cwd = dir.path, .limits = {limit}, .threads = "64", .timeout_seconds = 60});
    EXPECT_EQ(c.status, 0) << round;
    EXPECT_EQ(c.out.find("Fatal error"), std::string::npos) << round;
  }
}

}  // namespace
}  // namespace vordex
