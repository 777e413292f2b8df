#include "support/trees.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/files.h"

namespace vordex::test {
namespace {

void link_at(const std::string& target, const std::string& path) {
  // A name that is taken already leaves that entry as it was.
  if (symlink(target.c_str(), path.c_str()) != 0) {
  }
}

}  // namespace

void make_tree(const std::string& root, unsigned seed, bool dangling) {
  std::mt19937 gen(seed);
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
  std::vector<std::string> dirs = {root};
  mkdir(root.c_str(), 0755);
  write_file(root + "/f0", "the target of the links to a file");
  for (int i = 0; i < 12; ++i) {
    // The parent is one of the directories made so far, root included, so the nesting depth varies
    // with the seed.
    const std::string d = dirs[pick(static_cast<unsigned>(dirs.size()))] + "/d" + std::to_string(i);
    if (mkdir(d.c_str(), 0755) == 0) dirs.push_back(d);
  }
  const char* odd[] = {"a b", "new\nline", "tab\t", "back\\slash", ".hidden", "caf\xc3\xa9"};
  for (int i = 1; i < 160; ++i) {
    const std::string& d = dirs[pick(static_cast<unsigned>(dirs.size()))];
    std::string name = pick(8) == 0 ? odd[pick(6)] : "f";
    // The index keeps names unique, as in "f12" or "a b12", and since it starts at 1 no entry can
    // overwrite f0, the target of the file links.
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
      // From 1 MiB up to one byte short of 5 MiB.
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
  // The draw for this link is the last one, so the rest of the tree is the same for a seed with or
  // without it.
  if (dangling) link_at("nowhere", dirs[pick(static_cast<unsigned>(dirs.size()))] + "/dangling");
}

void damage(const std::string& list_text, const std::string& cwd, unsigned seed) {
  std::mt19937 gen(seed);
  std::size_t at = 0;
  for (int n = 0; (at = list_text.find('\n', at)) != std::string::npos; ++at, ++n) {
    const std::size_t line_end = at;
    // A line starts just after the newline before it.
    const std::size_t start = n == 0 ? 0 : list_text.rfind('\n', line_end - 1) + 1;
    // Skips eight checksum digits and one separator. For "0a1b2c3d f0" start is 0 and line_end 11,
    // so two characters from offset 9 give "f0". Lines must be at least nine characters long.
    const std::string escaped = list_text.substr(start + 9, line_end - start - 9);
    if (escaped.find('\\') != std::string::npos) continue;  // plain names are enough here
    const std::string path = cwd + "/" + escaped;
    // About one file in seven is overwritten, and one in eleven of the others removed. Where the
    // path is a link, writing changes its target, while unlink takes the link itself.
    if (gen() % 7 == 0) {
      write_file(path, "changed");
    } else if (gen() % 11 == 0) {
      unlink(path.c_str());
    }
  }
}

void make_deep(const std::string& root) {
  mkdir(root.c_str(), 0755);
  std::string d = root;
  std::vector<std::string> levels;
  for (int depth = 0; depth < 100; ++depth) {
    d += "/l" + std::to_string(depth);
    mkdir(d.c_str(), 0755);
    levels.push_back(d);
    write_file(d + "/a", std::to_string(depth));
    mkdir((d + "/side").c_str(), 0755);
    write_file(d + "/side/s", "side");
    mkdir((d + "/.hidden").c_str(), 0755);
    write_file(d + "/.hidden/h", "never listed");
    write_file(d + "/z", std::string(static_cast<std::size_t>(depth) * 100, 'z'));
  }
  link_at(levels[10], levels[90] + "/up");    // a loop, far up
  link_at(levels[95], levels[20] + "/down");  // a link down into the same tree
  link_at(levels[50] + "/a", levels[70] + "/file");
}

// The wide directories sit below the top, where they are read ahead as other directories are.
void make_wide(const std::string& top) {
  mkdir(top.c_str(), 0755);
  write_file(top + "/before", "before");
  mkdir((top + "/small").c_str(), 0755);
  const std::string root = top + "/wide";
  mkdir(root.c_str(), 0755);
  write_file(top + "/small/after", "after");
  for (int i = 0; i < 3000; ++i) {
    // Long names fill a window by its bytes long before by its number of entries.
    std::string name(i % 5 == 0 ? 180 : 1, i % 5 == 0 ? static_cast<char>('a' + i % 26) : 'f');
    // For i = 5 the name is 180 times 'f' and then "5", 181 bytes; for i = 6 it is "f6". The
    // number keeps the names apart.
    name += std::to_string(i);
    write_file(root + "/" + name, name);
    // Gives 375 subdirectories, d0 to d2992; 47 of them, at multiples of 64, get an inner one too.
    if (i % 8 == 0) {
      const std::string d = root + "/d" + std::to_string(i);
      mkdir(d.c_str(), 0755);
      write_file(d + "/one", std::to_string(i));
      if (i % 64 == 0) {
        mkdir((d + "/inner").c_str(), 0755);
        write_file(d + "/inner/two", "two");
      }
    }
  }
  // d8, d16 and d24 exist only once the loop has run, as their numbers are multiples of 8.
  const std::string locked = root + "/d8/locked";
  mkdir(locked.c_str(), 0755);
  write_file(locked + "/x", "x");
  chmod(locked.c_str(), 0);
  mkfifo((root + "/d16/fifo").c_str(), 0644);
  // Points back at the directory it lies under, so following it loops.
  link_at(root, root + "/d24/root");
}

void make_sparse(const std::string& root) {
  mkdir(root.c_str(), 0755);
  for (int i = 0; i < 1500; ++i) {
    const std::string d = root + "/" + std::to_string(i % 30) + "/" + std::to_string(i);
    // Thirty parents with fifty directories each: i = 31 makes root/1/31/f. From the second round
    // on the parent exists already and this mkdir simply fails.
    mkdir((root + "/" + std::to_string(i % 30)).c_str(), 0755);
    mkdir(d.c_str(), 0755);
    write_file(d + "/f", std::to_string(i));
  }
}

}  // namespace vordex::test
