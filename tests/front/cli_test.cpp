/*
 * Runs the program with wrong argument lists and checks that each prints the usage text to
 * standard output, nothing to standard error, and exits with 1.
 */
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
  // Option matching is exact: -B and -bx are refused, and so is -b after the directory.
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

}  // namespace
}  // namespace vordex
