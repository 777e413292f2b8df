// The crc-file format. An entry is "%08lx %s\n": the checksum as eight lower-case hexadecimal
// digits, a blank, the path, a line end. Entries are read by fields, not by lines: any run of
// white space (TAB, LF, VT, FF, CR, blank) separates them, and a byte 0x1A ends the list. In
// the path field TAB, LF, VT, FF, CR, blank, 0x1A and backslash stand as \011, \012, \013,
// \014, \015, \040, \032 and \134, so that any path survives; every other byte stands as is.
// On Windows, where a backslash is the separator and names hold none of the others, only the blank
// is escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace vordex {

struct ListEntry {
  std::uint32_t crc;
  std::string path;     // decoded
  std::string foreign;  // the field as a list made on DOS or Windows means it; empty if the same
};

// Bytes the reader asks the file for at a time.
inline constexpr std::size_t LIST_READ_SIZE = std::size_t{64} * 1024;
// A path field at least this long is measured before it is read on.
inline constexpr std::size_t LIST_LONG_FIELD = std::size_t{1} << 20;

struct ListReader {
  os::File file;     // closed: the buffer already holds all there is
  std::string name;  // for the message when reading fails
  std::size_t read_size = LIST_READ_SIZE;
  std::vector<unsigned char> buffer;
  std::size_t pos = 0, end = 0;
  std::uint64_t dropped = 0;  // bytes of the input before buffer[0]
  bool exhausted = false;     // nothing more will arrive in the buffer
  bool ctrl_z = false;        // a Ctrl-Z ended the input, at dropped + end
  // What came after the Ctrl-Z in the same read: how many bytes, and whether any was more
  // than a line end or another Ctrl-Z.
  std::uint64_t after_ctrl_z = 0;
  bool more_after_ctrl_z = false;
  std::uint64_t line = 1;  // the line the reader is on, counted from 1
  // Where the entry read last began, or was looked for: its line, its offset, and whether the
  // input had ended there.
  std::uint64_t entry_line = 1, entry_at = 0;
  bool entry_at_end = false;
  // Called before a read of a list that streams in (a pipe, a terminal) would wait for input
  // that has not arrived yet, so that nothing due is held back meanwhile; empty for none.
  std::function<void()> before_wait;
  bool sfv = false;  // the list is in the Simple File Verification format (sfv_entry)
};

ListReader list_reader_for_bytes(std::string_view bytes);
// Reads the list from file, read_size bytes at a time.
ListReader list_reader_for_file(os::File file, const char* name, std::size_t read_size = LIST_READ_SIZE);

// Reads the next entry; false when none converts, which ends the list. A read error on the
// file ends the process through fatal_error instead. An SFV list is read by lines: a line
// that is empty or begins with ';' is none, and every other is the path, one blank or TAB,
// and eight hexadecimal digits, a CR before the line end left out; any other line ends it.
bool read_entry(ListReader& reader, ListEntry& entry);

// Where a check stopped reading a list, once read_entry found no more entries.
struct ListStop {
  // Before the list's end: at an entry that does not convert (a damaged or torn line), or at
  // a Ctrl-Z with more than line ends behind it (`at_ctrl_z`).
  bool early = false;
  bool at_ctrl_z = false;
  // What does not convert is the list's last line: no line end (LF) follows it, nor a Ctrl-Z.
  bool last_line = false;
  std::uint64_t line = 0;    // where, counted from 1
  std::uint64_t unread = 0;  // bytes of the list from there to its end
};
// Reads the rest of the list, after read_entry returned false, to say where and why it
// stopped. A read error on the file ends the process through fatal_error.
ListStop where_reading_stopped(ListReader& reader);

// How a list ends, as a check reads it, for adding entries behind it.
struct ListEnd {
  // The bytes that stay: up to the end of the last whole entry and the white space after it,
  // before a torn last line or a Ctrl-Z.
  std::uint64_t keep = 0;
  // Its last line does not convert and has no line end: a write cut short by a crash or a
  // full disk, inside the checksum or just after it. (A last line that converts is an entry,
  // as a check reads it, whether or not its line end made it.)
  bool torn = false;
  // A check stops before the end (where_reading_stopped), and not at a torn last line.
  // Entries added at the end would never be read.
  bool stops_early = false;
  std::uint64_t line = 0;  // where a check stops, counted from 1
};

// Reads the whole list, gives each of its whole entries to `each`, and says how it ends;
// `before_each`, if given, is called before each entry is looked for, and may move the reader
// on (skip_space_until, skip_read). A read error on the file ends the process through
// fatal_error.
ListEnd read_whole_list(ListReader& reader, const std::function<void(ListEntry&)>& each,
                        const std::function<void()>& before_each = {});

// Where a run of a build's own entries, read from a stretch of a list's bytes, stopped.
enum class PlainStop {
  end,    // at the stretch's end: every entry read, and only white space after the last
  other,  // where an entry of another form begins, which read_entry reads
  cut,    // where an entry begins that the stretch ends inside of
};
struct PlainRun {
  std::size_t used = 0;     // bytes read: up to the stretch's end, or to the entry it stopped at
  std::uint64_t lines = 0;  // line ends among them
  PlainStop stop = PlainStop::end;
};
// Reads the entries of `bytes` as read_entry would while each is on a line of its own as a
// build writes it (eight hexadecimal digits, one blank, the path field, white space), and gives
// each one's decoded path, its foreign form (ListEntry) and where in `bytes` it starts to `each`.
PlainRun read_plain_entries(
    std::string_view bytes,
    const std::function<void(std::string_view path, std::string_view foreign, std::size_t at)>& each);
// Where in its input the reader's next byte is.
std::uint64_t reader_offset(const ListReader& reader);
// Skips white space, counting its line ends, but never past offset `until`.
void skip_space_until(ListReader& reader, std::uint64_t until);
// Moves on by `bytes` without reading them, counting `lines` line ends for them; false if the
// input ends first.
bool skip_read(ListReader& reader, std::uint64_t bytes, std::uint64_t lines);

std::string escape_path(std::string_view path);
// The path a field names if the list was made where '\\' separates components (DOS,
// Windows), in this system's form; empty where that reads no differently.
std::string foreign_path(std::string_view field);
// Decodes the eight escapes; the path ends at a NUL byte, as no file name can hold one.
std::string unescape_path(std::string_view field);

// Writes the value as eight lower-case hexadecimal digits to out[0..7], as "%08lx" would.
inline void format_hex8(std::uint32_t value, char* out) {
  constexpr char DIGITS[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i, value >>= 4) out[i] = DIGITS[value & 0xF];
}

// Appends the entry's line to out.
void append_entry(std::string& out, std::uint32_t crc, std::string_view path);
// Appends the entry's line in the SFV format: the path as it is, a blank, the checksum in eight
// upper-case digits. False, with nothing appended, for a path that no SFV line can hold: one
// with a line end in it, or one that would read as a comment.
bool append_sfv_entry(std::string& out, std::uint32_t crc, std::string_view path);

}  // namespace vordex
