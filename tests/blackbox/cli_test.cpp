#include <gtest/gtest.h>

#include "support/harness.h"

namespace vordex {
namespace {

constexpr const char* USAGE =
    "Usage: VORDEX [-b input_dir] crc-file \n"
    "\n"
    "Using the -b option checks all files under the input_dir\n"
    "and appends their data to the crc-file.  Otherwise, the\n"
    "program checks the CRC data of all of the files in the\n"
    "crc-file and prints the results\n";

TEST(CommandLine, AnythingButTheTwoShapesGetsTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-b", "dir"},
      {"a", "b"},
      {"-b", "dir", "list.crc", "extra"},
      {"-B", "dir", "list.crc"},
      {"-bx", "dir", "list.crc"},
      {"dir", "-b", "list.crc"},
  };
  for (const auto& args : cases) {
    const auto r = test::run_vordex(args);
    EXPECT_EQ(r.out, USAGE) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CommandLine, HelpVersionAndStandardInput) {
  test::TempDir dir;
  test::write_file(dir / "abc", "abc");
  const struct {
    std::vector<std::string> args;
    std::string stdin_bytes;
    std::string out;
    int status;
  } cases[] = {
      {{"--help"}, "", USAGE, 0},
      {{"--version"}, "", "vordex 1.0.0\n", 0},
      {{"-"}, "352441c2 abc\n", "Checking abc . OK\n", 0},
      {{"./--help"}, "", "Fatal error: Couldn't open the log file: ./--help\n", 255},
      {{"./-"}, "352441c2 abc\n", "Fatal error: Couldn't open the log file: ./-\n", 255},
  };
  for (const auto& c : cases) {
    const auto r = test::run_vordex(c.args, {.cwd = dir.path, .stdin_bytes = c.stdin_bytes});
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
}

}  // namespace
}  // namespace vordex
