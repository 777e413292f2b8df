// CRC-32 (the reflected 0xEDB88320 one of gzip and V.42) over buffers and open files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/os.h"

namespace vordex {

inline constexpr std::uint32_t CRC32_POLY = 0xEDB88320u;
// Progress marks are counted in reads of this many bytes, however the file is really read.
inline constexpr std::uint64_t READ_BLOCK_SIZE = 512;
// One mark per this many such reads.
inline constexpr std::uint64_t MARK_INTERVAL = 32;

// The byte-at-a-time table, one entry per byte value; filled by build_crc_table.
extern std::uint32_t crc_table[256];

// Fills crc_table (and the tables derived from it). Call once at start.
void build_crc_table();

// Folds count bytes into the running register crc and returns it; neither presets nor
// complements. Uses the fastest implementation this CPU has.
std::uint32_t crc_update(std::size_t count, const unsigned char* bytes, std::uint32_t crc);

// Checksums file from its current position to its end, writing the progress marks and the
// closing blank to the console; size_hint (the size the caller saw) only paces the output.
// Leaves the file open. Returns nothing when a read failed.
std::optional<std::uint32_t> file_crc(os::File file, std::uint64_t size_hint);

}  // namespace vordex
