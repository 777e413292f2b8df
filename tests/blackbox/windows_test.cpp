// The Windows program, run under wine over trees made here, and its lists checked by this
// system's program, and the reverse: lists cross between the two in both directions.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/harness.h"

namespace vordex {
namespace {

using test::read_file;
using test::run_vordex;
using test::write_file;

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Windows : testing::Test {
  test::TempDir dir;
  void make_dir(const std::string& name) { ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0); }
  test::RunResult windows(const std::vector<std::string>& args) {
    return run_vordex(args, {.cwd = dir.path, .command = {VORDEX_WINE_RUN, VORDEX_WINDOWS_BINARY}});
  }
  test::RunResult native(const std::vector<std::string>& args) { return run_vordex(args, {.cwd = dir.path}); }
};

// The trap files: CR LF and Ctrl-Z read as bytes, two sibling directories both walked, a blank
// escaped, a name outside the BMP, and a dot name left out as on Linux.
TEST_F(Windows, ListsCrossBothWays) {
  const std::string text =
      "line\r\nnext\x1a"
      "after\r\n";
  make_dir("t");
  make_dir("t/sub1");
  make_dir("t/sub2");
  make_dir("t/My Photos");
  write_file(dir / "t/text.txt", text);
  write_file(dir / "t/sub1/x", "x");
  write_file(dir / "t/sub2/y", "y");
  write_file(dir / "t/My Photos/pic 1.jpg", "abc");
  write_file(dir / "t/\xf0\x9f\x98\x80.txt", "a");
  write_file(dir / "t/.hidden", "secret");

  const auto built = windows({"-b", "t/", "win.crc"});
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(sorted_lines(built.out), sorted_lines("Searching t\n"
                                                  "Searching t\\sub1\nScanning t\\sub1\\x . \n"
                                                  "Searching t\\sub2\nScanning t\\sub2\\y . \n"
                                                  "Searching t\\My Photos\nScanning t\\My Photos\\pic 1.jpg . \n"
                                                  "Scanning t\\text.txt . \n"
                                                  "Scanning t\\\xf0\x9f\x98\x80.txt . \n"));
  // The checksums as zlib's crc32 gives them: CR LF and Ctrl-Z are read as bytes.
  std::vector<std::string> expected = {
      "df270582 t\\text.txt",
      "8cdc1683 t\\sub1\\x",
      "fbdb2615 t\\sub2\\y",
      "352441c2 t\\My\\040Photos\\pic\\040"
      "1.jpg",
      "e8b7be43 t\\\xf0\x9f\x98\x80.txt",
  };
  std::sort(expected.begin(), expected.end());
  const std::string win_list = read_file(dir / "win.crc");
  EXPECT_EQ(sorted_lines(win_list), expected);
  EXPECT_EQ(win_list.find('\r'), std::string::npos);  // LF line ends, and no Ctrl-Z

  ASSERT_EQ(native({"-b", "t", "linux.crc"}).status, 0);
  for (const char* list : {"win.crc", "linux.crc"}) {
    for (const bool on_windows : {true, false}) {
      const auto r = on_windows ? windows({list}) : native({list});
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << list << on_windows << r.out;
      EXPECT_EQ(r.out.find("Could not"), std::string::npos) << list << on_windows << r.out;
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << list << on_windows << r.out;
      EXPECT_EQ(r.status, 0);
    }
  }

  write_file(dir / "t/sub2/y", "z");
  const std::string bad = " . Error:  Expected fbdb2615, got 62d277af\n";
  EXPECT_NE(windows({"win.crc"}).out.find("Checking t\\sub2\\y" + bad), std::string::npos);
  EXPECT_NE(native({"win.crc"}).out.find("Checking t\\sub2\\y" + bad), std::string::npos);
  EXPECT_NE(windows({"linux.crc"}).out.find("Checking t/sub2/y" + bad), std::string::npos);
}

// Wine keeps a file's DOS attributes in an extended attribute of the Linux file.
TEST_F(Windows, HiddenEntriesAreNotListedUnlessAsked) {
  make_dir("t");
  make_dir("t/dir");
  write_file(dir / "t/shown", "a");
  write_file(dir / "t/hidden", "a");
  write_file(dir / "t/dir/in-hidden-dir", "a");
  if (setxattr((dir / "t/hidden").c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0 ||
      setxattr((dir / "t/dir").c_str(), "user.DOSATTRIB", "0x12", 4, 0) != 0)
    GTEST_SKIP() << "this file system keeps no extended attributes";
  const auto r = windows({"-b", "t", "list.crc"});
  EXPECT_EQ(r.out, "Searching t\nScanning t\\shown . \n");
  EXPECT_EQ(read_file(dir / "list.crc"), "e8b7be43 t\\shown\n");
  // --hidden takes them, and names that begin with a dot, like any other.
  write_file(dir / "t/.dot", "a");
  const auto all = windows({"-q", "--hidden", "-b", "t", "list.crc"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(sorted_lines(read_file(dir / "list.crc")),
            (std::vector<std::string>{"e8b7be43 t\\.dot", "e8b7be43 t\\dir\\in-hidden-dir", "e8b7be43 t\\hidden",
                                      "e8b7be43 t\\shown"}));
}

TEST_F(Windows, PathsLongerThanMaxPath) {
  std::string path = "t";
  make_dir(path);
  for (int level = 0; level < 8; ++level) make_dir(path += "/" + std::string(40, static_cast<char>('a' + level)));
  write_file(dir / path + "/f", "abc");
  ASSERT_GT(dir.path.size() + path.size(), 300u);
  std::replace(path.begin(), path.end(), '/', '\\');
  const auto r = windows({"-b", "t", "list.crc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "list.crc"), "352441c2 " + path + "\\f\n");
  EXPECT_EQ(windows({"list.crc"}).out, "Checking " + path + "\\f . OK\n");
  EXPECT_EQ(native({"list.crc"}).out, "Checking " + path + "\\f . OK\n");
}

// One trailing separator of either kind is dropped; an absolute input directory gives
// absolute entries; arguments arrive whole whatever their characters.
TEST_F(Windows, InputDirectoryForms) {
  make_dir("t");
  write_file(dir / "t/a", "abc");
  std::string absolute = "Z:" + dir.path + "/t";  // wine's Z: is this system's root
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  const struct {
    std::string input, searching, entry;
  } cases[] = {
      {"t\\", "t", "t\\a"},
      {"t/", "t", "t\\a"},
      {absolute + "\\", absolute, absolute + "\\a"},
  };
  for (const auto& c : cases) {
    const auto r = windows({"-b", c.input, "caf\xc3\xa9 \xe2\x82\xac.crc"});
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, "Searching " + c.searching + "\nScanning " + c.entry + " . \n") << c.input;
    EXPECT_EQ(read_file(dir / "caf\xc3\xa9 \xe2\x82\xac.crc"), "352441c2 " + c.entry + "\n");
    EXPECT_EQ(windows({"caf\xc3\xa9 \xe2\x82\xac.crc"}).out, "Checking " + c.entry + " . OK\n");
  }
}

// A drive given alone, or with its backslash, is walked from its root. Wine's drive letters
// are links in its prefix: V: stands for this test's tree here.
TEST_F(Windows, DriveRoots) {
  make_dir("t");
  write_file(dir / "t/a", "abc");
  const char* prefix = std::getenv("WINEPREFIX");
  const char* tmp = std::getenv("TMPDIR");
  const std::string devices =
      (prefix != nullptr ? std::string(prefix) : std::string(tmp != nullptr ? tmp : "/tmp") + "/vordex-wine") +
      "/dosdevices/v:";
  // The prefix is there from then on. Tried again should wine itself not start: once in a few
  // runs here it ended with 1 within milliseconds, before any program of the prefix ran.
  int started = -1;
  for (int attempt = 0; attempt < 3 && started != 0; ++attempt) started = windows({"--version"}).status;
  ASSERT_EQ(started, 0);
  unlink(devices.c_str());
  ASSERT_EQ(symlink((dir / "t").c_str(), devices.c_str()), 0) << devices;
  // Entries begin with the drive as it was given.
  for (const std::string input : {"V:", "V:\\", "v:/"}) {
    const std::string drive = input.substr(0, 2);
    const auto r = windows({"-b", input, "list.crc"});
    EXPECT_EQ(r.out, "Searching " + drive + "\nScanning " + drive + "\\a . \n") << input;
    EXPECT_EQ(read_file(dir / "list.crc"), "352441c2 " + drive + "\\a\n") << input;
    EXPECT_EQ(windows({"list.crc"}).out, "Checking " + drive + "\\a . OK\n") << input;
  }
  unlink(devices.c_str());
}

// Names that end in a blank or a dot, which Win32's own full paths would trim, check as the
// walk listed them, from the list's relative paths and through "..".
TEST_F(Windows, NamesEndingInABlankOrADot) {
  make_dir("t");
  make_dir("t/a b");
  make_dir("t/dir.");
  write_file(dir / "t/a b/ lead and trail ", "abc");
  write_file(dir / "t/dir./end.", "a");
  const auto built = windows({"-b", "t", "list.crc"});
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(
      sorted_lines(read_file(dir / "list.crc")),
      (std::vector<std::string>{"352441c2 t\\a\\040b\\\\040lead\\040and\\040trail\\040", "e8b7be43 t\\dir.\\end."}));
  EXPECT_EQ(sorted_lines(windows({"list.crc"}).out),
            (std::vector<std::string>{"Checking t\\a b\\ lead and trail  . OK", "Checking t\\dir.\\end. . OK"}));
  write_file(dir / "up.crc", "e8b7be43 t\\a\\040b\\..\\dir.\\end.\n");
  EXPECT_EQ(windows({"up.crc"}).out, "Checking t\\a b\\..\\dir.\\end. . OK\n");
}

// Files that Windows' paths take for devices, as a tree copied from another system has them:
// a build says so and leaves them out, so that its list holds nothing its check cannot read.
TEST_F(Windows, DeviceNamesAreNotListed) {
  make_dir("t");
  for (const char* name : {"CON", "nul", "COM1", "aux.c", "nul.txt", "CON ", "ok.txt"})
    write_file(dir / ("t/" + std::string(name)), "a");
  const auto built = windows({"--strict", "-b", "t", "list.crc"});
  EXPECT_EQ(built.status, 1);
  EXPECT_EQ(sorted_lines(built.out),
            (std::vector<std::string>{"Scanning t\\ok.txt . ", "Searching t", "Skipping device name t\\COM1!",
                                      "Skipping device name t\\CON !", "Skipping device name t\\CON!",
                                      "Skipping device name t\\aux.c!", "Skipping device name t\\nul!",
                                      "Skipping device name t\\nul.txt!"}));
  EXPECT_EQ(read_file(dir / "list.crc"), "e8b7be43 t\\ok.txt\n");
  const auto checked = windows({"--strict", "list.crc"});
  EXPECT_EQ(checked.out, "Checking t\\ok.txt . OK\n");
  EXPECT_EQ(checked.status, 0);
}

TEST_F(Windows, StatusesAndRefusals) {
  // Devices in every spelling, the long form's device namespace and a volume among them.
  write_file(dir / "devices.crc",
             "0 CON\n0 NUL\n0 COM1\n0 nul.txt\n0 t\n0 \\\\?\\COM1\n0 \\\\?\\CON\n0 \\\\?\\PhysicalDrive0\n"
             "0 \\\\?\\C:\n0 //./COM1\n0 \\\\.\\pipe\\x\n0 //?/C:/abc\n0 \\\\?\\UNC\\.\\pipe\\x\n0 t\\CON.txt\n"
             "352441c2 abc\n");
  write_file(dir / "abc", "abc");
  make_dir("t");
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"missing.crc"}, "Fatal error: Couldn't open the log file: missing.crc\n", 255},
      {{"devices.crc"},
       "Could not open file CON\nCould not open file NUL\nCould not open file COM1\n"
       "Could not open file nul.txt\nCould not open file t\nCould not open file \\\\?\\COM1\n"
       "Could not open file \\\\?\\CON\nCould not open file \\\\?\\PhysicalDrive0\n"
       "Could not open file \\\\?\\C:\nCould not open file //./COM1\nCould not open file \\\\.\\pipe\\x\n"
       "Could not open file //?/C:/abc\nCould not open file \\\\?\\UNC\\.\\pipe\\x\n"
       "Could not open file t\\CON.txt\nChecking abc . OK\n",
       0},
      {{"-b", "missing", "list.crc"}, "Fatal error: Can't open input directory: missing\n", 255},
      {{"a", "b"}, "", 1},
      {{"/?"}, "", 0},  // Windows' way to ask for --help
  };
  for (const auto& c : cases) {
    const auto r = windows(c.args);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
}

// --exclude on Windows: its case rules, and either separator in a pattern.
TEST_F(Windows, ExcludeFoldsCase) {
  make_dir("t");
  make_dir("t/Cache");
  for (const char* f : {"t/a.JPG", "t/b.jpg", "t/c.txt", "t/Cache/x"}) write_file(dir / f, "a");
  const auto r = windows({"-q", "--exclude=*.jpg", "--exclude", "\\cache", "-b", "t", "list.crc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "list.crc"), "e8b7be43 t\\c.txt\n");
}

// Under -q a file that could not be checked says why, in the system's words (whatever the
// system's language makes of them), and the summary counts the missing ones apart.
TEST_F(Windows, QuietProblemsSayWhy) {
  make_dir("t");
  write_file(dir / "abc", "abc");
  write_file(dir / "list.crc", "352441c2 abc\n0 gone\n0 t\n0 no/such/x\n");
  const auto r = windows({"-q", "--summary", "list.crc"});
  const auto lines = sorted_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_GT(lines[0].size(), std::string("Could not open file gone: ").size()) << r.out;
  EXPECT_EQ(lines[0].rfind("Could not open file gone: ", 0), 0u) << r.out;
  EXPECT_GT(lines[1].size(), std::string("Could not open file no/such/x: ").size()) << r.out;
  EXPECT_EQ(lines[1].rfind("Could not open file no/such/x: ", 0), 0u) << r.out;
  EXPECT_EQ(lines[2], "Could not open file t: Is a directory");
  EXPECT_EQ(r.err, "vordex: 4 checked: 1 OK, 0 changed, 3 could not be opened (2 missing), 0 read errors\n");
}

}  // namespace
}  // namespace vordex
