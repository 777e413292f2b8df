// Whether a pool's reads come from the device or from memory, judged by the first readers
// from how often their threads waited: the readers for the device start, and read, only while
// they do.

#include "sched/file_pool_state.h"

namespace vordex {
namespace {

void start_device_readers(FilePool& pool) {
  const MutexLock guard(pool.starting);
  if (pool.device_started || pool.stopping.load(std::memory_order_seq_cst)) return;
  pool.device_started = true;
  // Numbered after the first readers, and only if they all started.
  if (pool.threads.size() != pool.first_wanted) return;
  while (pool.threads.size() < pool.first_wanted + pool.reads.device_readers && start_reader(pool, true)) {
  }
}

}  // namespace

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

}  // namespace vordex
