/*
 * Answers every processor question with no, whatever the machine can run.
 */
#include "platform/cpu.h"

namespace vordex::cpu {

bool has_pclmul() { return false; }
bool has_vpclmul_avx2() { return false; }
bool has_vpclmul_avx512() { return false; }
bool has_arm_crc32() { return false; }

}  // namespace vordex::cpu
