// Arbitrary bytes as a crc-file, read entry by entry as check mode reads it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crclist/list_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vordex::ListReader reader =
      vordex::list_reader_for_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  vordex::ListEntry entry;
  std::size_t entries = 0;
  while (vordex::read_entry(reader, entry)) {
    // Every entry takes at least a digit and a path byte, so the loop must end.
    if (++entries > size) __builtin_trap();
    if (entry.path.find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}
