// Checksumming an open file with its progress marks.
//
// The marks count reads of READ_BLOCK_SIZE bytes: one after the first read, then one after
// every MARK_INTERVAL-th read, including the last read that finds nothing. The file itself is
// read in much larger blocks, so once T bytes have been read we report every mark that the
// small reads over the same bytes would have made by then: they would have read
// ceil(T / 512) full or partial blocks and be about to try one more, which makes
// ceil(T / 512) / 32 + 1 marks due.
//
// Copying a block out of the page cache costs about as much as checksumming it, and one
// thread can do only one at a time. So a large file is cut into chunks that reader threads
// read and checksum side by side, each into its own cache-sized buffer and each from a
// register of 0; this thread joins their registers in file order (crc_shift) and reports the
// marks as the joined prefix grows. Small files, most of any tree, stay on this thread, where
// a handoff would cost more than it saves.

#include "scan/file_crc.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "crc/crc32.h"

namespace vordex {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t FILE_READ_SIZE = 256 * KIB;
constexpr std::size_t MIB = 1024 * KIB;
// A chunk is a whole number of MiB, at most MAX_CHUNK_SIZE: each handoff of a chunk costs its
// reader about as much as reading a MiB, so a large file goes in large chunks, and a smaller
// one in chunks enough to keep every reader busy.
constexpr std::size_t MAX_CHUNK_SIZE = 4 * MIB;
constexpr unsigned CHUNKS_PER_READER = 2;
constexpr std::size_t CHUNK_READ_SIZE = 512 * KIB;
constexpr unsigned MAX_CHUNK_READERS = 16;
// Chunks that may be read ahead of the joined prefix: enough that a reader the system sets
// aside for a while, or this thread waking late, does not hold up the others.
constexpr std::uint64_t RING_SIZE = 1024;
constexpr std::uint64_t FLUSH_EVERY = 1024 * KIB;  // bytes joined between before_wait calls
constexpr std::uint64_t NO_END = ~std::uint64_t{0};

// A read buffer of this thread's own, made on first use: several threads read at once. Not a
// thread_local array, which every thread would get, and fill with zeros, whether it reads
// or not.
template <std::size_t SIZE>
unsigned char* thread_buffer() {
  struct Aligned {
    alignas(64) unsigned char bytes[SIZE];
  };
  static thread_local std::unique_ptr<Aligned> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<Aligned>();
  return buffer->bytes;
}

LargeReads large_reads = {4, 4 * MIB};
// Only one file at a time is read in chunks; another large one meanwhile reads on its own.
std::mutex chunk_pool_in_use;

// Reports the marks due once total bytes have been read that are not reported yet.
void report_marks_due(Progress& progress, std::uint64_t total, std::uint64_t& reported) {
  const std::uint64_t due = marks_due(total);
  if (due > reported) progress.add_marks(due - reported);
  reported = due;
}

std::optional<std::uint32_t> sequential_crc(const os::File& file, std::uint64_t size_hint,
                                            Progress& progress) {
  unsigned char* const read_buffer = thread_buffer<FILE_READ_SIZE>();
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t total = 0, marks = 0;
  for (;;) {
    // Whatever is due must be seen before a read that is not the file's last.
    if (total + FILE_READ_SIZE < size_hint) progress.before_wait();
    const long n = os::read_some(file, read_buffer, FILE_READ_SIZE);
    if (n > 0) total += static_cast<std::uint64_t>(n);
    report_marks_due(progress, total, marks);
    if (n < 0) return std::nullopt;
    if (n == 0) return crc ^ 0xFFFFFFFFu;
    crc = crc_update(static_cast<std::size_t>(n), read_buffer, crc);
    // A short read that brings the file to the size it had is its end: the read that would
    // find nothing changes neither the marks nor the checksum, and costs a system call.
    if (static_cast<std::size_t>(n) < FILE_READ_SIZE && total == size_hint) return crc ^ 0xFFFFFFFFu;
  }
}

struct ChunkResult {
  std::uint32_t crc;
  std::size_t length;
  bool ready;
};

// One file's work, shared by this thread and the chunk readers under `lock`.
struct ChunkPool {
  std::mutex lock;
  std::condition_variable work;     // readers wait here for a file to read
  std::condition_variable room;     // and here for room in the ring
  std::condition_variable results;  // this thread waits here for the chunk it joins next
  unsigned count = 0;               // readers running
  std::uint64_t generation = 0;     // one per file, so a reader knows there is new work
  const os::File* file = nullptr;
  std::uint64_t start = 0;          // file offset of chunk 0
  std::uint64_t chunk_size = MIB;
  std::uint64_t next_chunk = 0;     // the next chunk a reader takes
  std::uint64_t end_chunk = NO_END; // no chunk at or past this one holds data
  std::uint64_t joined = 0;         // chunks joined into the register so far
  bool failed = false;
  unsigned busy = 0;                // readers not yet done with this file
  unsigned waiting_for_room = 0;
  ChunkResult ring[RING_SIZE];
};

// Reads and checksums the chunk at offset, from a register of 0; not ready if a read failed.
// Half a MiB per read: fewer calls than the whole-file reads make, and a buffer that keeps
// the memory of many chunk readers small and stays in the core's own cache for the checksum.
ChunkResult read_chunk(const os::File& file, std::uint64_t offset, std::uint64_t size) {
  unsigned char* const buffer = thread_buffer<CHUNK_READ_SIZE>();
  ChunkResult r{0, 0, true};
  while (r.length < size) {
    const long n = os::read_at(file, buffer, CHUNK_READ_SIZE, offset + r.length);
    if (n < 0) return {0, 0, false};
    if (n == 0) break;
    r.crc = crc_update(static_cast<std::size_t>(n), buffer, r.crc);
    r.length += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < CHUNK_READ_SIZE) break;
  }
  return r;
}

void read_chunks(void* context) {
  ChunkPool& h = *static_cast<ChunkPool*>(context);
  std::unique_lock lk(h.lock);
  for (std::uint64_t seen = 0;; seen = h.generation) {
    h.work.wait(lk, [&] { return h.generation != seen; });
    for (;;) {
      const auto can_go_on = [&] { return h.next_chunk >= h.end_chunk || h.next_chunk < h.joined + RING_SIZE; };
      if (!can_go_on()) {
        ++h.waiting_for_room;
        h.room.wait(lk, can_go_on);
        --h.waiting_for_room;
      }
      if (h.next_chunk >= h.end_chunk) break;
      const std::uint64_t chunk = h.next_chunk++;
      const os::File& file = *h.file;
      const std::uint64_t size = h.chunk_size;
      const std::uint64_t offset = h.start + chunk * size;
      lk.unlock();
      const ChunkResult read = read_chunk(file, offset, size);
      lk.lock();
      const std::uint64_t end_before = h.end_chunk;
      if (!read.ready) {
        h.failed = true;
        h.end_chunk = std::min(h.end_chunk, chunk);
      } else {
        // A short chunk is the end of the file: nothing after it counts.
        if (read.length < size) h.end_chunk = std::min(h.end_chunk, chunk + 1);
        h.ring[chunk % RING_SIZE] = read;
      }
      // Waking costs more than a chunk's join: only for the chunk this thread joins next, or
      // an end that lets waiters go.
      const bool ended = h.end_chunk != end_before;
      if (chunk == h.joined || ended) h.results.notify_one();
      if (ended) h.room.notify_all();
    }
    if (--h.busy == 0) h.results.notify_one();
  }
}

// The pool, its readers started on first use; null if not one could be started.
ChunkPool* chunk_pool() {
  // Never destroyed: the readers wait on it until the process ends.
  static ChunkPool* const made = [] {
    auto* h = new ChunkPool;
    const unsigned wanted = std::min(large_reads.chunk_readers, MAX_CHUNK_READERS);
    std::unique_lock lk(h->lock);
    while (h->count < wanted && os::start_thread(read_chunks, h)) ++h->count;
    return h->count > 0 ? h : nullptr;
  }();
  return made;
}

std::uint64_t chunk_size_for(std::uint64_t file_size, unsigned readers) {
  const std::uint64_t chunks = static_cast<std::uint64_t>(readers) * CHUNKS_PER_READER;
  const std::uint64_t share = file_size / chunks / MIB * MIB;
  return std::clamp<std::uint64_t>(share, MIB, MAX_CHUNK_SIZE);
}

std::optional<std::uint32_t> parallel_crc(ChunkPool& h, const os::File& file, std::uint64_t size_hint,
                                          Progress& progress) {
  std::unique_lock lk(h.lock);
  h.file = &file;
  h.start = os::position(file);
  h.chunk_size = chunk_size_for(size_hint, h.count);
  h.next_chunk = 0;
  h.end_chunk = NO_END;
  h.joined = 0;
  h.failed = false;
  h.busy = h.count;
  for (ChunkResult& r : h.ring) r.ready = false;
  ++h.generation;
  h.work.notify_all();

  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t total = 0, marks = 0, flushed = 0;
  for (;;) {
    ChunkResult& r = h.ring[h.joined % RING_SIZE];
    if (!r.ready && h.joined < h.end_chunk) {
      // Everything due must be seen before this thread waits for more of the file.
      if (total == 0 || total - flushed >= FLUSH_EVERY) {
        lk.unlock();
        progress.before_wait();
        lk.lock();
        flushed = total;
      }
      h.results.wait(lk, [&] { return r.ready || h.joined >= h.end_chunk; });
    }
    if (h.joined >= h.end_chunk) break;
    crc = crc_shift(crc, r.length) ^ r.crc;
    total += r.length;
    r.ready = false;
    ++h.joined;
    if (h.waiting_for_room > 0) h.room.notify_one();
    report_marks_due(progress, total, marks);
  }
  report_marks_due(progress, total, marks);  // an empty file still has its one mark
  h.results.wait(lk, [&] { return h.busy == 0; });
  if (h.failed) return std::nullopt;
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

std::uint64_t marks_due(std::uint64_t bytes_read) {
  const std::uint64_t blocks = (bytes_read + READ_BLOCK_SIZE - 1) / READ_BLOCK_SIZE;
  return blocks / MARK_INTERVAL + 1;
}

void configure_large_reads(const LargeReads& reads) { large_reads = reads; }

std::optional<std::uint32_t> file_crc(const os::File& file, std::uint64_t size_hint,
                                      Progress& progress) {
  if (size_hint > FILE_READ_SIZE) os::advise_sequential(file);
  if (large_reads.chunk_readers > 0 && size_hint >= large_reads.min_size) {
    std::unique_lock in_use(chunk_pool_in_use, std::try_to_lock);
    ChunkPool* pool = in_use.owns_lock() ? chunk_pool() : nullptr;
    if (pool != nullptr) return parallel_crc(*pool, file, size_hint, progress);
  }
  return sequential_crc(file, size_hint, progress);
}

}  // namespace vordex
