// Writing a new crc-file. Entries reach the file only whole: they are gathered in a buffer
// and written at entry boundaries, a failed write is cut back to the last whole entry, and an
// interrupt (SIGINT, SIGTERM, SIGHUP) writes every entry completed before it, then ends the
// process as the signal would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace vordex {

struct ListWriter {
  os::File file = os::NO_FILE;
  std::string name;
  std::uint64_t committed = 0;  // bytes of the file known to hold whole entries
  std::string entry;            // the entry being formed
};

// Creates (or empties) the crc-file; fatal_error if that fails. One list at a time.
ListWriter create_list(const char* name);
void add_entry(ListWriter& list, std::uint32_t crc, std::string_view path);
// Writes every pending entry; fatal_error if that fails, after cutting the file back to its
// last whole entry.
void flush_list(ListWriter& list);
// Flushes and closes the crc-file.
void finish_list(ListWriter& list);

}  // namespace vordex
