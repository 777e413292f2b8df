// Writing a new crc-file. Entries reach the file only whole: they are gathered in a buffer
// and written at entry boundaries, and a failed write is cut back to the last whole entry.
// Whatever ends the build early, an interrupt (which then ends the process as it would have)
// or a fatal error, first writes every entry completed before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace vordex {

struct ListWriter {
  os::File file;
  std::string name;
  std::atomic<std::uint64_t> committed{0};  // bytes of the file known to hold whole entries
  std::string entry;                        // the entry being formed
};

// Creates (or empties) the crc-file; fatal_error if that fails. One list at a time, and the
// list must stay where it is until finish_list.
void create_list(ListWriter& list, const char* name);
void add_entry(ListWriter& list, std::uint32_t crc, std::string_view path);
// Writes every pending entry; fatal_error if that fails, after cutting the file back to its
// last whole entry.
void flush_list(ListWriter& list);
// Flushes and closes the crc-file; fatal_error if that fails.
void finish_list(ListWriter& list);

}  // namespace vordex
