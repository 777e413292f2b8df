/*
 * Answers from the kernel's hardware capability bits, read once and then kept.
 */
#include <sys/auxv.h>

#include "platform/cpu.h"

#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1 << 7)
#endif

namespace vordex::cpu {

bool has_arm_crc32() {
  static const bool crc32 = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
  return crc32;
}

}  // namespace vordex::cpu
