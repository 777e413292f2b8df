// Faults while a run is under way, and input that is plainly not a list. Each run is held at
// a write to its standard output while the test changes the tree or sends a signal.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>

#include "support/harness.h"

namespace vordex {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Two files in t: the one listed first is large enough that vordex shows its Scanning line
// before reading it, which is where the run is held.
struct HeldBuild : testing::Test {
  TempDir dir;
  std::string first, second;
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    write_file(dir / "t/x", "");
    write_file(dir / "t/y", "");
    const auto order = test::listing_order(dir / "t");
    first = order[0];
    second = order[1];
    write_file(dir / ("t/" + first), std::string(5 << 20, 'v'));
    write_file(dir / ("t/" + second), "abc");
  }
  test::HeldRun start() {
    // Room for the Searching line only: the Scanning line of the first file waits. One
    // reader, so that no file after it has been read yet.
    auto run = test::start_held({"-b", "t", "list.crc"}, dir.path,
                                std::string("Searching t\n").size(), {}, "1");
    test::wait_until_held(run);
    return run;
  }
};

TEST_F(HeldBuild, FileThatVanishesBeforeItsTurn) {
  auto run = start();
  unlink((dir / ("t/" + second)).c_str());
  const auto r = finish(run);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Could not open t/" + second + "!\n"), std::string::npos) << r.out;
  const std::string list = read_file(dir / "list.crc");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
}

TEST_F(HeldBuild, FileThatShrinksOrGrowsWhileRead) {
  for (const off_t size : {off_t{1000}, off_t{9} << 20}) {
    write_file(dir / ("t/" + first), std::string(5 << 20, 'v'));
    auto run = start();
    ASSERT_EQ(truncate((dir / ("t/" + first)).c_str(), size), 0);
    const auto r = finish(run);
    EXPECT_EQ(r.status, 0) << size;
    const std::string list = read_file(dir / "list.crc");
    EXPECT_NE(list.find(" t/" + first + "\n"), std::string::npos) << size;
    EXPECT_NE(list.find("352441c2 t/" + second + "\n"), std::string::npos) << size;
  }
}

TEST(Interrupts, BuildKeepsEveryEntryCompletedBeforeTheSignal) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (int i = 0; i < 2000; ++i)
    write_file(dir / ("t/a-file-with-a-rather-long-name-" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(test::run_vordex({"-b", "t", "full.crc"}, {.cwd = dir.path}).status, 0);
  const std::string full = read_file(dir / "full.crc");

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto run = test::start_held({"-b", "t", "list.crc"}, dir.path, 4096);
    test::wait_until_held(run);
    kill(run.pid, sig);
    const auto r = finish(run);
    EXPECT_EQ(r.status, 128 + sig);
    const std::string part = read_file(dir / "list.crc");
    // Whole entries, each as a full build writes it, none missing before the last.
    EXPECT_GT(part.size(), 0u) << sig;
    EXPECT_LT(part.size(), full.size()) << sig;
    EXPECT_EQ(full.compare(0, part.size(), part), 0) << sig;
    EXPECT_EQ(part.back(), '\n') << sig;
  }
}

// SIGKILL cannot be caught: what a killed build leaves is its entries in order, each as a full
// build writes it, all whole but at most the last, which then lacks its newline.
TEST(Interrupts, KillLeavesWholeEntriesButAtMostTheLast) {
  TempDir dir;
  // Four subtrees, so that entries cross page boundaries at every offset.
  ASSERT_EQ(mkdir((dir / "all").c_str(), 0755), 0);
  for (const char* sub : {"all/t0", "all/t1", "all/t2", "all/t3"}) {
    ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    for (int i = 0; i < 1000; ++i)
      write_file(dir / sub + "/a-file-with-a-name-long-enough-to-fill-pages-soon-" + std::to_string(i), "");
  }
  ASSERT_EQ(test::run_vordex({"-b", "all", "full.crc"}, {.cwd = dir.path}).status, 0);
  const std::string full = read_file(dir / "full.crc");
  std::mt19937 gen(3);
  for (int round = 0; round < 200; ++round) {
    const int pid = test::start_unheld({"-b", "all", "list.crc"}, dir.path);
    usleep(static_cast<useconds_t>(gen() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string part = read_file(dir / "list.crc");
    // The entries come in the walk's order, which the same tree keeps from run to run; a last
    // line without its newline is the start of the entry a full build writes there.
    ASSERT_EQ(full.compare(0, part.size(), part), 0) << "round " << round;
  }
}

TEST(HostileLists, RandomBytesEndSilentlyOrWithDefinedMessages) {
  TempDir dir;
  std::mt19937_64 gen(11);
  std::string noise(100 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&noise[i], &v, 8);
  }
  // Also noise made of list-like tokens, so that many entries do convert.
  std::string tokens;
  const char* pieces[] = {"1", "ff ", "0x", "-", " ", "\n", "\\040", "\x1a", "a", "/", "\r\n", "9"};
  for (int i = 0; i < 200000; ++i) tokens += pieces[gen() % std::size(pieces)];
  const std::regex line("(Could not open file [^\n]*|Checking [^\n]*)\n");
  for (const std::string& list : {noise, tokens}) {
    write_file(dir / "list.crc", list);
    const auto r = test::run_vordex({"list.crc"}, {.cwd = dir.path});
    EXPECT_EQ(r.status, 0);
    std::size_t at = 0;
    for (std::smatch m; at < r.out.size() && std::regex_search(r.out.cbegin() + static_cast<std::ptrdiff_t>(at), r.out.cend(), m, line,
                                                          std::regex_constants::match_continuous);)
      at += static_cast<std::size_t>(m.length(0));
    EXPECT_EQ(at, r.out.size()) << r.out.substr(at, 200);
  }
}

}  // namespace
}  // namespace vordex
