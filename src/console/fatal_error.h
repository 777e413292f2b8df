// The one way the program ends a run early.
#pragma once

namespace vordex {

// Runs the step registered to come first, writes "Fatal error: " and the formatted message to
// standard output, runs the cleanup registered last, and ends the process with status -1
// (255).
[[noreturn]] [[gnu::format(printf, 1, 2)]] void fatal_error(const char* format, ...);

// What must happen before a fatal exit, such as saving the work done so far; nullptr for
// nothing. It must not call fatal_error.
void on_fatal_error(void (*cleanup)());

// What must be shown before a fatal message, such as the lines of the work that came before
// the failure; nullptr for nothing. Runs once: a fatal error that it meets itself came first,
// and ends the run in its place.
void before_fatal_message(void (*show)(void* context), void* context);

}  // namespace vordex
