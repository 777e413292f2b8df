#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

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

constexpr const char* OPTIONS =
    "\n"
    "  vordex -b input_dir crc-file   list every file below input_dir\n"
    "  vordex crc-file                check every file the list names\n"
    "  vordex -                       check a list read from standard input\n"
    "\n"
    "Options, before the mode's arguments (-- ends them; short ones bundle, as -qC DIR):\n"
    "  -q, --quiet   only what needs a look: no progress, no OK, Searching or Scanning lines\n"
    "  --summary     the counts on standard error at the end\n"
    "  --strict      status 1 unless every file checked OK, or everything met was listed\n"
    "  -C DIR, --directory=DIR\n"
    "                open the crc-file first, then work in DIR\n"
    "  --update      build: keep the list and add only the files it does not name yet\n"
    "  --prune       update: also drop the entries whose files are gone\n"
    "  --new=DIR     check: then report each file below DIR that the list does not name\n"
    "  --progress    a status line on standard error, when that is a terminal\n"
    "  --hidden      build, --new: take names that begin with a dot like any other\n"
    "  --no-follow   build, --new: skip symbolic links instead of what they lead to\n"
    "  --exclude=GLOB\n"
    "                build, --new: leave out what matches (a name, or a path with /)\n"
    "  --ignore-missing\n"
    "                check: a listed file that is not there is no problem\n"
    "  --sfv         the list is an SFV file (path CRC lines, ; comments)\n"
    "  -j N, --jobs=N\n"
    "                read with N threads, as VORDEX_THREADS=N does\n"
    "See the manual, vordex(1), for more.\n";

// Any other command line gets the usage text and status 1; where options were given, or come
// too late, one line on standard error first says what was not understood.
TEST(CommandLine, AnythingButTheTwoShapesGetsTheUsage) {
  const std::string late = "vordex: option '--strict' after the mode's arguments: options go in front of them\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{"-b", "dir"}, ""},
      {{"a", "b"}, ""},
      {{"-b", "dir", "list.crc", "extra"}, ""},
      {{"dir", "-b", "list.crc"}, ""},
      {{"-B", "dir", "list.crc"}, "vordex: unknown option '-B'\n"},
      {{"-bx", "dir", "list.crc"}, "vordex: unknown option '-bx'\n"},
      // Options go in front of a mode's whole arguments, and only known ones.
      {{"-x", "list.crc"}, "vordex: unknown option '-x'\n"},
      {{"-qx", "list.crc"}, "vordex: unknown option '-x'\n"},
      {{"--fast", "list.crc"}, "vordex: unknown option '--fast'\n"},
      {{"--quiet=yes", "list.crc"}, "vordex: option '--quiet' takes no value\n"},
      {{"--new=", "list.crc"}, "vordex: option '--new' needs a directory\n"},
      {{"-q", "-C"}, "vordex: option '-C' needs a directory\n"},
      {{"-q", "-b", "dir"}, "vordex: -b takes an input_dir and a crc-file\n"},
      {{"-q", "a", "b"}, "vordex: one crc-file, or -b input_dir crc-file, after the options; 'b' is one too many\n"},
      {{"-q", "list.crc", "--strict"}, late},
      {{"list.crc", "--strict"}, late},
      {{"-b", "dir", "list.crc", "--strict"}, late},
      {{"--strict", "--"}, "vordex: no crc-file after the options\n"},
      {{"--new", "list.crc"}, "vordex: no crc-file after the options\n"},
      {{"--update", "list.crc"},
       "vordex: --update is for a build (-b input_dir crc-file)\n"},  // an update is a build's
      {{"--new=t", "-b", "t", "list.crc"},
       "vordex: --new is for a check (crc-file alone)\n"},  // and a search a check's
      {{"-j", "list.crc"}, "vordex: option '-j' needs a number of threads from 1 up\n"},
      {{"--exclude=", "-b", "t", "list.crc"}, "vordex: option '--exclude' needs a pattern\n"},
      {{"--hidden", "list.crc"},
       "vordex: --hidden, --no-follow and --exclude are for a build, or a check with --new\n"},
      {{"--exclude=*.o", "list.crc"},
       "vordex: --hidden, --no-follow and --exclude are for a build, or a check with --new\n"},
      {{"--ignore-missing", "-b", "t", "list.crc"}, "vordex: --ignore-missing is for a check (crc-file alone)\n"},
      {{"--prune", "-b", "t", "list.crc"}, "vordex: --prune is for an update (--update -b input_dir crc-file)\n"},
      {{"--prune", "list.crc"}, "vordex: --prune is for an update (--update -b input_dir crc-file)\n"},
      {{"-j0", "list.crc"}, "vordex: option '-j' needs a number of threads from 1 up\n"},
      {{"-qj", "4x", "list.crc"}, "vordex: option '-j' needs a number of threads from 1 up\n"},
      {{"--jobs=-1", "list.crc"}, "vordex: option '--jobs' needs a number of threads from 1 up\n"},
      {{"--jobs=", "list.crc"}, "vordex: option '--jobs' needs a number of threads from 1 up\n"},
      {{"--rank-timeout=", "list.crc"}, "vordex: option '--rank-timeout' needs a number of seconds\n"},
      {{"--rank-timeout=2s", "list.crc"}, "vordex: option '--rank-timeout' needs a number of seconds\n"},
      {{"--rank-timeout=-1", "list.crc"}, "vordex: option '--rank-timeout' needs a number of seconds\n"},
      {{"--rank-timeout=31622401", "list.crc"}, "vordex: option '--rank-timeout' needs a number of seconds\n"},
  };
  for (const auto& c : cases) {
    const auto r = test::run_vordex(c.args);
    EXPECT_EQ(r.out, USAGE) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1);
  }
}

// The options' other spellings, as users of GNU tools write them: a value in the next
// argument, short options bundled, a bundle that ends in the mode's -b.
TEST(CommandLine, OptionsAsGnuToolsSpellThem) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  test::write_file(dir / "t/a", "abc");
  ASSERT_EQ(test::run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path}).status, 0);
  const std::string summary = "vordex: 1 checked: 1 OK, 0 changed, 0 could not be opened, 0 read errors\n";
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"-q", "--summary", "--directory", ".", "list.crc"}, "", summary},
      {{"-qC", ".", "--summary", "list.crc"}, "", summary},
      {{"-qC.", "--summary", "list.crc"}, "", summary},
      {{"-q", "--summary", "--new", "t", "list.crc"},
       "",
       "vordex: 1 checked: 1 OK, 0 changed, 0 could not be opened, 0 read errors, 0 new files, 0 could not be "
       "listed\n"},
      {{"-qb", "t", "list.crc"}, "", ""},
      {{"-q", "--", "-b"}, "Fatal error: Couldn't open the log file: -b\n", ""},
      // vordex-mpi's bound on a rank's replies, read the same way by vordex: 0 to a year.
      {{"-q", "--summary", "--rank-timeout", "0", "list.crc"}, "", summary},
      {{"-q", "--summary", "--rank-timeout=31622400", "list.crc"}, "", summary},
  };
  for (const auto& c : cases) {
    const auto r = test::run_vordex(c.args, {.cwd = dir.path});
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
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
      {{"--help"}, "", std::string(USAGE) + OPTIONS, 0},
      // One argument is a list's name, whatever it looks like, as it always was.
      {{"--quiet"}, "", "Fatal error: Couldn't open the log file: --quiet\n", 255},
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

// The options on the round trip: a build, a check, then a check after one file changed and one
// was removed, each as scripts and people would ask for it.
TEST(CommandLine, OptionsSelectWhatTheReportShowsAndCounts) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  test::write_file(dir / "t/a", "abc");
  test::write_file(dir / "t/b", std::string(40000, 'b'));
  test::write_file(dir / "t/c", "a");
  const auto run = [&](const std::vector<std::string>& args) { return test::run_vordex(args, {.cwd = dir.path}); };
  ASSERT_EQ(mkdir((dir / "t/sub").c_str(), 0755), 0);
  test::write_file(dir / "t/sub/d", "");
  const auto built = run({"--quiet", "--summary", "--strict", "-b", "t", "list.crc"});
  EXPECT_EQ(built.out, "");
  EXPECT_EQ(built.err, "vordex: 4 listed, 0 could not be listed\n");
  EXPECT_EQ(built.status, 0);
  const std::string list = test::read_file(dir / "list.crc");
  EXPECT_EQ(run({"-b", "t", "list.crc"}).status, 0);
  EXPECT_EQ(test::read_file(dir / "list.crc"), list);  // the same list, whatever the options
  // In the order of the names, whatever the directory's own.
  test::write_file(dir / "list.crc", "352441c2 t/a\ndbb5988c t/b\ne8b7be43 t/c\n");

  const auto whole = run({"-q", "--summary", "--strict", "list.crc"});
  EXPECT_EQ(whole.out, "");
  EXPECT_EQ(whole.err, "vordex: 3 checked: 3 OK, 0 changed, 0 could not be opened, 0 read errors\n");
  EXPECT_EQ(whole.status, 0);

  test::write_file(dir / "t/b", std::string(40000, 'x'));
  unlink((dir / "t/c").c_str());
  const std::string b_line = "Checking t/b Error:  Expected dbb5988c, got 73ca5d47\n";
#if defined(VORDEX_MPI_RANKS) && VORDEX_MPI_RANKS > 1
  const std::string PROGRESS_UNSEEN =
      "vordex: --progress draws only on a terminal, and under mpirun rank 0's standard error is a pipe\n";
#else
  const std::string PROGRESS_UNSEEN;
#endif
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"-q", "list.crc"}, b_line + "Could not open file t/c: No such file or directory\n", "", 0},
      {{"--strict", "list.crc"},
       "Checking t/a . OK\nChecking t/b ... Error:  Expected dbb5988c, got 73ca5d47\nCould not open file t/c\n",
       "",
       1},
      // No terminal, no status line: standard output and error as without it; under mpirun,
      // with ranks to read, rank 0 says why.
      {{"--progress", "list.crc"},
       "Checking t/a . OK\nChecking t/b ... Error:  Expected dbb5988c, got 73ca5d47\nCould not open file t/c\n",
       PROGRESS_UNSEEN,
       0},
      {{"--summary", "--", "list.crc"},
       "Checking t/a . OK\nChecking t/b ... Error:  Expected dbb5988c, got 73ca5d47\nCould not open file t/c\n",
       "vordex: 3 checked: 1 OK, 1 changed, 1 could not be opened (1 missing), 0 read errors\n",
       0},
      {{"-q", "--summary", "--strict", "list.crc"},
       b_line + "Could not open file t/c: No such file or directory\n",
       "vordex: 3 checked: 1 OK, 1 changed, 1 could not be opened (1 missing), 0 read errors\n",
       1},
      {{"--summary", "missing.crc"},
       "Fatal error: Couldn't open the log file: missing.crc\n",
       "vordex: 0 checked: 0 OK, 0 changed, 0 could not be opened, 0 read errors; the run ended early\n",
       255},
      {{"-q", "--strict", "-b", "nowhere", "other.crc"}, "Fatal error: Can't open input directory: nowhere\n", "", 255},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
  }

  // A build that could not list everything it met.
  ASSERT_EQ(symlink("nowhere", (dir / "t/dangling").c_str()), 0);
  const auto partial = run({"-q", "--summary", "--strict", "-b", "t", "list.crc"});
  EXPECT_EQ(partial.out, "Could not open t/dangling: No such file or directory\n");
  EXPECT_EQ(partial.err, "vordex: 3 listed, 1 could not be listed\n");
  EXPECT_EQ(partial.status, 1);
}

// -C opens the crc-file where the run starts and works in DIR: a build lists paths relative to
// DIR, and a list checks a tree that has moved.
TEST(CommandLine, DirectoryToWorkIn) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "old/photos").c_str(), 0755), 0);
  test::write_file(dir / "old/photos/a", "abc");
  const auto run = [&](const std::vector<std::string>& args) { return test::run_vordex(args, {.cwd = dir.path}); };
  const auto built = run({"-C", "old", "-b", "photos", "photos.crc"});
  EXPECT_EQ(built.out, "Searching photos\nScanning photos/a . \n");
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(test::read_file(dir / "photos.crc"), "352441c2 photos/a\n");
  ASSERT_EQ(rename((dir / "old").c_str(), (dir / "moved").c_str()), 0);
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-C", "moved", "photos.crc"}, "Checking photos/a . OK\n", 0},
      {{"--directory=moved", "photos.crc"}, "Checking photos/a . OK\n", 0},
      {{"--strict", "photos.crc"}, "Could not open file photos/a\n", 1},
      {{"-C", "nowhere", "photos.crc"}, "Fatal error: Can't change to directory: nowhere\n", 255},
      {{"-C", "moved", "missing.crc"}, "Fatal error: Couldn't open the log file: missing.crc\n", 255},
      {{"-C", "nowhere", "-b", "photos", "new.crc"}, "Fatal error: Can't change to directory: nowhere\n", 255},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
  }
  EXPECT_NE(access((dir / "new.crc").c_str(), F_OK), 0);
}

// An update keeps the list as it was and adds, at its end, only the files it does not name yet;
// those it names are not read again.
TEST(CommandLine, UpdateAddsOnlyWhatTheListLacks) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  test::write_file(dir / "t/a", "abc");
  const auto run = [&](const std::vector<std::string>& args) { return test::run_vordex(args, {.cwd = dir.path}); };
  // A missing list is made; an old one's last line without its newline gets one.
  const auto made = run({"--update", "-b", "t", "list.crc"});
  EXPECT_EQ(made.out, "Searching t\nScanning t/a . \n");
  EXPECT_EQ(test::read_file(dir / "list.crc"), "352441c2 t/a\n");
  test::write_file(dir / "list.crc", "352441c2 t/a");
  ASSERT_EQ(mkdir((dir / "t/sub").c_str(), 0755), 0);
  test::write_file(dir / "t/sub/b", "a");
  // Changed since it was listed: an update does not read it again, a check finds it.
  test::write_file(dir / "t/a", "abcd");
  const auto updated = run({"--summary", "--update", "-b", "t", "list.crc"});
  EXPECT_EQ(updated.out, "Searching t\nSearching t/sub\nScanning t/sub/b . \n");
  EXPECT_EQ(updated.err, "vordex: 1 listed, 0 could not be listed\n");
  EXPECT_EQ(updated.status, 0);
  EXPECT_EQ(test::read_file(dir / "list.crc"), "352441c2 t/a\ne8b7be43 t/sub/b\n");
  const auto again = run({"-q", "--update", "-b", "t", "list.crc"});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(test::read_file(dir / "list.crc"), "352441c2 t/a\ne8b7be43 t/sub/b\n");
  EXPECT_EQ(run({"-q", "list.crc"}).out, "Checking t/a Error:  Expected 352441c2, got ed82cd11\n");
}

// --new walks a tree after the check, as a build walks it, and names every file the list does
// not: hidden names stay hidden, and the list itself is not new.
TEST(CommandLine, NewFilesAreThoseTheListDoesNotName) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  test::write_file(dir / "t/a", "abc");
  const auto run = [&](const std::vector<std::string>& args) { return test::run_vordex(args, {.cwd = dir.path}); };
  // A list inside the tree that does not name itself: it is still not new.
  test::write_file(dir / "t/list.crc", "352441c2 t/a\n");
  ASSERT_EQ(mkdir((dir / "t/sub").c_str(), 0755), 0);
  test::write_file(dir / "t/sub/new", "a");
  test::write_file(dir / "t/.hidden", "a");
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"--new=t", "t/list.crc"}, "Checking t/a . OK\nNew file t/sub/new\n", "", 0},
      {{"-q", "--summary", "--strict", "--new=t/", "t/list.crc"},
       "New file t/sub/new\n",
       "vordex: 1 checked: 1 OK, 0 changed, 0 could not be opened, 0 read errors, 1 new files, 0 could not be listed\n",
       1},
      // A mistyped directory ends the run before the list is read.
      {{"--new=nowhere", "t/list.crc"}, "Fatal error: Can't open input directory: nowhere\n", "", 255},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
  }
}

// --new says of the tree what a build of it would: a dangling link, a directory nobody may
// read, a file nobody may read and the files of a directory that lists but cannot be searched
// are not new files but what a build could not list, counted and failing --strict; a loop is
// shown as a build shows it.
TEST(CommandLine, NewFilesSearchReportsWhatABuildWould) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  test::write_file(dir / "t/a", "abc");
  ASSERT_EQ(test::run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path}).status, 0);
  ASSERT_EQ(mkdir((dir / "t/locked").c_str(), 0755), 0);
  test::write_file(dir / "t/locked/x", "x");
  ASSERT_EQ(chmod((dir / "t/locked").c_str(), 0), 0);
  ASSERT_EQ(mkdir((dir / "t/listed").c_str(), 0755), 0);
  test::write_file(dir / "t/listed/y", "y");
  ASSERT_EQ(chmod((dir / "t/listed").c_str(), 0444), 0);  // lists, cannot be searched
  test::write_file(dir / "t/secret", "s");
  ASSERT_EQ(chmod((dir / "t/secret").c_str(), 0), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "t/dangling").c_str()), 0);
  ASSERT_EQ(symlink(".", (dir / "t/loop").c_str()), 0);
  test::write_file(dir / "t/new", "n");
  test::write_file(dir / "built.crc", "");
  ASSERT_EQ(chmod((dir / "built.crc").c_str(), 0666), 0);
  const test::RunOptions as_nobody{.cwd = dir.path, .as_nobody = true};
  const auto built =
      test::run_vordex({"-q", "--summary", "-b", "t", "built.crc"}, {.cwd = dir.path, .as_nobody = true});
  const auto found = test::run_vordex({"-q", "--summary", "--strict", "--new=t", "list.crc"}, as_nobody);
  // The same lines as the build's, but for the new file, in the walk's order.
  std::vector<std::string> build_lines, found_lines;
  for (std::istringstream in(built.out); std::getline(in, build_lines.emplace_back());) {
  }
  for (std::istringstream in(found.out); std::getline(in, found_lines.emplace_back());) {
  }
  build_lines.erase(
      std::remove_if(build_lines.begin(), build_lines.end(), [](const std::string& l) { return l.empty(); }),
      build_lines.end());
  found_lines.erase(std::remove_if(found_lines.begin(), found_lines.end(),
                                   [](const std::string& l) { return l.empty() || l == "New file t/new"; }),
                    found_lines.end());
  std::sort(build_lines.begin(), build_lines.end());
  std::sort(found_lines.begin(), found_lines.end());
  EXPECT_EQ(found_lines, build_lines) << found.out << "---\n" << built.out;
  EXPECT_NE(found.out.find("New file t/new\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Could not open t/dangling: No such file or directory\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Could not open t/secret: Permission denied\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Could not open t/locked: Permission denied\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Could not open t/listed/y: Permission denied\n"), std::string::npos) << found.out;
  EXPECT_EQ(found.err,
            "vordex: 1 checked: 1 OK, 0 changed, 0 could not be opened, 0 read errors, 1 new files, "
            "4 could not be listed\n");
  EXPECT_EQ(found.status, 1);
}

// -j N and --jobs=N choose the readers as VORDEX_THREADS does: a run holds one thread more for
// each reader more, seen while it waits for the rest of a list that streams in.
TEST(CommandLine, JobsChooseTheReaders) {
#ifdef VORDEX_UNDER_MPI
  GTEST_SKIP() << "the process started is mpirun, whose threads are not the readers";
#endif
  test::TempDir dir;
  test::write_file(dir / "a", "abc");
  const auto threads_of = [&](const std::vector<std::string>& args) {
    auto run = test::start_streamed(args, dir.path);
    // Changed, so that a quiet run shows it too.
    const std::string entry = "00000000 a\n";
    EXPECT_EQ(write(run.in, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
    EXPECT_NE(test::read_until(run, "got 352441c2\n", 20), "");
    const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(run.pid) + "/task"),
                                     std::filesystem::directory_iterator());
    EXPECT_EQ(test::finish(run).status, 0);
    return tasks;
  };
  const auto three = threads_of({"-j", "3", "-"});
  EXPECT_EQ(threads_of({"--jobs=9", "-"}) - three, 6);
  EXPECT_EQ(threads_of({"-qj9", "-"}) - three, 6);
  EXPECT_EQ(threads_of({"--jobs", "5", "-"}) - three, 2);
}

// --prune drops the entries of files that are gone, each said, keeps every other line as it
// was, and adds what is new; the list it writes anew beside the old one is never listed, also
// where the list lies in its tree and dot names are taken.
TEST(CommandLine, PruneDropsWhatIsGone) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  for (const char* f : {"t/a", "t/b", "t/c"}) test::write_file(dir / f, "abc");
  test::write_file(dir / "list.crc", "352441c2 t/a\r\n352441c2   t/b 352441c2 t/gone\n00000000 t/c\n");
  ASSERT_EQ(unlink((dir / "t/b").c_str()), 0);
  test::write_file(dir / "t/new", "abc");
  const std::vector<std::string> prune = {"-q", "--summary", "--update", "--prune", "-b", "t", "list.crc"};
  const auto r = test::run_vordex(prune, {.cwd = dir.path});
  EXPECT_EQ(r.out, "Removed t/b\nRemoved t/gone\n");
  EXPECT_EQ(r.err, "vordex: 1 listed, 0 could not be listed, 2 removed\n");
  EXPECT_EQ(r.status, 0);
  // A check's own verdicts stay: t/c, changed, is still listed.
  const std::string pruned = "352441c2 t/a\r\n00000000 t/c\n352441c2 t/new\n";
  EXPECT_EQ(test::read_file(dir / "list.crc"), pruned);
  // Nothing gone: the same list, byte for byte.
  const auto again = test::run_vordex(prune, {.cwd = dir.path});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "vordex: 0 listed, 0 could not be listed, 0 removed\n");
  EXPECT_EQ(test::read_file(dir / "list.crc"), pruned);
  // A list in its own tree, with dot names taken: the new one beside it is not listed.
  ASSERT_EQ(rename((dir / "list.crc").c_str(), (dir / "t/list.crc").c_str()), 0);
  ASSERT_EQ(unlink((dir / "t/a").c_str()), 0);
  const auto inside =
      test::run_vordex({"-q", "--hidden", "--update", "--prune", "-b", "t", "t/list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(inside.out, "Removed t/a\n");
  const std::string list = test::read_file(dir / "t/list.crc");
  EXPECT_EQ(list.rfind("00000000 t/c\n352441c2 t/new\n", 0), 0u) << list;
  EXPECT_EQ(list.find("vordex-new"), std::string::npos) << list;
  EXPECT_EQ(access((dir / "t/.list.crc.vordex-new").c_str(), F_OK), -1);
}

// --sfv: a build writes Simple File Verification lines, path then checksum, and a check reads
// them, comments and all, as the other tools write them; a name no SFV line can hold is said
// at the build, not written; an update and a prune keep the format.
TEST(CommandLine, SfvListsBothWays) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "t/sub dir").c_str(), 0755), 0);
  test::write_file(dir / "t/sub dir/a b", "abc");
  test::write_file(dir / "t/ends in a blank ", "abc");
  test::write_file(dir / "t/line\nend", "abc");
  const auto built = test::run_vordex({"-q", "--summary", "--sfv", "-b", "t", "list.sfv"}, {.cwd = dir.path});
  EXPECT_EQ(built.out, "Could not list t/line\\012end: an SFV line cannot hold its name\n");
  EXPECT_EQ(built.err, "vordex: 2 listed, 1 could not be listed\n");
  std::vector<std::string> lines;
  for (std::istringstream in(test::read_file(dir / "list.sfv")); std::getline(in, lines.emplace_back());) {
  }
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"t/ends in a blank  352441C2", "t/sub dir/a b 352441C2"}));
  EXPECT_EQ(test::run_vordex({"-q", "--strict", "--sfv", "list.sfv"}, {.cwd = dir.path}).status, 0);

  // As the other tools write them: a header of comments, sizes and times in comments, CR LF,
  // either case of digits, a TAB for the blank.
  test::write_file(dir / "theirs.sfv",
                   "; Generated by another tool on 2026-12-31 at 07:38.54\r\n;\r\n"
                   ";            3  07:38.54 2026-12-31 t/sub dir/a b\r\n"
                   "t/sub dir/a b 352441C2\r\n\r\nt/ends in a blank  352441c2\r\nt/gone 00000000\r\n"
                   "t/sub dir/a b\t00000000\r\n");
  const auto checked = test::run_vordex({"-q", "--summary", "--strict", "--sfv", "theirs.sfv"}, {.cwd = dir.path});
  EXPECT_EQ(checked.out,
            "Could not open file t/gone: No such file or directory\n"
            "Checking t/sub dir/a b Error:  Expected 00000000, got 352441c2\n");
  EXPECT_EQ(checked.err, "vordex: 4 checked: 2 OK, 1 changed, 1 could not be opened (1 missing), 0 read errors\n");
  EXPECT_EQ(checked.status, 1);
  // A line that is none ends it, and is said.
  const struct {
    std::string line;
  } broken[] = {{"t/sub dir/a b 352441C\n"},
                {"t/sub dir/a b 352441C22\n"},
                {"t/sub dir/a b 352441CX\n"},
                {"352441C2\n"},
                {" 352441C2\n"},
                {"t/sub dir/a b\n"}};
  for (const auto& b : broken) {
    test::write_file(dir / "broken.sfv", "t/sub dir/a b 352441C2\n" + b.line + "t/sub dir/a b 352441C2\n");
    const auto r = test::run_vordex({"-q", "--summary", "--strict", "--sfv", "broken.sfv"}, {.cwd = dir.path});
    EXPECT_NE(r.err.find("vordex: broken.sfv: line 2 is no entry;"), std::string::npos) << b.line << r.err;
    EXPECT_EQ(r.status, 1) << b.line;
  }
  // An update and a prune write SFV lines too, and keep the others as they were.
  test::write_file(dir / "t/new", "abc");
  ASSERT_EQ(unlink((dir / "t/ends in a blank ").c_str()), 0);
  const auto pruned =
      test::run_vordex({"-q", "--sfv", "--update", "--prune", "-b", "t", "theirs.sfv"}, {.cwd = dir.path});
  EXPECT_EQ(
      pruned.out,
      "Removed t/ends in a blank \nRemoved t/gone\nCould not list t/line\\012end: an SFV line cannot hold its name\n");
  EXPECT_EQ(test::read_file(dir / "theirs.sfv"),
            "; Generated by another tool on 2026-12-31 at 07:38.54\r\n;\r\n"
            ";            3  07:38.54 2026-12-31 t/sub dir/a b\r\n"
            "t/sub dir/a b 352441C2\r\n\r\nt/sub dir/a b\t00000000\r\nt/new 352441C2\n");
}

// An update adds its entries where a check reads them, or refuses and leaves the list as it
// was; it and --new know a file the list names in another spelling, as a check finds it.
TEST(CommandLine, UpdateAddsWhereACheckReads) {
  const std::string a = "352441c2 t/a", b = "e8b7be43 t/b\n";
  const std::string warning =
      "Warning: no file below t is named in the list as a check finds it: its paths may start elsewhere (see -C)\n";
  const std::string scanned_b = "Searching t\nScanning t/b . \n";
  const struct {
    std::string list, input;
    std::string out, after;  // after: the list afterwards; empty: as it was
    int status;
  } cases[] = {
      {a + "\r\n\x1a", "t", scanned_b, a + "\r\n" + b, 0},  // DOS's Ctrl-Z at the end
      {a + "\r\n\x1a\x1a\x1a", "t", scanned_b, a + "\r\n" + b, 0},
      {a + "\r\n\x1a\r\n", "t", scanned_b, a + "\r\n" + b, 0},
      {a + "\x1a", "t", scanned_b, a + "\n" + b, 0},
      {a + "\ne8b7", "t", "Dropped the torn last line of the crc log file: list.crc\n" + scanned_b, a + "\n" + b, 0},
      {a + "\ne8b7be43 ", "t", "Dropped the torn last line of the crc log file: list.crc\n" + scanned_b, a + "\n" + b,
       0},
      {a + "\n\x1a" + b, "t",
       "Fatal error: Can't add to crc log file: list.crc\nA check of it stops at line 2, "
       "before its end, and would never read what is added.\n",
       "", 255},
      {a + "\nxyz\n" + b, "t",
       "Fatal error: Can't add to crc log file: list.crc\nA check of it stops at line 2, "
       "before its end, and would never read what is added.\n",
       "", 255},
      {"352441c2 t\\a\r\n", "t", scanned_b, "352441c2 t\\a\r\n" + b, 0},  // made on DOS
      {a + "\n", "./t", "Searching ./t\nScanning ./t/b . \n", a + "\n" + "e8b7be43 ./t/b\n", 0},
      {"352441c2 .//t/./a\n", "t/", scanned_b, "352441c2 .//t/./a\n" + b, 0},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    test::write_file(dir / "t/a", "abc");
    test::write_file(dir / "t/b", "a");
    test::write_file(dir / "list.crc", c.list);
    const auto r = test::run_vordex({"--update", "-b", c.input, "list.crc"}, {.cwd = dir.path});
    const std::string shown = testing::PrintToString(c.list);
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.status, c.status) << shown;
    const std::string after = test::read_file(dir / "list.crc");
    EXPECT_EQ(after, c.after.empty() ? c.list : c.after) << shown;
    if (c.status != 0) continue;
    // Every entry where a check reads it, and none twice.
    const auto checked = test::run_vordex({"-q", "--summary", "--strict", "list.crc"}, {.cwd = dir.path});
    EXPECT_EQ(checked.err, "vordex: 2 checked: 2 OK, 0 changed, 0 could not be opened, 0 read errors\n") << shown;
    const auto again = test::run_vordex({"-q", "--update", "-b", c.input, "list.crc"}, {.cwd = dir.path});
    EXPECT_EQ(again.out, "") << shown;
    EXPECT_EQ(test::read_file(dir / "list.crc"), after) << shown;
    // --new finds the same files the list names.
    const auto news = test::run_vordex({"-q", "--new=" + c.input, "list.crc"}, {.cwd = dir.path});
    EXPECT_EQ(news.out, "") << shown;
  }

  // A list whose paths start elsewhere: every file is listed, or new, and the run says why.
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  test::write_file(dir / "t/a", "abc");
  test::write_file(dir / "list.crc", "352441c2 photos/a\n");
  const auto updated = test::run_vordex({"--update", "-b", "t", "list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(updated.out, "Searching t\nScanning t/a . \n" + warning);
  EXPECT_EQ(test::read_file(dir / "list.crc"), "352441c2 photos/a\n352441c2 t/a\n");
  test::write_file(dir / "list.crc", "352441c2 photos/a\n");
  const auto news = test::run_vordex({"-q", "--new=t", "list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(news.out, "Could not open file photos/a: No such file or directory\nNew file t/a\n" + warning);
}

}  // namespace
}  // namespace vordex
