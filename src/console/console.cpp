#include "console/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/byte_scan.h"
#include "platform/os.h"

namespace vordex {
namespace {

char pending[CONSOLE_BUF_SIZE];
std::size_t pending_size = 0;
bool failed = false;
char status[CONSOLE_STATUS_SIZE];  // the status line wanted on standard error, if any
std::size_t status_size = 0;
std::size_t shown_size = 0;  // of it, what is on the screen now: cut to the terminal's width

// Where standard output is no terminal, its lines never land on the status line's row, and
// need not take it down and put it back around every write.
bool shares_the_screen() {
  static const bool shares = os::standard_output_is_terminal();
  return shares;
}

// Erased by blanks over it rather than a terminal's escape, which not every console reads.
void erase_status() {
  if (shown_size == 0) return;
  char blanks[sizeof status + 2];
  blanks[0] = '\r';
  std::memset(blanks + 1, ' ', shown_size);
  blanks[shown_size + 1] = '\r';
  os::write_standard_error(blanks, shown_size + 2);
  shown_size = 0;
}

// What of a status line of `size` bytes is drawn: short of the terminal's last column, as
// wide as the terminal is now, since a line that reached it would wrap and each redraw would
// leave a row behind.
std::size_t fitted(std::size_t size) {
  const unsigned columns = os::standard_error_columns();
  return columns > 1 ? std::min<std::size_t>(size, columns - 1) : size;
}

bool out_at_line_start = true;  // standard output's last byte written ends a line

void draw_status(std::size_t shown) {
  if (status_size == 0) return;
  // On a row that standard output's unfinished line holds, the status line would overwrite
  // it: drawn once that line has ended.
  if (shares_the_screen() && !out_at_line_start) return;
  shown_size = shown;
  os::write_standard_error("\r", 1);
  os::write_standard_error(status, shown_size);
}
char failure_text[256] = "";  // kept without allocating: memory may be what ran out

void write_out(const char* data, std::size_t size) {
  if (failed || size == 0) return;
  out_at_line_start = data[size - 1] == '\n';
  if (!os::write_standard_output(data, size)) {
    failed = true;
    std::snprintf(failure_text, sizeof failure_text, "%s", os::last_error_text());
  }
}

}  // namespace

void console_put(std::string_view text) {
  if (pending_size + text.size() > CONSOLE_BUF_SIZE) {
    console_flush();
    if (text.size() > CONSOLE_BUF_SIZE) {
      const bool around = shares_the_screen();
      if (around) erase_status();
      write_out(text.data(), text.size());
      if (around) draw_status(fitted(status_size));
      return;
    }
  }
  std::memcpy(pending + pending_size, text.data(), text.size());
  pending_size += text.size();
}

namespace {

bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 0x01 && b <= 0x1F) || b == 0x7F;
}

void append_shown(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  const char text[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                       static_cast<char>('0' + (b & 7))};
  out.append(text, sizeof text);
}

}  // namespace

std::string console_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  append_console_text(out, path);
  return out;
}

void append_console_text(std::string& out, std::string_view path) {
  const std::size_t first = find_byte_below_or(path, 0x20, 0x7F);
  out.append(path.substr(0, first));
  for (const char c : path.substr(first)) {
    if (is_control(c))
      append_shown(out, c);
    else
      out += c;
  }
}

void append_marks(std::string& out, std::uint64_t count) { out.append(static_cast<std::size_t>(count), '.'); }

void console_put_path(std::string_view path) {
  // Below 0x20 finds a NUL too, which is no control byte: the bytes from there are looked at
  // one by one.
  const std::size_t first = find_byte_below_or(path, 0x20, 0x7F);
  if (std::none_of(path.begin() + static_cast<std::ptrdiff_t>(first), path.end(), is_control)) {
    console_put(path);
    return;
  }
  console_put(console_text(path));
}

void console_flush() {
  if (pending_size == 0) return;
  const bool around = shares_the_screen();
  if (around) erase_status();
  write_out(pending, pending_size);
  pending_size = 0;
  if (around) draw_status(fitted(status_size));
}

void console_status(std::string_view line) {
  const std::size_t size = std::min(line.size(), sizeof status);
  // Drawn again only when it says something else, or the terminal's width cuts it otherwise.
  const std::size_t shown = fitted(size);
  if (size == status_size && shown == shown_size && (size == 0 || std::memcmp(status, line.data(), size) == 0)) return;
  // A line that differs only past the terminal's width shows as the one drawn: kept for the
  // next draw, not drawn again.
  if (shown > 0 && shown == shown_size && std::memcmp(status, line.data(), shown) == 0) {
    status_size = size;
    std::memcpy(status, line.data(), size);
    return;
  }
  erase_status();
  status_size = size;
  // An empty line may have no data at all, which memcpy must not be given even for no bytes.
  if (status_size > 0) std::memcpy(status, line.data(), status_size);
  draw_status(shown);
}

bool console_failed() { return failed; }

const char* console_error_text() { return failure_text; }

}  // namespace vordex
