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
#include <string>
#include <string_view>
#include <vector>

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

// What the readers make of a file of a run as soon as it is read, when that is all that is to
// be made of it: appends it to `formed` and says true; false leaves the file to the submitter.
// Called on every reader side by side. Throws std::bad_alloc only.
class QuickFinish {
 public:
  virtual ~QuickFinish() = default;
  virtual bool finish_quickly(const FileJob& job, std::uint32_t expected, std::string& formed) const = 0;
  // How the console line of a file it finished ends, after its marks and a blank.
  virtual std::string_view line_end() const = 0;
};

// Files a run holds at most, and bytes of their paths: a reader takes a run whole, so that
// at a walk's end a run too long would keep the one reader that has it busy while the others
// wait.
inline constexpr std::size_t MAX_RUN_FILES = 64;
inline constexpr std::size_t MAX_RUN_PATH_BYTES = std::size_t{16} << 10;
// The room for a run's lines that a run keeps for the next one, at most.
inline constexpr std::size_t KEPT_LINES_ROOM = std::size_t{64} << 10;

// Files of one directory that one reader reads in turn, as one job of the pool: the submitter
// hands over and takes back a run at a time, not a file at a time, and each file that the
// reader finishes quickly costs the submitter only the copy of what was formed of it.
struct FileRun {
  struct File {
    std::uint32_t path_end;  // in `paths`, where its path ends; it starts where the last one's ended
    std::uint32_t name_start;
    std::uint32_t expected;
    FileJob::StatWhen stat_when;
    // The reader's: whether it finished the file, and then where what it formed ends in
    // `formed` (and its line in `lines`), and the file's size; otherwise the file is the next
    // of `left`, and whether its reading began and its marks tell how its line begins.
    bool quick;
    bool opened;
    std::uint32_t formed_end;  // within a run's paths, escaped: far below 4 GiB
    std::size_t line_end;      // a large file's line holds a mark for every 16 KiB of it
    std::uint64_t size;
    std::uint64_t marks;
  };
  // The submitter's, untouched by the readers: filled in before the run is queued.
  std::shared_ptr<const os::File> dir;  // as FileJob::dir
  std::uint64_t dir_serial = 0;
  const QuickFinish* quick = nullptr;
  // Where the files' lines are shown: the head of each ("Scanning "), empty where they are not.
  std::string_view verb;
  std::string paths;
  std::vector<File> files;
  // The reader's, once the run is queued; the submitter's again once it is done.
  std::string formed;
  std::string lines;          // the console lines of the files it finished, when `verb` is given
  std::vector<FileJob> left;  // the files it did not finish, in order, as they came
  std::size_t read = 0;       // files read: the rest, if any, it had no memory for

  // Whether the file would fit; a run always takes one.
  bool has_room(std::size_t path_size) const {
    return files.empty() || (files.size() < MAX_RUN_FILES && paths.size() + path_size <= MAX_RUN_PATH_BYTES);
  }
  bool full() const { return files.size() >= MAX_RUN_FILES || paths.size() >= MAX_RUN_PATH_BYTES; }
  std::string_view path(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : files[i - 1].path_end;
    return std::string_view(paths).substr(start, files[i].path_end - start);
  }
  // Makes `job` the job for file i, in its room; its directory is the run's, which it does not
  // hold: the job is to go before the run does.
  void fill(FileJob& job, std::size_t i) const;
  // Empty again, keeping its room.
  void clear();
};

// Starts up to `readers` reader threads, and reads.device_readers more, over room for
// `capacity` jobs, each thread with its buffer made before it starts; null if not one could be
// started.
FilePoolHandle start_file_pool(unsigned readers, std::size_t capacity, PoolReads reads = {});
// The readers it runs, besides those for the device.
unsigned pool_readers(const FilePool& pool);
// The jobs it holds at most.
std::size_t pool_capacity(const FilePool& pool);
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
// Queues a run of files after every job before it, in the room of a job; the pool must have
// room. The run is the readers' until the submitter has it back (oldest_run).
void submit_run(FilePool& pool, FileRun& run);
// Whether runs may be queued: not where readers stand for readers elsewhere.
bool pool_takes_runs(const FilePool& pool);
// The oldest job's run, if it is one, once done; null for a single file.
FileRun* oldest_run(const FilePool& pool);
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
