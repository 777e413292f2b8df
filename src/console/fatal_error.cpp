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

}  // namespace

void on_fatal_error(void (*cleanup)()) { fatal_cleanup = cleanup; }

void fatal_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);

  console_put("Fatal error: ");
  console_put(message);
  console_flush();
  // Where standard output is gone, the reason the run stopped must still reach someone.
  if (console_failed()) {
    std::string line = "vordex: " + message;
    os::write_standard_error(line.data(), line.size());
  }
  if (fatal_cleanup != nullptr) std::exchange(fatal_cleanup, nullptr)();
  std::exit(-1);
}

}  // namespace vordex
