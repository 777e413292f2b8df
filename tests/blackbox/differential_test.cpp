// Many readers must not change a single byte: the same trees, built and checked with one
// reader and with several, give the same output, the same lists and the same status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/trees.h"

namespace vordex {
namespace {

using test::damage;
using test::make_deep;
using test::make_sparse;
using test::make_tree;
using test::make_wide;
using test::read_file;
using test::run_vordex;
using test::TempDir;
using test::write_file;

constexpr const char* MANY = "8";

struct Runs {
  test::RunResult one, many;
};

// With one reader, with many, and on one processor with the readers it chooses there (one,
// with those for the device once reads wait on it): the same bytes out, the same list and
// status.
Runs both(const std::vector<std::string>& args, const std::string& cwd, const std::string& list) {
  Runs r;
  r.one = run_vordex(args, {.cwd = cwd, .as_nobody = true, .threads = "1"});
  const std::string list_one = list.empty() ? "" : read_file(cwd + "/" + list);
  r.many = run_vordex(args, {.cwd = cwd, .as_nobody = true, .threads = MANY});
  if (!list.empty()) {
    EXPECT_EQ(read_file(cwd + "/" + list), list_one);
  }
  const test::RunResult one_cpu = run_vordex(args, {.cwd = cwd, .as_nobody = true, .one_cpu = true});
  EXPECT_EQ(one_cpu.out, r.one.out) << one_cpu.err;
  EXPECT_EQ(one_cpu.status, r.one.status) << one_cpu.err;
  if (!list.empty()) {
    EXPECT_EQ(read_file(cwd + "/" + list), list_one);
  }
  return r;
}

TEST(ManyReaders, SameOutputListsAndStatus) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    TempDir dir;
    make_tree(dir / "t", seed, seed == 6);
    write_file(dir / "list.crc", "");
    chmod((dir / "list.crc").c_str(), 0666);

    const Runs build = both({"-b", "t", "list.crc"}, dir.path, "list.crc");
    EXPECT_EQ(build.many.out, build.one.out) << "seed " << seed;
    // A launcher's own failure (an MPI job that did not start) shows only on standard error.
    EXPECT_EQ(build.many.status, build.one.status) << "seed " << seed << "\n" << build.many.err << build.one.err;
    EXPECT_EQ(build.one.status, 0) << build.one.out;
    if (seed == 6) {
      EXPECT_NE(build.one.out.find("/dangling!\n"), std::string::npos) << build.one.out;
    }

    // Quiet, the readers finish the files in runs; the problems are still this thread's.
    const Runs quiet = both({"-q", "-b", "t", "list.crc"}, dir.path, "list.crc");
    EXPECT_EQ(quiet.many.out, quiet.one.out) << "seed " << seed;
    EXPECT_EQ(quiet.many.status, quiet.one.status) << "seed " << seed;

    const Runs check = both({"list.crc"}, dir.path, "");
    EXPECT_EQ(check.many.out, check.one.out) << "seed " << seed;
    EXPECT_EQ(check.many.status, check.one.status) << "seed " << seed << "\n" << check.many.err << check.one.err;

    damage(read_file(dir / "list.crc"), dir.path, seed);
    const Runs again = both({"list.crc"}, dir.path, "");
    EXPECT_EQ(again.many.out, again.one.out) << "seed " << seed;
    EXPECT_NE(again.one.out.find("Could not open file"), std::string::npos);
    EXPECT_NE(again.one.out.find("Error:  Expected"), std::string::npos);
    const Runs quiet_check = both({"-q", "list.crc"}, dir.path, "");
    EXPECT_EQ(quiet_check.many.out, quiet_check.one.out) << "seed " << seed;
    EXPECT_EQ(quiet_check.many.status, quiet_check.one.status) << "seed " << seed;
  }
}

// Small files and a few large enough for the chunk readers, which readers whose descriptors
// are their own leave to the walk's thread, one at a time, and otherwise read themselves.
void make_with_large(const std::string& root) {
  make_tree(root, 5, false);
  const std::size_t LARGE = std::size_t{17} << 20;
  for (const char* name : {"big1", "big2", "big3"}) {
    std::string bytes(LARGE, name[3]);
    bytes[LARGE / 2] = 'x';
    write_file(root + "/" + name, bytes);
  }
}

TEST(ManyReaders, SameWalkOfEveryShape) {
  struct Shape {
    const char* name;
    void (*make)(const std::string& root);
    std::vector<test::Limit> limits;  // of the run with many readers
  };
  const Shape shapes[] = {
      {"deep", make_deep, {}},
      {"wide", make_wide, {}},
      {"sparse", make_sparse, {}},
      {"sparse, few descriptors", make_sparse, {{RLIMIT_NOFILE, 700}}},
      {"random", [](const std::string& root) { make_tree(root, 11, false); }, {}},
      {"large files among small ones", make_with_large, {}},
  };
  for (const Shape& shape : shapes) {
    TempDir dir;
    shape.make(dir / "t");
    for (const char* list : {"one.crc", "many.crc"}) {
      write_file(dir / list, "");
      chmod((dir / list).c_str(), 0666);
    }
    // Quiet, the readers finish the files in runs of a directory's files.
    std::string list;
    for (const bool quiet : {false, true}) {
      std::vector<std::string> args = {"-b", "t", "one.crc"};
      if (quiet) args.insert(args.begin(), "-q");
      const test::RunResult one = run_vordex(args, {.cwd = dir.path, .as_nobody = true, .threads = "1"});
      args.back() = "many.crc";
      const test::RunResult many =
          run_vordex(args, {.cwd = dir.path, .as_nobody = true, .limits = shape.limits, .threads = MANY});
      EXPECT_EQ(one.status, 0) << shape.name << "\n" << one.out;
      EXPECT_EQ(many.status, one.status) << shape.name << " quiet " << quiet;
      EXPECT_EQ(many.out, one.out) << shape.name << " quiet " << quiet;
      list = read_file(dir / "one.crc");
      EXPECT_EQ(read_file(dir / "many.crc"), list) << shape.name << " quiet " << quiet;
      EXPECT_GT(std::count(list.begin(), list.end(), '\n'), 50) << shape.name;
    }

    damage(list, dir.path, 3);
    for (const bool quiet : {false, true}) {
      const Runs check =
          both(quiet ? std::vector<std::string>{"-q", "one.crc"} : std::vector<std::string>{"one.crc"}, dir.path, "");
      EXPECT_EQ(check.many.out, check.one.out) << shape.name << " quiet " << quiet;
      EXPECT_EQ(check.many.status, check.one.status) << shape.name << " quiet " << quiet;
    }
  }
}

// Drops the tree's pages from memory (written out first, so that they can be), as a run
// long after the files were written finds them: the readers then wait on the disk, and read
// their files in batches.
void evict(const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fsync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

// Enough files, from the disk, for the default readers to find that they wait on it: each
// reader then opens a run of files and reads them ahead together, in the order of their inodes.
TEST(ManyReaders, SameFromTheDisk) {
  TempDir dir;
  const std::string root = dir / "t";
  mkdir(root.c_str(), 0755);
  std::mt19937 random(7);
  for (int d = 0; d < 40; ++d) {
    const std::string sub = root + "/d" + std::to_string(d);
    mkdir(sub.c_str(), 0755);
    for (int f = 0; f < 100; ++f)
      write_file(sub + "/f" + std::to_string(f), std::string(random() % 20000, static_cast<char>('a' + f % 26)));
  }
  const test::RunResult one = run_vordex({"-b", "t", "one.crc"}, {.cwd = dir.path, .threads = "1"});
  ASSERT_EQ(one.status, 0) << one.out;
  evict(root);
  const test::RunResult many = run_vordex({"-b", "t", "many.crc"}, {.cwd = dir.path});
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(read_file(dir / "many.crc"), read_file(dir / "one.crc"));
  // Quiet, each run of files is read in batches.
  evict(root);
  const test::RunResult quiet = run_vordex({"-q", "-b", "t", "quiet.crc"}, {.cwd = dir.path});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(read_file(dir / "quiet.crc"), read_file(dir / "one.crc"));

  damage(read_file(dir / "one.crc"), dir.path, 4);
  const test::RunResult check_one = run_vordex({"one.crc"}, {.cwd = dir.path, .threads = "1"});
  evict(root);
  const test::RunResult check_many = run_vordex({"one.crc"}, {.cwd = dir.path});
  EXPECT_EQ(check_many.status, check_one.status);
  EXPECT_EQ(check_many.out, check_one.out);
  EXPECT_NE(check_one.out.find("Error:  Expected"), std::string::npos);
}

// A list large enough to be kept in parts (with many readers; one reader keeps it whole),
// read back by an update and by a check's search for new files: whole, with files gone, with
// entries that only the slow reader takes (an escape, a tab, a line end of two bytes, a
// checksum and its path on two lines), listed twice, and ending early (a damaged line, a
// Ctrl-Z). Both give the same output, status and list.
TEST(ManyReaders, SameUpdateOfAListLargeEnoughForParts) {
  TempDir dir;
  const std::string root = dir / "t";
  mkdir(root.c_str(), 0755);
  const std::string padding(40, 'n');
  for (int d = 0; d < 40; ++d) {
    const std::string sub = root + "/d" + std::to_string(d);
    mkdir(sub.c_str(), 0755);
    for (int f = 0; f < 500; ++f) write_file(sub + "/" + padding + std::to_string(f), "");
    if (d % 10 == 5) write_file(sub + "/a name\\with a backslash", "x");  // escaped in the list
  }
  const test::RunResult built = run_vordex({"-q", "-b", "t", "full.crc"}, {.cwd = dir.path});
  ASSERT_EQ(built.status, 0) << built.out;
  const std::string full = read_file(dir / "full.crc");
  ASSERT_GT(full.size(), std::size_t{1} << 20);
  // The line that starts nearest `share` of the way in, and the list with another in its place.
  const auto start_of_line = [&](double share) {
    const std::size_t at = full.rfind('\n', static_cast<std::size_t>(static_cast<double>(full.size() - 1) * share));
    return at == std::string::npos ? 0 : at + 1;
  };
  const auto line = [&](double share) {
    const std::size_t at = start_of_line(share);
    return full.substr(at, full.find('\n', at) + 1 - at);
  };
  const auto with = [&](const std::string& list, double share, const std::string& instead) {
    const std::string old = line(share);
    const std::size_t at = list.find(old);
    return list.substr(0, at) + instead + list.substr(at + old.size());
  };
  const std::string middle = line(0.5);
  const std::string crc = middle.substr(0, 8), path = middle.substr(9, middle.size() - 10);
  // With many readers a list is read ahead from the first line end at or after each third of
  // it: a checksum there and its path on the next line, an entry that runs across where a part
  // starts; and blank lines around where the second part starts.
  const auto across_a_part = [&] {
    const std::size_t at = start_of_line(1.0 / 3);
    const std::string old = full.substr(at, full.find('\n', at) + 1 - at);
    for (std::size_t blanks = 0;; ++blanks) {
      const std::size_t size = full.size() + blanks, digits = at + blanks;
      if (size / 3 >= digits && size / 3 < digits + 8)
        return full.substr(0, at) + std::string(blanks, ' ') + old.substr(0, 8) + "\n" + old.substr(9) +
               full.substr(at + old.size());
    }
  };
  const auto blank_lines_at_a_part = [&] {
    const std::size_t at = full.find('\n', full.size() / 3 * 2) + 1;
    const std::size_t from = full.rfind('\n', at - 200) + 1, to = full.find('\n', at + 200) + 1;
    return full.substr(0, from) + std::string(400, '\n') + full.substr(to);
  };
  const struct {
    const char* what;
    std::string list;
  } cases[] = {
      {"whole", full},
      {"gone at its start, a third in, and at its end", with(with(with(full, 0.0, ""), 0.34, ""), 1.0, "")},
      {"a tab and a line end of two bytes", with(full, 0.26, crc + "\t" + path + "\r\n")},
      {"a checksum and its path on two lines", with(full, 0.5, crc + "\n" + path + "\n")},
      {"an entry across where a part starts", across_a_part()},
      {"blank lines where a part starts", blank_lines_at_a_part()},
      {"listed twice", full + full.substr(0, start_of_line(0.1))},
      {"a damaged line", with(full, 0.6, "xyz\n")},
      {"a Ctrl-Z", with(full, 0.75, "\x1a")},
  };
  for (const auto& c : cases) {
    // The same list's name in both: messages name it.
    write_file(dir / "list.crc", c.list);
    const test::RunResult one =
        run_vordex({"-q", "--update", "-b", "t", "list.crc"}, {.cwd = dir.path, .threads = "1"});
    const std::string list_one = read_file(dir / "list.crc");
    write_file(dir / "list.crc", c.list);
    const test::RunResult many =
        run_vordex({"-q", "--update", "-b", "t", "list.crc"}, {.cwd = dir.path, .threads = MANY});
    EXPECT_EQ(many.out, one.out) << c.what;
    EXPECT_EQ(many.status, one.status) << c.what << "\n" << many.err;
    EXPECT_EQ(read_file(dir / "list.crc"), list_one) << c.what;
    const test::RunResult new_one = run_vordex({"-q", "--new=t", "list.crc"}, {.cwd = dir.path, .threads = "1"});
    const test::RunResult new_many = run_vordex({"-q", "--new=t", "list.crc"}, {.cwd = dir.path, .threads = MANY});
    EXPECT_EQ(new_many.out, new_one.out) << c.what;
    EXPECT_EQ(new_many.status, new_one.status) << c.what;
  }
}

// Paths long enough that the queue fills by their bytes long before by their number.
TEST(ManyReaders, ListOfLongPaths) {
  TempDir dir;
  std::string path = "t";
  mkdir((dir / path).c_str(), 0755);
  for (char c = 'a'; c < 'j'; ++c) {
    path += "/" + std::string(200, c);
    mkdir((dir / path).c_str(), 0755);
  }
  write_file(dir / (path + "/f"), "abc");
  std::string list;
  for (int i = 0; i < 3000; ++i) list += "352441c2 " + path + (i % 10 == 9 ? "/gone\n" : "/f\n");
  write_file(dir / "list.crc", list);

  const Runs check = both({"list.crc"}, dir.path, "");
  EXPECT_EQ(check.many.out, check.one.out);
  EXPECT_EQ(check.many.status, check.one.status);
  std::size_t ok = 0;
  for (std::size_t at = 0; (at = check.many.out.find(" . OK\n", at)) != std::string::npos; ++at) ++ok;
  EXPECT_EQ(ok, 2700u);
}

}  // namespace
}  // namespace vordex
