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
char status[CONSOLE_STATUS_SIZE];  // the status line shown on standard error, if any
std::size_t status_size = 0;

// Erased by blanks over it rather than a terminal's escape, which not every console reads.
void erase_status() {
  if (status_size == 0) return;
  char blanks[sizeof status + 2];
  blanks[0] = '\r';
  std::memset(blanks + 1, ' ', status_size);
  blanks[status_size + 1] = '\r';
  os::write_standard_error(blanks, status_size + 2);
}

void draw_status() {
  if (status_size == 0) return;
  os::write_standard_error("\r", 1);
  os::write_standard_error(status, status_size);
}
char failure_text[256] = "";  // kept without allocating: memory may be what ran out

void write_out(const char* data, std::size_t size) {
  if (failed || size == 0) return;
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
      erase_status();
      write_out(text.data(), text.size());
      draw_status();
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
  for (char c : path) {
    if (is_control(c))
      append_shown(out, c);
    else
      out += c;
  }
  return out;
}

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
  erase_status();
  write_out(pending, pending_size);
  pending_size = 0;
  draw_status();
}

void console_status(std::string_view line) {
  erase_status();
  status_size = std::min(line.size(), sizeof status);
  // An empty line may have no data at all, which memcpy must not be given even for no bytes.
  if (status_size > 0) std::memcpy(status, line.data(), status_size);
  draw_status();
}

bool console_failed() { return failed; }

const char* console_error_text() { return failure_text; }

}  // namespace vordex
