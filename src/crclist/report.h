// The lines that end a read file's console line, each put together here and nowhere else.
#pragma once

#include <cstdint>

#include "scan/file_job.h"

namespace vordex {

// Ends a read file's line as build mode does: a newline, or the read error.
void end_scan_line(const FileJob& job);
// Ends a read file's line as check mode does: the verdict against expected.
void end_check_line(const FileJob& job, std::uint32_t expected);

}  // namespace vordex
