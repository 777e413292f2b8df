// CRC-32, the reflected 0xEDB88320 one of gzip and V.42, over buffers in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vordex {

inline constexpr std::uint32_t CRC32_POLY = 0xEDB88320u;

// The byte-at-a-time table, one entry per byte value; computed while compiling.
extern const std::array<std::uint32_t, 256> crc_table;

// Folds count bytes into the running register crc and returns it; neither presets nor
// complements. Uses the fastest implementation this CPU has.
std::uint32_t crc_update(std::size_t count, const unsigned char* bytes, std::uint32_t crc);

// The register carried past `bytes` zero bytes. It joins the registers of parts checksummed
// apart: crc_update(B, r) == crc_shift(r, size of B) ^ crc_update(B, 0).
std::uint32_t crc_shift(std::uint32_t crc, std::uint64_t bytes);

}  // namespace vordex
