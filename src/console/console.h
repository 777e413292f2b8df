// Standard output, where every message and progress mark goes. Text is queued in order and
// written when the caller says nothing more is coming before a wait, so a line's pieces leave
// in one write yet nothing that is due sits unseen while the program reads or lists.
#pragma once

#include <string_view>

namespace vordex {

// Queues text for standard output, after everything queued before.
void console_put(std::string_view text);
// Everything queued reaches standard output now.
void console_flush();
// True once a write to standard output has failed; what follows is dropped, not retried.
bool console_failed();
// The system's text for that failure.
const char* console_error_text();

}  // namespace vordex
