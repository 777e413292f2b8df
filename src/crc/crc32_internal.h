// Internals of the CRC-32 engine: every implementation of crc_update, for the selector, the
// tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crc/crc32.h"

namespace vordex {

using CrcUpdateFn = std::uint32_t (*)(std::size_t count, const unsigned char* bytes,
                                      std::uint32_t crc);

struct CrcImplementation {
  const char* name;
  bool (*available)();  // does this CPU (and OS) run it?
  CrcUpdateFn update;
};

// Every implementation built into this binary, fastest first, the byte-at-a-time reference
// last. The selector takes the first available one.
std::span<const CrcImplementation> crc_implementations();

// The one crc_update uses in this process.
const CrcImplementation& selected_crc_implementation();

// The register times x modulo P: one bit of the table loop, and the step every derived
// constant is built from.
constexpr std::uint32_t times_x(std::uint32_t crc) {
  return (crc & 1) ? (crc >> 1) ^ CRC32_POLY : crc >> 1;
}

// The register after `bytes` zero bytes: crc times x^(8 * bytes) modulo P. With it the
// register of a whole can be made from its parts' registers, each started from 0:
// crc_update(B, r) == crc_shift(r, size of B) ^ crc_update(B, 0).
std::uint32_t crc_shift(std::uint32_t crc, std::uint64_t bytes);

std::uint32_t crc_update_bytewise(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
std::uint32_t crc_update_slice16(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
#if defined(VORDEX_X86)
std::uint32_t crc_update_pclmul(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
std::uint32_t crc_update_vpclmul_avx2(std::size_t count, const unsigned char* bytes,
                                      std::uint32_t crc);
std::uint32_t crc_update_vpclmul_avx512(std::size_t count, const unsigned char* bytes,
                                        std::uint32_t crc);
#endif
#if defined(VORDEX_ARM)
std::uint32_t crc_update_arm(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
#endif

}  // namespace vordex
