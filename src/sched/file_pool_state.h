// The reader pool's state, shared by the files of the pool's parts: the slots and the ring
// with the submitter's side (file_pool.cpp, where the pool's rules stand), the reader loops
// (pool_readers.cpp) and the judge of where reads come from (device_judge.cpp). For sched's
// own files only.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "platform/mutex.h"
#include "platform/os.h"
#include "scan/file_crc.h"
#include "scan/file_job.h"
#include "sched/file_pool.h"

namespace vordex {

// Each slot, and each counter that one side writes while the other reads its neighbours, on
// cache lines of its own: a line that readers keep writing would cost the submitter a miss on
// every access to whatever else lies on it, and the submitter's time is every line's.
constexpr std::size_t CACHE_LINE = 64;
constexpr std::uint32_t NO_SLOT = ~std::uint32_t{0};

// A job and its progress. The progress is kept in atomics, so that a reader reports it
// without taking the lock; only the oldest job's reader wakes the submitter, who shows that
// one alone while it runs.
struct alignas(CACHE_LINE) PoolSlot {
  // Ahead of the job, on the line with the fields a reader writes (FileJob's order).
  std::atomic<bool> opened{false}, done{false};
  std::atomic<std::uint64_t> marks{0};
  FileJob job;
  FileRun* run = nullptr;  // a run of files in the job's place, if not null
};
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(offsetof(PoolSlot, job) + offsetof(FileJob, dir) == CACHE_LINE &&
                  offsetof(FileJob, unreachable) - offsetof(FileJob, dir) == CACHE_LINE,
              "a reader's writes on a slot's first line, its reads on the second");
#endif

struct SlotStorage {
  alignas(PoolSlot) std::byte bytes[sizeof(PoolSlot)];
};

struct PoolReader;

// A reader without work spins a little before it sleeps, since waking a sleeper costs more
// than reading a small file. Sleepers wait on an epoch, never on a lock that the submitter
// would have to take. The submitter sleeps on an epoch that readers bump once they have stored
// a change, read before it looks. The padding between the counters is what keeps them apart.
struct FilePool {  // NOLINT(clang-analyzer-optin.performance.Padding)
  std::size_t capacity = 0;
  PoolReads reads;
  // The ring holds each job's slot number; the slots are made as they are first needed and
  // reused newest first, so that the few a quick run keeps in flight stay in the cache, where
  // a slot for each place in the ring would be a miss on every line of every job once the ring
  // has wrapped, and a short run touches no more memory than its files need. Only the
  // submitter writes the ring, a job's entry before the job is published by `end` and again
  // only after the job was taken back.
  std::unique_ptr<SlotStorage[]> slots;
  std::unique_ptr<std::uint32_t[]> ring;
  // The submitter's own, which it changes with every job, on a line apart from the fields
  // above, which every reader reads for every job it takes: sharing a line, each of the
  // submitter's changes would cost every reader a miss, and the submitter one back.
  alignas(CACHE_LINE) std::uint32_t made = 0;  // slots made so far
  std::vector<std::uint32_t> free_slots;       // taken back, to reuse: the last one first
  std::uint32_t filling = NO_SLOT;             // given out by job_to_fill, not yet submitted
  bool kept_directories = false;               // jobs given back may hold their directories
  std::uint64_t taken = 0;                     // jobs taken back; `oldest` says so before a wait
  std::size_t end_at = 0, oldest_at = 0;       // places in the ring of `end` and of the oldest job
  // What each thread is given; only the threads read it, which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  std::vector<PoolReader> readers GUARDED_BY(starting);
  std::vector<os::Thread> threads GUARDED_BY(starting);
  unsigned first_wanted = 0;  // readers asked for, besides those for the device
  // The readers for the device start only once reads wait on the device: a run from memory
  // never needs them, and each thread costs its start and, at its end, a flush of every core's
  // TLB as its stack is given back. The first reader that finds the reads waiting starts them,
  // under `starting`, which the pool's end takes before it joins the threads.
  Mutex starting;
  bool device_started GUARDED_BY(starting) = false;
  alignas(CACHE_LINE) std::atomic<bool> stopping{false};           // the readers are to end
  std::atomic<unsigned> first_readers{0};                          // started so far, besides those for the device
  alignas(CACHE_LINE) std::atomic<unsigned> sleeping{0};           // readers asleep, or about to be
  std::atomic<unsigned> spinning{0};                               // readers awake and looking for work
  std::atomic<std::uint32_t> work_epoch{0};                        // bumped to wake sleeping readers
  alignas(CACHE_LINE) std::atomic<bool> from_device{false};        // reads wait on the device: all read
  std::atomic<std::uint32_t> device_epoch{0};                      // bumped when from_device is set
  alignas(CACHE_LINE) std::atomic<std::uint64_t> next_to_run{0};   // the next job a reader takes
  alignas(CACHE_LINE) std::atomic<std::uint64_t> oldest{0};        // the job the submitter waits for
  alignas(CACHE_LINE) std::atomic<std::uint64_t> end{0};           // one past the newest job
  alignas(CACHE_LINE) std::atomic<std::uint32_t> change_epoch{0};  // bumped when the oldest job moves
  // The submitter is about to wait on change_epoch. Readers wake it only then: a wake is a
  // system call whether anyone waits or not, as the library cannot tell one address's waiters
  // from another's.
  std::atomic<bool> submitter_waits{false};
};

// What one reader thread is given: the pool, and its own buffer, made before it starts.
struct PoolReader {
  FilePool* pool;
  std::unique_ptr<ReadBuffer> buffer;
  bool for_device;  // one of the readers that read only while reads wait on the device
  unsigned number;  // its place among the readers
  // The jobs of a run's files, made again for each: FileRun::File keeps only what the
  // submitter and the reader need of them.
  std::unique_ptr<FileJob[]> run_files;
  std::unique_ptr<FileJob[]> batch_files;  // the same for a batch across runs, made by the reader
  bool takes_runs = false;                 // it has met a run of files: it takes one job at a time
};

// How long a reader without work looks for more before it sleeps.
constexpr auto SPIN_TIME = std::chrono::microseconds(20);
// Each of the first readers judges its last jobs this many at a time, by the times its thread
// waited meanwhile (its own sleeps for want of work aside): a read from memory never waits,
// one from a disk does. Time would not tell: on few cores a reader is preempted for the others
// as long as a disk takes. When half of them or more waited, reads come from the device; when
// an eighth or fewer did, from memory.
constexpr unsigned JUDGED_JOBS = 32;
constexpr std::uint64_t NO_JOB = ~std::uint64_t{0};

inline PoolSlot& slot_number(const FilePool& pool, std::uint32_t number) {
  return *std::launder(reinterpret_cast<PoolSlot*>(pool.slots[number].bytes));
}

inline PoolSlot& slot(const FilePool& pool, std::uint64_t index) {
  return slot_number(pool, pool.ring[index % pool.capacity]);
}

// Wakes the submitter if it may be waiting on this job (pair 1): the change was stored
// before `oldest` is loaded, and before `submitter_waits` is (pair 3).
inline void tell_submitter(FilePool& pool, std::uint64_t index) {
  if (pool.oldest.load(std::memory_order_seq_cst) != index) return;
  if (!pool.submitter_waits.load(std::memory_order_seq_cst)) return;
  pool.change_epoch.fetch_add(1, std::memory_order_seq_cst);
  os::wake_one_waiter(pool.change_epoch);
}

// A job's progress as its reader makes it. It reaches the slot only while the submitter may be
// watching the job (waits on it: `oldest`), and at the job's end, before `done`: most jobs end
// before the submitter comes to them, and each store for it would be a full fence here and a
// miss there. A look at `oldest` that is already stale loses nothing: a submitter that began to
// watch meanwhile is told at the job's next report, or at its end, which is always told.
class PoolProgress final : public JobProgress {
 public:
  PoolProgress() = default;
  PoolProgress(FilePool& pool, std::uint64_t index) : pool_(&pool), slot_(&slot(pool, index)), index_(index) {}
  void opened() override {
    opened_ = true;
    if (watched()) tell();
  }
  void add_marks(std::uint64_t count) override {
    marks_ += count;
    if (watched()) tell();
  }
  void before_wait() override {}
  // Stores what the slot does not hold yet, for the `done` that follows to publish. The marks
  // are released after `opened`: a submitter that sees them sees the line's head too.
  void store_rest() {
    // Released: a submitter that sees the file open sees its status too (oldest_job_size).
    if (opened_) slot_->opened.store(true, std::memory_order_release);
    if (marks_ != 0) slot_->marks.store(marks_, std::memory_order_release);
  }
  // The job's slot, which stays the job's until the submitter takes it back after the end.
  PoolSlot& job_slot() const { return *slot_; }

 private:
  bool watched() const { return pool_->oldest.load(std::memory_order_relaxed) == index_; }
  void tell() {
    slot_->opened.exchange(opened_, std::memory_order_seq_cst);
    slot_->marks.exchange(marks_, std::memory_order_seq_cst);
    tell_submitter(*pool_, index_);
  }

  FilePool* pool_ = nullptr;
  PoolSlot* slot_ = nullptr;
  std::uint64_t index_ = 0;
  bool opened_ = false;
  std::uint64_t marks_ = 0;
};

// Pair 2, the reader's side: `end` is loaded after the reader counted itself.
inline bool has_work(const FilePool& pool) {
  return pool.next_to_run.load(std::memory_order_seq_cst) < pool.end.load(std::memory_order_seq_cst);
}

// How many jobs may wait for readers that are at work, not looking: no more than they will
// take as they finish (`busy`), or any while someone waits for them (`now`).
enum class Unwatched { busy, now };

inline std::uint64_t jobs_waiting(const FilePool& pool) {
  return pool.end.load(std::memory_order_seq_cst) - pool.next_to_run.load(std::memory_order_seq_cst);
}

// Wakes a reader if there are jobs no reader is looking for (pair 2): `end` was stored
// before the idle counters are loaded. With Unwatched::busy it leaves as many jobs as the first
// readers not asleep take when they look next: each of those is at work, or about to look, so
// none is left with every reader asleep; and on a quick run the readers keep up, where each
// wake would cost the submitter, whose time is every line's, a system call. The counters are
// loaded first: while every reader is at work they stay as they are, in the submitter's cache,
// where `next_to_run` changes with every job a reader takes.
inline void wake_if_unwatched(FilePool& pool, Unwatched left = Unwatched::now) {
  if (pool.spinning.load(std::memory_order_seq_cst) != 0) return;
  const unsigned sleeping = pool.sleeping.load(std::memory_order_seq_cst);
  if (sleeping == 0) return;
  const std::uint64_t waiting = jobs_waiting(pool);
  if (waiting == 0) return;
  // Readers for the device also count asleep while they sleep: `at_work` is never too many.
  const unsigned first = pool.first_readers.load(std::memory_order_relaxed);
  const unsigned at_work = first > sleeping ? first - sleeping : 0;
  // A reader whose jobs run elsewhere takes a run of them when it looks next; where some read
  // here, one each is all that is sure.
  const bool all_elsewhere = pool.reads.elsewhere != nullptr && pool.reads.local_readers == 0;
  const std::uint64_t takes = all_elsewhere ? std::max(1u, pool.reads.elsewhere_run) : 1;
  if (left == Unwatched::busy && waiting <= at_work * takes) return;
  pool.work_epoch.fetch_add(1, std::memory_order_seq_cst);
  os::wake_one_waiter(pool.work_epoch);
}

// What one of the first readers makes of its jobs: whether reads wait on the device.
struct DeviceJudge {
  unsigned jobs = 0;
  std::uint64_t waits = 0;   // the thread's waits when the jobs judged began
  std::uint64_t sleeps = 0;  // its own sleeps for want of work, all told
  std::uint64_t sleeps_then = 0;
  std::uint64_t batch_waits = 0;  // reads that waited in a batch, since the last judgement
};

// Starts one more reader, for the device or not; false if it cannot be had (file_pool.cpp).
bool start_reader(FilePool& pool, bool for_device) REQUIRES(pool.starting);
// A reader thread's whole work, on its PoolReader (pool_readers.cpp).
void run_jobs(void* context);
// Counts one more of a first reader's jobs, and every JUDGED_JOBS of them judges whether reads
// wait on the device, starting its readers the first time they do (device_judge.cpp).
void judge_job(FilePool& pool, DeviceJudge& judge);

}  // namespace vordex
