// The pool's rules.
//
// Only the submitter (the thread that started the pool) changes `end` and `oldest`; readers
// take jobs by advancing `next_to_run` with a compare-exchange, without a lock, and report a
// job's progress in its slot's atomics.
//
// Three pairs of threads each store one variable and then load the other's, and each pair is
// correct only if at least one of the two sees the other's store. Acquire and release do not
// give that (both loads may see old values); sequentially consistent operations do, since
// they fall in one total order. Those operations say `std::memory_order_seq_cst` where they
// stand; the others, which only publish or read data, may be weaker. The stores of the pairs
// are exchanges: on x86 a sequentially consistent store is that same instruction, and on ARM
// an emulator running on x86 (QEMU, which runs the ARM tests here) lets a plain release store
// pass a later acquire load, which loses a wake-up; a read-modify-write it never lets pass.
// 1. Progress against `oldest`: a reader stores a job's progress, then loads `oldest` to see
//    whether the submitter may be waiting on that job; the submitter stores `oldest` just
//    before it waits, then loads the job's progress once more. Either the reader sees its job
//    is the oldest and wakes the submitter, or the submitter sees the progress. (It takes jobs
//    back without storing `oldest` each time: only a submitter about to wait needs the readers
//    to know, and a store that must be seen before a load costs a full fence. For the same
//    reason a reader stores a job's progress before its end only while `oldest` names the job.)
// 2. `end` against the idle counters: the submitter stores `end` (a new job), then loads
//    `spinning` and `sleeping` to decide whether to wake a reader; a reader changes those
//    counters, then loads `end` before it sleeps. Either the submitter sees the reader
//    counted and wakes it, or the reader sees the job.
// 3. Progress against `submitter_waits`, as in 1: the submitter stores that it waits, then loads
//    the job's progress once more before it sleeps; a reader stores progress, then loads the
//    flag to see whether to wake it.
//
// The idle handshake. A reader without work is counted in `spinning` while it looks, and in
// `sleeping` from just before its last look until it is awake again, and it moves between the
// two by first counting itself in the new one, so that it is never counted in neither. It
// sleeps on `work_epoch`, read before that last look. A submitter that sees a reader spinning
// leaves the job to it (a spinning reader looks again before it sleeps); one that sees none
// spinning and some asleep bumps the epoch and wakes one: a reader that read the epoch before
// the bump does not sleep on it, and one that read it after sees the job (the bump follows the
// store to `end` in the one total order). The submitter does so for each job it submits and
// before it waits itself, and a reader that takes a job with more behind it wakes the next in
// the same way, so that the submitter wakes one reader where the readers wake the rest: each
// wake is a system call, and the submitter's time is every line's. So a job is never left
// with every reader asleep: no wake-up is lost.
//
// Waiting readers. Beyond the first `readers`, a pool may have readers that take jobs only while
// the files come from the device rather than from memory, so that more reads are in flight for
// its queue; from memory they would only take CPU time and the descriptor table's lock from
// the others. While they wait they are counted neither spinning nor asleep, so no wake-up
// meant for the others goes to them; one that was counted and turns to waiting passes on the
// wake it may have taken. The first readers decide, from how long their own jobs take.

#include "sched/file_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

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
};

// How long a reader without work looks for more before it sleeps.
constexpr auto SPIN_TIME = std::chrono::microseconds(20);
// Each of the first readers judges its last jobs this many at a time, by the times its thread
// waited meanwhile (its own sleeps for want of work aside): a read from memory never waits,
// one from a disk does. Time would not tell: on few cores a reader is set aside for the others
// as long as a disk takes. When half of them or more waited, reads come from the device; when
// an eighth or fewer did, from memory.
constexpr unsigned JUDGED_JOBS = 32;
constexpr std::uint64_t NO_JOB = ~std::uint64_t{0};

namespace {

PoolSlot& slot_number(const FilePool& pool, std::uint32_t number) {
  return *std::launder(reinterpret_cast<PoolSlot*>(pool.slots[number].bytes));
}

PoolSlot& slot(const FilePool& pool, std::uint64_t index) {
  return slot_number(pool, pool.ring[index % pool.capacity]);
}

// The submitter's way to the oldest job's slot, without a division.
PoolSlot& oldest_slot(const FilePool& pool) { return slot_number(pool, pool.ring[pool.oldest_at]); }

std::size_t next_place(const FilePool& pool, std::size_t at) { return at + 1 == pool.capacity ? 0 : at + 1; }

// Wakes the submitter if it may be waiting on this job (pair 1): the change was stored
// before `oldest` is loaded, and before `submitter_waits` is (pair 3).
void tell_submitter(FilePool& pool, std::uint64_t index) {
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
bool has_work(const FilePool& pool) {
  return pool.next_to_run.load(std::memory_order_seq_cst) < pool.end.load(std::memory_order_seq_cst);
}

// How many jobs may wait for readers that are at work, not looking: no more than they will
// take as they finish (`busy`), or any while someone waits for them (`now`).
enum class Unwatched { busy, now };

std::uint64_t jobs_waiting(const FilePool& pool) {
  return pool.end.load(std::memory_order_seq_cst) - pool.next_to_run.load(std::memory_order_seq_cst);
}

// Wakes a reader if there are jobs no reader is looking for (pair 2): `end` was stored
// before the idle counters are loaded. With Unwatched::busy it leaves as many jobs as the first
// readers not asleep take when they look next: each of those is at work, or about to look, so
// none is left with every reader asleep; and on a quick run the readers keep up, where each
// wake would cost the submitter, whose time is every line's, a system call. The counters are
// loaded first: while every reader is at work they stay as they are, in the submitter's cache,
// where `next_to_run` changes with every job a reader takes.
void wake_if_unwatched(FilePool& pool, Unwatched left = Unwatched::now) {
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

// A reader for the device waits here while reads come from memory.
void wait_for_device(FilePool& pool) {
  for (;;) {
    const std::uint32_t epoch = pool.device_epoch.load(std::memory_order_seq_cst);
    if (pool.from_device.load(std::memory_order_seq_cst) || pool.stopping.load(std::memory_order_seq_cst)) return;
    os::wait_for_change(pool.device_epoch, epoch);
  }
}

// What one of the first readers makes of its jobs: whether reads wait on the device.
struct DeviceJudge {
  unsigned jobs = 0;
  std::uint64_t waits = 0;   // the thread's waits when the jobs judged began
  std::uint64_t sleeps = 0;  // its own sleeps for want of work, all told
  std::uint64_t sleeps_then = 0;
  std::uint64_t batch_waits = 0;  // reads that waited in a batch, since the last judgement
};

// Starts one more reader, for the device or not; false if it cannot be had.
bool start_reader(FilePool& pool, bool for_device) REQUIRES(pool.starting);

void start_device_readers(FilePool& pool) {
  const MutexLock guard(pool.starting);
  if (pool.device_started || pool.stopping.load(std::memory_order_seq_cst)) return;
  pool.device_started = true;
  // Numbered after the first readers, and only if they all started.
  if (pool.threads.size() != pool.first_wanted) return;
  while (pool.threads.size() < pool.first_wanted + pool.reads.device_readers && start_reader(pool, true)) {
  }
}

void judge_job(FilePool& pool, DeviceJudge& judge) {
  if (++judge.jobs < JUDGED_JOBS) return;
  const std::uint64_t now = pool.reads.thread_waits();
  const std::uint64_t slept = judge.sleeps - judge.sleeps_then;
  const std::uint64_t waited = (now - judge.waits > slept ? now - judge.waits - slept : 0) + judge.batch_waits;
  judge.jobs = 0;
  judge.waits = now;
  judge.sleeps_then = judge.sleeps;
  judge.batch_waits = 0;
  const bool waits = waited >= JUDGED_JOBS / 2;
  const bool quick = waited <= JUDGED_JOBS / 8;
  if (waits && !pool.from_device.load(std::memory_order_relaxed)) {
    start_device_readers(pool);
    // Stored before the epoch is bumped: a waiting reader that read the old epoch sees it.
    pool.from_device.store(true, std::memory_order_seq_cst);
    pool.device_epoch.fetch_add(1, std::memory_order_seq_cst);
    os::wake_all_waiters(pool.device_epoch);
  } else if (quick && pool.from_device.load(std::memory_order_relaxed)) {
    pool.from_device.store(false, std::memory_order_seq_cst);
  }
}

// Takes the next job, spinning a while and then sleeping until there is one; NO_JOB once the
// pool stops. With `taken`, takes up to *taken jobs in a row (half of those waiting, at least
// one), and says how many.
std::uint64_t take_job(FilePool& pool, bool for_device, std::uint64_t* taken = nullptr,
                       std::uint64_t* sleeps = nullptr) {
  auto spin_until = std::chrono::steady_clock::time_point{};
  bool looking = false;
  for (unsigned round = 0;; ++round) {
    if (pool.stopping.load(std::memory_order_relaxed)) return NO_JOB;
    if (for_device && !pool.from_device.load(std::memory_order_relaxed)) {
      if (looking) {
        pool.spinning.fetch_sub(1, std::memory_order_seq_cst);
        looking = false;
        wake_if_unwatched(pool);
      }
      wait_for_device(pool);
      spin_until = {};
      continue;
    }
    std::uint64_t index = pool.next_to_run.load(std::memory_order_seq_cst);
    if (index < pool.end.load(std::memory_order_seq_cst)) {
      std::uint64_t count = 1;
      if (taken != nullptr) {
        const std::uint64_t waiting = pool.end.load(std::memory_order_seq_cst) - index;
        count = std::max<std::uint64_t>(1, std::min(*taken, (waiting + 1) / 2));
      }
      if (!pool.next_to_run.compare_exchange_weak(index, index + count, std::memory_order_seq_cst)) continue;
      if (taken != nullptr) *taken = count;
      if (looking) pool.spinning.fetch_sub(1, std::memory_order_seq_cst);
      wake_if_unwatched(pool, Unwatched::busy);
      return index;
    }
    if (!looking) {
      pool.spinning.fetch_add(1, std::memory_order_seq_cst);
      looking = true;
    }
    if (round % 64 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (spin_until == std::chrono::steady_clock::time_point{}) spin_until = now + SPIN_TIME;
      if (now >= spin_until) {
        // Counted asleep before no longer spinning: never neither.
        pool.sleeping.fetch_add(1, std::memory_order_seq_cst);
        pool.spinning.fetch_sub(1, std::memory_order_seq_cst);
        for (;;) {
          const std::uint32_t epoch = pool.work_epoch.load(std::memory_order_seq_cst);
          if (has_work(pool) || pool.stopping.load(std::memory_order_seq_cst)) break;
          if (sleeps != nullptr) ++*sleeps;
          os::wait_for_change(pool.work_epoch, epoch);
        }
        pool.spinning.fetch_add(1, std::memory_order_seq_cst);
        pool.sleeping.fetch_sub(1, std::memory_order_seq_cst);
        spin_until = {};
      }
    }
    std::this_thread::yield();
  }
}

// Ends a job a reader has run.
// Its directory goes with the job when the submitter takes it back: the submitter alone changes
// the directory's count, which readers dropping it would keep pulling from the submitter's cache.
void end_job(FilePool& pool, PoolProgress& progress, std::uint64_t index) {
  progress.store_rest();
  progress.job_slot().done.exchange(true, std::memory_order_seq_cst);
  tell_submitter(pool, index);
}

// A reader whose jobs run elsewhere: it takes them a run at a time, since each handoff there
// costs a message each way.
void run_jobs_elsewhere(PoolReader& self) {
  FilePool& pool = *self.pool;
  std::uint64_t most = std::clamp(pool.reads.elsewhere_run, 1u, MAX_ELSEWHERE_RUN);
  // On the thread's stack, which it has from its start: a reader never fails for memory.
  std::array<FileJob*, MAX_ELSEWHERE_RUN> jobs{};
  std::array<PoolProgress, MAX_ELSEWHERE_RUN> progress;
  std::array<JobProgress*, MAX_ELSEWHERE_RUN> progress_of{};
  for (;;) {
    std::uint64_t count = most;
    const std::uint64_t first = take_job(pool, false, &count);
    if (first == NO_JOB) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      progress[i] = PoolProgress(pool, first + i);
      jobs[i] = &progress[i].job_slot().job;
      progress_of[i] = &progress[i];
    }
    const std::size_t next = pool.reads.elsewhere(pool.reads.elsewhere_context, self.number - pool.reads.local_readers,
                                                  jobs.data(), progress_of.data(), count);
    if (next != 0) most = std::min<std::uint64_t>(next, MAX_ELSEWHERE_RUN);
    for (std::uint64_t i = 0; i < count; ++i) end_job(pool, progress[i], first + i);
  }
}

// Jobs a reader takes at once, at most: from memory, and from the device in one batch. A
// batch is all of a directory's files, most often, so that they merge into a few requests.
constexpr std::uint64_t LOCAL_RUN = 4;
constexpr std::uint64_t DEVICE_RUN = MAX_BATCH_JOBS;
// What a batch is to read, about: as many files as are worth reading side by side, no more
// than this, so that at the end of a run no reader is left with a batch of large files to read
// alone while the others wait. The first batch, before any size is seen, is small.
constexpr std::uint64_t BATCH_BYTES = std::uint64_t{8} << 20;
constexpr std::uint64_t FIRST_BATCH = 16;
// Descriptors a reader's own table keeps for its other uses: the standard ones, the
// directory's copy, the ring of the batch, and room to spare.
constexpr std::uint64_t BATCH_SPARE_DESCRIPTORS = 32;

// Asks for a job's two lines: the one its reader writes, and the one it reads.
void prefetch_job(const PoolSlot& s) {
  const auto* line = reinterpret_cast<const char*>(&s);
  __builtin_prefetch(line, 1);
  __builtin_prefetch(line + CACHE_LINE);
}

void run_jobs(void* context) {
  PoolReader& self = *static_cast<PoolReader*>(context);
  FilePool& pool = *self.pool;
  if (pool.reads.elsewhere != nullptr && self.number >= pool.reads.local_readers) {
    run_jobs_elsewhere(self);
    return;
  }
  FileReader reader{self.buffer.get(),
                    pool.reads.chunks,
                    pool.reads.chunk_min_size,
                    &pool.stopping,
                    pool.reads.defer ? &*pool.reads.defer : nullptr,
                    pool.reads.spread};
  // Whether or not this thread gets a table of its own, the one it runs on may not be the
  // process's: a reader started by another reader shares that reader's own. Copies of the
  // directories are right in either.
  DirectoryCopy directory;
  if (pool.reads.own_tables) {
    os::take_own_descriptor_table();
    reader.own_table = &directory;
    reader.leave_to = std::exchange(reader.chunks, nullptr);
  }
  // Batches hold several files open at once: only in a table of the thread's own, which
  // the process's limit on descriptors leaves room for.
  const std::uint64_t batch_most = batch_jobs_most(os::open_file_limit());
  const bool batches = reader.own_table != nullptr && batch_most > 1;
  std::uint64_t batch_jobs = next_batch_jobs(0, 0, batch_most);
  DeviceJudge judge;
  const bool judges = !self.for_device && pool.reads.device_readers > 0;
  if (judges) judge.waits = pool.reads.thread_waits();
  // Made once for the thread, not for every run: most runs are of a few jobs.
  std::array<PoolProgress, DEVICE_RUN> run;
  std::array<os::File, DEVICE_RUN> files;  // a batch's, each closed once read
  std::array<const os::File*, DEVICE_RUN> to_read{};
  for (;;) {
    // From memory a job's lines and its path are misses on lines the submitter just wrote;
    // a run of them asked for at once arrives in the time of one. From the device a run is
    // opened first and read ahead in one batch, when this thread can: a directory's files lie
    // side by side on the disk, and the batch reaches it as a few large requests. Without
    // the batch a run would hold back reads that other readers could have in flight.
    const bool from_device = pool.from_device.load(std::memory_order_relaxed);
    const bool batch = from_device && batches && os::reads_ahead_together();
    std::uint64_t count = batch ? batch_jobs : from_device ? 1 : LOCAL_RUN;
    const std::uint64_t first = take_job(pool, self.for_device, &count, &judge.sleeps);
    if (first == NO_JOB) return;
    const auto end = [&](std::uint64_t i) {
      if (judges) judge_job(pool, judge);
      end_job(pool, run[i], first + i);
    };
    for (std::uint64_t i = 0; i < count; ++i) {
      run[i] = PoolProgress(pool, first + i);
      prefetch_job(run[i].job_slot());
    }
    for (std::uint64_t i = 0; i < count; ++i) __builtin_prefetch(run[i].job_slot().job.path.data());
    if (!batch) {
      for (std::uint64_t i = 0; i < count; ++i) {
        run_file_job(run[i].job_slot().job, run[i], reader);
        end(i);
      }
      continue;
    }
    std::size_t opened = 0;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      FileJob& job = run[i].job_slot().job;
      files[i] = open_file_job(job, reader);
      if (!files[i]) {
        // Ended at its opening: told at once, not after the batch, since a large file left to
        // the walk's thread holds the chunk readers for it until it is taken back.
        end(i);
        continue;
      }
      to_read[opened++] = &files[i];
      bytes += std::min(job.info->size, BATCH_BYTES);
    }
    batch_jobs = next_batch_jobs(opened, bytes, batch_most);
    // In the order of their inodes, which is most often the order of their blocks: each read
    // then starts where the one before it ended, and joins it in one request to the disk. (A
    // directory lists its files in the order of its own index, not of where they lie.)
    const auto inode_of = [&](const os::File* f) {
      return run[static_cast<std::size_t>(f - files.data())].job_slot().job.info->inode;
    };
    std::sort(to_read.begin(), to_read.begin() + static_cast<std::ptrdiff_t>(opened),
              [&](const os::File* a, const os::File* b) { return inode_of(a) < inode_of(b); });
    // Whether the thread waited in the batch, on the device or for room in its queue: the
    // reads may all be in by the time the submission returns.
    const std::uint64_t waits_before = judges ? pool.reads.thread_waits() : 0;
    os::read_ahead_together(to_read.data(), opened);
    const bool waited = judges && pool.reads.thread_waits() != waits_before;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!files[i]) continue;
      read_file_job(run[i].job_slot().job, files[i], run[i], reader);
      files[i].close();
      // The batch's one wait stands for each of its reads, which came from the device then,
      // though this one no longer waits.
      if (waited) ++judge.batch_waits;
      end(i);
    }
  }
}

// Read in the opposite order to the reader's stores (opened, then marks, then done), so that
// what is seen is a state the job really passed through: once done is seen, so are its last
// marks and its opening, and marks are never seen before the opening they follow.
JobState state_of(const PoolSlot& s) {
  JobState state;
  state.done = s.done.load(std::memory_order_seq_cst);
  state.marks = s.marks.load(std::memory_order_seq_cst);
  state.opened = s.opened.load(std::memory_order_seq_cst);
  return state;
}

bool same(const JobState& a, const JobState& b) {
  return a.opened == b.opened && a.marks == b.marks && a.done == b.done;
}

}  // namespace

void StopFilePool::operator()(FilePool* pool) const {
  pool->stopping.store(true, std::memory_order_seq_cst);
  pool->work_epoch.fetch_add(1, std::memory_order_seq_cst);
  os::wake_all_waiters(pool->work_epoch);
  pool->device_epoch.fetch_add(1, std::memory_order_seq_cst);
  os::wake_all_waiters(pool->device_epoch);
  // A reader starting the readers for the device has done so once this is had; none starts
  // them after it, as it finds the pool stopping. Joined without the lock, which a reader
  // may be about to take.
  std::vector<os::Thread> threads;
  {
    const MutexLock guard(pool->starting);
    threads = std::move(pool->threads);
  }
  threads.clear();  // joins them; a job under way gives up its file
  for (std::uint32_t i = 0; i < pool->made; ++i) slot_number(*pool, i).~PoolSlot();
  delete pool;
}

FilePoolHandle start_file_pool(unsigned readers, std::size_t capacity, PoolReads reads) {
  FilePoolHandle pool(new (std::nothrow) FilePool);
  if (!pool) return pool;
  pool->capacity = capacity;
  pool->reads = reads;
  if (pool->reads.thread_waits == nullptr) pool->reads.thread_waits = os::thread_waits;
  pool->slots.reset(new (std::nothrow) SlotStorage[capacity]);
  pool->ring.reset(new (std::nothrow) std::uint32_t[capacity]);
  if (!pool->slots || !pool->ring) return nullptr;
  // Each reader's share stays where it is while its thread runs: room is reserved below.
  const unsigned all = readers + reads.device_readers;
  pool->first_wanted = readers;
  const MutexLock guard(pool->starting);
  try {
    pool->free_slots.reserve(capacity);  // so that giving one back never allocates
    pool->readers.reserve(all);
    pool->threads.reserve(all);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  while (pool->threads.size() < readers && start_reader(*pool, false)) {
  }
  if (pool->threads.empty()) return nullptr;
  return pool;
}

namespace {

bool start_reader(FilePool& pool, bool for_device) {
  // A thread whose buffer cannot be had is not started.
  std::unique_ptr<ReadBuffer> buffer = make_read_buffer();
  if (!buffer) return false;
  // Room for every reader was reserved: the others' shares stay where they are.
  pool.readers.push_back({&pool, std::move(buffer), for_device, static_cast<unsigned>(pool.threads.size())});
  os::Thread thread = os::start_thread(run_jobs, &pool.readers.back());
  if (!thread) {
    pool.readers.pop_back();
    return false;
  }
  pool.threads.push_back(std::move(thread));
  // Counted once it runs: until then, too few (never too many) are taken to be at work.
  if (!for_device) pool.first_readers.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

unsigned pool_readers(const FilePool& pool) { return pool.first_readers.load(std::memory_order_relaxed); }

bool pool_has_room(const FilePool& pool) {
  return pool.end.load(std::memory_order_relaxed) - pool.taken < pool.capacity;
}

FileJob& job_to_fill(FilePool& pool) {
  if (pool.filling == NO_SLOT) {
    if (pool.free_slots.empty()) {
      pool.filling = pool.made++;
      new (pool.slots[pool.filling].bytes) PoolSlot;
    } else {
      pool.filling = pool.free_slots.back();
      pool.free_slots.pop_back();
    }
  }
  return slot_number(pool, pool.filling).job;
}

void submit_job(FilePool& pool, FileJob job) {
  job_to_fill(pool) = std::move(job);
  submit_filled_job(pool);
}

void submit_filled_job(FilePool& pool) {
  const std::uint64_t index = pool.end.load(std::memory_order_relaxed);
  const std::uint32_t number = pool.filling;
  pool.filling = NO_SLOT;
  pool.ring[pool.end_at] = number;
  pool.end_at = next_place(pool, pool.end_at);
  PoolSlot& s = slot_number(pool, number);
  // Published to the readers by the store to `end`, as the job itself is.
  s.opened.store(false, std::memory_order_relaxed);
  s.done.store(false, std::memory_order_relaxed);
  s.marks.store(0, std::memory_order_relaxed);
  pool.end.exchange(index + 1, std::memory_order_seq_cst);
  // Pair 2, the submitter's side: a reader still looking takes it, as does one that counts
  // itself asleep after these loads, since it looks before it sleeps. Otherwise one asleep
  // wakes. (Leaving a few jobs for later wakes to pick up lost them while the submitter did
  // not wait: a caller may look at the oldest job without ever waiting for it.) Jobs left to
  // the readers at work are taken by them, whatever the caller does next.
  wake_if_unwatched(pool, Unwatched::busy);
}

JobState oldest_job_state(FilePool& pool, const JobState* changed_since) {
  const PoolSlot& s = oldest_slot(pool);
  for (;;) {
    // The epoch before the state: a change stored after this load bumps it, so the wait
    // below returns at once.
    const std::uint32_t epoch = pool.change_epoch.load(std::memory_order_seq_cst);
    const JobState now = state_of(s);
    if (changed_since == nullptr || !same(now, *changed_since)) return now;
    wake_if_unwatched(pool);
    // Pairs 1 and 3, the submitter's side: the state is loaded again after these stores.
    // Either the reader sees its job is the oldest and the submitter waits, and bumps the
    // epoch, or the submitter sees the change.
    if (pool.oldest.load(std::memory_order_relaxed) != pool.taken)
      pool.oldest.exchange(pool.taken, std::memory_order_seq_cst);
    pool.submitter_waits.exchange(true, std::memory_order_seq_cst);
    const JobState again = state_of(s);
    if (same(again, *changed_since)) os::wait_for_change(pool.change_epoch, epoch);
    pool.submitter_waits.store(false, std::memory_order_relaxed);
  }
}

std::string_view oldest_job_path(const FilePool& pool) { return oldest_slot(pool).job.path; }

std::uint64_t oldest_job_size(const FilePool& pool) {
  const FileJob& job = oldest_slot(pool).job;
  return job.info ? job.info->size : 0;
}

// The job is the pool's to change, though the slot's lookup changes nothing of the pool.
// cppcheck-suppress constParameter
FileJob& oldest_job(FilePool& pool) { return oldest_slot(pool).job; }

void release_oldest_job(FilePool& pool) {
  // Its directory stays with the slot, within the one per slot that the pool's size allows
  // for: the next job there most often reads in the same one, which then costs nothing.
  pool.kept_directories = pool.kept_directories || oldest_slot(pool).job.dir != nullptr;
  pool.free_slots.push_back(pool.ring[pool.oldest_at]);
  pool.oldest_at = next_place(pool, pool.oldest_at);
  ++pool.taken;
}

void let_go_of_directories(FilePool& pool) {
  if (!pool.kept_directories) return;
  for (const std::uint32_t number : pool.free_slots) slot_number(pool, number).job.dir.reset();
  pool.kept_directories = false;
}

FileJob take_oldest_job(FilePool& pool) {
  FileJob job = std::move(oldest_job(pool));
  release_oldest_job(pool);
  return job;
}

unsigned sleeping_readers(const FilePool& pool) { return pool.sleeping.load(std::memory_order_seq_cst); }

unsigned device_readers_started(FilePool& pool) {
  const MutexLock guard(pool.starting);
  return static_cast<unsigned>(pool.threads.size()) - pool.first_readers.load(std::memory_order_relaxed);
}

std::uint64_t batch_jobs_most(std::uint64_t open_files) {
  return open_files > 2 * BATCH_SPARE_DESCRIPTORS ? std::min(DEVICE_RUN, open_files - BATCH_SPARE_DESCRIPTORS) : 1;
}

std::uint64_t next_batch_jobs(std::uint64_t files, std::uint64_t bytes, std::uint64_t most) {
  if (files == 0) return std::min(FIRST_BATCH, most);
  const std::uint64_t average = std::max<std::uint64_t>(bytes / files, 1);
  return std::clamp<std::uint64_t>(BATCH_BYTES / average, 1, most);
}

}  // namespace vordex
