#include "scan/file_pool.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace vordex {

// Jobs that may wait in the pool at once: enough to keep every reader busy past a slow file,
// few enough that a tree of any size costs little memory.
constexpr std::size_t POOL_CAPACITY = 512;

struct PoolSlot {
  FileJob job;
  JobState state;
};

struct FilePool {
  std::mutex lock;
  std::condition_variable work;     // readers wait here for jobs
  std::condition_variable changes;  // the submitter waits here for the oldest job to move
  std::vector<PoolSlot> ring = std::vector<PoolSlot>(POOL_CAPACITY);
  std::uint64_t oldest = 0;         // the next job to take back
  std::uint64_t next_to_run = 0;    // the next job a reader takes
  std::uint64_t end = 0;            // one past the newest job
};

namespace {

PoolSlot& slot(FilePool& pool, std::uint64_t index) { return pool.ring[index % POOL_CAPACITY]; }

// Passes a running job's progress on to the pool, where the submitter can see it.
class PoolProgress final : public JobProgress {
 public:
  PoolProgress(FilePool& pool, std::uint64_t index) : pool_(pool), index_(index) {}
  void opened() override { update([](JobState& s) { s.opened = true; }); }
  void add_marks(std::uint64_t count) override { update([&](JobState& s) { s.marks += count; }); }
  void before_wait() override {}

 private:
  template <typename Change>
  void update(const Change& change) {
    // Only the oldest job's progress is shown while it runs; the others' needs no wake-up.
    const std::lock_guard guard(pool_.lock);
    change(slot(pool_, index_).state);
    if (index_ == pool_.oldest) pool_.changes.notify_one();
  }
  FilePool& pool_;
  std::uint64_t index_;
};

void run_jobs(void* context) {
  FilePool& pool = *static_cast<FilePool*>(context);
  std::unique_lock lk(pool.lock);
  for (;;) {
    pool.work.wait(lk, [&] { return pool.next_to_run < pool.end; });
    const std::uint64_t index = pool.next_to_run++;
    FileJob& job = slot(pool, index).job;
    lk.unlock();
    PoolProgress progress(pool, index);
    run_file_job(job, progress);
    lk.lock();
    slot(pool, index).state.done = true;
    if (index == pool.oldest) pool.changes.notify_one();
  }
}

}  // namespace

FilePool* start_file_pool(unsigned readers) {
  // Never destroyed: its readers wait on it until the process ends.
  auto* pool = new FilePool;
  unsigned started = 0;
  while (started < readers && os::start_thread(run_jobs, pool)) ++started;
  if (started > 0) return pool;
  delete pool;
  return nullptr;
}

std::size_t pool_jobs(const FilePool& pool) { return static_cast<std::size_t>(pool.end - pool.oldest); }

bool pool_has_room(const FilePool& pool) { return pool_jobs(pool) < POOL_CAPACITY; }

void submit_job(FilePool& pool, FileJob job) {
  const std::lock_guard guard(pool.lock);
  PoolSlot& s = slot(pool, pool.end);
  s.job = std::move(job);
  s.state = {};
  ++pool.end;
  pool.work.notify_one();
}

JobState oldest_job_state(FilePool& pool, const JobState* changed_since) {
  std::unique_lock lk(pool.lock);
  const JobState& state = slot(pool, pool.oldest).state;
  if (changed_since != nullptr)
    pool.changes.wait(lk, [&] {
      return state.done != changed_since->done || state.opened != changed_since->opened ||
             state.marks != changed_since->marks;
    });
  return state;
}

FileJob take_oldest_job(FilePool& pool) {
  const std::lock_guard guard(pool.lock);
  FileJob job = std::move(slot(pool, pool.oldest).job);
  slot(pool, pool.oldest).job = FileJob();  // lets go of its directory now
  ++pool.oldest;
  return job;
}

}  // namespace vordex
