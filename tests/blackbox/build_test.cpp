// Build mode, run as the binary over trees made in a temporary directory, and the lists it
// writes checked back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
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

// Gives each test its own temporary directory. Runs start there by default, so relative inputs,
// list.crc and the paths written into it resolve against the same place in a build and in the
// check that follows.
struct BuildMode : testing::Test {
  TempDir dir;
  // The ASSERT here returns from this helper alone, so the calling test goes on after a failure,
  // with the failure recorded.
  void make_dir(const std::string& name) { ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0); }
  // The target is stored as written and resolved from the link's own directory, not from the
  // test's. It need not exist.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
  }
  test::RunResult build(const std::string& input, test::RunOptions options = {}) {
    // A test may set other options and leave cwd empty to keep this default. With a cwd of its
    // own, list.crc is written there, and list() and check() still look in the top directory.
    if (options.cwd.empty()) options.cwd = dir.path;
    return run_vordex({"-b", input, "list.crc"}, options);
  }
  std::string list() { return read_file(dir / "list.crc"); }
  test::RunResult check() { return run_vordex({"list.crc"}, {.cwd = dir.path}); }
};

TEST_F(BuildMode, WalksDepthFirstAndChecksBack) {
  make_dir("TOOLS");
  make_dir("TOOLS/SUB");
  write_file(dir / "TOOLS/EDIT.COM", "abc");
  write_file(dir / "TOOLS/SUB/A.TXT", "a");
  const std::string edit = "Scanning TOOLS/EDIT.COM . \n";
  const std::string sub = "Searching TOOLS/SUB\nScanning TOOLS/SUB/A.TXT . \n";
  const std::string edit_entry = "352441c2 TOOLS/EDIT.COM\n", sub_entry = "e8b7be43 TOOLS/SUB/A.TXT\n";
  // The walk takes entries in the directory's own order, which differs between file systems, so
  // the expected text is assembled from the order found here.
  const bool edit_first = test::listing_order(dir / "TOOLS").front() == "EDIT.COM";

  const auto r = build("TOOLS/");
  EXPECT_EQ(r.out, "Searching TOOLS\n" + (edit_first ? edit + sub : sub + edit));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list(), edit_first ? edit_entry + sub_entry : sub_entry + edit_entry);

  const std::string edit_ok = "Checking TOOLS/EDIT.COM . OK\n";
  const std::string sub_ok = "Checking TOOLS/SUB/A.TXT . OK\n";
  EXPECT_EQ(check().out, edit_first ? edit_ok + sub_ok : sub_ok + edit_ok);

  // The new contents have the same length, so just the checksum can give the change away.
  write_file(dir / "TOOLS/EDIT.COM", "abd");
  unlink((dir / "TOOLS/SUB/A.TXT").c_str());
  const std::string edit_bad = "Checking TOOLS/EDIT.COM . Error:  Expected 352441c2, got ab40d461\n";
  const std::string sub_gone = "Could not open file TOOLS/SUB/A.TXT\n";
  const auto again = check();
  EXPECT_EQ(again.out, edit_first ? edit_bad + sub_gone : sub_gone + edit_bad);
  // A changed and a missing file are findings of the report and leave the status at 0.
  EXPECT_EQ(again.status, 0);
}

TEST_F(BuildMode, InputDirForms) {
  make_dir("d");
  write_file(dir / "d/f", "abc");
  // One trailing slash is dropped and the rest of the spelling is kept: "d//" is shown as "d/",
  // and its file becomes "d//f" in both the output and the list.
  const struct {
    std::string input;
    std::string shown;  // the top directory as the Searching line shows it
  } cases[] = {
      {"d", "d"}, {"d/", "d"}, {"d//", "d/"}, {"./d", "./d"}, {dir / "d", dir / "d"},
  };
  for (const auto& c : cases) {
    const auto r = build(c.input);
    EXPECT_EQ(r.out, "Searching " + c.shown + "\nScanning " + c.shown + "/f . \n") << c.input;
    EXPECT_EQ(list(), "352441c2 " + c.shown + "/f\n") << c.input;
  }
  // The input directory itself is never taken for hidden.
  const auto dot = build(".", {.cwd = dir / "d"});
  EXPECT_EQ(dot.out, "Searching .\nScanning ./f . \nScanning ./list.crc . \n");
}

// A mistyped input directory never costs a list: the run ends before the crc-file is opened,
// an existing one keeps every byte, and a missing one is not made.
TEST_F(BuildMode, InputThatIsNoDirectoryLeavesTheListAlone) {
  write_file(dir / "file", "abc");
  const std::string stale = "352441c2 t/kept\n";
  // The last two inputs cover a trailing slash after a regular file and a missing parent
  // directory.
  for (const std::string input : {"missing", "file", "file/", "missing/sub"}) {
    // Written anew for each input, so that one case's damage cannot carry over into the next
    // comparison.
    write_file(dir / "list.crc", stale);
    const auto r = build(input);
    EXPECT_EQ(r.out, "Fatal error: Can't open input directory: " + input + "\n") << input;
    EXPECT_EQ(r.status, 255) << input;
    EXPECT_EQ(list(), stale) << input;
  }
  const auto fresh = run_vordex({"-b", "missing", "new.crc"}, {.cwd = dir.path});
  EXPECT_EQ(fresh.status, 255);
  EXPECT_NE(access((dir / "new.crc").c_str(), F_OK), 0);
  make_dir("empty");
  const auto empty = build("empty");
  EXPECT_EQ(empty.out, "Searching empty\n");
  EXPECT_EQ(empty.status, 0);
  // The stale entry from the loop was still in the list, so an empty result shows that a build
  // from a usable directory replaces the old contents, even with nothing to list.
  EXPECT_EQ(list(), "");
}

// One tree per case, each with a single entry of interest, so that no listing order matters.
TEST_F(BuildMode, WalkRules) {
  write_file(dir / "target", "abc");
  make_dir("target_dir");
  write_file(dir / "target_dir/a", "a");
  const struct {
    const char* what;
    std::function<void(BuildMode&)> make;
    std::string out;
    std::string list;
  } cases[] = {
      {"hidden file", [](BuildMode& t) { write_file(t.dir / "t/.h", "x"); }, "", ""},
      {"hidden dir",
       [](BuildMode& t) {
         t.make_dir("t/.g");
         write_file(t.dir / "t/.g/x", "x");
       },
       "", ""},
      {"fifo", [](BuildMode& t) { mkfifo((t.dir / "t/p").c_str(), 0644); }, "", ""},
      {"link to a device", [](BuildMode& t) { t.link("/dev/zero", "t/z"); }, "", ""},
      {"link to a file", [](BuildMode& t) { t.link("../target", "t/lf"); }, "Scanning t/lf . \n", "352441c2 t/lf\n"},
      {"link to a directory", [](BuildMode& t) { t.link("../target_dir", "t/ld"); },
       "Searching t/ld\nScanning t/ld/a . \n", "e8b7be43 t/ld/a\n"},
      {"link to itself", [](BuildMode& t) { t.link(".", "t/up"); }, "Skipping directory loop t/up!\n", ""},
      {"link to an ancestor",
       [](BuildMode& t) {
         t.make_dir("t/a");
         t.link("..", "t/a/b");
       },
       "Searching t/a\nSkipping directory loop t/a/b!\n", ""},
      {"unreadable", [](BuildMode& t) { t.link("/proc/self/mem", "t/mem"); },
       "Scanning t/mem . Error:  Could not read file\n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::system(("rm -rf '" + (dir / "t") + "'").c_str()), 0);
    make_dir("t");
    c.make(*this);
    const auto r = build("t");
    EXPECT_EQ(r.out, "Searching t\n" + c.out) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(list(), c.list) << c.what;
  }
}

TEST_F(BuildMode, WithoutRights) {
  write_file(dir / "list.crc", "");
  // The run as another user has to write this list, so it is made beforehand and opened to all. An
  // explicit chmod is not cut down by the umask, as a mode given at creation would be.
  chmod((dir / "list.crc").c_str(), 0666);
  make_dir("t");
  make_dir("t/locked");
  write_file(dir / "t/locked/x", "x");
  chmod((dir / "t/locked").c_str(), 0);
  // A directory that cannot be read says so, after its Searching line.
  EXPECT_EQ(build("t", {.as_nobody = true}).out, "Searching t\nSearching t/locked\nCould not open t/locked!\n");
  rmdir((dir / "t/locked").c_str());
  // With mode 0 an rm without root's rights could not enter the directory to empty it.
  chmod((dir / "t/locked").c_str(), 0755);
  ASSERT_EQ(std::system(("rm -rf '" + (dir / "t/locked") + "'").c_str()), 0);

  write_file(dir / "t/secret", "x");
  chmod((dir / "t/secret").c_str(), 0);
  // A file is opened before its line begins, so the refusal stands alone, whereas the locked
  // directory above had already been announced.
  EXPECT_EQ(build("t", {.as_nobody = true}).out, "Searching t\nCould not open t/secret!\n");
  EXPECT_EQ(list(), "");
}

// A link that leads nowhere, or into a loop of links, is reported as a file that cannot be
// opened, and the walk goes on past it.
TEST_F(BuildMode, DanglingAndLoopingLinksAreReported) {
  make_dir("t");
  // Each file holds its own name, which gives the two different checksums.
  for (const char* name : {"f1", "f2"}) write_file(dir / ("t/" + std::string(name)), name);
  link("nowhere", "t/dangling");
  link("loop2", "t/loop1");
  link("loop1", "t/loop2");
  // Here the path runs through a regular file as if it were a directory, a different failure from
  // a missing target or a loop.
  link("f1/below", "t/through-a-file");
  // Serves twice: as the expected checksums and as the set of names that can be opened. A name
  // absent from it is expected to be reported.
  const std::map<std::string, std::string> crcs = {{"f1", "23a0dee4"}, {"f2", "baa98f5e"}};
  std::string out = "Searching t\n", entries;
  for (const std::string& name : test::listing_order(dir / "t")) {
    if (crcs.count(name) == 0) {
      out += "Could not open t/" + name + "!\n";
      continue;
    }
    out += "Scanning t/" + name + " . \n";
    entries += crcs.at(name) + " t/" + name + "\n";
  }
  const auto r = build("t");
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list(), entries);
}

// Under -q what a build could not list says why, in the system's words.
TEST_F(BuildMode, QuietProblemsSayWhy) {
  make_dir("t");
  make_dir("t/locked");
  write_file(dir / "t/a", "abc");
  write_file(dir / "t/locked/x", "x");
  write_file(dir / "t/secret", "s");
  link("nowhere", "t/dangling");
  link("loop", "t/loop");
  const std::map<std::string, std::string> reasons = {{"locked", "Permission denied"},
                                                      {"secret", "Permission denied"},
                                                      {"dangling", "No such file or directory"},
                                                      {"loop", "Too many levels of symbolic links"}};
  std::string quiet;
  for (const std::string& name : test::listing_order(dir / "t"))
    if (reasons.count(name) != 0) quiet += "Could not open t/" + name + ": " + reasons.at(name) + "\n";
  chmod((dir / "t/locked").c_str(), 0);
  chmod((dir / "t/secret").c_str(), 0);
  chmod(dir.path.c_str(), 0777);
  for (const std::string threads : {"", "1"}) {
    const auto built =
        run_vordex({"-q", "-b", "t", "new.crc"}, {.cwd = dir.path, .as_nobody = true, .threads = threads});
    EXPECT_EQ(built.out, quiet) << threads;
    // The default form keeps its lines.
    const auto shown = run_vordex({"-b", "t", "new.crc"}, {.cwd = dir.path, .as_nobody = true, .threads = threads});
    for (const auto& [name, reason] : reasons)
      EXPECT_NE(shown.out.find("Could not open t/" + name + "!\n"), std::string::npos) << name << threads;
  }
  chmod((dir / "t/locked").c_str(), 0755);
  chmod(dir.path.c_str(), 0755);
}

// --hidden, --no-follow and --exclude decide which entries a build takes, and a search for new
// files takes the same; what is left out is neither listed nor entered, and says nothing.
TEST_F(BuildMode, WalkRulesSelectWhatIsListed) {
  for (const char* d : {"t", "t/.config", "t/sub", "t/sub/deep", "t/cache", "t/sub/cache", "t/.git"}) make_dir(d);
  for (const char* f : {"t/a.txt", "t/.hidden", "t/.config/rc", "t/sub/deep/x.o", "t/cache/y", "t/sub/cache/z",
                        "t/sub/keep.txt", "t/.git/HEAD"})
    write_file(dir / f, f);
  link("a.txt", "t/link");
  link("sub", "t/dirlink");
  link("nowhere", "t/dangling");
  const auto sorted_paths = [](const std::string& text) {
    std::vector<std::string> paths;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) paths.push_back(line.substr(line.find(' ') + 1));
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  using Paths = std::vector<std::string>;
  const Paths every = {"t/a.txt", "t/cache/y",     "t/dirlink/cache/z", "t/dirlink/deep/x.o", "t/dirlink/keep.txt",
                       "t/link",  "t/sub/cache/z", "t/sub/deep/x.o",    "t/sub/keep.txt"};
  Paths with_hidden = every;
  for (const char* hidden : {"t/.config/rc", "t/.git/HEAD", "t/.hidden"}) with_hidden.emplace_back(hidden);
  std::sort(with_hidden.begin(), with_hidden.end());
  const struct {
    std::vector<std::string> options;
    Paths listed;
    std::string summary;
  } cases[] = {
      {{}, every, "vordex: 9 listed, 1 could not be listed\n"},
      {{"--hidden"}, with_hidden, "vordex: 12 listed, 1 could not be listed\n"},
      // Links skipped, dangling ones too, and counted.
      {{"--no-follow"},
       {"t/a.txt", "t/cache/y", "t/sub/cache/z", "t/sub/deep/x.o", "t/sub/keep.txt"},
       "vordex: 5 listed, 0 could not be listed, 3 links skipped\n"},
      {{"--exclude=*.o"},
       {"t/a.txt", "t/cache/y", "t/dirlink/cache/z", "t/dirlink/keep.txt", "t/link", "t/sub/cache/z", "t/sub/keep.txt"},
       "vordex: 7 listed, 1 could not be listed\n"},
      {{"--exclude", "/cache/", "--exclude=sub/deep"},
       {"t/a.txt", "t/dirlink/cache/z", "t/dirlink/deep/x.o", "t/dirlink/keep.txt", "t/link", "t/sub/cache/z",
        "t/sub/keep.txt"},
       "vordex: 7 listed, 1 could not be listed\n"},
      // A directory pattern meets a link to a directory once its kind is known.
      {{"--exclude=dirlink/", "--exclude=dangling", "--exclude=link"},
       {"t/a.txt", "t/cache/y", "t/sub/cache/z", "t/sub/deep/x.o", "t/sub/keep.txt"},
       "vordex: 5 listed, 0 could not be listed\n"},
      {{"--hidden", "--exclude=.git", "--no-follow", "--exclude=[cd]*"},
       {"t/.config/rc", "t/.hidden", "t/a.txt", "t/sub/keep.txt"},
       "vordex: 4 listed, 0 could not be listed, 1 links skipped\n"},
  };
  for (const auto& c : cases) {
    for (const std::string threads : {"", "1"}) {
      std::vector<std::string> args = c.options;
      for (const char* a : {"-q", "--summary", "-b", "t", "list.crc"}) args.emplace_back(a);
      const auto r = run_vordex(args, {.cwd = dir.path, .threads = threads});
      EXPECT_EQ(r.err, c.summary) << testing::PrintToString(c.options) << threads;
      EXPECT_EQ(sorted_paths(list()), c.listed) << testing::PrintToString(c.options) << threads;
      // A search for new files takes what a build takes: none is new to the list it made.
      std::vector<std::string> search = c.options;
      for (const char* a : {"-q", "--new=t", "list.crc"}) search.emplace_back(a);
      const auto found = run_vordex(search, {.cwd = dir.path, .threads = threads});
      EXPECT_EQ(found.out.find("New file"), std::string::npos) << testing::PrintToString(c.options) << found.out;
      // And so does an update, which finds nothing to add.
      const std::string before = list();
      std::vector<std::string> update = c.options;
      for (const char* a : {"-q", "--update", "-b", "t", "list.crc"}) update.emplace_back(a);
      EXPECT_EQ(run_vordex(update, {.cwd = dir.path, .threads = threads}).status, 0);
      EXPECT_EQ(list(), before) << testing::PrintToString(c.options) << threads;
    }
  }
  // What the rules left out of the last list, a search without them finds.
  const auto found = run_vordex({"-q", "--new=t", "list.crc"}, {.cwd = dir.path});
  EXPECT_NE(found.out.find("New file t/cache/y\n"), std::string::npos) << found.out;
}

TEST_F(BuildMode, ListThatCannotBeWritten) {
  make_dir("t");
  write_file(dir / "t/f", "abc");
  // /dev/full opens normally and refuses writes, so the failure comes after the file's line has
  // been shown. A list in a missing directory fails at opening, before any Searching line.
  const auto full = run_vordex({"-b", "t", "/dev/full"}, {.cwd = dir.path});
  EXPECT_EQ(full.out, "Searching t\nScanning t/f . \nFatal error: Can't write crc log file: /dev/full\n");
  EXPECT_EQ(full.status, 255);
  const auto nodir = run_vordex({"-b", "t", "nodir/list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(nodir.out, "Fatal error: Can't open crc log file: nodir/list.crc\n");
  EXPECT_EQ(nodir.status, 255);
}

TEST_F(BuildMode, StandardOutputThatCannotBeWritten) {
#ifdef VORDEX_UNDER_MPI
  GTEST_SKIP() << "mpirun writes the job's standard output, not the program";
#endif
  make_dir("t");
  write_file(dir / "t/f", "abc");
  const auto r = build("t", {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "vordex: can't write standard output: No space left on device\n");
  // Losing standard output changes the status but does not cost the list its entry.
  EXPECT_EQ(list(), "352441c2 t/f\n");
}

TEST_F(BuildMode, ListInsideTheTreeIsListed) {
  make_dir("t");
  const auto r = run_vordex({"-b", "t", "t/list.crc"}, {.cwd = dir.path});
  EXPECT_EQ(r.out, "Searching t\nScanning t/list.crc . \n");
  // The list is read before its own entry is written. It is still empty then, and the checksum of
  // no bytes is 00000000.
  EXPECT_EQ(read_file(dir / "t/list.crc"), "00000000 t/list.crc\n");
}

// The list met inside the tree after many entries: its own entry is the checksum of every
// entry before it, whatever the readers, in every run.
TEST_F(BuildMode, ListInsideTheTreeHoldsEveryEntryBeforeIt) {
  make_dir("t");
  make_dir("t/a");
  make_dir("t/b");
  for (int i = 0; i < 300; ++i) write_file(dir / ("t/a/f" + std::to_string(i)), std::to_string(i));
  for (int i = 0; i < 300; ++i) write_file(dir / ("t/b/f" + std::to_string(i)), std::to_string(i));
  // In the directory the walk enters second, behind the other's 300 entries at least.
  const std::string late = test::listing_order(dir / "t")[1];
  const std::string name = "t/" + late + "/list.crc";
  // Quiet, in a run of files that a reader finishes, left to the main thread.
  const auto entry_of_list = [&](const std::string& threads, bool quiet = false) {
    std::vector<std::string> args = {"-b", "t", name};
    if (quiet) args.insert(args.begin(), "-q");
    EXPECT_EQ(run_vordex(args, {.cwd = dir.path, .threads = threads}).status, 0);
    const std::string list = read_file(dir / name);
    const std::size_t at = list.find(" " + name + "\n");
    EXPECT_NE(at, std::string::npos);
    const std::string before = list.substr(0, at - 8);
    EXPECT_EQ(list.substr(at - 8, 8), test::crc_text(before)) << threads;
    return list.substr(at - 8, 8);
  };
  const std::string one_reader = entry_of_list("1");
  for (int run = 0; run < 10; ++run) EXPECT_EQ(entry_of_list("", run % 2 == 1), one_reader) << run;
}

TEST_F(BuildMode, AnyNameRoundTrips) {
  make_dir("t");
  // Each name, and how a console line shows it: control bytes as octal escapes, so that one
  // entry is always one line and no name can move the cursor or colour the terminal.
  const struct {
    std::string name;
    std::string shown;
  } names[] = {
      {"a b", "a b"},
      {"tab\there", "tab\\011here"},
      {"new\nline", "new\\012line"},
      {"back\\slash", "back\\slash"},
      {"ctrl\x1az", "ctrl\\032z"},
      {"cr\rlf", "cr\\015lf"},
      {"\xff\xfe bytes", "\xff\xfe bytes"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\\040 literal", "\\040 literal"},
      {"v\vf\f", "v\\013f\\014"},
      {"esc\x1b[31mred", "esc\\033[31mred"},
      {"del\x7f", "del\\177"},
      {"x . OK\nChecking y", "x . OK\\012Checking y"},
  };
  // The contents are the name itself, so an entry paired with the wrong file would fail its check.
  for (const auto& n : names) write_file(dir / ("t/" + n.name), n.name);
  const auto r = build("t");
  EXPECT_EQ(r.status, 0);
  const std::string listed = list();
  EXPECT_NE(listed.find(" t/a\\040b\n"), std::string::npos);
  // The name's own backslash is written as \134. Left bare, its "\040" would be read back as a
  // blank and the check would look for another file.
  EXPECT_NE(listed.find(" t/\\134040\\040literal\n"), std::string::npos);
  EXPECT_NE(listed.find(" t/\xff\xfe\\040bytes\n"), std::string::npos);
  EXPECT_NE(listed.find(" t/esc\x1b[31mred\n"), std::string::npos);  // the list keeps bytes
  const auto c = check();
  // One line for each name, even those containing a newline or text that imitates a result line.
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), static_cast<long>(std::size(names)));
  for (const auto& n : names) {
    EXPECT_NE(r.out.find("Scanning t/" + n.shown + " . \n"), std::string::npos) << n.shown;
    EXPECT_NE(c.out.find("Checking t/" + n.shown + " . OK\n"), std::string::npos) << n.shown;
  }
}

// Deeper than any path one system call takes, and deeper than the walk keeps directories open.
TEST_F(BuildMode, DeepTree) {
  const std::string step = "level-dir";
  // At ten bytes a level the deepest path is about 10,000 bytes, well over Linux's limit of 4096
  // for one path. The tree is therefore built relative to an open directory.
  constexpr int DEPTH = 1000;
  int fd = open(dir.path.c_str(), O_DIRECTORY | O_RDONLY);
  for (int level = 0; level < DEPTH; ++level) {
    ASSERT_EQ(mkdirat(fd, step.c_str(), 0755), 0);
    const int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, "abc", 3), 3);
    close(file);
    if (level == 100) {
      // The link sits 100 levels down and leads out of the tree, so the walk must come back from
      // it and carry on downwards. Its target is made later, which symlinkat does not mind.
      ASSERT_EQ(symlinkat((dir / "target_dir").c_str(), fd, "jump"), 0);
    }
    // The next level is opened through the current descriptor, so that one is closed only
    // afterwards. Few descriptors are open at a time, however deep the tree.
    const int next = openat(fd, step.c_str(), O_DIRECTORY | O_RDONLY);
    close(fd);
    fd = next;
  }
  close(fd);
  make_dir("target_dir");
  write_file(dir / "target_dir/a", "a");
  // Level 0 put its file beside the tree, not in it. That leaves 999 files named f, from levels 1
  // to 999, and jump/a makes the 1000 entries expected below.
  unlink((dir / "f").c_str());

  const auto r = build(step);
  EXPECT_EQ(r.status, 0);
  const std::string listed = list();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), DEPTH);
  EXPECT_NE(listed.find("/jump/a\n"), std::string::npos);
  const auto c = check();
  std::size_t ok = 0;
  // Stepping at by one moves the search past the match just counted; otherwise find would return
  // the same position again.
  for (std::size_t at = 0; (at = c.out.find(" . OK\n", at)) != std::string::npos; ++at) ++ok;
  EXPECT_EQ(ok, static_cast<std::size_t>(DEPTH));
  EXPECT_EQ(c.out.find("Could not"), std::string::npos);
}

// Trees whose entries all have one size: sizes that tile the page, and so the list writer's
// buffer, exactly, and one below and one above each; twice the buffer's worth of them, each
// an empty file (00000000). Built with the default readers and with one, the list must be
// the walk's order of them, and check back.
TEST_F(BuildMode, EntriesOfOneSizeListWhole) {
  constexpr std::size_t BUFFER = 64 * 1024;
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t tile = 16; tile <= 4096; tile *= 2)
    for (const std::size_t size : {tile - 1, tile, tile + 1}) {
      TempDir tree;
      // "t/" + directories of up to 200 bytes + a name of at least 3: 9 + path + 1 = size.
      std::string top = "t";
      ASSERT_EQ(mkdir((tree / top).c_str(), 0755), 0);
      std::size_t rest = size - 10 - 2;
      while (rest > 250) {
        const std::size_t part = std::min<std::size_t>(200, rest - 60);
        top.append(1, '/').append(part, 'd');
        ASSERT_EQ(mkdir((tree / top).c_str(), 0755), 0);
        rest -= part + 1;
      }
      const std::size_t count = 2 * BUFFER / size + 2;
      // Named in their directory: the whole path may be longer than one system call takes.
      const int at = open((tree / top).c_str(), O_DIRECTORY | O_RDONLY);
      ASSERT_GE(at, 0);
      for (std::size_t i = 0; i < count; ++i) {
        std::string name(rest, 'x');
        for (std::size_t k = 0, n = i; k < 3; ++k, n /= digits.size()) name[rest - 1 - k] = digits[n % digits.size()];
        const int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
      }
      close(at);
      std::string model;
      for (const std::string& name : test::listing_order(tree / top)) model += "00000000 " + top + "/" + name + "\n";
      ASSERT_EQ(model.size(), count * size);
      for (const std::string threads : {"", "1"}) {
        const auto r =
            run_vordex({"-b", "t", "list.crc"}, {.cwd = tree.path, .stdout_path = tree / "out", .threads = threads});
        EXPECT_EQ(r.status, 0) << "entries of " << size << " bytes, VORDEX_THREADS=" << threads;
        EXPECT_TRUE(read_file(tree / "list.crc") == model)
            << "entries of " << size << " bytes, VORDEX_THREADS=" << threads;
      }
      const auto c = run_vordex({"-q", "--summary", "--strict", "list.crc"}, {.cwd = tree.path});
      EXPECT_EQ(c.status, 0) << size;
      EXPECT_EQ(c.err, "vordex: " + std::to_string(count) + " checked: " + std::to_string(count) +
                           " OK, 0 changed, 0 could not be opened, 0 read errors\n")
          << size;
    }
}

}  // namespace
}  // namespace vordex
