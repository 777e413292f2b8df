// The one way the program ends a run early.
#pragma once

namespace vordex {

// Writes "Fatal error: " and the formatted message to standard output and ends the process
// with status -1 (255).
[[noreturn]] [[gnu::format(printf, 1, 2)]] void fatal_error(const char* format, ...);

}  // namespace vordex
