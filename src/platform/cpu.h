// What the processor (and the operating system's register saving) lets this process run.
// Each question is answered only on the processors it concerns.
#pragma once

namespace vordex::cpu {

// x86-64
bool has_pclmul();          // 128-bit carry-less multiply with SSE4.1
bool has_vpclmul_avx2();    // 256-bit carry-less multiply with AVX2
bool has_vpclmul_avx512();  // 512-bit carry-less multiply with AVX-512 F, BW and VL

// AArch64
bool has_arm_crc32();  // the ARMv8 CRC32 instructions

}  // namespace vordex::cpu
