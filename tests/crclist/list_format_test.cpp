#include "crclist/list_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "console/byte_scan.h"
#include "support/files.h"

namespace vordex {
namespace {

// Collects entries until read_entry returns false, at the end of the list and at a malformed entry
// alike, so a broken list yields the entries before the break.
std::vector<std::pair<std::uint32_t, std::string>> parse(std::string_view bytes) {
  ListReader reader = list_reader_for_bytes(bytes);
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  for (ListEntry e; read_entry(reader, e);) entries.emplace_back(e.crc, e.path);
  return entries;
}

using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

TEST(ListReader, Fields) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    Entries entries;
  } cases[] = {
      {"", {}},
      {"352441c2 abc.txt\n", {{0x352441c2, "abc.txt"}}},
      {"352441C2 abc.txt\n", {{0x352441c2, "abc.txt"}}},
      {"352441c2 a\r\ncbf43926 b\r\n", {{0x352441c2, "a"}, {0xcbf43926, "b"}}},
      {"352441c2 a cbf43926 b", {{0x352441c2, "a"}, {0xcbf43926, "b"}}},
      {"\t\v\f 352441c2\n\n  a\n", {{0x352441c2, "a"}}},
      {"0x352441c2 a\n0X1 b\n", {{0x352441c2, "a"}, {0x1, "b"}}},
      {"ff352441c2 a\n", {{0x352441c2, "a"}}},
      {"123456789abcdef0 a\n", {{0x9abcdef0, "a"}}},
      {"+5 a\n-1 b\n-0x2 c\n", {{5, "a"}, {0xFFFFFFFF, "b"}, {0xFFFFFFFE, "c"}}},
      {"352441c2zz\n", {{0x352441c2, "zz"}}},  // digits end at the first non-hex byte
      {"0xg a\n", {{0, "xg"}}},                // no digit after 0x: the 0 is the number
      {"352441c2 a\nxyz b\n352441c2 c\n", {{0x352441c2, "a"}}},
      {"352441c2 a\n352441c2\n", {{0x352441c2, "a"}}},
      {"- 1 a\n", {}},
      {"352441c2 a\n\x1a"
       "352441c2 b\n",
       {{0x352441c2, "a"}}},
      {"352441c2 a\x1a"
       "b\n",
       {{0x352441c2, "a"}}},
      {"1 a\n1 a\n", {{1, "a"}, {1, "a"}}},
      {"1 \xe9t\xe9\x80\xff\n", {{1, "\xe9t\xe9\x80\xff"}}},
#ifdef _WIN32
      // A backslash separates there, and only blanks are escaped.
      {"1 a\\040b\\011c\\134i\n", {{1, "a b\\011c\\134i"}}},
#else
      {"1 a\\040b\\011c\\012d\\013e\\014f\\015g\\032h\\134i\n", {{1, "a b\tc\nd\ve\ff\rg\x1ah\\i"}}},
#endif
      {"1 C:\\123\\X\n", {{1, "C:\\123\\X"}}},
      {"1 a\0b\n"s, {{1, "a"}}},
      // Eight digits and a blank, as a build writes each entry, and what differs from that by a byte.
      {"52441c2 a\n", {{0x52441c2, "a"}}},
      {"352441c2\ta\n", {{0x352441c2, "a"}}},
      {"352441c2  a\n", {{0x352441c2, "a"}}},
      {"352441c2 \na\n", {{0x352441c2, "a"}}},
      {"352441c2 a\x01\n", {{0x352441c2, "a\x01"}}},
      {"352441c2 a\x01"
       "b\n",
       {{0x352441c2,
         "a\x01"
         "b"}}},
      {"352441c2 a\\040b\n", {{0x352441c2, "a b"}}},
      {"352441c2 a\0b\n"s, {{0x352441c2, "a"}}},
      {"352441c2 abc", {{0x352441c2, "abc"}}},
      {"352441c2 a\x1a", {{0x352441c2, "a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.entries) << testing::PrintToString(c.bytes);
}

// The same lists read from a file a few bytes at a time, so that every field, escape, prefix
// and Ctrl-Z stands across a refill of the reader's buffer somewhere.
TEST(ListReader, FieldsAcrossRefills) {
  using namespace std::string_literals;
  const std::string long_path(70000, 'p');
  const struct {
    std::string bytes;
    Entries entries;
  } cases[] = {
      {"352441c2 abc.txt\n1 b\n", {{0x352441c2, "abc.txt"}, {1, "b"}}},
#ifndef _WIN32
      {"  0x352441c2 a\\040b\r\n-0X2\tc\\134d\n", {{0x352441c2, "a b"}, {0xFFFFFFFE, "c\\d"}}},
#endif
      {"  0x352441c2 a\\040b\r\n-0X2\tc\\040d\n", {{0x352441c2, "a b"}, {0xFFFFFFFE, "c d"}}},
      {"0xg\n123456789abcdef0 b\n", {{0, "xg"}, {0x9abcdef0, "b"}}},
      {"1 a\x1a"
       "2 b\n",
       {{1, "a"}}},
      {"1 a\0bc\n2 d\n"s, {{1, "a"}, {2, "d"}}},
      {"1 " + long_path + "\n2 x", {{1, long_path}, {2, "x"}}},
      {"1 a\n2", {{1, "a"}}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::write_file(dir / "list", c.bytes);
    for (std::size_t read_size : {1u, 2u, 3u, 5u, 7u, 64u * 1024u}) {
      ListReader reader = list_reader_for_file(os::open_input((dir / "list").c_str()), "list", read_size);
      Entries entries;
      for (ListEntry e; read_entry(reader, e);) entries.emplace_back(e.crc, e.path);
      EXPECT_EQ(entries, c.entries) << testing::PrintToString(c.bytes.substr(0, 40)) << " read " << read_size
                                    << " at a time";
    }
  }
}

// Where an update may add entries: behind the last whole one, before a Ctrl-Z or a torn last
// line, and nowhere when a check stops before the end. Read a few bytes at a time too, so that
// the places fall across the reader's refills.
TEST(ListReader, WhereTheListEnds) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::size_t entries;
    std::uint64_t keep;
    bool torn, stops_early;
  } cases[] = {
      {"", 0, 0, false, false},
      {"1 a\n2 b\n", 2, 8, false, false},
      {"1 a\n2 b", 2, 7, false, false},  // a last entry without its line end is an entry
      {"1 a\r\n2 b\r\n  \n", 2, 13, false, false},
      {"1 a\n\x1a", 1, 4, false, false},  // DOS's end of text
      {"1 a\r\n\x1a\x1a\x1a", 1, 5, false, false},
      {"1 a\r\n\x1a\r\n", 1, 5, false, false},  // as a check reads it, line ends after it end it too
      // What follows a Ctrl-Z read a page at a time: it fills one exactly, or spills over.
      {"1 a\n\x1a" + std::string(4096, '\n'), 1, 4, false, false},
      {"1 a\n\x1a" + std::string(4096, '\n') + "x", 1, 4, false, true},
      {"1 a\n\x1a" + std::string(4095, '\n') + "x", 1, 4, false, true},
      {"1 a\x1a", 1, 3, false, false},
      {"1 a\n\x1a"
       "2 b\n",
       1, 4, false, true},            // a check never reads past the Ctrl-Z
      {"1 a\n2", 1, 4, true, false},  // torn inside the checksum
      {"1 a\n2345abcd", 1, 4, true, false},
      {"1 a\n2345abcd ", 1, 4, true, false},     // torn just after it
      {"1 a\n2345abcd \n", 1, 4, false, true},   // a checksum alone on a whole line
      {"1 a\nxyz b\n2 c\n", 1, 4, false, true},  // a line that does not convert
      {"1 a\nxyz", 1, 4, true, false},
      {"1 a\n2\x1a", 1, 4, false, true},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::write_file(dir / "list", c.bytes);
    for (std::size_t read_size : {1u, 3u, 64u * 1024u}) {
      ListReader reader = list_reader_for_file(os::open_input((dir / "list").c_str()), "list", read_size);
      std::size_t entries = 0;
      const ListEnd end = read_whole_list(reader, [&](ListEntry&) { ++entries; });
      const auto shown = testing::PrintToString(c.bytes) + " read " + std::to_string(read_size) + " at a time";
      EXPECT_EQ(entries, c.entries) << shown;
      EXPECT_EQ(end.keep, c.keep) << shown;
      EXPECT_EQ(end.torn, c.torn) << shown;
      EXPECT_EQ(end.stops_early, c.stops_early) << shown;
    }
  }
}

// A line, a path field or an escape that ends at the reader's buffer or at the length from
// which a field is measured ahead, one byte before it or one after.
// A build's eight digits lead a path with nothing to decode, which a field may not end in the
// buffer either.
TEST(ListReader, FieldsAtTheBuffersEdges) {
  test::TempDir dir;
  for (const bool escaped : {true, false})
    for (const std::size_t edge : {LIST_READ_SIZE, LIST_LONG_FIELD})
      for (int d = -2; d <= 2; ++d) {
        // head + path + "\n": the line ends at edge + d.
        const std::string head = escaped ? "1 " : "352441c2 ";
        const std::size_t size = edge + static_cast<std::size_t>(d + 2) - 3 - head.size();
        std::string path(size, 'p');
        if (escaped) path.replace(size - 4, 4, "\\040");  // an escape at the very end of the field
        test::write_file(dir / "list", head + path + "\n2 b\n352441c2 c\n");
        ListReader reader = list_reader_for_file(os::open_input((dir / "list").c_str()), "list");
        Entries entries;
        for (ListEntry e; read_entry(reader, e);) entries.emplace_back(e.crc, e.path);
        const Entries expected{
            {escaped ? 1 : 0x352441c2, escaped ? std::string(size - 4, 'p') + " " : path}, {2, "b"}, {0x352441c2, "c"}};
        EXPECT_EQ(entries, expected) << edge << " " << d << " " << escaped;
      }
}

// SFV lines read a few bytes at a time, and lines that end at the reader's buffer, one byte
// before it or one after: the same entries, and the list's end found where a check stops.
TEST(ListReader, SfvLinesAcrossRefillsAndAtTheBuffersEdge) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    Entries entries;
    bool stops_early;
  } cases[] = {
      {"", {}, false},
      {"; only a comment\n;\n", {}, false},
      {"a b 352441C2\r\n; x\r\n\r\nc\t0000000f\n", {{0x352441c2, "a b"}, {0xf, "c"}}, false},
      {"a 352441c2", {{0x352441c2, "a"}}, false},  // the last line without its line end
      {"a\0b 00000001\n"s, {{1, "a"}}, false},
      {"a 352441C2\nno checksum\nb 00000001\n", {{0x352441c2, "a"}}, true},
      {"a 352441C2\n 00000001\n", {{0x352441c2, "a"}}, true},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::write_file(dir / "list", c.bytes);
    for (std::size_t read_size : {1u, 2u, 3u, 7u, 64u * 1024u}) {
      ListReader reader = list_reader_for_file(os::open_input((dir / "list").c_str()), "list", read_size);
      reader.sfv = true;
      Entries entries;
      const ListEnd end = read_whole_list(reader, [&](ListEntry& e) { entries.emplace_back(e.crc, e.path); });
      const auto shown = testing::PrintToString(c.bytes) + " read " + std::to_string(read_size) + " at a time";
      EXPECT_EQ(entries, c.entries) << shown;
      EXPECT_EQ(end.stops_early, c.stops_early) << shown;
    }
  }
  for (int d = -1; d <= 1; ++d) {
    // path + " 00000001\n" ends at the buffer's edge + d.
    const std::size_t size = static_cast<std::size_t>(static_cast<long>(LIST_READ_SIZE) + d) - 10;
    const std::string path(size, 'p');
    test::write_file(dir / "list", path + " 00000001\nb 00000002\n");
    ListReader reader = list_reader_for_file(os::open_input((dir / "list").c_str()), "list");
    reader.sfv = true;
    Entries entries;
    for (ListEntry e; read_entry(reader, e);) entries.emplace_back(e.crc, e.path);
    EXPECT_EQ(entries, (Entries{{1, path}, {2, "b"}})) << d;
  }
}

TEST(ListFormat, SfvLines) {
  const struct {
    std::string path;
    bool held;
    std::string line;
  } cases[] = {
      {"a b", true, "a b 352441C2\n"},
      {"ends in a blank ", true, "ends in a blank  352441C2\n"},
      {"t/;not a comment", true, "t/;not a comment 352441C2\n"},
      {";comment", false, ""},
      {"line\nend", false, ""},
      {"cr\rhere", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(append_sfv_entry(out, 0x352441c2, c.path), c.held) << c.path;
    EXPECT_EQ(out, c.line) << c.path;
  }
}

TEST(ListReader, BackslashesThatAreNotEscapesStay) {
#ifdef _WIN32
  const std::string third = "\\\\134";
#else
  const std::string third = "\\\\";
#endif
  EXPECT_EQ(parse("1 \\04\n2 \\0400\n3 \\\\134\n4 x\\\n"), (Entries{{1, "\\04"}, {2, " 0"}, {3, third}, {4, "x\\"}}));
}

TEST(ListFormat, EntryLines) {
  const struct {
    std::uint32_t crc;
    std::string path;
    std::string line;
  } cases[] = {
      {0x352441c2, "dir/abc.txt", "352441c2 dir/abc.txt\n"},
      {0x0000000a, "/abs/x", "0000000a /abs/x\n"},
#ifdef _WIN32
      {0, "a b\\c d", "00000000 a\\040b\\c\\040d\n"},
#else
      {0, "a b\tc\nd\ve\ff\rg\x1ah\\i", "00000000 a\\040b\\011c\\012d\\013e\\014f\\015g\\032h\\134i\n"},
#endif
      {1, "\xe9t\xe9\x80\xff", "00000001 \xe9t\xe9\x80\xff\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_entry(out, c.crc, c.path);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(parse(out), (Entries{{c.crc, c.path}}));
  }
}

TEST(ListFormat, EveryByteSurvivesEscaping) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows name holds no control byte, and a backslash separates";
#endif
  std::string all;
  // Starts at 1 because a NUL ends a path in the list; b is an int since an unsigned char would
  // wrap before reaching 256.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  all += "\\011\\134";  // text that looks like an escape must come back as text
  const std::string escaped = escape_path(all);
  EXPECT_EQ(escaped.find_first_of(std::string(" \t\n\v\f\r\x1a")), std::string::npos);
  EXPECT_EQ(unescape_path(escaped), all);
}

// The scan looks at eight bytes at a time: a byte to find at any place of a word, in any word,
// and bytes next to its bounds that it must pass over.
TEST(ListFormat, EscapedBytesFoundAtEveryPlace) {
  const struct {
    unsigned char byte;
    bool escaped;
  } bytes[] = {{' ', true},   {'\t', true},  {'\\', true},  {0x1a, true},  {'!', false},
               {0x1f, false}, {0x7f, false}, {0x80, false}, {0xff, false}, {'[', false}};
  for (const auto& b : bytes) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string path(24, 'a');
      path[at] = static_cast<char>(b.byte);
      path += "\x01";  // a second byte to escape after the first, unless it is a NUL
      for (const std::size_t size : {at + 1, path.size()}) {
        const std::string_view text(path.data(), size);
        const std::size_t found = find_byte_below_or(text, ' ' + 1, '\\');
        EXPECT_EQ(found, b.escaped || b.byte < ' ' + 1 ? at
                         : size == at + 1              ? size
                                                       : path.size() - 1)
            << "byte " << int{b.byte} << " at " << at << ", " << size << " bytes";
      }
#ifndef _WIN32
      const std::string escaped = escape_path(path);
      EXPECT_EQ(escaped.size(), path.size() + (b.escaped ? 3 : 0)) << int{b.byte} << " at " << at;
      EXPECT_EQ(unescape_path(escaped), path);
#endif
    }
  }
}

// A stretch of a list read by lines as a build writes them: where it stops and why, its line
// ends, and its entries, each the entry read_entry reads at the same place (so the two readers
// can take turns at a line's start).
TEST(ListFormat, PlainEntriesAsReadEntryReadsThem) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::size_t used;
    std::uint64_t lines;
    PlainStop stop;
  } cases[] = {
      {"", 0, 0, PlainStop::end},
      {" \n\r\n\t\n", 6, 3, PlainStop::end},
      {"352441c2 a/b\n", 13, 1, PlainStop::end},
      {"352441c2 a/b\r\n00000000 c\n", 25, 2, PlainStop::end},
      {"352441c2 a/b", 0, 0, PlainStop::cut},        // no white space after the path yet
      {"352441c2 ", 0, 0, PlainStop::cut},           // the field not begun
      {"352441c2", 0, 0, PlainStop::cut},            // nor the blank
      {"3524", 0, 0, PlainStop::cut},                // the digits cut
      {"\n3524z", 1, 1, PlainStop::other},           // not a digit
      {"352441c a/b\n", 0, 0, PlainStop::other},     // 7 digits
      {"352441c29 a/b\n", 0, 0, PlainStop::other},   // 9 digits
      {"352441c2\ta/b\n", 0, 0, PlainStop::other},   // a tab
      {"352441c2  a/b\n", 0, 0, PlainStop::other},   // two blanks: read_entry reads on
      {"352441c2 \na/b\n", 0, 0, PlainStop::other},  // the path on the next line
      {"+352441c2 a/b\n", 0, 0, PlainStop::other},
      {"0x352441c2 a/b\n", 0, 0, PlainStop::other},
      {"352441c2 a\\040b\n", 16, 1, PlainStop::end},    // an escape
      {"352441c2 a\\b\n", 13, 1, PlainStop::end},       // a backslash, a DOS list's separator
      {"352441c2 a\0b c\n"s, 13, 0, PlainStop::other},  // a NUL ends the path, not the field
      {"352441c2 a\x01"
       "b\n",
       13, 1, PlainStop::end},                       // a control byte in the field
      {"352441c2 a\x1a\n", 0, 0, PlainStop::other},  // a Ctrl-Z ends the list there
      {"\x1a", 0, 0, PlainStop::other},
      {"352441c2 a\n\x1a"
       "352441c2 b\n",
       11, 1, PlainStop::other},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    std::vector<std::size_t> starts;
    const PlainRun run =
        read_plain_entries(c.bytes, [&](std::string_view path, std::string_view foreign, std::size_t at) {
          got.emplace_back(path, foreign);
          starts.push_back(at);
        });
    EXPECT_EQ(run.used, c.used) << testing::PrintToString(c.bytes);
    EXPECT_EQ(run.lines, c.lines) << testing::PrintToString(c.bytes);
    EXPECT_EQ(run.stop, c.stop) << testing::PrintToString(c.bytes);
    // What read_entry makes of the same bytes, up to where this stopped.
    ListReader reader = list_reader_for_bytes(std::string_view(c.bytes).substr(0, run.used));
    std::vector<std::pair<std::string, std::string>> want;
    for (ListEntry e; read_entry(reader, e);) want.emplace_back(e.path, e.foreign);
    EXPECT_EQ(got, want) << testing::PrintToString(c.bytes);
    for (const std::size_t at : starts)
      EXPECT_EQ(c.bytes.substr(at, 8).find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << at;
  }
}

}  // namespace
}  // namespace vordex
