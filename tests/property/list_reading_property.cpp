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

}  // namespace
}  // namespace vordex
