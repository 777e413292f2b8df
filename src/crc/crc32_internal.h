// Internals of the CRC-32 engine: the table's construction and every implementation of
// crc_update, for the selector, the tests and the benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crc/crc32.h"

namespace vordex {

// The register times x modulo P: one bit of the table loop, and the step every derived
// constant is built from.
constexpr std::uint32_t times_x(std::uint32_t crc) { return (crc & 1) ? (crc >> 1) ^ CRC32_POLY : crc >> 1; }

// Entry n is n's low byte times x^8 modulo P.
consteval std::array<std::uint32_t, 256> build_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = times_x(c);
    table[n] = c;
  }
  return table;
}

using CrcUpdateFn = std::uint32_t (*)(std::size_t count, const unsigned char* bytes, std::uint32_t crc);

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

std::uint32_t crc_update_bytewise(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
std::uint32_t crc_update_slice16(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
#if defined(VORDEX_X86)
std::uint32_t crc_update_pclmul(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
std::uint32_t crc_update_vpclmul_avx2(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
std::uint32_t crc_update_vpclmul_avx512(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
#endif
#if defined(VORDEX_ARM)
std::uint32_t crc_update_arm(std::size_t count, const unsigned char* bytes, std::uint32_t crc);
#endif

}  // namespace vordex
