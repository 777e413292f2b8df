#include "sched/readers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vordex {
namespace {

constexpr unsigned MAX_READERS = 64;
// Reads in flight that a solid-state disk's queue wants for small files, which the readers for
// the device make up to when files come from it rather than from memory.
constexpr unsigned DEVICE_READS = 48;
// A build's first readers, at most, where the main thread finishes each file: it orders, formats
// and writes every line, which a few readers keep up with from memory; more only take its CPU
// time, and in one descriptor table queue at its lock (the figures are in doc/performance.md).
// From a disk, the readers for the device make up the rest. Where the readers finish the files
// in runs, in tables of their own, there is one per core.
constexpr unsigned MAX_BUILD_READERS = 8;
constexpr unsigned MAX_BUILD_READERS_OWN_TABLES = 12;
// A reader that waits for a page the cache no longer holds leaves its core idle until the
// disk answers, and a tree in the cache only in part (as most are: a cache gives up what was
// read a while ago) has such files scattered all through it, too few for the readers for the
// device to join in. With fewer cores than this, more readers than cores keep every core at
// work while a few of them wait; from memory the extra ones cost nothing measurable
// (doc/performance.md).
constexpr unsigned MIN_READERS = 8;
constexpr std::uint64_t MIB = std::uint64_t{1024} * 1024;
// The address space a reader thread takes: its stack and its buffer, rounded up for the
// guard page and the allocator's own.
constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t READER_COST = os::THREAD_STACK_SIZE + FILE_READ_SIZE + 64 * KIB;
constexpr std::uint64_t CHUNK_READER_COST = os::THREAD_STACK_SIZE + 512 * KIB + 64 * KIB;
// A lister's thread, and its share of the listings read ahead.
constexpr std::uint64_t LISTER_COST = os::THREAD_STACK_SIZE + 64 * KIB + 2 * LISTED_BYTES;
// Listers per reader, and at most: a directory lists many files, and its listing is quick.
constexpr unsigned READERS_PER_LISTER = 4;
constexpr unsigned MAX_LISTERS = 4;
// An update's walk skips most of the files it meets, and its listers bound it: more of them.
// A lister holds open only the directory it lists, one of those asked for ahead, so they need
// no more descriptors than a build's.
constexpr unsigned UPDATE_READERS_PER_LISTER = 2;
constexpr unsigned MAX_UPDATE_LISTERS = 6;
// Listers that stand for other processes' only wait for their answers, each opening the
// directory it is answered for: a few for each other process, and at most this many.
constexpr unsigned MAX_REMOTE_LISTERS = 16;
// The share of a limited address space that reader threads may take, and the share that files
// waiting in the pool may take, so that the rest of the run (the walk, the list, the lines)
// still has room: threads stop well before it is gone.
constexpr std::uint64_t THREAD_SHARE_DIVISOR = 4;
constexpr std::uint64_t JOB_SHARE_DIVISOR = 8;
// What a waiting file costs: its slot in the pool, its place in the scheduler, its path.
constexpr std::uint64_t JOB_COST = 512;

}  // namespace

namespace {
// Relaxed: told on the main thread before any reader or rank's server starts.
std::atomic<unsigned> chosen_readers{0};
std::atomic<unsigned> sharing_processes{1};
constexpr unsigned MIN_SHARE = 2;
}  // namespace

void choose_readers(unsigned count) { chosen_readers.store(count, std::memory_order_relaxed); }

void share_processors(unsigned processes) {
  sharing_processes.store(std::max(processes, 1u), std::memory_order_relaxed);
}

unsigned readers_from_environment() {
  if (const unsigned chosen = chosen_readers.load(std::memory_order_relaxed); chosen != 0)
    return std::min(chosen, MAX_READERS);
  return std::min(readers_in(std::getenv("VORDEX_THREADS")), MAX_READERS);
}

unsigned readers_in(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  unsigned long n = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    n = std::min(n * 10 + static_cast<unsigned long>(*text - '0'), 1UL << 20);
  return *text == '\0' ? static_cast<unsigned>(n) : 0;
}

unsigned readers_for_this_machine() {
  const unsigned chosen = readers_from_environment();
  if (chosen != 0) return chosen;
  // Each process that shares the CPUs its share of them: one reader for each of all of them
  // would have a thread for every CPU in each process, more than the system keeps busy. Two
  // at least, so that one that keeps a CPU for its walk still reads.
  const unsigned all = os::hardware_threads();
  const unsigned share = all / sharing_processes.load(std::memory_order_relaxed);
  return std::min(std::max(share, std::min(all, MIN_SHARE)), MAX_READERS);
}

namespace {

// How many threads of `cost` bytes each the address-space limit leaves room for, up to want.
unsigned threads_room(unsigned want, std::uint64_t cost, std::uint64_t budget) {
  return static_cast<unsigned>(std::min<std::uint64_t>(want, budget / cost));
}

}  // namespace

ReaderPlan plan_readers(const MachineFacts& f) {
  ReaderPlan plan;
  const bool remote = f.remote != 0;
  // Remote readers are as many as they are, each of them one process's readers.
  const unsigned chosen = remote ? f.remote : f.chosen;
  // One on a rotating disk, where reading several files at once makes every read wait for
  // the heads to move; elsewhere one per core but at least MIN_READERS (one core is the
  // program as it always was, one reader), and more while reads wait on the device.
  const bool rotating = chosen == 0 && f.rotating;
  const unsigned cores = f.cores;
  unsigned readers = chosen != 0 ? chosen : rotating ? 1 : cores < 2 ? cores : std::max(cores, MIN_READERS);
  // With remote readers, this process reads too, on the cores its walk leaves.
  const unsigned here = remote ? cores : 0;
  const unsigned local = here > 1 ? here - 1 : 0;
  readers += local;
  if (chosen == 0 && f.jobs_hold_directories && !(f.in_runs && f.own_tables))
    readers = std::min(readers, f.own_tables ? MAX_BUILD_READERS_OWN_TABLES : MAX_BUILD_READERS);
  // They join in once the first readers' threads wait on the device, which only some systems
  // count.
  unsigned device_readers =
      chosen != 0 || rotating || !f.counts_thread_waits ? 0 : DEVICE_READS - std::min(DEVICE_READS, readers);
  // Files waiting in the pool may hold their directories open, beside the walk's own and one
  // file per reader: the pool takes as many as the open-file limit leaves room for. Where that
  // is too few to be worth a pool, one reader keeps the descriptors for the walk.
  constexpr std::uint64_t WALK_AND_SPARE = 64 + 32 + MAX_LISTINGS_AHEAD + MAX_LISTERS + MAX_REMOTE_LISTERS;
  const std::uint64_t limit = f.open_file_limit;
  // Only the readers here hold a file open each: remote ones open theirs in their own process.
  const std::uint64_t holding = remote ? local : readers;
  // The readers for the device fit in what the first readers leave, or there are none.
  if (limit < WALK_AND_SPARE + holding + device_readers + MIN_POOL_JOBS) device_readers = 0;
  const std::uint64_t room =
      limit > WALK_AND_SPARE + holding + device_readers ? limit - WALK_AND_SPARE - holding - device_readers : 0;
  // A check's waiting files hold no descriptors: only a build needs the room for them. Every
  // reader holds its file's, though, beside the list and the standard ones: a check has as
  // many readers as the limit leaves room for, and reads alone when that is fewer than two.
  if (f.jobs_hold_directories && room < MIN_POOL_JOBS) readers = 1;
  constexpr std::uint64_t CHECK_SPARE = 16;
  if (!f.jobs_hold_directories && readers > 1) {
    const std::uint64_t fit = limit > CHECK_SPARE ? limit - CHECK_SPARE : 0;
    readers = fit < 2 ? 1 : static_cast<unsigned>(std::min<std::uint64_t>(readers, fit));
    device_readers = static_cast<unsigned>(std::min<std::uint64_t>(device_readers, fit > readers ? fit - readers : 0));
  }
  const std::uint64_t space = f.address_space;
  std::uint64_t jobs = f.jobs_hold_directories ? std::min<std::uint64_t>(room, MAX_POOL_JOBS) : MAX_POOL_JOBS;
  if (space != UINT64_MAX) jobs = std::min(jobs, space / JOB_SHARE_DIVISOR / JOB_COST);
  if (jobs < MIN_POOL_JOBS) readers = 1;
  // Files for remote readers wait in the pool, whatever the room: a pool with none would
  // never take one. The walk frees descriptors when it runs out of them, as without a pool.
  if (remote) jobs = std::max<std::uint64_t>(jobs, 1);
  std::uint64_t budget = space == UINT64_MAX ? UINT64_MAX : space / THREAD_SHARE_DIVISOR;
  // One core of its own: one reader, and the readers for the device once reads wait on it,
  // so that a cold tree keeps the device's queue as full as on many cores.
  const bool one_core_pool =
      chosen == 0 && !rotating && cores == 1 && device_readers > 0 && jobs >= MIN_POOL_JOBS && !remote;
  if (readers == 1 && !remote && !one_core_pool) {
    // One reader asked for is the program as it always was, four helpers for a large file
    // included; one reader for a rotating disk reads a large file front to back, as the
    // disk likes it.
    if (chosen != 0) {
      plan.chunk_readers = threads_room(4, CHUNK_READER_COST, budget);
      plan.chunk_min_size = 4 * MIB;
    }
    return plan;
  }
  // With files read side by side, only a file large enough to keep the readers waiting on it
  // is worth cutting into chunks. Readers come first in the address space's share; chunk
  // readers get what is left of it.
  const unsigned pool_size = threads_room(readers, READER_COST, budget);
  if (pool_size < (remote || one_core_pool ? 1 : 2)) return plan;
  budget -= pool_size * READER_COST;
  // Chunk readers come before the readers for the device: a large file is read by them at
  // any time.
  device_readers = pool_size < readers ? 0 : threads_room(device_readers, READER_COST, budget / 2);
  // A pool on one core is worth its hand-offs only for the readers for the device.
  if (one_core_pool && device_readers == 0) return plan;
  budget -= device_readers * READER_COST;
  // The pool's first readers read here, the rest stand for remote ones, which cut their large
  // files themselves; the first of those is kept whatever the limits, or no other process
  // would read.
  const unsigned local_in_pool = !remote ? pool_size : std::min(local, pool_size > 1 ? pool_size - 1 : 0);
  plan.pool_readers = pool_size;
  plan.device_readers = device_readers;
  plan.jobs = jobs;
  plan.local_in_pool = local_in_pool;
  plan.chunk_readers = local_in_pool > 0 ? threads_room(local_in_pool, CHUNK_READER_COST, budget) : 0;
  plan.chunk_min_size = 16 * MIB;
  // Readers with descriptor tables of their own do not queue at the process's lock. Readers
  // for other processes keep the process's: a large file read elsewhere is read through it.
  plan.own_tables = !remote && f.own_tables;
  // A check's search for new files has listers where the limit leaves their listings room
  // beside the readers' files; it lists alone otherwise, freeing what it holds as it must.
  const bool check_lists = f.walks_after && limit >= WALK_AND_SPARE + holding + device_readers + CHECK_SPARE;
  if (!f.jobs_hold_directories && !check_lists) return plan;
  // Listers, in what the threads before them leave of the share; the chunk readers' part
  // only if they started.
  const auto listers_in = [&](std::uint64_t left, unsigned& listers, unsigned& remote_listers) {
    const unsigned per = f.skips_listed ? UPDATE_READERS_PER_LISTER : READERS_PER_LISTER;
    const unsigned want = std::min(f.skips_listed ? MAX_UPDATE_LISTERS : MAX_LISTERS, (pool_size + per - 1) / per);
    // A process that leaves every file to remote readers leaves its directories to remote
    // listers too.
    listers = remote && local_in_pool == 0 ? 0 : threads_room(want, LISTER_COST, left);
    if (f.remote_listers == 0) return;
    left -= std::min<std::uint64_t>(left, listers * LISTER_COST);
    remote_listers = threads_room(std::min(f.remote_listers, MAX_REMOTE_LISTERS), LISTER_COST, left);
  };
  const std::uint64_t with_chunks = budget - std::min<std::uint64_t>(budget, pool_size * CHUNK_READER_COST);
  listers_in(plan.chunk_readers > 0 ? with_chunks : budget, plan.listers, plan.remote_listers);
  listers_in(budget, plan.listers_without_chunks, plan.remote_listers_without_chunks);
  return plan;
}

std::uint64_t address_space_left(std::uint64_t reserve) {
  const std::uint64_t limit = os::address_space_limit();
  if (limit == UINT64_MAX) return limit;
  const std::uint64_t taken = os::address_space_used() + reserve;
  return limit > taken ? limit - taken : 0;
}

namespace {

// The facts of this machine and process that every plan reads, in an address space that keeps
// `reserve` back.
MachineFacts facts_here(std::uint64_t reserve) {
  MachineFacts facts;
  facts.chosen = readers_from_environment();
  facts.cores = readers_for_this_machine();
  facts.counts_thread_waits = os::counts_thread_waits();
  facts.own_tables = os::own_descriptor_tables_work();
  facts.open_file_limit = os::open_file_limit();
  facts.address_space = address_space_left(reserve);
  return facts;
}

}  // namespace

ReaderPlan plan_served_readers(std::uint64_t reserve) { return plan_readers(facts_here(reserve)); }

Readers start_readers_for(const os::Info& where, const ReadersFor& what) {
  const bool jobs_hold_directories = what.jobs_hold_directories;
  const bool walks_after = what.walks_after;
  const std::optional<os::Info>& defer = what.defer;
  Offload* remote = what.remote;
  Readers r;
  r.defer = defer;
  r.own_buffer = make_read_buffer();
  if (!r.own_buffer) throw std::bad_alloc();
  if (remote != nullptr && remote->readers() == 0) remote = nullptr;
  // What is mapped already is not to be had, and MPI's messages need room to come in.
  MachineFacts facts = facts_here(remote != nullptr ? MESSAGES_RESERVE : 0);
  facts.remote = remote != nullptr ? remote->readers() : 0;
  // Remote listers list a build's directories; a check's search for new files lists here.
  const bool remote_listers = jobs_hold_directories && remote != nullptr && remote->listers() != nullptr;
  facts.remote_listers = remote_listers ? remote->listers()->count() : 0;
  // Asked only where it decides anything: the disk's kind is read from the system's files.
  facts.rotating = facts.remote == 0 && facts.chosen == 0 && os::on_rotating_disk(where.device);
  facts.jobs_hold_directories = jobs_hold_directories;
  facts.walks_after = walks_after;
  facts.skips_listed = what.skips_listed;
  facts.in_runs = what.in_runs;
  const ReaderPlan plan = plan_readers(facts);
  if (plan.pool_readers == 0) {
    if (plan.chunk_readers > 0) r.chunks = start_chunk_readers(plan.chunk_readers);
    r.chunk_min_size = plan.chunk_min_size;
    return r;
  }
  if (plan.chunk_readers > 0) r.chunks = start_chunk_readers(plan.chunk_readers);
  r.chunk_min_size = plan.chunk_min_size;
  PoolReads reads{r.chunks.get(), r.chunk_min_size, defer, plan.device_readers};
  reads.own_tables = plan.own_tables;
  if (remote != nullptr) {
    reads.elsewhere = remote;
    reads.elsewhere_run = remote->first_run();
    reads.local_readers = plan.local_in_pool;
    reads.spread = remote->spread();
  }
  r.pool = start_file_pool(plan.pool_readers, static_cast<std::size_t>(plan.jobs), reads);
  if (!r.pool) {
    r.chunks.reset();
    return r;
  }
  if (remote != nullptr) remote->start();
  if (jobs_hold_directories || walks_after) {
    const unsigned listers = r.chunks ? plan.listers : plan.listers_without_chunks;
    if (remote_listers) {
      r.listers = start_listers(listers, remote->listers(),
                                r.chunks ? plan.remote_listers : plan.remote_listers_without_chunks);
    } else {
      r.listers = start_listers(listers);
    }
  }
  return r;
}

FileReader own_reader(const Readers& readers) {
  return {readers.own_buffer.get(), readers.chunks.get(), readers.chunk_min_size, nullptr,
          readers.defer ? &*readers.defer : nullptr};
}

}  // namespace vordex
