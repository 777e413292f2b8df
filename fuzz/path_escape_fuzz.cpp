// Any path without NUL survives escaping, and its escaped form can stand in a list field.

#include <cstddef>
#include <cstdint>
#include <string>

#include "crclist/list_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  if (path.empty() || path.find('\0') != std::string::npos) return 0;
  const std::string escaped = vordex::escape_path(path);
  for (char c : escaped)
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1A) __builtin_trap();
  if (vordex::unescape_path(escaped) != path) __builtin_trap();

  // The whole line, read back as check mode reads it.
  std::string line;
  vordex::append_entry(line, 0x1234abcdu, path);
  vordex::ListReader reader = vordex::list_reader_for_bytes(line);
  vordex::ListEntry entry;
  if (!vordex::read_entry(reader, entry) || entry.crc != 0x1234abcdu || entry.path != path) __builtin_trap();
  if (vordex::read_entry(reader, entry)) __builtin_trap();
  return 0;
}
