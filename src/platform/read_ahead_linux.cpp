// Reading ahead many files in one submission, through an io_uring of the calling thread's own.
// Each file's read goes to the kernel in one batch with the others; the block layer plugs the
// batch, so files that lie next to each other on the disk (as a directory's small files most
// often do) reach the device as one large request, and come back as one completion. Read one
// at a time, every small file is a request and an interrupt of its own, and on a machine with
// one queue to its disk the completions of all of them are handled on a single CPU.

#include <cstddef>
#include <cstdint>

#include "platform/os.h"

#if defined(VORDEX_LIBURING)
#include <liburing.h>

#include <algorithm>
#include <cerrno>
#endif

namespace vordex::os {

#if defined(VORDEX_LIBURING)
namespace {

int descriptor_of(const File& file) { return static_cast<int>(file.handle()); }

constexpr unsigned RING_ENTRIES = READ_AHEAD_SUBMISSION;
// The kernel's workers a ring may have, of each kind.
constexpr unsigned MAX_WORKERS = 4;
// How much of each file is asked for. The kernel reads ahead several times a first read's
// size, up to the file's end: a small file comes in whole, a large one starts its stream. Each
// byte asked for is also copied out, only to be read again: a small file is asked for its first
// page alone (READ_AHEAD_BY_A_PAGE).
constexpr std::size_t AHEAD_BYTES = std::size_t{64} * 1024;
constexpr std::size_t PAGE_BYTES = 4096;

// Where the bytes read ahead land, for every thread at once: only the kernel ever writes them
// and nothing reads them, so one buffer serves every ring and costs its pages once.
alignas(4096) unsigned char discarded[AHEAD_BYTES];

struct Ring {
  io_uring ring{};
  bool open = false;
  bool tried = false;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { tear_down(); }
  // Closing the ring cancels whatever it still has in flight.
  void tear_down() {
    if (open) io_uring_queue_exit(&ring);
    open = false;
  }
};

// Sets the ring up; false, for good, where the system has no io_uring or refuses it (a
// sandbox's filter, a switch that turns it off).
bool set_up(Ring& r) {
  io_uring_params p{};
  if (io_uring_queue_init_params(RING_ENTRIES, &r.ring, &p) < 0) return false;
  r.open = true;
  // Before its workers were the process's own threads (5.12), a kernel also lacked reads of the
  // page cache that wait without a worker (5.9): each read that waits would take a thread.
  if ((p.features & IORING_FEAT_NATIVE_WORKERS) == 0) return false;
  // Where a file system cannot wait for its pages without one (a network one, say), a worker
  // takes each read that waits: a few per ring, not one per entry.
  unsigned workers[2] = {MAX_WORKERS, MAX_WORKERS};
  io_uring_register_iowq_max_workers(&r.ring, workers);
  return true;
}

Ring* thread_ring() {
  thread_local Ring ring;
  if (!ring.tried) {
    ring.tried = true;
    if (!set_up(ring)) ring.tear_down();
  }
  return ring.open ? &ring : nullptr;
}

// Submits the reads and waits for them all; each completion is taken off the ring unread (only
// that the data is in memory matters).
void read_batch(Ring& r, const File* const* files, const std::uint64_t* sizes, std::size_t count) {
  unsigned queued = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (files[i] == nullptr || !*files[i]) continue;
    io_uring_sqe* e = io_uring_get_sqe(&r.ring);
    if (e == nullptr) break;
    const std::size_t asked = sizes[i] <= READ_AHEAD_BY_A_PAGE ? PAGE_BYTES : AHEAD_BYTES;
    // At offset 0: the file's own position stays where the reads that follow expect it.
    io_uring_prep_read(e, descriptor_of(*files[i]), discarded, static_cast<unsigned>(asked), 0);
    ++queued;
  }
  if (queued == 0) return;
  const int submitted = io_uring_submit(&r.ring);
  const unsigned taken = submitted > 0 ? static_cast<unsigned>(submitted) : 0;
  unsigned done = 0;
  while (done < taken) {
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_wait_cqe_nr(&r.ring, &cqe, taken - done);
    if (waited == -EINTR) continue;
    if (waited < 0) break;
    const unsigned ready = io_uring_cq_ready(&r.ring);
    io_uring_cq_advance(&r.ring, ready);
    done += ready;
  }
  // What the kernel did not take (short of memory, say) would go with the next batch, and
  // reads still in flight would be counted by it: the ring goes, and those files are read as
  // they would have been.
  if (taken < queued || done != taken) r.tear_down();
}

}  // namespace

void read_ahead_together(const File* const* files, const std::uint64_t* sizes, std::size_t count) {
  Ring* r = thread_ring();
  if (r == nullptr) return;
  for (std::size_t at = 0; at < count && r->open; at += RING_ENTRIES)
    read_batch(*r, files + at, sizes + at, std::min<std::size_t>(RING_ENTRIES, count - at));
}

bool reads_ahead_together() { return thread_ring() != nullptr; }
#else
void read_ahead_together(const File* const*, const std::uint64_t*, std::size_t) {}
bool reads_ahead_together() { return false; }
#endif

}  // namespace vordex::os
