// Runs under hostile conditions: closed standard descriptors, a reader that has gone, limits
// on threads, memory, descriptors and file size, a second build of the same list, and lists
// that name what must not be opened. Whatever happens, the list holds only whole entries the
// build completed, and nothing fails silently.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/harness.h"

namespace vordex {
namespace {

using namespace std::string_literals;
using test::read_file;
using test::run_vordex;
using test::TempDir;
using test::write_file;

#if defined(VORDEX_EMULATED)
constexpr bool EMULATED = true;
#else
constexpr bool EMULATED = false;
#endif
#if defined(VORDEX_SANITIZE)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

constexpr rlim_t MIB = 1024 * 1024;

// A tree t with a large file (read by helper threads) and a small one, and its full list.
struct Tree : testing::Test {
  TempDir dir;
  std::string full;
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    write_file(dir / "t/big", std::string(5 << 20, 'v'));
    write_file(dir / "t/small", "abc");
    ASSERT_EQ(build().status, 0);
    full = list();
    ASSERT_EQ(std::count(full.begin(), full.end(), '\n'), 2);
  }
  test::RunResult build(test::RunOptions options = {}) {
    options.cwd = dir.path;
    return run_vordex({"-b", "t", "list.crc"}, options);
  }
  std::string list() { return read_file(dir / "list.crc"); }
};

TEST_F(Tree, ClosedStandardDescriptorNeverTakesTheList) {
  const std::string no_stdout = "vordex: can't write standard output: Bad file descriptor\n";
  const struct {
    std::vector<int> closed;
    int status;
    std::string err;
  } cases[] = {
      {{1}, 255, no_stdout}, {{2}, 0, ""}, {{0}, 0, ""}, {{0, 1}, 255, no_stdout}, {{1, 2}, 255, ""},
  };
  for (const auto& c : cases) {
    const auto r = build({.closed = c.closed});
    const std::string what = testing::PrintToString(c.closed);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(list(), full) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST_F(Tree, BuildOutlivesItsReader) {
  const auto r = build({.stdout_reader_gone = true});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "vordex: can't write standard output: Broken pipe\n");
  EXPECT_EQ(list(), full);
  // Check mode has nothing to lose: it ends as a filter does.
  const auto c = run_vordex({"list.crc"}, {.cwd = dir.path, .stdout_reader_gone = true});
  EXPECT_EQ(c.status, 128 + SIGPIPE);
}

TEST_F(Tree, NoThreadsToBeHad) {
  if (EMULATED) GTEST_SKIP() << "a user-mode emulator needs threads of its own";
  // As nobody, so that the limit on processes counts for root too.
  write_file(dir / "list.crc", "");
  chmod((dir / "list.crc").c_str(), 0666);
  const auto r = build({.as_nobody = true, .limits = {{RLIMIT_NPROC, 1}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list(), full);
  EXPECT_EQ(r.out.find("Fatal"), std::string::npos) << r.out;
}

TEST_F(Tree, NoMemoryToBeHad) {
  if (!test::ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not hold here";
  // A path field too large for the memory the run may use, after one good entry.
  write_file(dir / "huge.crc", "352441c2 t/small\n1 " + std::string(128 << 20, 'x') + "\n");
  const auto r = run_vordex({"huge.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_AS, 64 * MIB}}});
  // Compared as a whole only when short: a failure must not print the path.
  ASSERT_LT(r.out.size(), 1000u);
  EXPECT_EQ(r.out, "Checking t/small . OK\nFatal error: Out of memory\n");
  EXPECT_EQ(r.status, 255);
  // A path that ends at a NUL byte costs no more than what comes before it.
  write_file(dir / "nul.crc", "1 t/nothing\0"s + std::string(128 << 20, 'x') + "\n");
  const auto n = run_vordex({"nul.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_AS, 64 * MIB}}});
  EXPECT_EQ(n.out, "Could not open file t/nothing\n");
  EXPECT_EQ(n.status, 0);
}

// A path field as long as the memory allows is held once, not in a copy twice its size on
// the way: 48 MiB of path under a limit of 100 MiB.
TEST_F(Tree, LongPathFieldIsHeldOnce) {
  if (!test::ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not hold here";
  const std::string path(std::size_t{48} << 20, 'x');
  write_file(dir / "long.crc", "1 " + path + "\n");
  const auto r = run_vordex({"long.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_AS, 100 * MIB}}});
  EXPECT_EQ(r.status, 0);
  // Compared by size and ends: a failure must not print the path.
  EXPECT_EQ(r.out.size(), std::string("Could not open file \n").size() + path.size());
  EXPECT_EQ(r.out.substr(0, 25), "Could not open file xxxxx");
}

TEST_F(Tree, SecondBuildOfTheSameListIsRefused) {
  const int held = open((dir / "list.crc").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const auto r = build();
  EXPECT_EQ(r.out, "Fatal error: Can't open crc log file: list.crc\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(list(), full);  // the other build's list, untouched
  close(held);
  EXPECT_EQ(build().status, 0);
}

// A check never reads a list that a build is writing, and a build never rewrites a list that
// a check is reading: each run held at its first line while the other tries.
TEST_F(Tree, CheckAndBuildOfOneListExcludeEachOther) {
  const std::string refused =
      "Fatal error: Couldn't open the log file: list.crc\nA build is writing it: check it once the build has ended.\n";
  auto build_run = test::start_held({"-b", "t", "list.crc"}, dir.path, std::string("Searching t\n").size());
  test::wait_until_held(build_run);
  const auto c = run_vordex({"list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(c.out, refused);
  EXPECT_EQ(c.status, 255);
  EXPECT_EQ(finish(build_run).status, 0);
  EXPECT_EQ(list(), full);

  auto check_run = test::start_held({"list.crc"}, dir.path, 0);
  test::wait_until_held(check_run);
  const auto b = build();
  EXPECT_EQ(b.out, "Fatal error: Can't open crc log file: list.crc\n");
  EXPECT_EQ(b.status, 255);
  EXPECT_EQ(list(), full);
  const auto checked = finish(check_run);
  EXPECT_EQ(checked.status, 0);
  EXPECT_NE(checked.out.find("Checking t/small . OK\n"), std::string::npos) << checked.out;
}

// A chain of directories, one file in each, deeper than the descriptors the run may have.
TEST(Descriptors, ShortageIsNeverASilentGap) {
  TempDir dir;
  constexpr int DEPTH = 100;
  std::string path = dir / "t";
  for (int level = 0; level < DEPTH; ++level) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    write_file(path + "/f", std::to_string(level));
    path += "/d";
  }
  const auto r = run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_NOFILE, 16}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string listed = read_file(dir / "list.crc");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), DEPTH);
  const auto c = run_vordex({"list.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_NOFILE, 16}}});
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), DEPTH);
  EXPECT_EQ(c.out.find("Could not"), std::string::npos) << c.out;

  // The sanitizers' own checks open pipes, which a run this starved cannot have.
  if (SANITIZED) GTEST_SKIP() << "too few descriptors for the sanitizers";
  const auto starved_check = run_vordex({"list.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_NOFILE, 4}}});
  EXPECT_EQ(starved_check.status, 255);
  EXPECT_EQ(starved_check.out.rfind("Fatal error: Can't open t/", 0), 0u) << starved_check.out;
  const auto starved = run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_NOFILE, 5}}});
  EXPECT_EQ(starved.status, 255);
  EXPECT_EQ(starved.out.rfind("Searching t\nFatal error: Can't open t/", 0), 0u) << starved.out;
  EXPECT_NE(starved.out.find(": Too many open files\n"), std::string::npos) << starved.out;
}

// An update short of descriptors says so whichever opening of its list finds none left.
TEST(Descriptors, UpdateShortOfThemSaysSo) {
  if (SANITIZED) GTEST_SKIP() << "too few descriptors for the sanitizers";
  if (EMULATED) GTEST_SKIP() << "a user-mode emulator holds descriptors of its own";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  write_file(dir / "t/a", "abc");
  ASSERT_EQ(run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path}).status, 0);
  const std::string listed = read_file(dir / "list.crc");
  for (const rlim_t limit : {rlim_t{4}, rlim_t{5}, rlim_t{6}}) {
    const auto r =
        run_vordex({"--update", "-b", "t", "list.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_NOFILE, limit}}});
    EXPECT_EQ(r.out, "Fatal error: Can't open list.crc: Too many open files\n") << limit;
    EXPECT_EQ(r.status, 255) << limit;
    EXPECT_EQ(read_file(dir / "list.crc"), listed) << limit;
  }
}

// A check's readers fit the descriptors the run may have: under a low hard limit it reads
// with fewer, or one, and every file checks, as it always did.
TEST(Descriptors, CheckFitsItsReadersToTheLimit) {
  if (SANITIZED) GTEST_SKIP() << "too few descriptors for the sanitizers";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (int i = 0; i < 2000; ++i) write_file(dir / ("t/f" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path}).status, 0);
  for (const rlim_t limit : {rlim_t{6}, rlim_t{8}, rlim_t{12}, rlim_t{24}}) {
    for (int round = 0; round < 3; ++round) {
      const auto c = run_vordex({"-q", "--summary", "list.crc"}, {.cwd = dir.path, .limits = {{RLIMIT_NOFILE, limit}}});
      EXPECT_EQ(c.status, 0) << limit << ": " << c.out.substr(0, 200);
      EXPECT_EQ(c.out, "") << limit;
      EXPECT_EQ(c.err, "vordex: 2000 checked: 2000 OK, 0 changed, 0 could not be opened, 0 read errors\n") << limit;
    }
  }
}

TEST(Interrupts, FullDiskAndSignalLeaveOnlyWholeEntries) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (int i = 0; i < 2000; ++i)
    write_file(dir / ("t/a-file-with-a-rather-long-name-" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(run_vordex({"-b", "t", "full.crc"}, {.cwd = dir.path}).status, 0);
  const std::string full = read_file(dir / "full.crc");

  // The disk takes 1,000 bytes of the list: the interrupt's write of the pending entries
  // fails part-way, in the middle of an entry.
  auto run = test::start_held({"-b", "t", "list.crc"}, dir.path, 4096, {{RLIMIT_FSIZE, 1000}});
  test::wait_until_held(run);
  kill(run.pid, SIGTERM);
  const auto r = finish(run);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  const std::string part = read_file(dir / "list.crc");
  ASSERT_GT(part.size(), 0u);
  EXPECT_LE(part.size(), 1000u);
  EXPECT_EQ(part.back(), '\n');
  EXPECT_EQ(full.compare(0, part.size(), part), 0);
}

// A full disk ends the build: the summary counts what reached the list, not what was shown.
TEST(Interrupts, FullDiskIsCountedAsTheListHoldsIt) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (int i = 0; i < 3000; ++i) write_file(dir / ("t/file-" + std::to_string(i)), std::to_string(i));
  for (const std::string threads : {"", "1"}) {
    const auto r = run_vordex({"-q", "--summary", "-b", "t", "list.crc"},
                              {.cwd = dir.path, .limits = {{RLIMIT_FSIZE, 20000}}, .threads = threads});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Fatal error: Can't write crc log file: list.crc\n");
    const std::string list = read_file(dir / "list.crc");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), '\n');
    const auto lines = std::count(list.begin(), list.end(), '\n');
    EXPECT_EQ(r.err, "vordex: " + std::to_string(lines) + " listed, 0 could not be listed; the run ended early\n")
        << "VORDEX_THREADS=" << threads;
  }
}

// --progress in a narrow terminal: each status line is cut short of the last column, so that
// it never wraps and leaves no row behind; it is drawn only when its text changes, a few times
// a second, and erased at the end.
TEST(Progress, FitsANarrowTerminal) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "t/f" + std::to_string(i), bytes(20000, static_cast<char>('a' + i % 26));
    write_file(dir / name, bytes);
    lines.push_back(test::crc_text(bytes) + " " + name + "\n");
  }
  constexpr unsigned COLUMNS = 30;
  const auto started = std::chrono::steady_clock::now();
  const std::string shown = test::run_on_terminal({"--progress", "-"}, dir.path, COLUMNS, lines, 60);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<std::string> texts;
  std::string last;
  for (std::size_t at = 0; at <= shown.size();) {
    const std::size_t end = std::min(shown.find('\r', at), shown.size());
    const std::string piece = shown.substr(at, end - at);
    if (!piece.empty()) last = piece;
    if (!piece.empty() && piece.find_first_not_of(' ') != std::string::npos) texts.push_back(piece);
    at = end + 1;
  }
  ASSERT_GE(texts.size(), 2u) << shown;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_LT(texts[i].size(), COLUMNS) << texts[i];
    EXPECT_EQ(texts[i].rfind("vordex: ", 0), 0u) << texts[i];
    if (i > 0) {
      EXPECT_NE(texts[i], texts[i - 1]) << "drawn again unchanged";
    }
  }
  // Four draws a second at most, however long a busy machine makes the run.
  EXPECT_LE(static_cast<double>(texts.size()), 4 * seconds + 2) << shown;
  EXPECT_EQ(last.find_first_not_of(' '), std::string::npos) << "not erased at the end: " << shown;
}

TEST(HostileLists, FifoWithAWaitingWriterIsNeverOpened) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open((dir / "fifo").c_str(), O_WRONLY);  // waits for a reader
    _exit(fd < 0 ? 1 : 0);
  }
  write_file(dir / "list.crc", "00000000 fifo\n");
  const auto r = run_vordex({"list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(r.out, "Could not open file fifo\n");
  usleep(100 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the check opened the FIFO";
  const int release = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  waitpid(writer, &status, 0);
  close(release);
}

TEST(HostileLists, LongPathsResolveAsWritten) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // Longer than one system call takes, with a run of slashes where the path is cut.
  const std::string slashes = "sub" + std::string(5000, '/') + "etc/passwd";
  write_file(dir / "list.crc", "00000000 " + slashes + "\n");
  const auto r = run_vordex({"list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(r.out, "Could not open file " + slashes + "\n");

  // An input directory longer than one system call takes, holding a file.
  std::string deep;
  int fd = open(dir.path.c_str(), O_DIRECTORY | O_RDONLY);
  for (int i = 0; i < 20; ++i) {
    const std::string name(240, static_cast<char>('a' + i));
    deep += (i == 0 ? "" : "/") + name;
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
    close(fd);
    fd = next;
  }
  const int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(file, "abc", 3), 3);
  close(file);
  close(fd);
  const auto b = run_vordex({"-b", deep, "deep.crc"}, {.cwd = dir.path});
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(read_file(dir / "deep.crc"), "352441c2 " + deep + "/f\n");
  EXPECT_EQ(run_vordex({"deep.crc"}, {.cwd = dir.path}).out, "Checking " + deep + "/f . OK\n");
}

}  // namespace
}  // namespace vordex
