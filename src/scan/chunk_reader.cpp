// A large file in chunks. Copying a block out of the page cache costs about as much as
// checksumming it, and one thread can do only one at a time. So a large file is cut into
// chunks that the chunk readers read and checksum side by side, each into its own cache-sized
// buffer and each from a register of 0; the calling thread joins their registers in file order
// (crc_shift) and reports the marks as the joined prefix grows. Only one file at a time is
// read this way: another large one meanwhile reads on its own thread.

#include "scan/chunk_reader.h"

#include <algorithm>
#include <new>
#include <vector>

#include "crc/crc32.h"
#include "platform/mutex.h"

namespace vordex {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
// A chunk is a whole number of MiB, at most MAX_CHUNK_SIZE: each handoff of a chunk costs its
// reader about as much as reading a MiB, so a large file goes in large chunks, and a smaller
// one in chunks enough to keep every reader busy.
constexpr unsigned CHUNKS_PER_READER = 2;
// Half a MiB per read: fewer calls than the whole-file reads make, and a buffer that keeps
// the memory of many chunk readers small and stays in the core's own cache for the checksum.
constexpr std::size_t CHUNK_READ_SIZE = 512 * KIB;
constexpr unsigned MAX_CHUNK_READERS = 16;
// Chunks that may be read ahead of the joined prefix: enough that a reader the system sets
// aside for a while, or the joiner waking late, does not hold up the others.
constexpr std::uint64_t RING_SIZE = CHUNK_RING_SIZE;
constexpr std::uint64_t FLUSH_EVERY = 1024 * KIB;  // bytes joined between before_wait calls
constexpr std::uint64_t NO_END = ~std::uint64_t{0};

struct ChunkBuffer {
  alignas(64) unsigned char bytes[CHUNK_READ_SIZE];
};

struct ReaderStart {
  ChunkReaders* readers;
  ChunkBuffer* buffer;
};

}  // namespace

// One file's work at a time, shared by the joiner and the chunk readers under `lock`.
struct ChunkReaders {
  ReadAt read_at;
  unsigned wanted = 0;  // threads to start when the first large file comes
  Mutex in_use;         // held by the one file being read in chunks
  bool started GUARDED_BY(in_use) = false;
  Mutex lock;
  CondVar work;     // readers wait here for a file to read, or the end
  CondVar room;     // and here for room in the ring
  CondVar results;  // the joiner waits here for the chunk it joins next
  bool stopping GUARDED_BY(lock) = false;
  std::uint64_t generation GUARDED_BY(lock) = 0;  // one per file, so a reader knows there is new work
  const os::File* file GUARDED_BY(lock) = nullptr;
  std::uint64_t start GUARDED_BY(lock) = 0;  // file offset of chunk 0
  std::uint64_t chunk_size GUARDED_BY(lock) = MIB;
  std::uint64_t next_chunk GUARDED_BY(lock) = 0;      // the next chunk a reader takes
  std::uint64_t end_chunk GUARDED_BY(lock) = NO_END;  // no chunk at or past this one holds data
  std::uint64_t joined GUARDED_BY(lock) = 0;          // chunks joined into the register so far
  bool failed GUARDED_BY(lock) = false;
  unsigned busy GUARDED_BY(lock) = 0;  // readers not yet done with this file
  std::atomic<bool> kept{false};       // by keep_chunk_readers
  unsigned waiting_for_room GUARDED_BY(lock) = 0;
  // A chunk's sum is written by the reader that read it, with the lock held, and read by the
  // joiner with it held too.
  ChunkSum ring[RING_SIZE] GUARDED_BY(lock);
  // One per thread, made before it starts, and what each thread is given. Only the threads
  // read them, through their starts, which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  std::vector<std::unique_ptr<ChunkBuffer>> buffers;
  // cppcheck-suppress unusedStructMember
  std::vector<ReaderStart> starts;
  std::vector<os::Thread> threads GUARDED_BY(in_use);
};

namespace {

// Whether a reader may take the next chunk: it is past the end, or the ring has room for it.
bool can_go_on(const ChunkReaders& h) REQUIRES(h.lock) {
  return h.next_chunk >= h.end_chunk || h.next_chunk < h.joined + RING_SIZE;
}

void read_chunks(ChunkReaders& h, ChunkBuffer& buffer) {
  MutexLock lk(h.lock);
  for (std::uint64_t seen = 0;; seen = h.generation) {
    while (h.generation == seen && !h.stopping) h.work.wait(h.lock);
    if (h.stopping) return;
    for (;;) {
      if (!can_go_on(h)) {
        ++h.waiting_for_room;
        while (!can_go_on(h)) h.room.wait(h.lock);
        --h.waiting_for_room;
      }
      if (h.next_chunk >= h.end_chunk) break;
      const std::uint64_t chunk = h.next_chunk++;
      const os::File& file = *h.file;
      const std::uint64_t size = h.chunk_size;
      const std::uint64_t offset = h.start + chunk * size;
      lk.unlock();
      const ChunkSum read = sum_chunk(file, offset, size, buffer.bytes, CHUNK_READ_SIZE, h.read_at);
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
      // Waking costs more than a chunk's join: only for the chunk the joiner takes next, or an
      // end that lets waiters go.
      const bool ended = h.end_chunk != end_before;
      if (chunk == h.joined || ended) h.results.notify_one();
      if (ended) h.room.notify_all();
    }
    if (--h.busy == 0) h.results.notify_one();
  }
}

void run_chunk_reader(void* context) {
  const ReaderStart& start = *static_cast<const ReaderStart*>(context);
  read_chunks(*start.readers, *start.buffer);
}

std::uint64_t chunk_size_for(std::uint64_t file_size, std::size_t readers) {
  const std::uint64_t chunks = std::uint64_t{readers} * CHUNKS_PER_READER;
  const std::uint64_t share = file_size / chunks / MIB * MIB;
  return std::clamp<std::uint64_t>(share, MIB, MAX_CHUNK_SIZE);
}

}  // namespace

ChunkSum sum_chunk(const os::File& file, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
                   std::size_t buffer_size, ReadAt read_at) {
  ChunkSum r{0, 0, true};
  while (r.length < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, size - r.length));
    const long n = read_at(file, buffer, want, offset + r.length);
    if (n < 0) return {};
    if (n == 0) break;
    r.crc = crc_update(static_cast<std::size_t>(n), buffer, r.crc);
    r.length += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < want) break;
  }
  return r;
}

void StopChunkReaders::operator()(ChunkReaders* readers) const {
  {
    const MutexLock guard(readers->lock);
    readers->stopping = true;
  }
  readers->work.notify_all();
  std::vector<os::Thread> threads;
  {
    const MutexLock guard(readers->in_use);
    threads = std::move(readers->threads);
  }
  threads.clear();  // joins them
  delete readers;
}

ChunkReadersHandle start_chunk_readers(unsigned count, ReadAt read_at) {
  count = std::min(count, MAX_CHUNK_READERS);
  if (count == 0) return nullptr;
  ChunkReadersHandle h(new (std::nothrow) ChunkReaders);
  if (!h) return h;
  h->read_at = read_at;
  h->wanted = count;
  // Room for every thread's share made up front: its start must stay where it is while the
  // thread runs.
  {
    const MutexLock guard(h->in_use);
    try {
      h->buffers.reserve(count);
      h->starts.reserve(count);
      h->threads.reserve(count);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return h;
}

namespace {

// Starts the threads, as many as can be had, on the first large file: most trees have none,
// and their runs need not pay for the threads.
void start_threads(ChunkReaders& h) REQUIRES(h.in_use) {
  h.started = true;
  while (h.threads.size() < h.wanted) {
    // A thread whose buffer cannot be had is not started.
    std::unique_ptr<ChunkBuffer> buffer(new (std::nothrow) ChunkBuffer);
    if (!buffer) break;
    h.starts.push_back({&h, buffer.get()});
    h.buffers.push_back(std::move(buffer));
    os::Thread thread = os::start_thread(run_chunk_reader, &h.starts.back());
    if (!thread) break;
    h.threads.push_back(std::move(thread));
  }
}

}  // namespace

// Relaxed: the flag orders nothing. The file left reaches the caller through the pool's own
// handoff, and the chunk readers' state is under their lock.
bool keep_chunk_readers(ChunkReaders& h) {
  bool expected = false;
  return h.kept.compare_exchange_strong(expected, true, std::memory_order_relaxed);
}

void release_chunk_readers(ChunkReaders& h) { h.kept.store(false, std::memory_order_relaxed); }

namespace {

// chunked_crc, for the one file that holds the chunk readers.
bool chunked_crc_held(ChunkReaders& h, const os::File& file, std::uint64_t size_hint, Progress& progress,
                      const std::atomic<bool>* cancel, std::optional<std::uint32_t>& result) REQUIRES(h.in_use) {
  if (!h.started) start_threads(h);
  if (h.threads.empty()) return false;
  MutexLock lk(h.lock);
  h.file = &file;
  h.start = os::position(file);
  h.chunk_size = chunk_size_for(size_hint, h.threads.size());
  h.next_chunk = 0;
  h.end_chunk = NO_END;
  h.joined = 0;
  h.failed = false;
  h.busy = static_cast<unsigned>(h.threads.size());
  for (ChunkSum& r : h.ring) r.ready = false;
  ++h.generation;
  h.work.notify_all();

  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t total = 0, marks = 0, flushed = 0;
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      // No reader takes another chunk; those under way finish theirs.
      h.failed = true;
      h.end_chunk = std::min(h.end_chunk, h.next_chunk);
      h.room.notify_all();
      break;
    }
    ChunkSum& r = h.ring[h.joined % RING_SIZE];
    if (!r.ready && h.joined < h.end_chunk) {
      // Everything due must be seen before this thread waits for more of the file.
      if (total == 0 || total - flushed >= FLUSH_EVERY) {
        lk.unlock();
        progress.before_wait();
        lk.lock();
        flushed = total;
      }
      while (!r.ready && h.joined < h.end_chunk) h.results.wait(h.lock);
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
  while (h.busy != 0) h.results.wait(h.lock);
  result = h.failed ? std::nullopt : std::optional<std::uint32_t>(crc ^ 0xFFFFFFFFu);
  return true;
}

}  // namespace

bool chunked_crc(ChunkReaders& h, const os::File& file, std::uint64_t size_hint, Progress& progress,
                 const std::atomic<bool>* cancel, std::optional<std::uint32_t>& result) {
  if (!h.in_use.try_lock()) return false;
  const bool taken = chunked_crc_held(h, file, size_hint, progress, cancel, result);
  h.in_use.unlock();
  return taken;
}

}  // namespace vordex
