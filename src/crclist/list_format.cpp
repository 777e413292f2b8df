#include "crclist/list_format.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "console/byte_scan.h"
#include "console/console.h"
#include "console/fatal_error.h"

namespace vordex {
namespace {

constexpr unsigned char CTRL_Z = 0x1A;  // a DOS text file ends here
constexpr int NO_BYTE = -1;
constexpr bool SEPARATOR_IS_BACKSLASH = os::SEPARATOR == '\\';

// Each byte that may not stand in a path field, with the octal escape it is written as.
struct Escape {
  unsigned char byte;
  std::string_view text;
};
#ifdef _WIN32
// A Windows name can hold none of the other bytes, and a backslash is the separator there,
// written as it is, so that its paths stand as DOS lists have them.
constexpr Escape ESCAPES[] = {{' ', "\\040"}};
#else
constexpr Escape ESCAPES[] = {{'\t', "\\011"}, {'\n', "\\012"}, {'\v', "\\013"}, {'\f', "\\014"},
                              {'\r', "\\015"}, {' ', "\\040"},  {0x1A, "\\032"}, {'\\', "\\134"}};
#endif

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What may follow the Ctrl-Z that ends a DOS text file: line ends, and more Ctrl-Z.
bool ends_text_line(unsigned char c) { return c == '\r' || c == '\n' || c == CTRL_Z; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes at least ahead + 1 unread bytes available if the input has them.
void fill(ListReader& r, std::size_t ahead) {
  while (r.end - r.pos <= ahead && !r.exhausted) {
    if (!r.file) {
      r.exhausted = true;
      break;
    }
    if (r.pos > 0) {
      std::copy(r.buffer.begin() + static_cast<std::ptrdiff_t>(r.pos),
                r.buffer.begin() + static_cast<std::ptrdiff_t>(r.end), r.buffer.begin());
      r.end -= r.pos;
      r.dropped += r.pos;
      r.pos = 0;
    }
    if (r.buffer.size() - r.end < r.read_size) r.buffer.resize(r.end + r.read_size);
    if (r.before_wait && !os::input_ready(r.file)) r.before_wait();
    const long n = os::read_some(r.file, r.buffer.data() + r.end, r.read_size);
    if (n < 0) fatal_error("Couldn't read the log file: %s\n", console_text(r.name).c_str());
    if (n == 0) {
      r.exhausted = true;
      break;
    }
    const auto start = r.buffer.begin() + static_cast<std::ptrdiff_t>(r.end);
    const auto stop = std::find(start, start + n, CTRL_Z);
    r.end += static_cast<std::size_t>(stop - start);
    if (stop != start + n) {
      r.exhausted = r.ctrl_z = true;
      r.after_ctrl_z = static_cast<std::uint64_t>(start + n - (stop + 1));
      r.more_after_ctrl_z = std::any_of(stop + 1, start + n, [](unsigned char c) { return !ends_text_line(c); });
    }
  }
}

int peek(ListReader& r, std::size_t ahead = 0) {
  if (r.pos + ahead < r.end) return r.buffer[r.pos + ahead];
  fill(r, ahead);
  return r.pos + ahead < r.end ? r.buffer[r.pos + ahead] : NO_BYTE;
}

// The buffer's next byte, refilled only at its end: fields are read a byte at a time, and a
// call of fill for each costs more than the byte's own work.
int next_byte(ListReader& r) {
  if (r.pos == r.end) fill(r, 0);
  return r.pos < r.end ? r.buffer[r.pos] : NO_BYTE;
}

// Counts the lines as it goes: a path field holds no line end, so every one is met here.
void skip_space(ListReader& r) {
  for (int c; is_space(c = next_byte(r)); ++r.pos)
    if (c == '\n') ++r.line;
}

// The checksum field as a scanf "%lx" on a 32-bit long reads it: a sign, a 0x prefix, then
// every hexadecimal digit that stands there, the value taken modulo 2^32.
bool read_checksum(ListReader& r, std::uint32_t& value) {
  skip_space(r);
  bool negative = false;
  if (peek(r) == '+' || peek(r) == '-') {
    negative = peek(r) == '-';
    ++r.pos;
  }
  // "0x" is a prefix only when a digit follows it; otherwise the 0 is the number.
  if (peek(r) == '0' && (peek(r, 1) == 'x' || peek(r, 1) == 'X') && hex_value(peek(r, 2)) >= 0) r.pos += 2;
  std::uint32_t v = 0;
  bool any = false;
  for (int d; (d = hex_value(next_byte(r))) >= 0; ++r.pos, any = true) v = v << 4 | static_cast<std::uint32_t>(d);
  if (!any) return false;
  value = negative ? 0u - v : v;
  return true;
}

// Reserves room in field for the rest of a long path field, which starts where the file's
// next read does: a field grown a piece at a time would be copied into a buffer twice its
// size on the way, and a path may be as long as memory allows. Measured with reads at an
// offset, which leave the reader where it is; a list that streams in has no offsets, and
// its field grows as it comes.
void reserve_rest_of_field(ListReader& r, std::string& field) {
  if (!r.file) return;
  const std::uint64_t at = os::position(r.file);
  std::vector<unsigned char> scratch(r.read_size);
  std::uint64_t rest = 0;
  for (;;) {
    const long n = os::read_at(r.file, scratch.data(), scratch.size(), at + rest);
    if (n <= 0) break;
    const auto end = scratch.begin() + n;
    const auto stop =
        std::find_if(scratch.begin(), end, [](unsigned char c) { return is_space(c) || c == '\0' || c == CTRL_Z; });
    rest += static_cast<std::uint64_t>(stop - scratch.begin());
    if (stop != end) break;
  }
  if (rest <= field.max_size() - field.size()) field.reserve(field.size() + static_cast<std::size_t>(rest));
}

// Reads the path field into `field`, raw, and says whether there was one. Only the bytes up
// to a NUL are kept (no file name can hold one; the rest of the field is skipped), so a
// hostile list costs no more memory than the path it really names.
bool read_path_field(ListReader& r, std::string& field) {
  skip_space(r);
  field.clear();
  bool any = false, ended = false, measured = false;
  for (;;) {
    if (r.pos == r.end) fill(r, 0);
    if (r.pos == r.end) break;
    // The field ends at a blank, and is kept up to a NUL: both are below '!', as few of a
    // path's other bytes are.
    const std::string_view rest(reinterpret_cast<const char*>(r.buffer.data()) + r.pos, r.end - r.pos);
    std::size_t stop = 0, nul = rest.size();
    for (;; ++stop) {
      stop += find_byte_below_or(rest.substr(stop), '!', 0);
      if (stop == rest.size() || is_space(static_cast<unsigned char>(rest[stop]))) break;
      if (rest[stop] == '\0' && nul == rest.size()) nul = stop;
    }
    any = any || stop != 0;
    if (!ended) {
      field.append(rest.data(), std::min(nul, stop));
      ended = nul < stop;
    }
    r.pos += stop;
    if (r.pos < r.end) break;
    if (!ended && !measured && field.size() >= LIST_LONG_FIELD) {
      measured = true;
      reserve_rest_of_field(r, field);
    }
  }
  return any;
}

// Decodes the escapes of field in place: a decoded path is never longer than its field.
void unescape_in_place(std::string& field) {
  // Up to the first backslash (or NUL) the field stays as it is: most have neither.
  std::size_t out = find_byte_below_or(field, 1, '\\');
  for (std::size_t i = out; i < field.size(); ++i, ++out) {
    const Escape* e = std::end(ESCAPES);
    if (field[i] == '\\') {
      const std::string_view rest = std::string_view(field).substr(i, 4);
      e = std::find_if(std::begin(ESCAPES), std::end(ESCAPES), [&](const Escape& x) { return rest == x.text; });
    }
    if (e != std::end(ESCAPES)) {
      field[out] = static_cast<char>(e->byte);
      i += 3;
    } else {
      if (field[i] == '\0') break;
      field[out] = field[i];
    }
  }
  field.resize(out);
}

// Whether `text` starts with an entry's head as a build writes it: eight hexadecimal digits,
// one blank, and a byte of the path field (no white space); `cut` where text ends before that
// is told.
enum class Plain { yes, no, cut };
Plain entry_head(std::string_view text, std::uint32_t& crc) {
  constexpr std::size_t DIGITS = 8;
  crc = 0;
  for (std::size_t i = 0; i < DIGITS; ++i) {
    if (i == text.size()) return Plain::cut;
    const int d = hex_value(static_cast<unsigned char>(text[i]));
    if (d < 0) return Plain::no;
    crc = crc << 4 | static_cast<std::uint32_t>(d);
  }
  if (text.size() == DIGITS) return Plain::cut;
  if (text[DIGITS] != ' ') return Plain::no;
  if (text.size() == DIGITS + 1) return Plain::cut;
  return is_space(static_cast<unsigned char>(text[DIGITS + 1])) ? Plain::no : Plain::yes;
}

// Whether `text` starts with a build's own entry: its head, and a path with nothing to decode
// (no backslash, no byte below '!'), ended by white space in text.
Plain plain_entry(std::string_view text, std::uint32_t& crc, std::size_t& path_size) {
  if (const Plain head = entry_head(text, crc); head != Plain::yes) return head;
  const std::string_view rest = text.substr(9);
  const std::size_t stop = find_byte_below_or(rest, '!', '\\');
  if (stop == rest.size()) return Plain::cut;
  if (!is_space(static_cast<unsigned char>(rest[stop]))) return Plain::no;
  path_size = stop;
  return Plain::yes;
}

// The entry as nearly every list has each one, read whole from the buffer at once where the
// byte at a time costs more than the entry's other work. Anything else is left to the field
// readers, the reader where it was.
bool read_plain_entry(ListReader& r, ListEntry& entry) {
  const std::string_view text(reinterpret_cast<const char*>(r.buffer.data()) + r.pos, r.end - r.pos);
  std::uint32_t crc = 0;
  std::size_t path_size = 0;
  if (plain_entry(text, crc, path_size) != Plain::yes) return false;
  entry.crc = crc;
  entry.path.assign(text.data() + 9, path_size);
  entry.foreign.clear();
  r.pos += 9 + path_size;
  return true;
}

}  // namespace

ListReader list_reader_for_bytes(std::string_view bytes) {
  ListReader r;
  const auto stop = std::find(bytes.begin(), bytes.end(), static_cast<char>(CTRL_Z));
  r.buffer.assign(bytes.begin(), stop);
  r.end = r.buffer.size();
  r.exhausted = true;
  r.ctrl_z = stop != bytes.end();
  if (r.ctrl_z) {
    r.after_ctrl_z = static_cast<std::uint64_t>(bytes.end() - (stop + 1));
    r.more_after_ctrl_z =
        std::any_of(stop + 1, bytes.end(), [](char c) { return !ends_text_line(static_cast<unsigned char>(c)); });
  }
  return r;
}

ListReader list_reader_for_file(os::File file, const char* name, std::size_t read_size) {
  ListReader r;
  r.file = std::move(file);
  r.name = name;
  r.read_size = read_size;
  return r;
}

namespace {

// An SFV line: found whole in the buffer, then taken apart from its end.
bool read_sfv_entry(ListReader& r, ListEntry& entry) {
  for (;;) {
    r.entry_line = r.line;
    r.entry_at = r.dropped + r.pos;
    r.entry_at_end = next_byte(r) == NO_BYTE;
    if (r.entry_at_end) return false;
    // The line's end in the buffer, filled until it holds it or the input ends.
    std::size_t end = r.pos;
    for (;;) {
      const auto from = r.buffer.begin() + static_cast<std::ptrdiff_t>(end);
      const auto to = r.buffer.begin() + static_cast<std::ptrdiff_t>(r.end);
      const auto lf = std::find(from, to, '\n');
      end = static_cast<std::size_t>(lf - r.buffer.begin());
      if (lf != to || r.exhausted) break;
      const std::size_t start = r.pos;
      fill(r, r.end - r.pos);  // may move the buffer's bytes to its front
      end = end - start + r.pos;
    }
    const bool has_lf = end < r.end;
    std::string_view line(reinterpret_cast<const char*>(r.buffer.data()) + r.pos, end - r.pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';') {
      r.pos = end + (has_lf ? 1 : 0);
      if (has_lf) ++r.line;
      continue;
    }
    const std::size_t blank = line.find_last_of(" \t");
    if (blank == std::string_view::npos || blank == 0 || line.size() - blank - 1 != 8) return false;
    std::uint32_t crc = 0;
    for (const char c : line.substr(blank + 1)) {
      const int d = hex_value(static_cast<unsigned char>(c));
      if (d < 0) return false;
      crc = crc << 4 | static_cast<std::uint32_t>(d);
    }
    entry.crc = crc;
    const std::string_view path = line.substr(0, blank);
    // No file name holds a NUL: the path ends there, as in a list of ours.
    entry.path.assign(path.substr(0, path.find('\0')));
    entry.foreign = foreign_path(entry.path);
    r.pos = end + (has_lf ? 1 : 0);
    if (has_lf) ++r.line;
    return true;
  }
}

}  // namespace

bool read_entry(ListReader& reader, ListEntry& entry) {
  if (reader.sfv) return read_sfv_entry(reader, entry);
  skip_space(reader);
  reader.entry_line = reader.line;
  reader.entry_at = reader.dropped + reader.pos;
  reader.entry_at_end = next_byte(reader) == NO_BYTE;
  if (read_plain_entry(reader, entry)) return true;
  if (!read_checksum(reader, entry.crc) || !read_path_field(reader, entry.path)) return false;
  entry.foreign = foreign_path(entry.path);
  unescape_in_place(entry.path);
  return true;
}

ListStop where_reading_stopped(ListReader& r) {
  // The rest of the list up to its end, or to a Ctrl-Z, and what follows that. A line end
  // from where the check stopped on: one the failed entry took as white space, or one after.
  bool line_end = r.line > r.entry_line;
  for (;;) {
    line_end = line_end || std::find(r.buffer.begin() + static_cast<std::ptrdiff_t>(r.pos),
                                     r.buffer.begin() + static_cast<std::ptrdiff_t>(r.end),
                                     '\n') != r.buffer.begin() + static_cast<std::ptrdiff_t>(r.end);
    r.pos = r.end;
    if (r.exhausted) break;
    fill(r, 0);
  }
  const std::uint64_t end = r.dropped + r.end;
  std::uint64_t after = r.after_ctrl_z;
  bool more = r.more_after_ctrl_z;
  if (r.ctrl_z && r.file) {
    unsigned char chunk[4096];
    for (long n; (n = os::read_some(r.file, chunk, sizeof chunk)) != 0;) {
      if (n < 0) fatal_error("Couldn't read the log file: %s\n", console_text(r.name).c_str());
      const std::size_t got = static_cast<std::size_t>(n);
      more = more || std::any_of(chunk, chunk + got, [](unsigned char c) { return !ends_text_line(c); });
      after += got;
    }
  }
  ListStop stop;
  stop.line = r.entry_line;
  if (!r.entry_at_end) {
    stop.early = true;
    stop.last_line = !line_end && !r.ctrl_z;
    stop.unread = end - r.entry_at + (r.ctrl_z ? 1 + after : 0);
  } else if (r.ctrl_z && more) {
    stop.early = stop.at_ctrl_z = true;
    stop.unread = 1 + after;
  }
  return stop;
}

PlainRun read_plain_entries(
    std::string_view bytes,
    const std::function<void(std::string_view path, std::string_view foreign, std::size_t at)>& each) {
  PlainRun run;
  std::string path, foreign;
  for (std::size_t at = 0;;) {
    for (; at < bytes.size() && is_space(static_cast<unsigned char>(bytes[at])); ++at)
      if (bytes[at] == '\n') ++run.lines;
    run.used = at;
    if (at == bytes.size()) return run;
    const std::string_view text = bytes.substr(at);
    std::uint32_t crc = 0;
    if (const Plain head = entry_head(text, crc); head != Plain::yes) {
      run.stop = head == Plain::no ? PlainStop::other : PlainStop::cut;
      return run;
    }
    // A path with nothing to decode, as nearly every entry has, is the entry's own bytes.
    const std::size_t plain = find_byte_below_or(text.substr(9), '!', '\\');
    if (9 + plain < text.size() && is_space(static_cast<unsigned char>(text[9 + plain]))) {
      each(text.substr(9, plain), {}, at);
      at += 9 + plain;
      continue;
    }
    // A field that holds escapes or other bytes below '!': read as read_entry reads it, up to
    // the white space after it. A Ctrl-Z ends the list there: left to read_entry.
    for (std::size_t field = 9 + plain;; ++field) {
      field += find_byte_below_or(text.substr(field), '!', 0);
      if (field == text.size()) {
        run.stop = PlainStop::cut;
        return run;
      }
      const auto c = static_cast<unsigned char>(text[field]);
      if (c == CTRL_Z) {
        run.stop = PlainStop::other;
        return run;
      }
      if (!is_space(c)) continue;
      const std::string_view raw = text.substr(9, field - 9);
      path.assign(raw.substr(0, raw.find('\0')));
      foreign = foreign_path(path);
      unescape_in_place(path);
      each(path, foreign, at);
      at += field;
      break;
    }
  }
}

std::uint64_t reader_offset(const ListReader& r) { return r.dropped + r.pos; }

void skip_space_until(ListReader& r, std::uint64_t until) {
  for (int c; reader_offset(r) < until && is_space(c = next_byte(r)); ++r.pos)
    if (c == '\n') ++r.line;
}

bool skip_read(ListReader& r, std::uint64_t bytes, std::uint64_t lines) {
  while (bytes > 0) {
    if (r.pos == r.end) fill(r, 0);
    if (r.pos == r.end) return false;
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, r.end - r.pos));
    r.pos += step;
    bytes -= step;
  }
  r.line += lines;
  return true;
}

ListEnd read_whole_list(ListReader& r, const std::function<void(ListEntry&)>& each,
                        const std::function<void()>& before_each) {
  for (ListEntry entry;;) {
    if (before_each) before_each();
    if (!read_entry(r, entry)) break;
    each(entry);
  }
  const ListStop stop = where_reading_stopped(r);
  ListEnd end;
  end.keep = r.entry_at;
  end.line = stop.line;
  // What does not convert is a torn write only as the last line, with no line end in it.
  end.torn = stop.early && stop.last_line;
  end.stops_early = stop.early && !end.torn;
  return end;
}

std::string foreign_path(std::string_view field) {
  if (SEPARATOR_IS_BACKSLASH || field.find('\\') == std::string_view::npos) return {};
  // Such a list escapes nothing but a blank: DOS names hold none, and Windows names cannot
  // hold the other bytes escaped here. So \011 there is a separator before "011".
  std::string path;
  path.reserve(field.size());
  for (std::size_t i = 0; i < field.size() && field[i] != '\0'; ++i) {
    if (field.substr(i, 4) == "\\040") {
      path += ' ';
      i += 3;
    } else {
      path += field[i] == '\\' ? '/' : field[i];
    }
  }
  return path;
}

namespace {

const Escape* escape_of(char c) {
  const auto* e = std::find_if(std::begin(ESCAPES), std::end(ESCAPES),
                               [c](const Escape& x) { return x.byte == static_cast<unsigned char>(c); });
  return e != std::end(ESCAPES) ? e : nullptr;
}

// Appended straight to out: the list's entries are formed once per file, and most paths have
// nothing to escape, so they go in as one copy.
void append_escaped(std::string& out, std::string_view path) {
  std::size_t plain = 0;
  // Every byte escaped is a blank, a control byte or the backslash.
  for (std::size_t from = 0; from < path.size();) {
    const std::size_t i = from + find_byte_below_or(path.substr(from), ' ' + 1, '\\');
    if (i == path.size()) break;
    from = i + 1;
    const Escape* e = escape_of(path[i]);
    if (e == nullptr) continue;
    out.append(path.substr(plain, i - plain));
    out.append(e->text);
    plain = i + 1;
  }
  out.append(path.substr(plain));
}

}  // namespace

std::string escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  append_escaped(out, path);
  return out;
}

std::string unescape_path(std::string_view field) {
  std::string path(field);
  unescape_in_place(path);
  return path;
}

bool append_sfv_entry(std::string& out, std::uint32_t crc, std::string_view path) {
  if (path.empty() || path.front() == ';' || path.find_first_of("\n\r") != std::string_view::npos) return false;
  constexpr char DIGITS[] = "0123456789ABCDEF";
  char hex[10];
  hex[0] = ' ';
  for (int i = 8; i >= 1; --i, crc >>= 4) hex[i] = DIGITS[crc & 0xF];
  hex[9] = '\n';
  out.append(path);
  out.append(hex, 10);
  return true;
}

void append_entry(std::string& out, std::uint32_t crc, std::string_view path) {
  char hex[9];
  format_hex8(crc, hex);
  hex[8] = ' ';
  out.append(hex, 9);
  append_escaped(out, path);
  out += '\n';
}

}  // namespace vordex
