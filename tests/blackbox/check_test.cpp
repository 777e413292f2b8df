// Check mode, run as the binary on lists and files made in a temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/harness.h"

namespace vordex {
namespace {

using test::read_file;
using test::run_vordex;
using test::TempDir;
using test::write_file;

struct CheckMode : testing::Test {
  TempDir dir;
  test::RunResult check(const std::string& list) {
    write_file(dir / "list.crc", list);
    return run_vordex({"list.crc"}, {.cwd = dir.path});
  }
};

TEST_F(CheckMode, ReportsEachEntry) {
  write_file(dir / "EDIT.COM", "abc");
  write_file(dir / "README.TXT", "");
  mkdir((dir / "SUB").c_str(), 0755);
  mkfifo((dir / "FIFO").c_str(), 0644);
  const auto r = check(
      "352441c2 EDIT.COM\n"
      "352441c2 README.TXT\n"
      "352441c2 GONE.EXE\n"
      "00000000 SUB\n"
      "00000000 FIFO\n"
      "00000000 /dev/zero\n"
      "352441c2 /proc/self/mem\n");
  EXPECT_EQ(r.out,
            "Checking EDIT.COM . OK\n"
            "Checking README.TXT . Error:  Expected 352441c2, got 00000000\n"
            "Could not open file GONE.EXE\n"
            "Could not open file SUB\n"
            "Could not open file FIFO\n"
            "Could not open file /dev/zero\n"
            "Checking /proc/self/mem . Error:  Could not read file\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CheckMode, MarksFollowFileSize) {
  const struct {
    std::size_t size;
    std::string marks;
  } cases[] = {
      {0, "."}, {15872, "."}, {15873, ".."}, {16384, ".."}, {1000000, std::string(62, '.')},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", std::string(c.size, '\0'));
    // The list names the wrong checksum on purpose: the line then shows the real one too.
    const auto r = check("1 f\n");
    const std::string head = "Checking f " + c.marks + " Error:  Expected 00000001, got ";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << c.size;
    EXPECT_EQ(r.out.size(), head.size() + 9) << c.size;
  }
}

TEST_F(CheckMode, ListSyntax) {
  write_file(dir / "abc", "abc");
  write_file(dir / "a b", "abc");
  write_file(dir / "zzz", "abc");
  write_file(dir / "x\\y", "abc");
  const struct {
    std::string list;
    std::string out;
  } cases[] = {
      {"", ""},
      {"xyz abc\n352441c2 abc\n", ""},
      {"352441c2 abc\n\x1a"
       "352441c2 abc\n",
       "Checking abc . OK\n"},
      {"0x352441c2 abc\n", "Checking abc . OK\n"},
      {"00352441c2 abc\n", "Checking abc . OK\n"},
      {"352441C2 abc\n", "Checking abc . OK\n"},
      {"352441c2zzz\n", "Checking zzz . OK\n"},  // the digits end where the path begins
      {"352441c2 abc\n352441c2\n", "Checking abc . OK\n"},
      {"352441c2 abc 352441c2 abc", "Checking abc . OK\nChecking abc . OK\n"},
      {"352441c2 abc\r\n352441c2 abc\r\n", "Checking abc . OK\nChecking abc . OK\n"},
      {"352441c2 a\\040b\n352441c2 x\\134y\n", "Checking a b . OK\nChecking x\\y . OK\n"},
      {"352441c2 x\\y\n", "Checking x\\y . OK\n"},
  };
  for (const auto& c : cases) {
    const auto r = check(c.list);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.list);
    EXPECT_EQ(r.status, 0);
  }
}

// Lists made on DOS or Windows separate components with backslashes and escape only blanks.
// Each field names a file that exists only in its foreign reading, except the last two: a
// name here really holding a backslash is found as written, and one found in neither
// reading is reported as the list has it.
// A list that a check stops reading before its end, or that holds no entry, is a problem that
// -q, --summary and --strict are told of: one line on standard error, the summary says so, and
// --strict fails. The default form shows what it always showed, and says nothing more.
TEST_F(CheckMode, ListThatEndsEarlyIsAProblem) {
  write_file(dir / "a", "abc");
  write_file(dir / "b", "a");
  const std::string a = "352441c2 a\n", b = "e8b7be43 b\n";
  const std::string ok = "vordex: 2 checked: 2 OK, 0 changed, 0 could not be opened, 0 read errors\n";
  // The stderr line of a list that stops at line 2 with so much unread, and the summary after it.
  const auto stops = [](const std::string& how, const std::string& unread) {
    std::string err = "vordex: list.crc: ";
    err.append(how).append("; the rest of the list (").append(unread).append(") was not checked\n");
    err.append(
        "vordex: 1 checked: 1 OK, 0 changed, 0 could not be opened, 0 read errors; the list ended early at line 2\n");
    return err;
  };
  const struct {
    std::string list, err;
    int status;
  } cases[] = {
      {a + b, ok, 0},
      {a + b + "\r\n  \n", ok, 0},
      {a + b + "\x1a", ok, 0},  // DOS's end of text, and what it may leave after
      {a + b + "\x1a\r\n\x1a\x1a", ok, 0},
      {a + "zz9 b\n" + b, stops("line 2 is no entry", "17 bytes"), 1},  // a digit rotted into a letter
      {a + "e8b7", stops("line 2 is no entry", "4 bytes"), 1},          // torn by a crash
      {a + "\x1a" + b, stops("a Ctrl-Z ends the list at line 2", "12 bytes"), 1},
      {"garbage\n" + a + std::string(2000, 'x'),
       "vordex: list.crc: line 1 is no entry; the rest of the list (2.0 kB) was not checked\n"
       "vordex: 0 checked: 0 OK, 0 changed, 0 could not be opened, 0 read errors; the list ended early at line 1\n",
       1},
      {"",
       "vordex: list.crc: the list holds no entry\n"
       "vordex: 0 checked: 0 OK, 0 changed, 0 could not be opened, 0 read errors; the list holds no entry\n",
       1},
  };
  for (const auto& c : cases) {
    write_file(dir / "list.crc", c.list);
    const auto told = run_vordex({"-q", "--summary", "--strict", "list.crc"}, {.cwd = dir.path});
    EXPECT_EQ(told.out, "") << testing::PrintToString(c.list);
    EXPECT_EQ(told.err, c.err) << testing::PrintToString(c.list);
    EXPECT_EQ(told.status, c.status) << testing::PrintToString(c.list);
    // From a pipe, the same.
    const auto piped = run_vordex({"-q", "--summary", "--strict", "-"}, {.cwd = dir.path, .stdin_bytes = c.list});
    std::string err;  // the list named "-"
    for (std::size_t from = 0, at;; from = at + 8) {
      at = c.err.find("list.crc", from);
      err.append(c.err, from, at == std::string::npos ? std::string::npos : at - from);
      if (at == std::string::npos) break;
      err += '-';
    }
    EXPECT_EQ(piped.err, err) << testing::PrintToString(c.list);
    const auto plain = run_vordex({"list.crc"}, {.cwd = dir.path});
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.status, 0);
  }
}

// A list inside the tree it lists never verifies its own entry: no problem for --strict, and
// no line under -q; the default form shows it as it always did.
TEST_F(CheckMode, ListsOwnEntryIsNoProblem) {
  mkdir((dir / "t").c_str(), 0755);
  write_file(dir / "t/a", "abc");
  write_file(dir / "t/list.crc", "");
  ASSERT_EQ(run_vordex({"-b", "t", "t/list.crc"}, {.cwd = dir.path}).status, 0);
  const auto told = run_vordex({"-q", "--summary", "--strict", "t/list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(told.out, "");
  EXPECT_EQ(told.err, "vordex: 1 checked: 1 OK, 0 changed, 0 could not be opened, 0 read errors\n");
  EXPECT_EQ(told.status, 0);
  const auto plain = run_vordex({"t/list.crc"}, {.cwd = dir.path});
  EXPECT_NE(plain.out.find("Checking t/list.crc . Error:  Expected 00000000, got "), std::string::npos);
  write_file(dir / "t/a", "abd");
  EXPECT_EQ(run_vordex({"-q", "--strict", "t/list.crc"}, {.cwd = dir.path}).status, 1);
}

// Under -q each file that could not be checked says why, in the system's words; the default
// form keeps its line as it always was.
TEST_F(CheckMode, QuietProblemsSayWhy) {
  write_file(dir / "a", "abc");
  write_file(dir / "secret", "s");
  chmod((dir / "secret").c_str(), 0);
  mkdir((dir / "sub").c_str(), 0755);
  mkdir((dir / "locked").c_str(), 0755);
  write_file(dir / "locked/x", "x");
  chmod((dir / "locked").c_str(), 0);
  mkfifo((dir / "fifo").c_str(), 0644);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  const struct {
    std::string entry, reason;
  } cases[] = {
      {"gone", "No such file or directory"},
      {"secret", "Permission denied"},
      {"sub", "Is a directory"},
      {"fifo", "not a regular file"},
      {"locked/x", "Permission denied"},
      {"dangling", "No such file or directory"},
      {"loop", "Too many levels of symbolic links"},
      {"a/x", "Not a directory"},
  };
  std::string list = "352441c2 a\n", quiet, plain = "Checking a . OK\n";
  for (const auto& c : cases) {
    list += "00000000 " + c.entry + "\n";
    quiet += "Could not open file " + c.entry + ": " + c.reason + "\n";
    plain += "Could not open file " + c.entry + "\n";
  }
  write_file(dir / "list.crc", list);
  chmod((dir / "list.crc").c_str(), 0644);
  for (const std::string threads : {"", "1"}) {
    const auto told =
        run_vordex({"-q", "--summary", "list.crc"}, {.cwd = dir.path, .as_nobody = true, .threads = threads});
    EXPECT_EQ(told.out, quiet) << threads;
    // Missing: nothing there, a link to nothing, a path through a file.
    EXPECT_EQ(told.err, "vordex: 9 checked: 1 OK, 0 changed, 8 could not be opened (3 missing), 0 read errors\n")
        << threads;
    EXPECT_EQ(run_vordex({"list.crc"}, {.cwd = dir.path, .as_nobody = true, .threads = threads}).out, plain) << threads;
  }
}

// Under -q the listed files below a directory that cannot be entered are one line, with how
// many there are, each still counted; one file alone keeps its own line, and the default form
// shows every one as it always did.
TEST_F(CheckMode, QuietFilesBelowAClosedDirectoryAreOneLine) {
  write_file(dir / "a", "abc");
  for (const char* d : {"locked", "locked2", "locked/inner"}) mkdir((dir / d).c_str(), 0755);
  std::string list = "352441c2 a\n";
  for (int i = 0; i < 5; ++i) {
    write_file(dir / ("locked/x" + std::to_string(i)), "x");
    list += "00000000 locked/x" + std::to_string(i) + "\n";
  }
  list += "00000000 locked/inner/z\n352441c2 a\n00000000 locked2/y\n00000000 locked/x0\n";
  write_file(dir / "locked2/y", "y");
  write_file(dir / "list.crc", list);
  chmod((dir / "list.crc").c_str(), 0644);
  chmod((dir / "locked").c_str(), 0);
  chmod((dir / "locked2").c_str(), 0);
  const auto told = run_vordex({"-q", "--summary", "list.crc"}, {.cwd = dir.path, .as_nobody = true});
  EXPECT_EQ(told.out,
            "Could not open 6 listed files below locked: Permission denied\n"
            "Could not open file locked2/y: Permission denied\n"
            "Could not open file locked/x0: Permission denied\n");
  EXPECT_EQ(told.err, "vordex: 10 checked: 2 OK, 0 changed, 8 could not be opened (0 missing), 0 read errors\n");
  const auto plain = run_vordex({"list.crc"}, {.cwd = dir.path, .as_nobody = true});
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 10);
  chmod((dir / "locked").c_str(), 0755);
  chmod((dir / "locked2").c_str(), 0755);
}

// --ignore-missing: a listed file that is not there (or a link to nothing) is no problem, not
// shown under -q and counted apart; one that is there but out of reach still is.
TEST_F(CheckMode, IgnoreMissingLeavesOutOnlyWhatIsNotThere) {
  write_file(dir / "a", "abc");
  write_file(dir / "secret", "s");
  chmod((dir / "secret").c_str(), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  write_file(dir / "subset.crc", "352441c2 a\n00000000 gone\n00000000 dangling\n00000000 no/such/x\n");
  write_file(dir / "more.crc", "352441c2 a\n00000000 gone\n00000000 secret\n");
  chmod((dir / "subset.crc").c_str(), 0644);
  chmod((dir / "more.crc").c_str(), 0644);
  const struct {
    const char* list;
    std::vector<std::string> options;
    std::string out, err;
    int status;
  } cases[] = {
      {"subset.crc",
       {"-q", "--summary", "--strict", "--ignore-missing"},
       "",
       "vordex: 1 checked: 1 OK, 0 changed, 0 could not be opened, 0 read errors, 3 missing ignored\n",
       0},
      {"subset.crc",
       {"-q", "--summary", "--strict"},
       "Could not open file gone: No such file or directory\nCould not open file dangling: No such file or directory\n"
       "Could not open file no/such/x: No such file or directory\n",
       "vordex: 4 checked: 1 OK, 0 changed, 3 could not be opened (3 missing), 0 read errors\n",
       1},
      {"more.crc",
       {"-q", "--summary", "--strict", "--ignore-missing"},
       "Could not open file secret: Permission denied\n",
       "vordex: 2 checked: 1 OK, 0 changed, 1 could not be opened (0 missing), 0 read errors, 1 missing ignored\n",
       1},
      // The default form shows every entry as it always did.
      {"more.crc",
       {"--ignore-missing"},
       "Checking a . OK\nCould not open file gone\nCould not open file secret\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.emplace_back(c.list);
    const auto r = run_vordex(args, {.cwd = dir.path, .as_nobody = true});
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(args);
  }
}

TEST_F(CheckMode, ListsFromDosAndWindows) {
  for (const char* d : {"PHOTOS", "PHOTOS/2019", "SCANS", "My Photos", "134"}) mkdir((dir / d).c_str(), 0755);
  for (const char* f : {"PHOTOS/2019/BEACH.JPG", "SCANS/012.JPG", "My Photos/a b.jpg", "134/x", "SCANS\\040"})
    write_file(dir / f, "abc");
  const auto r = check(
      "352441c2 PHOTOS\\2019\\BEACH.JPG\r\n"
      "352441c2 SCANS\\012.JPG\r\n"
      "352441c2 My\\040Photos\\a\\040b.jpg\n"
      "352441c2 .\\134\\x\n"
      "352441c2 SCANS\\134040\n"
      "352441c2 PHOTOS\\2019\\GONE.JPG\n");
  EXPECT_EQ(r.out,
            "Checking PHOTOS\\2019\\BEACH.JPG . OK\n"
            "Checking SCANS\\012.JPG . OK\n"
            "Checking My Photos\\a b.jpg . OK\n"
            "Checking .\\\\x . OK\n"
            "Checking SCANS\\040 . OK\n"
            "Could not open file PHOTOS\\2019\\GONE.JPG\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CheckMode, ListThatCannotBeUsed) {
  mkdir((dir / "adir").c_str(), 0755);
  const struct {
    std::string name;
    std::string out;
  } cases[] = {
      {"missing.crc", "Fatal error: Couldn't open the log file: missing.crc\n"},
      {"-b", "Fatal error: Couldn't open the log file: -b\n"},
      {"adir", "Fatal error: Couldn't open the log file: adir\n"},
      {"/proc/self/mem", "Fatal error: Couldn't read the log file: /proc/self/mem\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_vordex({c.name}, {.cwd = dir.path});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 255);
  }
  const auto empty = run_vordex({"/dev/null"});
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.status, 0);
}

// A list that streams in through a pipe: each result is shown as soon as its entry has
// arrived and its file is read, while the writer still holds the next one back.
TEST_F(CheckMode, StreamedListShowsEachResultAsItArrives) {
  write_file(dir / "a", "abc");
  auto run = test::start_streamed({"-"}, dir.path);
  const std::string first = "Could not open file missing\n";
  const std::string line = "00000000 missing\n";
  ASSERT_EQ(write(run.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(test::read_until(run, first, 20), first);
  const std::string second = "352441c2 a\n";
  ASSERT_EQ(write(run.in, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  const auto r = test::finish(run);
  EXPECT_EQ(r.out, first + "Checking a . OK\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CheckMode, UnreadableFileCannotBeOpened) {
  write_file(dir / "secret", "abc");
  chmod((dir / "secret").c_str(), 0);
  write_file(dir / "list.crc", "352441c2 secret\n");
  const auto r = run_vordex({"list.crc"}, {.cwd = dir.path, .as_nobody = true});
  EXPECT_EQ(r.out, "Could not open file secret\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CheckMode, StandardOutputThatCannotBeWritten) {
#ifdef VORDEX_UNDER_MPI
  GTEST_SKIP() << "mpirun writes the job's standard output, not the program";
#endif
  write_file(dir / "abc", "abc");
  write_file(dir / "list.crc", "352441c2 abc\n");
  const auto r = run_vordex({"list.crc"}, {.cwd = dir.path, .stdout_path = "/dev/full"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "vordex: can't write standard output: No space left on device\n");
}

}  // namespace
}  // namespace vordex
