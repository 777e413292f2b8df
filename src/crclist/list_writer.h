// Writing a new crc-file. Entries are kept in the writer's own buffer and reach the file only
// whole, so that a full disk or a failed write never leaves half an entry behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace vordex {

struct ListWriter {
  os::File file = os::NO_FILE;
  std::string name;
  std::string pending;          // whole entries not yet written
  std::uint64_t committed = 0;  // bytes of the file known to hold whole entries
};

// Creates (or empties) the crc-file; fatal_error if that fails.
ListWriter create_list(const char* name);
void add_entry(ListWriter& list, std::uint32_t crc, std::string_view path);
// Writes every pending entry; fatal_error if that fails, after cutting the file back to its
// last whole entry.
void flush_list(ListWriter& list);
// Flushes and closes the crc-file.
void finish_list(ListWriter& list);

}  // namespace vordex
