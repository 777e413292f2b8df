// Threads that read the chunks of one large file side by side, each into a buffer of its own
// and each from a register of 0; the caller joins their registers in file order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/os.h"
#include "scan/file_crc.h"

namespace vordex {

// Chunks that may be read ahead of the one joined next.
inline constexpr std::uint64_t CHUNK_RING_SIZE = 1024;
// The largest chunk, taken for any file of at least twice as many of them as there are readers.
inline constexpr std::uint64_t MAX_CHUNK_SIZE = std::uint64_t{4} << 20;

// A read at an offset, as os::read_at does it; a test gives one that fails where it says.
using ReadAt = long (*)(const os::File& file, void* buffer, std::size_t size, std::uint64_t offset);

struct ChunkReaders;
struct StopChunkReaders {
  // Tells the threads to end and joins them.
  void operator()(ChunkReaders* readers) const;
};
using ChunkReadersHandle = std::unique_ptr<ChunkReaders, StopChunkReaders>;

// A part of a file checksummed from a register of 0: `length` bytes from where it begins; not
// `ready` if a read failed.
struct ChunkSum {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
  bool ready = false;
};
// Reads up to `size` bytes of file from `offset` into buffer, buffer_size bytes at a time, up
// to the first short read, and checksums them.
ChunkSum sum_chunk(const os::File& file, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
                   std::size_t buffer_size, ReadAt read_at = os::read_at);

// Chunk readers, up to `count` of them, started with the first file read in chunks, each with
// its buffer made before it starts; null for none. Where not one can be started then, every
// file is read front to back on its own thread.
ChunkReadersHandle start_chunk_readers(unsigned count, ReadAt read_at = os::read_at);

// Keeps the chunk readers for one large file that a thread which cannot reach them (its
// descriptors are its own) leaves to the caller to read: false if one is kept already.
bool keep_chunk_readers(ChunkReaders& readers);
// Lets the next such file be kept, once the kept one was read.
void release_chunk_readers(ChunkReaders& readers);

// Checksums file from its position to its end in chunks read by the chunk readers, reporting
// the marks as the joined prefix grows. False, with nothing read, when another file has them;
// otherwise true, with crc empty if a read failed or `cancel` was set.
bool chunked_crc(ChunkReaders& readers, const os::File& file, std::uint64_t size_hint, Progress& progress,
                 const std::atomic<bool>* cancel, std::optional<std::uint32_t>& crc);

}  // namespace vordex
