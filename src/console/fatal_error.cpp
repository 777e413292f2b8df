#include "console/fatal_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "console/console.h"
#include "platform/os.h"

namespace vordex {
namespace {

void (*fatal_cleanup)() = nullptr;
void (*fatal_prelude)(void*) = nullptr;
void* fatal_prelude_context = nullptr;

}  // namespace

void on_fatal_error(void (*cleanup)()) { fatal_cleanup = cleanup; }

void before_fatal_message(void (*show)(void* context), void* context) {
  fatal_prelude = show;
  fatal_prelude_context = context;
}

void fatal_error(const char* format, ...) {
  if (fatal_prelude != nullptr) std::exchange(fatal_prelude, nullptr)(fatal_prelude_context);
  // Formatted on the stack when it fits, so that running out of memory can be reported too.
  char small[512];
  std::string large;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string_view message;
  if (size >= 0 && static_cast<std::size_t>(size) < sizeof small) {
    message = std::string_view(small, static_cast<std::size_t>(size));
  } else if (size > 0) {
    large.resize(static_cast<std::size_t>(size));
    std::vsnprintf(large.data(), large.size() + 1, format, again);
    message = large;
  }
  va_end(again);

  console_put("Fatal error: ");
  console_put(message);
  console_flush();
  // Where standard output is gone, the reason the run stopped must still reach someone.
  if (console_failed()) {
    os::write_standard_error("vordex: ", 8);
    os::write_standard_error(message.data(), message.size());
  }
  if (fatal_cleanup != nullptr) std::exchange(fatal_cleanup, nullptr)();
  // The tool's -1 as DOS kept it, one byte; Windows would keep all 32 bits of -1.
  std::exit(255);
}

}  // namespace vordex
