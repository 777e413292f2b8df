// Standard output, where every message and progress mark goes. Text is queued in order and
// written when the caller says nothing more is coming before a wait, so a line's pieces leave
// in one write yet nothing that is due sits unseen while the program reads or lists.
//
// One thread only: the run's owner (the main thread) calls these, and no other thread does.
// Nothing here is locked; reader threads hand what they found back to the owner, which shows
// it. The one exception is a fatal message after standard output failed, which goes to
// standard error directly (fatal_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vordex {

// Text queued that fits goes out in writes of at most this many bytes; a longer text alone.
inline constexpr std::size_t CONSOLE_BUF_SIZE = std::size_t{16} * 1024;
// A status line longer than this is cut to it.
inline constexpr std::size_t CONSOLE_STATUS_SIZE = 256;

// Queues text for standard output, after everything queued before.
void console_put(std::string_view text);
// Queues a path as a console line shows it: each control byte (0x01 to 0x1F, 0x7F) as a
// backslash and three octal digits, as the list escapes bytes, so that a name can neither
// break its line in two nor send the terminal a command; every other byte as it is.
void console_put_path(std::string_view path);
// The same form as a string, for messages formatted elsewhere.
std::string console_text(std::string_view path);
// The same, appended to `out`; on any thread. Throws std::bad_alloc only.
void append_console_text(std::string& out, std::string_view path);
// Appends `count` progress marks, as a file's line shows them.
void append_marks(std::string& out, std::uint64_t count);
// Everything queued reaches standard output now.
void console_flush();
// Shows line, which holds no newline, as the one status line on standard error, in place of the
// one before; an empty line erases it. Standard output's lines are written around it, so that
// on a terminal shared by both each stays whole. For a terminal only: the caller asks.
void console_status(std::string_view line);
// True once a write to standard output has failed; what follows is dropped, not retried.
bool console_failed();
// The system's text for that failure.
const char* console_error_text();

}  // namespace vordex
