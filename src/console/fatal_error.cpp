/*
 * Formats the reason a run must end and throws it, and prints such a reason through the console's
 * queue, so that it comes after text already queued.
 */
#include "console/fatal_error.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "console/console.h"
#include "platform/os.h"

namespace vordex {

void fatal_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring the length uses up args, so the formatting pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  throw FatalError(message);
}

void show_fatal_message(std::string_view message) {
  console_put("Fatal error: ");
  console_put(message);
  console_flush();
  if (console_failed()) {
    os::write_standard_error("vordex: ", 8);
    os::write_standard_error(message.data(), message.size());
  }
}

}  // namespace vordex
