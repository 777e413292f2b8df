/*
 * Probes CPUID once, on the first question, and answers later ones from the stored result. A
 * feature counts only if the processor has all the instructions it needs and, for the wide
 * registers, the system has enabled their state.
 */
#include <cpuid.h>

#include <cstdint>

#include "platform/cpu.h"

namespace vordex::cpu {
namespace {

struct Features {
  bool pclmul = false, vpclmul_avx2 = false, vpclmul_avx512 = false;
};

// Needs the OSXSAVE bit, which probe tests first: without it xgetbv faults.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return static_cast<std::uint64_t>(edx) << 32 | eax;
}

Features probe() {
  Features f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool sse41 = ecx & (1u << 19), pclmul = ecx & (1u << 1);
  const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
  f.pclmul = sse41 && pclmul;
  if (!osxsave || !avx) return f;
  // The wide registers are usable only where the OS saves them on a context switch.
  const std::uint64_t xcr0 = read_xcr0();
  // An XCR0 of 0x7 passes the first mask (0x6) but not the second, so 256-bit code may run and
  // 512-bit code may not.
  const bool os_ymm = (xcr0 & 0x6) == 0x6, os_zmm = (xcr0 & 0xE6) == 0xE6;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  const bool avx2 = ebx & (1u << 5), avx512f = ebx & (1u << 16);
  const bool avx512bw = ebx & (1u << 30), avx512vl = ebx & (1u << 31);
  const bool vpclmul = ecx & (1u << 10);
  f.vpclmul_avx2 = f.pclmul && os_ymm && avx2 && vpclmul;
  f.vpclmul_avx512 = f.pclmul && os_zmm && avx512f && avx512bw && avx512vl && vpclmul;
  return f;
}

const Features& features() {
  static const Features f = probe();
  return f;
}

}  // namespace

bool has_pclmul() { return features().pclmul; }
bool has_vpclmul_avx2() { return features().vpclmul_avx2; }
bool has_vpclmul_avx512() { return features().vpclmul_avx512; }

}  // namespace vordex::cpu
