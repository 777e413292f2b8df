// A list read back for an update with parts of it read ahead on other threads, and with one
// reader alone: generated lists of a build's own lines with entries of every other form an
// entry can take, drawn around where the parts start.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <string>
#include <vector>

#include "console/fatal_error.h"
#include "crclist/list_format.h"
#include "crclist/list_writer.h"
#include "crclist/listed_paths.h"
#include "sched/readers.h"
#include "support/files.h"

namespace vordex {
namespace {

// A line that only the list's own reader takes, or that ends the list or stops it early.
rc::Gen<std::string> odd_line() {
  using namespace std::string_literals;
  return rc::gen::elementOf(std::vector<std::string>{
      "0000000a e\\040f\n",               // an escape
      "0000000b g\\h\n",                  // a DOS list's separator
      "0000000c\tk\n",                    // a tab
      "0000000d m\r\n",                   // a line end of two bytes
      "0000000e\nn\n",                    // the path on the next line
      "0000000f  p\n",                    // two blanks
      "\n\n   \n",                        // blank lines
      "   00000010 q\n",                  // blanks first
      "00000011 r\x01s\n",                // a control byte in the path
      "00000012 t\0u v\n"s,               // a NUL in the path, and more on the line
      "12345678\n87654321 0000000a w\n",  // a checksum alone: the next line read as two entries
      "xyz\n",                            // no checksum: a check stops here
      "\x1a",                             // a Ctrl-Z ends the list
      "00000013 x",                       // a line end missing
  });
}

struct Odd {
  double at;         // how far into the list, as a share of its lines
  std::string line;  // what goes there
};

// Where a part starts (a third, two thirds), a few lines either side, or anywhere.
rc::Gen<double> place() {
  return rc::gen::weightedOneOf<double>({
      {3, rc::gen::map(rc::gen::inRange(-4, 5), [](int d) { return 1.0 / 3 + d * 1e-5; })},
      {3, rc::gen::map(rc::gen::inRange(-4, 5), [](int d) { return 2.0 / 3 + d * 1e-5; })},
      {1, rc::gen::map(rc::gen::inRange(0, 1000), [](int d) { return d / 1000.0; })},
  });
}

struct Read {
  std::string error;  // the fatal error's message, if any
  std::string list;   // the list's bytes after it
  std::vector<bool> named;
};

// Reads the list back as an update does, with `readers` as the machine's readers, and asks for
// each of `paths`.
Read read_back(const std::string& file, const std::string& bytes, unsigned readers,
               const std::vector<std::string>& paths) {
  test::write_file(file, bytes);
  choose_readers(readers);
  Read read;
  ListedPaths known;
  try {
    ListWriter list;
    reopen_list(
        list, file.c_str(), nullptr,
        [&](ListEntry& entry, const ListPlace& place) { known.add(entry, place.at, place.size); }, &known);
    known.settle();
  } catch (const FatalError& e) {
    read.error = e.what();
  }
  choose_readers(0);
  read.list = test::read_file(file);
  if (read.error.empty())
    for (const std::string& path : paths) read.named.push_back(known.names(path));
  return read;
}

RC_GTEST_PROP(ListReadingProperty, PartsReadAheadNameWhatOneReaderNames, ()) {
  const auto odds = *rc::gen::container<std::vector<Odd>>(rc::gen::apply(
      [](double at, std::string line) {
        return Odd{at, std::move(line)};
      },
      place(), odd_line()));
  // Lines of a build's own of one length, more than enough for parts.
  const int lines = *rc::gen::inRange(30000, 32000);
  std::vector<std::string> paths;
  std::vector<std::string> text(static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) {
    paths.push_back("d" + std::to_string(i % 97) + "/file-of-the-list-" + std::to_string(100000 + i));
    text[static_cast<std::size_t>(i)] = "0000abcd " + paths.back() + "\n";
  }
  for (const Odd& odd : odds) {
    auto& line = text[static_cast<std::size_t>(odd.at * (lines - 1))];
    line = odd.line + line;
  }
  std::string bytes;
  for (const std::string& line : text) bytes += line;
  // An entry run across where a part starts: the part's first line is what the list's own
  // reader takes as the path of the entry before and one more entry. A part starts after the
  // first line end at or after each third of the list (with two parts besides the first).
  const int across = *rc::gen::inRange(0, 3);  // none, or at the first or second third
  if (across > 0) {
    const std::string block = "12345678\n87654321 0000000a w\n";
    const std::size_t guess = (bytes.size() + block.size()) / 3 * static_cast<std::size_t>(across);
    const std::size_t line = bytes.rfind('\n', guess) + 1;
    for (std::size_t blanks = 0; blanks < 400; ++blanks) {
      const std::size_t start = (bytes.size() + block.size() + blanks) / 3 * static_cast<std::size_t>(across);
      if (start >= line + blanks && start < line + blanks + 8) {
        bytes.insert(line, std::string(blanks, ' ') + block);
        break;
      }
    }
  }
  RC_PRE(bytes.size() >= ListedPaths::PARTS_FROM_BYTES);
  for (const char* extra :
       {"e f", "g/h", "k", "m", "n", "p", "q", "r\x01s", "t", "w", "87654321", "0000000a", "x", "nowhere"})
    paths.emplace_back(extra);

  test::TempDir dir;
  const std::string file = dir / "list.crc";
  const Read one = read_back(file, bytes, 1, paths);
  const Read parts = read_back(file, bytes, 8, paths);
  RC_ASSERT(parts.error == one.error);
  RC_ASSERT(parts.list == one.list);
  RC_ASSERT(parts.named == one.named);
}

// Where a part's reads meet: an entry that begins exactly at a read's edge, one that the edge
// cuts in its digits, at its blank, in its path, just before and just after its line end; and
// a long one cut with AHEAD_CARRIED of it read, one byte less and one more. The first part
// starts after the first line end at or after a third of the list, its reads AHEAD_CHUNK apart.
TEST(ListReadingProperty, EntriesWhereAPartsReadsMeet) {
  const std::string line = "0000abcd d7/an-entry-of-the-list-00000\n";  // 40 bytes
  const std::size_t lines = 30000;
  const auto place = [&](const std::string& path, std::size_t cut_at) {
    const std::string entry = "00001234 " + path + "\n";
    // Blanks in front move the entry until the read's edge falls `cut_at` bytes into it.
    for (std::size_t blanks = 0; blanks < 4 * line.size(); ++blanks) {
      const std::size_t size = lines * line.size() + blanks + entry.size();
      const std::size_t start = (size / 3 / line.size() + 1) * line.size();
      const std::size_t edge = start + ListedPaths::AHEAD_CHUNK;
      const std::size_t at = edge - cut_at;  // where the entry begins
      if (at < blanks || (at - blanks) % line.size() != 0) continue;
      std::string bytes;
      for (std::size_t i = 0; i < lines; ++i) {
        if (i * line.size() == at - blanks) bytes += std::string(blanks, ' ') + entry;
        bytes += line;
      }
      return bytes;
    }
    ADD_FAILURE() << "no place for " << cut_at;
    return std::string();
  };
  const std::string path = "d3/the-entry-at-the-edge";
  const std::string long_path = std::string(ListedPaths::AHEAD_CARRIED + 100, 'l');
  const struct {
    std::string path;
    std::size_t cut_at;
  } cases[] = {
      {path, 0},
      {path, 1},
      {path, 8},
      {path, 9},
      {path, 20},
      {path, 9 + path.size()},
      {path, 10 + path.size()},  // the edge just after its line end
      {long_path, ListedPaths::AHEAD_CARRIED - 1},
      {long_path, ListedPaths::AHEAD_CARRIED},
      {long_path, ListedPaths::AHEAD_CARRIED + 1},
  };
  for (const auto& c : cases) {
    const std::string bytes = place(c.path, c.cut_at);
    ASSERT_GE(bytes.size(), ListedPaths::PARTS_FROM_BYTES);
    const std::vector<std::string> paths = {c.path, "d7/an-entry-of-the-list-00000", "nowhere"};
    test::TempDir dir;
    const Read one = read_back(dir / "list.crc", bytes, 1, paths);
    const Read parts = read_back(dir / "list.crc", bytes, 8, paths);
    EXPECT_EQ(parts.error, one.error) << c.cut_at;
    EXPECT_EQ(parts.list, one.list) << c.cut_at;
    EXPECT_EQ(parts.named, one.named) << c.cut_at;
    EXPECT_EQ(one.named, (std::vector<bool>{true, true, false})) << c.cut_at;
  }
}

}  // namespace
}  // namespace vordex
