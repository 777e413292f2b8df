// Reading ahead many files in one submission, through an io_uring of the calling thread's own.
// Each file's read goes to the kernel in one batch with the others; the block layer plugs the
// batch, so files that lie next to each other on the disk (as a directory's small files most
// often do) reach the device as one large request, and come back as one completion. Read one
// at a time, every small file is a request and an interrupt of its own, and on a machine with
// one queue to its disk the completions of all of them are handled on a single CPU.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/os.h"

#if defined(__linux__) && __has_include(<linux/io_uring.h>)
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#if defined(SYS_io_uring_setup) && defined(SYS_io_uring_enter) && defined(SYS_io_uring_register) && \
    defined(IORING_FEAT_NATIVE_WORKERS)
#define VORDEX_IO_URING 1
#endif
#endif

namespace vordex::os {

#if defined(VORDEX_IO_URING)
namespace {

int descriptor_of(const File& file) { return static_cast<int>(file.handle()); }

constexpr unsigned RING_ENTRIES = READ_AHEAD_SUBMISSION;
// The kernel's workers a ring may have, of each kind.
constexpr unsigned MAX_WORKERS = 4;
// How much of each file is asked for. The kernel reads ahead several times a first read's
// size, up to the file's end: a small file comes in whole, a large one starts its stream.
constexpr std::size_t AHEAD_BYTES = std::size_t{64} * 1024;

// Where the bytes read ahead land, for every thread at once: only the kernel ever writes them
// and nothing reads them, so one buffer serves every ring and costs its pages once.
alignas(4096) unsigned char discarded[AHEAD_BYTES];

struct Ring {
  int fd = -1;
  bool tried = false;
  void* sq_map = MAP_FAILED;
  std::size_t sq_map_size = 0;
  void* cq_map = MAP_FAILED;
  std::size_t cq_map_size = 0;
  io_uring_sqe* sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
  std::size_t sqes_size = 0;
  unsigned* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned* sq_array = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { tear_down(); }
  // Closing the ring cancels whatever it still has in flight; the kernel keeps its own hold
  // on the ring's pages until then.
  void tear_down() {
    if (sqes != MAP_FAILED) munmap(sqes, sqes_size);
    if (cq_map != MAP_FAILED && cq_map != sq_map) munmap(cq_map, cq_map_size);
    if (sq_map != MAP_FAILED) munmap(sq_map, sq_map_size);
    if (fd >= 0) ::close(fd);
    sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
    cq_map = sq_map = MAP_FAILED;
    fd = -1;
  }
};

unsigned* field(void* map, std::uint32_t offset) {
  return reinterpret_cast<unsigned*>(static_cast<char*>(map) + offset);
}

// Sets the ring up; false, for good, where the system has no io_uring or refuses it (a
// sandbox's filter, a switch that turns it off).
bool set_up(Ring& r) {
  io_uring_params p{};
  r.fd = static_cast<int>(syscall(SYS_io_uring_setup, RING_ENTRIES, &p));
  if (r.fd < 0) return false;
  // Before its workers were the process's own threads (5.12), a kernel also lacked reads of the
  // page cache that wait without a worker (5.9): each read that waits would take a thread.
  if ((p.features & IORING_FEAT_NATIVE_WORKERS) == 0) return false;
  // Where a file system cannot wait for its pages without one (a network one, say), a worker
  // takes each read that waits: a few per ring, not one per entry.
  unsigned workers[2] = {MAX_WORKERS, MAX_WORKERS};
  syscall(SYS_io_uring_register, r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, workers, 2);
  r.sq_map_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  r.cq_map_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) r.sq_map_size = r.cq_map_size = std::max(r.sq_map_size, r.cq_map_size);
  r.sq_map = mmap(nullptr, r.sq_map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd,
                  IORING_OFF_SQ_RING);
  if (r.sq_map == MAP_FAILED) return false;
  r.cq_map = single ? r.sq_map
                    : mmap(nullptr, r.cq_map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd,
                           IORING_OFF_CQ_RING);
  if (r.cq_map == MAP_FAILED) return false;
  r.sqes_size = p.sq_entries * sizeof(io_uring_sqe);
  r.sqes = static_cast<io_uring_sqe*>(
      mmap(nullptr, r.sqes_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd, IORING_OFF_SQES));
  if (r.sqes == MAP_FAILED) return false;
  r.sq_tail = field(r.sq_map, p.sq_off.tail);
  r.sq_mask = *field(r.sq_map, p.sq_off.ring_mask);
  r.sq_array = field(r.sq_map, p.sq_off.array);
  r.cq_head = field(r.cq_map, p.cq_off.head);
  r.cq_tail = field(r.cq_map, p.cq_off.tail);
  return true;
}

Ring* thread_ring() {
  thread_local Ring ring;
  if (!ring.tried) {
    ring.tried = true;
    if (!set_up(ring)) ring.tear_down();
  }
  return ring.fd >= 0 ? &ring : nullptr;
}

int enter(const Ring& r, unsigned submit, unsigned wait_for) {
  int n;
  do n = static_cast<int>(syscall(SYS_io_uring_enter, r.fd, submit, wait_for,
                                  wait_for > 0 ? IORING_ENTER_GETEVENTS : 0U, nullptr, 0));
  while (n < 0 && errno == EINTR && submit == 0);
  return n;
}

// Takes what has completed off the ring, unread (only that the data is in memory matters);
// how many.
unsigned reap(Ring& r) {
  // The tail the kernel stored after its completions (release) is loaded with acquire, and
  // handed back as the head (release): the kernel may then reuse those entries.
  const unsigned head = std::atomic_ref<unsigned>(*r.cq_head).load(std::memory_order_relaxed);
  const unsigned tail = std::atomic_ref<unsigned>(*r.cq_tail).load(std::memory_order_acquire);
  std::atomic_ref<unsigned>(*r.cq_head).store(tail, std::memory_order_release);
  return tail - head;
}

// Submits count reads and waits for them all.
void read_batch(Ring& r, const File* const* files, std::size_t count) {
  unsigned queued = 0;
  unsigned tail = std::atomic_ref<unsigned>(*r.sq_tail).load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (files[i] == nullptr || !*files[i]) continue;
    const unsigned at = tail & r.sq_mask;
    io_uring_sqe& e = r.sqes[at];
    std::memset(&e, 0, sizeof e);
    e.opcode = IORING_OP_READ;
    e.fd = descriptor_of(*files[i]);
    e.addr = reinterpret_cast<std::uint64_t>(discarded);
    e.len = static_cast<std::uint32_t>(AHEAD_BYTES);
    e.off = 0;  // the file's own position stays where the reads that follow expect it
    r.sq_array[at] = at;
    ++tail;
    ++queued;
  }
  if (queued == 0) return;
  // The entries are written before the tail that hands them to the kernel (release).
  std::atomic_ref<unsigned>(*r.sq_tail).store(tail, std::memory_order_release);
  const int submitted = enter(r, queued, 0);
  const unsigned taken = submitted > 0 ? static_cast<unsigned>(submitted) : 0;
  // What the kernel did not take (short of memory, say) is withdrawn: those files are read
  // as they would have been. Nothing else is in the ring, which every call leaves empty.
  if (taken < queued) std::atomic_ref<unsigned>(*r.sq_tail).store(tail - (queued - taken), std::memory_order_release);
  unsigned done = reap(r);
  while (done < taken) {
    if (enter(r, 0, taken - done) < 0 && errno != EINTR) {
      // Reads still in flight would be counted by the next batch: the ring goes.
      r.tear_down();
      return;
    }
    done += reap(r);
  }
}

}  // namespace

void read_ahead_together(const File* const* files, std::size_t count) {
  Ring* r = thread_ring();
  if (r == nullptr) return;
  for (std::size_t at = 0; at < count && r->fd >= 0; at += RING_ENTRIES)
    read_batch(*r, files + at, std::min<std::size_t>(RING_ENTRIES, count - at));
}

bool reads_ahead_together() { return thread_ring() != nullptr; }
#else
void read_ahead_together(const File* const*, std::size_t) {}
bool reads_ahead_together() { return false; }
#endif

}  // namespace vordex::os
