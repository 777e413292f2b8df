#include "console/console.h"

#include <cstring>
#include <string>

#include "platform/os.h"

namespace vordex {
namespace {

constexpr std::size_t CONSOLE_BUF_SIZE = std::size_t{16} * 1024;
char pending[CONSOLE_BUF_SIZE];
std::size_t pending_size = 0;
bool failed = false;
std::string failure_text;

void write_out(const char* data, std::size_t size) {
  if (failed || size == 0) return;
  if (!os::write_standard_output(data, size)) {
    failed = true;
    failure_text = os::last_error_text();
  }
}

}  // namespace

void console_put(std::string_view text) {
  if (pending_size + text.size() > CONSOLE_BUF_SIZE) {
    console_flush();
    if (text.size() > CONSOLE_BUF_SIZE) {
      write_out(text.data(), text.size());
      return;
    }
  }
  std::memcpy(pending + pending_size, text.data(), text.size());
  pending_size += text.size();
}

void console_flush() {
  write_out(pending, pending_size);
  pending_size = 0;
}

bool console_failed() { return failed; }

const char* console_error_text() { return failure_text.c_str(); }

}  // namespace vordex
