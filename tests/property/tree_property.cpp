// Generated trees through the binary: build, check, --update and --new, with the default
// readers and with one, against a model of each run written here from the rules a user reads.
// Names and sizes are drawn at the program's edges: every byte a name may hold, names of one
// length and of the longest length, trees deeper than the levels the walk keeps open, and
// files at the sizes of a progress mark, a read buffer and a page.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace vordex {
namespace {

struct FileSpec {
  std::vector<std::string> dirs;  // the directories it lies in, below the top
  std::string name;
  std::size_t size;
};

// A failure's shrunk tree, as RapidCheck shows it.
void showValue(const FileSpec& file, std::ostream& os) {
  for (const std::string& d : file.dirs) os << rc::toString(d) << "/";
  os << rc::toString(file.name) << " (" << file.size << " bytes)";
}

rc::Gen<char> name_byte() {
  return rc::gen::weightedOneOf<char>({
      {4, rc::gen::elementOf(std::string("abcxyzABC0189_-~"))},
      {2, rc::gen::elementOf(std::string("\t\n\v\f\r \x1a\\"))},  // what the list escapes
      {1, rc::gen::map(rc::gen::inRange(1, 32), [](int c) { return static_cast<char>(c); })},
      {1, rc::gen::element('\x7f', '.', '%', '*', '?', '"', '\'')},
      {2, rc::gen::map(rc::gen::inRange(0x80, 0x100), [](int c) { return static_cast<char>(c); })},
  });
}

// A name of any byte but '/' and NUL that is not hidden, of a length at an edge or short.
rc::Gen<std::string> name_of_length(std::size_t length) {
  return rc::gen::map(rc::gen::container<std::string>(length, name_byte()), [](std::string name) {
    if (name[0] == '.') name[0] = '_';
    return name;
  });
}

rc::Gen<std::string> name() {
  return rc::gen::mapcat(rc::gen::weightedOneOf<std::size_t>({
                             {6, rc::gen::inRange<std::size_t>(1, 12)},
                             {1, rc::gen::element<std::size_t>(254, 255)},
                         }),
                         name_of_length);
}

rc::Gen<std::size_t> file_size() {
  return rc::gen::weightedOneOf<std::size_t>({
      {4, rc::gen::inRange<std::size_t>(0, 2000)},
      // A mark every 32 blocks of 512 bytes, a last partial block counted whole.
      {3, rc::gen::element<std::size_t>(0, 1, 511, 512, 513, 15871, 15872, 15873, 16383, 16384, 16385)},
      // A page, the readers' 256 KiB buffer, and 63, 64 and 65 marks (the console's run of dots).
      {1, rc::gen::element<std::size_t>(4095, 4096, 4097, 262143, 262144, 262145, 1015808, 1032192, 1048576)},
  });
}

// Directories a file lies in: few and shared, so that files meet in them; or a chain deeper
// than the walk keeps open.
rc::Gen<std::vector<std::string>> dirs() {
  return rc::gen::weightedOneOf<std::vector<std::string>>({
      {6, rc::gen::mapcat(rc::gen::inRange<std::size_t>(0, 3),
                          [](std::size_t depth) {
                            return rc::gen::container<std::vector<std::string>>(
                                depth, rc::gen::element<std::string>("d", "e\\040f", "\xe9\x01"));
                          })},
      {1, rc::gen::map(rc::gen::inRange<std::size_t>(60, 70),
                       [](std::size_t depth) { return std::vector<std::string>(depth, "z"); })},
  });
}

// Files spread over directories, or a run of files whose names have one length, as numbered
// files do.
rc::Gen<std::vector<FileSpec>> tree() {
  const auto file = rc::gen::construct<FileSpec>(dirs(), name(), file_size());
  const auto run = rc::gen::mapcat(rc::gen::inRange<std::size_t>(1, 255), [](std::size_t length) {
    return rc::gen::container<std::vector<FileSpec>>(rc::gen::construct<FileSpec>(
        rc::gen::just(std::vector<std::string>{"run"}), name_of_length(length), rc::gen::inRange<std::size_t>(0, 3)));
  });
  return rc::gen::weightedOneOf<std::vector<FileSpec>>({
      {3, rc::gen::resize(40, rc::gen::container<std::vector<FileSpec>>(file))},
      {1, rc::gen::resize(80, run)},
  });
}

std::string content_of(std::size_t index, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(index) * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Makes the files below top, named in their directories: a chain may be longer than one
// path that a system call takes. A file whose name a directory already has is left out.
void make(const std::string& top, const std::vector<FileSpec>& files) {
  mkdir(top.c_str(), 0755);
  for (std::size_t i = 0; i < files.size(); ++i) {
    int dir = open(top.c_str(), O_DIRECTORY | O_RDONLY);
    for (const std::string& d : files[i].dirs) {
      mkdirat(dir, d.c_str(), 0755);
      const int next = openat(dir, d.c_str(), O_DIRECTORY | O_RDONLY);
      close(dir);
      dir = next;
      if (dir < 0) break;
    }
    if (dir < 0) continue;
    const int fd = openat(dir, files[i].name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    close(dir);
    if (fd < 0) continue;
    const std::string bytes = content_of(i, files[i].size);
    RC_ASSERT(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
}

// What one walk of the tree must show and list.
struct ModelFile {
  std::string path, entry, marks;
};
struct Model {
  std::string searching;  // the build's Searching and Scanning lines, in order
  std::vector<ModelFile> files;
};

// A byte as a backslash and three octal digits.
std::string octal(char c) {
  const auto u = static_cast<unsigned char>(c);
  return {'\\', static_cast<char>('0' + (u >> 6)), static_cast<char>('0' + ((u >> 3) & 7)),
          static_cast<char>('0' + (u & 7))};
}

// A path on the console: control bytes as the list's octal escapes.
std::string shown(const std::string& path) {
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 1 && u < 0x20) || u == 0x7f ? octal(c) : std::string(1, c);
  }
  return out;
}

// A path in the list: the eight bytes a field cannot hold as octal escapes.
std::string escaped(const std::string& path) {
  std::string out;
  for (const char c : path)
    out += std::string_view("\t\n\v\f\r \x1a\\").find(c) != std::string_view::npos ? octal(c) : std::string(1, c);
  return out;
}

// Depth first, each directory in its own order, hidden names left out; one mark as a file's
// reading starts and one for every 32 blocks of 512 bytes.
void walk(const std::string& root, const std::string& path, Model& model) {
  model.searching += "Searching " + shown(path) + "\n";
  for (const std::string& name : test::listing_order(root + "/" + path)) {
    if (name[0] == '.') continue;
    const std::string child = path + "/" + name;
    struct stat st;
    RC_ASSERT(lstat((root + "/" + child).c_str(), &st) == 0);
    if (S_ISDIR(st.st_mode)) {
      walk(root, child, model);
      continue;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::string marks(1 + (size + 511) / 512 / 32, '.');
    const std::string bytes = test::read_file(root + "/" + child);
    model.searching += "Scanning " + shown(child) + " " + marks + " \n";
    model.files.push_back({child, test::crc_text(bytes) + " " + escaped(child) + "\n", marks});
  }
}

RC_GTEST_PROP(TreeProperty, BuildCheckUpdateAndNewMatchTheModel, ()) {
  const auto files = *tree();
  const auto kept = *rc::gen::inRange<std::size_t>(0, 100);  // percent of the list an update starts from
  test::TempDir dir;
  make(dir / "t", files);
  Model model;
  walk(dir.path, "t", model);
  std::string list, checked;
  for (const ModelFile& f : model.files) {
    list += f.entry;
    checked += "Checking " + shown(f.path) + " " + f.marks + " OK\n";
  }

  for (const std::string threads : {"", "1"}) {
    RC_LOG() << "VORDEX_THREADS=" << threads << "\n";
    const auto built = test::run_vordex({"-b", "t", "list.crc"}, {.cwd = dir.path, .threads = threads});
    RC_ASSERT(built.status == 0);
    RC_ASSERT(built.out == model.searching);
    RC_ASSERT(test::read_file(dir / "list.crc") == list);
    const auto check = test::run_vordex({"list.crc"}, {.cwd = dir.path, .threads = threads});
    RC_ASSERT(check.status == 0);
    RC_ASSERT(check.out == checked);
    // Quiet, the readers finish the files in runs; nothing to say of any of them.
    const auto quiet = test::run_vordex({"-q", "-b", "t", "list.crc"}, {.cwd = dir.path, .threads = threads});
    RC_ASSERT(quiet.status == 0);
    RC_ASSERT(quiet.out.empty());
    RC_ASSERT(test::read_file(dir / "list.crc") == list);
    const auto quiet_check = test::run_vordex({"-q", "list.crc"}, {.cwd = dir.path, .threads = threads});
    RC_ASSERT(quiet_check.status == 0);
    RC_ASSERT(quiet_check.out.empty());
  }

  // A list that names the first of the files: an update adds the rest in the walk's order,
  // and --new names exactly them.
  const std::size_t first = model.files.size() * kept / 100;
  std::string start, rest, news;
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    (i < first ? start : rest) += model.files[i].entry;
    if (i >= first) news += "New file " + shown(model.files[i].path) + "\n";
  }
  test::write_file(dir / "list.crc", start);
  const auto found = test::run_vordex({"-q", "--new=t", "list.crc"}, {.cwd = dir.path});
  RC_ASSERT(found.status == 0);
  RC_ASSERT(found.out == news);
  const auto updated = test::run_vordex({"-q", "--update", "-b", "t", "list.crc"}, {.cwd = dir.path});
  RC_ASSERT(updated.status == 0);
  RC_ASSERT(test::read_file(dir / "list.crc") == start + rest);
}

}  // namespace
}  // namespace vordex
