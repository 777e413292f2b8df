// The checksum of an open file, read to its end, with the progress marks its reader shows.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/os.h"

namespace vordex {

// Progress marks are counted in reads of this many bytes, however the file is really read.
inline constexpr std::uint64_t READ_BLOCK_SIZE = 512;
// One mark per this many such reads.
inline constexpr std::uint64_t MARK_INTERVAL = 32;

// The marks due once bytes_read bytes have been read: one after the first read, then one
// after every MARK_INTERVAL-th read of READ_BLOCK_SIZE bytes, the last one that finds
// nothing included.
std::uint64_t marks_due(std::uint64_t bytes_read);

// What file_crc tells the one who shows its progress, always from the calling thread.
class Progress {
 public:
  virtual ~Progress() = default;
  // count more marks are due.
  virtual void add_marks(std::uint64_t count) = 0;
  // The read that comes next may take a while: whatever is due must be seen now.
  virtual void before_wait() = 0;
};

// How large files are read: by up to chunk_readers threads side by side, each checksumming
// chunks of its own (0: never), when a file has at least min_size bytes.
struct LargeReads {
  unsigned chunk_readers;
  std::uint64_t min_size;
};
// Set once, before the first file is read.
void configure_large_reads(const LargeReads& reads);

// Checksums file from its current position to its end. size_hint, the size the caller saw,
// paces the reports and decides whether the file is read in chunks. Leaves the file open.
// Returns nothing when a read failed. Safe to call from several threads at once.
std::optional<std::uint32_t> file_crc(const os::File& file, std::uint64_t size_hint,
                                      Progress& progress);

}  // namespace vordex
