// Faults while a run is under way, and input that is plainly not a list. Each run is held at
// a write to its standard output while the test changes the tree or sends a signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    auto run = test::start_held({"-b", "t", "list.crc"}, dir.path, std::string("Searching t\n").size(), {}, "1");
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

// A prune writes the list anew beside the old one and renames it into place: killed at any
// moment, interrupted, or out of room on the disk, it leaves the old list or the new one,
// whole, and never a mix of the two.
struct Prune : testing::Test {
  TempDir dir;
  std::string old_list, new_list;
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    for (int i = 0; i < 3000; ++i)
      write_file(dir / ("t/a-file-with-a-name-long-enough-to-fill-pages-" + std::to_string(i)), std::to_string(i));
    ASSERT_EQ(test::run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path}).status, 0);
    // A line of another system's making stays as it was.
    old_list = read_file(dir / "list.crc") + "352441c2 t/dos\r\n";
    write_file(dir / "t/dos", "abc");
    for (int i = 0; i < 3000; i += 3)
      ASSERT_EQ(unlink((dir / ("t/a-file-with-a-name-long-enough-to-fill-pages-" + std::to_string(i))).c_str()), 0);
    write_file(dir / "t/new", "n");
    restore();
    ASSERT_EQ(test::run_vordex(args(), {.cwd = dir.path}).status, 0);
    new_list = read_file(dir / "list.crc");
    ASSERT_NE(new_list, old_list);
    ASSERT_EQ(new_list.find("t/a-file-with-a-name-long-enough-to-fill-pages-0\n"), std::string::npos);
    ASSERT_NE(new_list.find("352441c2 t/dos\r\n"), std::string::npos);
    ASSERT_EQ(new_list.substr(new_list.size() - 7), " t/new\n");
  }
  void restore() { write_file(dir / "list.crc", old_list); }
  static std::vector<std::string> args() { return {"-q", "--update", "--prune", "-b", "t", "list.crc"}; }
  // Nothing of the run is left beside the list, or the old list or the new one.
  void expect_whole(const std::string& what) {
    const std::string now = read_file(dir / "list.crc");
    EXPECT_TRUE(now == old_list || now == new_list) << what << ": " << now.size() << " bytes";
  }
};

TEST_F(Prune, KilledAtAnyMomentLeavesTheOldListOrTheNewOne) {
  std::mt19937 gen(5);
  bool saw_old = false, saw_new = false;
  for (int round = 0; round < 100; ++round) {
    restore();
    const int pid = test::start_unheld(args(), dir.path);
    usleep(static_cast<useconds_t>(gen() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    expect_whole("round " + std::to_string(round));
    (read_file(dir / "list.crc") == old_list ? saw_old : saw_new) = true;
  }
  // A run after a killed one takes the new list it left as its own.
  restore();
  EXPECT_EQ(test::run_vordex(args(), {.cwd = dir.path}).status, 0);
  EXPECT_EQ(read_file(dir / "list.crc"), new_list);
  EXPECT_EQ(access((dir / ".list.crc.vordex-new").c_str(), F_OK), -1);
  EXPECT_TRUE(saw_old);
}

TEST_F(Prune, InterruptedOrOutOfRoomKeepsTheOldList) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    restore();
    auto run = test::start_held(args(), dir.path, 4096);
    test::wait_until_held(run);
    kill(run.pid, sig);
    EXPECT_EQ(finish(run).status, 128 + sig);
    EXPECT_EQ(read_file(dir / "list.crc"), old_list) << sig;
    EXPECT_EQ(access((dir / ".list.crc.vordex-new").c_str(), F_OK), -1) << sig;
  }
  // Room for less than the new list, exactly as much, and one byte more.
  for (const rlim_t room : {rlim_t{100}, static_cast<rlim_t>(new_list.size()) - 1, static_cast<rlim_t>(new_list.size()),
                            static_cast<rlim_t>(new_list.size()) + 1}) {
    restore();
    std::vector<std::string> counted = args();
    counted.insert(counted.begin(), "--summary");
    const auto r = test::run_vordex(counted, {.cwd = dir.path, .limits = {{RLIMIT_FSIZE, room}}});
    const bool fits = room >= new_list.size();
    // The old list stays: none of the run's entries is counted as listed, none as removed.
    // (With less room than the message, standard error, a file here, is cut short too.)
    if (!fits && room > 1000) {
      EXPECT_EQ(r.err, "vordex: 0 listed, 0 could not be listed, 0 removed; the run ended early\n") << room;
    }
    EXPECT_EQ(r.status, fits ? 0 : 255) << room;
    EXPECT_EQ(read_file(dir / "list.crc"), fits ? new_list : old_list) << room;
    // Standard output, a file here, has no more room than the list: the message needs some.
    if (!fits && room > 1000) {
      EXPECT_NE(r.out.find("Fatal error: Can't write crc log file: list.crc\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(access((dir / ".list.crc.vordex-new").c_str(), F_OK), -1) << room;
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
    for (std::smatch m;
         at < r.out.size() && std::regex_search(r.out.cbegin() + static_cast<std::ptrdiff_t>(at), r.out.cend(), m, line,
                                                std::regex_constants::match_continuous);)
      at += static_cast<std::size_t>(m.length(0));
    EXPECT_EQ(at, r.out.size()) << r.out.substr(at, 200);
  }
}

}  // namespace
}  // namespace vordex
