#include "scan/file_pool.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vordex {

// Each slot, and each counter that one side writes while the other reads its neighbours, on
// cache lines of its own: a line that readers keep writing would cost the submitter a miss on
// every access to whatever else lies on it, and the submitter's time is every line's.
constexpr std::size_t CACHE_LINE = 64;

// A job and its progress. The progress is kept in atomics, so that a reader reports it
// without taking the lock; only the oldest job's reader wakes the submitter, who shows that
// one alone while it runs.
struct alignas(CACHE_LINE) PoolSlot {
  FileJob job;
  std::atomic<bool> opened{false}, done{false};
  std::atomic<std::uint64_t> marks{0};
};

struct SlotStorage {
  alignas(PoolSlot) std::byte bytes[sizeof(PoolSlot)];
};

// Readers take jobs by advancing next_to_run, without a lock. A reader without work spins a
// little before it sleeps, since waking a sleeper costs more than reading a small file; the
// lock is only for sleeping and waking. The submitter sleeps on an epoch that readers bump
// once they have stored a change, read before it looks, so that no wake-up is lost. The
// padding between the counters is what keeps them apart.
struct FilePool {  // NOLINT(clang-analyzer-optin.performance.Padding)
  std::mutex lock;
  std::condition_variable work;                // readers sleep here for jobs
  std::size_t capacity;
  // Slots are made as the ring first reaches them, so that a short run touches no more
  // memory than its files need.
  std::unique_ptr<SlotStorage[]> ring;
  alignas(CACHE_LINE) std::atomic<unsigned> sleeping{0};  // readers asleep, or about to be
  std::atomic<unsigned> spinning{0};           // readers awake and looking for work
  alignas(CACHE_LINE) std::atomic<std::uint64_t> next_to_run{0};  // the next job a reader takes
  alignas(CACHE_LINE) std::atomic<std::uint64_t> oldest{0};       // the next job to take back
  alignas(CACHE_LINE) std::atomic<std::uint64_t> end{0};          // one past the newest job
  alignas(CACHE_LINE) std::atomic<std::uint32_t> change_epoch{0};  // bumped when the oldest job moves
};

// How long a reader without work looks for more before it sleeps.
constexpr auto SPIN_TIME = std::chrono::microseconds(200);

namespace {

PoolSlot& slot(const FilePool& pool, std::uint64_t index) {
  return *std::launder(reinterpret_cast<PoolSlot*>(pool.ring[index % pool.capacity].bytes));
}

// Wakes the submitter if it may be waiting on this job. The change is stored before the
// check, so a submitter that makes this job the oldest after it sees the change anyway.
void tell_submitter(FilePool& pool, std::uint64_t index) {
  if (pool.oldest.load() != index) return;
  pool.change_epoch.fetch_add(1);
  os::wake_one_waiter(pool.change_epoch);
}

class PoolProgress final : public JobProgress {
 public:
  PoolProgress(FilePool& pool, std::uint64_t index) : pool_(pool), index_(index) {}
  void opened() override {
    slot(pool_, index_).opened = true;
    tell_submitter(pool_, index_);
  }
  void add_marks(std::uint64_t count) override {
    slot(pool_, index_).marks += count;
    tell_submitter(pool_, index_);
  }
  void before_wait() override {}

 private:
  FilePool& pool_;
  std::uint64_t index_;
};

bool has_work(const FilePool& pool) { return pool.next_to_run.load() < pool.end.load(); }

// Takes the next job, spinning a while and then sleeping until there is one. A reader that
// counts itself asleep looks for work once more before it sleeps.
std::uint64_t take_job(FilePool& pool) {
  auto spin_until = std::chrono::steady_clock::time_point{};
  bool looking = false;
  for (unsigned round = 0;; ++round) {
    std::uint64_t index = pool.next_to_run.load();
    if (index < pool.end.load()) {
      if (!pool.next_to_run.compare_exchange_weak(index, index + 1)) continue;
      if (looking) --pool.spinning;
      return index;
    }
    if (!looking) {
      ++pool.spinning;
      looking = true;
    }
    if (round % 64 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (spin_until == std::chrono::steady_clock::time_point{}) spin_until = now + SPIN_TIME;
      if (now >= spin_until) {
        std::unique_lock lk(pool.lock);
        ++pool.sleeping;
        --pool.spinning;
        pool.work.wait(lk, [&] { return has_work(pool); });
        ++pool.spinning;
        --pool.sleeping;
        spin_until = {};
      }
    }
    std::this_thread::yield();
  }
}

void run_jobs(void* context) {
  FilePool& pool = *static_cast<FilePool*>(context);
  for (;;) {
    const std::uint64_t index = take_job(pool);
    PoolProgress progress(pool, index);
    FileJob& job = slot(pool, index).job;
    run_file_job(job, progress);
    job.dir.reset();  // its directory is not needed any more: give the descriptor back soon
    slot(pool, index).done = true;
    tell_submitter(pool, index);
  }
}

// Read in the opposite order to the reader's stores (opened, then marks, then done), so that
// what is seen is a state the job really passed through: once done is seen, so are its last
// marks and its opening, and marks are never seen before the opening they follow.
JobState state_of(const PoolSlot& s) {
  JobState state;
  state.done = s.done.load();
  state.marks = s.marks.load();
  state.opened = s.opened.load();
  return state;
}

bool same(const JobState& a, const JobState& b) {
  return a.opened == b.opened && a.marks == b.marks && a.done == b.done;
}

}  // namespace

FilePool* start_file_pool(unsigned readers, std::size_t capacity) {
  // Never destroyed: its readers wait on it until the process ends.
  auto* pool = new FilePool;
  pool->capacity = capacity;
  pool->ring = std::make_unique_for_overwrite<SlotStorage[]>(capacity);
  unsigned started = 0;
  while (started < readers && os::start_thread(run_jobs, pool)) ++started;
  if (started > 0) return pool;
  delete pool;
  return nullptr;
}

bool pool_has_room(const FilePool& pool) {
  return pool.end.load() - pool.oldest.load() < pool.capacity;
}

// Only the submitter changes `end` and `oldest`.
void submit_job(FilePool& pool, FileJob job) {
  const std::uint64_t index = pool.end.load();
  if (index < pool.capacity) new (pool.ring[index].bytes) PoolSlot;
  PoolSlot& s = slot(pool, index);
  s.job = std::move(job);
  // Published to the readers by the increment of end, as the job itself is.
  s.opened.store(false, std::memory_order_relaxed);
  s.done.store(false, std::memory_order_relaxed);
  s.marks.store(0, std::memory_order_relaxed);
  ++pool.end;
  // A reader still looking takes it. Otherwise one asleep must wake; one that counts itself
  // asleep after this looks are made sees the job before it sleeps.
  if (pool.spinning.load() == 0 && pool.sleeping.load() > 0) {
    const std::lock_guard guard(pool.lock);
    pool.work.notify_one();
  }
}

JobState oldest_job_state(FilePool& pool, const JobState* changed_since) {
  const PoolSlot& s = slot(pool, pool.oldest.load());
  for (;;) {
    const std::uint32_t epoch = pool.change_epoch.load();
    const JobState now = state_of(s);
    if (changed_since == nullptr || !same(now, *changed_since)) return now;
    os::wait_for_change(pool.change_epoch, epoch);
  }
}

std::string_view oldest_job_path(const FilePool& pool) { return slot(pool, pool.oldest.load()).job.path; }

FileJob take_oldest_job(FilePool& pool) {
  PoolSlot& s = slot(pool, pool.oldest.load());
  FileJob job = std::move(s.job);  // its directory goes with it, to be let go of soon
  ++pool.oldest;
  return job;
}

}  // namespace vordex
