// CRC-32 with the ARMv8 CRC32 instructions, which compute exactly this polynomial in this bit
// order: eight bytes per instruction, the ragged ends a byte at a time.

#include <arm_acle.h>

#include <cstring>

#include "crc/crc32_internal.h"

namespace vordex {

std::uint32_t crc_update_arm(std::size_t count, const unsigned char* bytes, std::uint32_t crc) {
  while (count > 0 && (reinterpret_cast<std::uintptr_t>(bytes) & 7) != 0) {
    crc = __crc32b(crc, *bytes++);
    --count;
  }
  while (count >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    crc = __crc32d(crc, word);
    bytes += 8;
    count -= 8;
  }
  while (count > 0) {
    crc = __crc32b(crc, *bytes++);
    --count;
  }
  return crc;
}

}  // namespace vordex
