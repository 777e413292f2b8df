// The console lines of both modes, each put together here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/os.h"

namespace vordex {

// A line of its own: head, the path, tail (which ends the line).
void report_line(std::string_view head, std::string_view path, std::string_view tail);

// "Scanning PATH ", the marks while file is read, a blank, and the line's end: a newline, or
// the read error. The checksum, or nothing when the read failed.
std::optional<std::uint32_t> report_scan(std::string_view path, const os::File& file,
                                         std::uint64_t size);

// "Checking PATH ", the marks while file is read, a blank, and the verdict against expected.
void report_check(std::string_view path, std::uint32_t expected, const os::File& file,
                  std::uint64_t size);

}  // namespace vordex
