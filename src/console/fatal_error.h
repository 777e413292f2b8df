// Fatal errors: what ends a run early. Whoever meets one on the run owner's thread throws it;
// the owner alone shows it and ends the run (other threads hand their failures back as values).
#pragma once

#include <stdexcept>
#include <string_view>

namespace vordex {

// Why the run cannot go on: the message that follows "Fatal error: ", ending in a newline.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message for a run that ran out of memory.
inline constexpr std::string_view OUT_OF_MEMORY = "Out of memory\n";

// Throws FatalError with the formatted message.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void fatal_error(const char* format, ...);

// Writes "Fatal error: " and message to standard output, at once; to standard error too when
// standard output has failed, so that the reason the run stopped still reaches someone.
// Allocates nothing, so that running out of memory can be reported too.
void show_fatal_message(std::string_view message);

}  // namespace vordex
