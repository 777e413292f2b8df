// Many readers must not change a single byte: the same trees, built and checked with one
// reader and with several, give the same output, the same lists and the same status.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/harness.h"

namespace vordex {
namespace {

using test::read_file;
using test::run_vordex;
using test::TempDir;
using test::write_file;

constexpr const char* MANY = "8";

// A random tree below root: files of many sizes, hidden names, links to files, directories
// and ancestors, FIFOs, files and directories nobody may read, odd names; with `dangling`,
// a dangling link somewhere, which a build reports and goes past.
void link_at(const std::string& target, const std::string& path) {
  // A name that is taken already leaves that entry as it was.
  if (symlink(target.c_str(), path.c_str()) != 0) {
  }
}

void make_tree(const std::string& root, unsigned seed, bool dangling) {
  std::mt19937 gen(seed);
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
  std::vector<std::string> dirs = {root};
  mkdir(root.c_str(), 0755);
  write_file(root + "/f0", "the target of the links to a file");
  for (int i = 0; i < 12; ++i) {
    const std::string d = dirs[pick(static_cast<unsigned>(dirs.size()))] + "/d" + std::to_string(i);
    if (mkdir(d.c_str(), 0755) == 0) dirs.push_back(d);
  }
  const char* odd[] = {"a b", "new\nline", "tab\t", "back\\slash", ".hidden", "caf\xc3\xa9"};
  for (int i = 1; i < 160; ++i) {
    const std::string& d = dirs[pick(static_cast<unsigned>(dirs.size()))];
    std::string name = pick(8) == 0 ? odd[pick(6)] : "f";
    name += std::to_string(i);
    const unsigned kind = pick(40);
    const std::string path = d + "/" + name;
    if (kind == 0) {
      mkfifo(path.c_str(), 0644);
    } else if (kind == 1) {
      link_at(dirs[pick(static_cast<unsigned>(dirs.size()))], path);  // may loop
    } else if (kind == 2) {
      link_at(root + "/f0", path);
    } else {
      // Mostly small files, some of a few megabytes, one large enough to be read in chunks.
      std::size_t size = pick(3) == 0 ? pick(100) : pick(70000);
      if (kind == 3) size = (1u << 20) + pick(4u << 20);
      if (i == 7) size = (17u << 20) + 123;
      std::string bytes(size, '\0');
      for (char& b : bytes) b = static_cast<char>(gen());
      write_file(path, bytes);
      if (kind == 4) chmod(path.c_str(), 0);
    }
  }
  const std::string locked = dirs[pick(static_cast<unsigned>(dirs.size()))] + "/locked";
  mkdir(locked.c_str(), 0755);
  write_file(locked + "/inside", "x");
  chmod(locked.c_str(), 0);
  if (dangling) link_at("nowhere", dirs[pick(static_cast<unsigned>(dirs.size()))] + "/dangling");
}

// Changes some files and removes others, so that a check finds mismatches and gaps.
void damage(const std::string& list_text, const std::string& cwd, unsigned seed) {
  std::mt19937 gen(seed);
  std::size_t at = 0;
  for (int n = 0; (at = list_text.find('\n', at)) != std::string::npos; ++at, ++n) {
    const std::size_t line_end = at;
    const std::size_t start = n == 0 ? 0 : list_text.rfind('\n', line_end - 1) + 1;
    const std::string escaped = list_text.substr(start + 9, line_end - start - 9);
    if (escaped.find('\\') != std::string::npos) continue;  // plain names are enough here
    const std::string path = cwd + "/" + escaped;
    if (gen() % 7 == 0) {
      write_file(path, "changed");
    } else if (gen() % 11 == 0) {
      unlink(path.c_str());
    }
  }
}

struct Runs {
  test::RunResult one, many;
};

Runs both(const std::vector<std::string>& args, const std::string& cwd, const std::string& list) {
  Runs r;
  r.one = run_vordex(args, {.cwd = cwd, .as_nobody = true, .threads = "1"});
  const std::string list_one = list.empty() ? "" : read_file(cwd + "/" + list);
  r.many = run_vordex(args, {.cwd = cwd, .as_nobody = true, .threads = MANY});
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
    EXPECT_EQ(build.many.status, build.one.status) << "seed " << seed;
    EXPECT_EQ(build.one.status, 0) << build.one.out;
    if (seed == 6) {
      EXPECT_NE(build.one.out.find("/dangling!\n"), std::string::npos) << build.one.out;
    }

    const Runs check = both({"list.crc"}, dir.path, "");
    EXPECT_EQ(check.many.out, check.one.out) << "seed " << seed;
    EXPECT_EQ(check.many.status, check.one.status);

    damage(read_file(dir / "list.crc"), dir.path, seed);
    const Runs again = both({"list.crc"}, dir.path, "");
    EXPECT_EQ(again.many.out, again.one.out) << "seed " << seed;
    EXPECT_NE(again.one.out.find("Could not open file"), std::string::npos);
    EXPECT_NE(again.one.out.find("Error:  Expected"), std::string::npos);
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
