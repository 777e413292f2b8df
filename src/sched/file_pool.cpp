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
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "sched/file_pool_state.h"

namespace vordex {
namespace {

// The submitter's way to the oldest job's slot, without a division.
PoolSlot& oldest_slot(const FilePool& pool) { return slot_number(pool, pool.ring[pool.oldest_at]); }

std::size_t next_place(const FilePool& pool, std::size_t at) { return at + 1 == pool.capacity ? 0 : at + 1; }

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

// Queues the slot being filled, with the run it holds, if any.
void publish_job(FilePool& pool, FileRun* run) {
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
  s.run = run;
  pool.end.exchange(index + 1, std::memory_order_seq_cst);
  // Pair 2, the submitter's side: a reader still looking takes it, as does one that counts
  // itself asleep after these loads, since it looks before it sleeps. Otherwise one asleep
  // wakes. (Leaving a few jobs for later wakes to pick up lost them while the submitter did
  // not wait: a caller may look at the oldest job without ever waiting for it.) Jobs left to
  // the readers at work are taken by them, whatever the caller does next.
  wake_if_unwatched(pool, Unwatched::busy);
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

bool start_reader(FilePool& pool, bool for_device) {
  // A thread whose buffer cannot be had is not started.
  std::unique_ptr<ReadBuffer> buffer = make_read_buffer();
  std::unique_ptr<FileJob[]> run_files(new (std::nothrow) FileJob[MAX_RUN_FILES]);
  if (!buffer || !run_files) return false;
  // Room for every reader was reserved: the others' shares stay where they are.
  pool.readers.push_back({&pool, std::move(buffer), for_device, static_cast<unsigned>(pool.threads.size()),
                          std::move(run_files), nullptr, false});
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

unsigned pool_readers(const FilePool& pool) { return pool.first_readers.load(std::memory_order_relaxed); }

std::size_t pool_capacity(const FilePool& pool) { return pool.capacity; }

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

void submit_filled_job(FilePool& pool) { publish_job(pool, nullptr); }

void submit_run(FilePool& pool, FileRun& run) {
  job_to_fill(pool);
  publish_job(pool, &run);
}

bool pool_takes_runs(const FilePool& pool) { return pool.reads.elsewhere == nullptr; }

FileRun* oldest_run(const FilePool& pool) { return oldest_slot(pool).run; }

void FileRun::fill(FileJob& job, std::size_t i) const {
  const File& file = files[i];
  // Not held: a reader changing the directory's count would pull it from the submitter's
  // cache for every file. The run holds it while its files are read and finished.
  const std::shared_ptr<const os::File> unheld(std::shared_ptr<const os::File>(), dir.get());
  refill_file_job(job, unheld, dir_serial, path(i), file.name_start, file.stat_when);
}

void FileRun::clear() {
  dir.reset();
  dir_serial = 0;
  paths.clear();
  files.clear();
  verb = {};
  formed.clear();
  // A large file's line holds a mark for every 16 KiB of it: room that long is not kept.
  if (lines.capacity() > KEPT_LINES_ROOM) std::string().swap(lines);
  lines.clear();
  left.clear();
  read = 0;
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

}  // namespace vordex
