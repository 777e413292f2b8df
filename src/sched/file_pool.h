// Reader threads that run file jobs side by side, handed out and collected in the order they
// were submitted, so that whoever shows the results can show them in that order, each as soon
// as every one before it is shown. Only the thread that starts the pool submits and takes
// jobs back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "scan/file_job.h"

namespace vordex {

// What the pool reports of a job while it runs.
struct JobState {
  bool opened = false;      // its reading has started (JobProgress::opened)
  std::uint64_t marks = 0;  // marks due so far
  bool done = false;        // its outcome is filled in
};

struct FilePool;
struct StopFilePool {
  // Gives up the jobs still waiting or under way, and joins the readers.
  void operator()(FilePool* pool) const;
};
using FilePoolHandle = std::unique_ptr<FilePool, StopFilePool>;

// Jobs a pool holds at most, and the fewest that make one worth it. A reader that the system
// sets aside for a while holds up the line of its file and every line after it; the jobs
// queued behind it keep the other readers busy meanwhile.
inline constexpr std::size_t MAX_POOL_JOBS = 32768;
inline constexpr std::size_t MIN_POOL_JOBS = 512;

inline constexpr unsigned MAX_ELSEWHERE_RUN = 256;
// Files a reader opens and reads from the device in one batch, at most.
inline constexpr std::uint64_t MAX_BATCH_JOBS = 256;

// The jobs a reader's batches may hold under a limit of `open_files` descriptors: at most
// MAX_BATCH_JOBS, with room kept for the reader's other descriptors; 1 for no batches.
std::uint64_t batch_jobs_most(std::uint64_t open_files);
// The jobs the next batch takes, after one of `files` files of `bytes` in all (0 before the
// first): as many as are worth reading side by side, from 1 to `most`.
std::uint64_t next_batch_jobs(std::uint64_t files, std::uint64_t bytes, std::uint64_t most);

// Readers somewhere else (in other processes), for the pool's readers that stand for them.
class JobsElsewhere {
 public:
  virtual ~JobsElsewhere() = default;
  // Runs `count` jobs in a row for the pool's reader number `reader`, and fills in the outcome
  // and progress of each as run_file_job would; returns how many the reader's next run should
  // hold at most (0: as many as before). Throws nothing.
  virtual std::size_t run(unsigned reader, FileJob* const* jobs, JobProgress* const* progress,
                          std::size_t count) noexcept = 0;
};

// How the pool's readers read: large files of at least chunk_min_size by `chunks`, if any;
// the file `defer` names, if any, not at all (FileReader::defer); or each job by `elsewhere`.
struct PoolReads {
  ChunkReaders* chunks = nullptr;
  std::uint64_t chunk_min_size = 0;
  std::optional<os::Info> defer;
  // Readers beyond the first that read only while reads wait on the device, not memory, and
  // how a reader tells how often it has waited (null: os::thread_waits; a test gives another).
  unsigned device_readers = 0;
  std::uint64_t (*thread_waits)() = nullptr;
  // Where each reader's jobs run instead, up to elsewhere_run of them in its first run and
  // then as many as `elsewhere` says (at most MAX_ELSEWHERE_RUN), but for the first
  // local_readers, which read here; the others are numbered from 0 for `elsewhere`.
  JobsElsewhere* elsewhere = nullptr;
  unsigned elsewhere_run = 1;
  unsigned local_readers = 0;
  const SpreadReader* spread = nullptr;  // for the readers here (FileReader::spread)
  // Each reader here takes a descriptor table of its own (os::take_own_descriptor_table),
  // which needs os::own_descriptor_tables_work(); the large files that it leaves to the
  // submitter the submitter reads (FileJob::HandBack::left_to_caller).
  bool own_tables = false;
};

// Starts up to `readers` reader threads, and reads.device_readers more, over room for
// `capacity` jobs, each thread with its buffer made before it starts; null if not one could be
// started.
FilePoolHandle start_file_pool(unsigned readers, std::size_t capacity, PoolReads reads = {});
// The readers it runs, besides those for the device.
unsigned pool_readers(const FilePool& pool);
// False when the pool holds as many jobs as it will take: take the oldest back first.
bool pool_has_room(const FilePool& pool);
// Queues a job after every one before it.
void submit_job(FilePool& pool, FileJob job);
// The job that submit_filled_job queues next, in its slot already, for the caller to fill in
// whole (refill_file_job); the pool must have room. It holds what a job before it held, so
// that its path has room.
FileJob& job_to_fill(FilePool& pool);
// Queues the job from job_to_fill after every one before it.
void submit_filled_job(FilePool& pool);
// The oldest job's state now; if `changed_since` is given, first waits until it differs.
JobState oldest_job_state(FilePool& pool, const JobState* changed_since = nullptr);
// The oldest job's path, which its reader leaves as it is: valid until the job is taken.
std::string_view oldest_job_path(const FilePool& pool);
// The oldest job's size, once its state says it is open: its reader leaves its status as it is
// from then on.
std::uint64_t oldest_job_size(const FilePool& pool);
// The oldest job, once done: taken out of the pool.
FileJob take_oldest_job(FilePool& pool);
// The oldest job, once done, left in its slot until release_oldest_job, which gives the slot
// back for a job to come. The slot keeps the job's directory until then, or until
// let_go_of_directories.
FileJob& oldest_job(FilePool& pool);
void release_oldest_job(FilePool& pool);
void let_go_of_directories(FilePool& pool);
// Readers asleep for want of jobs now (a reader about to sleep counts), for tests.
unsigned sleeping_readers(const FilePool& pool);
// Readers for the device started so far, for tests.
unsigned device_readers_started(FilePool& pool);

}  // namespace vordex
