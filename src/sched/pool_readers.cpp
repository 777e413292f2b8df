// The pool's reader loops: a reader takes jobs in order, from memory a few at a time, from the
// device a batch at a time (its files opened first, then read ahead together), or, standing
// for readers elsewhere, a run at a time handed to them. The rules they keep are at the top of
// file_pool.cpp.

#include <array>
#include <thread>

#include "console/console.h"
#include "sched/file_pool_state.h"

namespace vordex {
namespace {

// A reader for the device waits here while reads come from memory.
void wait_for_device(FilePool& pool) {
  for (;;) {
    const std::uint32_t epoch = pool.device_epoch.load(std::memory_order_seq_cst);
    if (pool.from_device.load(std::memory_order_seq_cst) || pool.stopping.load(std::memory_order_seq_cst)) return;
    os::wait_for_change(pool.device_epoch, epoch);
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
    const std::size_t next =
        pool.reads.elsewhere->run(self.number - pool.reads.local_readers, jobs.data(), progress_of.data(), count);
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

// What a run's file reports, kept for its line: no one watches it while it is read.
class CountedProgress final : public JobProgress {
 public:
  void opened() override { was_opened = true; }
  void add_marks(std::uint64_t count) override { marks += count; }
  void before_wait() override {}
  bool was_opened = false;
  std::uint64_t marks = 0;
};

// Finishes file i of a run, read as `job`: here, if the run's mode can, or else it is left to
// the submitter. False, with nothing kept of it, when memory ran out.
bool finish_in_run(FileRun& r, std::size_t i, FileJob& job, const CountedProgress& progress) noexcept {
  FileRun::File& file = r.files[i];
  file.size = job.info ? job.info->size : 0;
  file.opened = progress.was_opened;
  file.marks = progress.marks;
  try {
    if (job.hand_back == FileJob::HandBack::none && r.quick != nullptr &&
        r.quick->finish_quickly(job, file.expected, r.formed)) {
      // Its line as the main thread would show it, read as it goes: the head once open, the
      // marks, a blank and the mode's end.
      if (!r.verb.empty()) {
        r.lines.append(r.verb);
        append_console_text(r.lines, job.path);
        r.lines += ' ';
        append_marks(r.lines, progress.marks);
        r.lines += ' ';
        r.lines.append(r.quick->line_end());
        file.line_end = r.lines.size();
      }
      file.quick = true;
      file.formed_end = static_cast<std::uint32_t>(r.formed.size());
      return true;
    }
    file.quick = false;
    r.left.push_back(std::move(job));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Asks for a job's two lines: the one its reader writes, and the one it reads.
void prefetch_job(const PoolSlot& s) {
  const auto* line = reinterpret_cast<const char*>(&s);
  __builtin_prefetch(line, 1);
  __builtin_prefetch(line + CACHE_LINE);
}

}  // namespace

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
  std::array<FileJob*, DEVICE_RUN> jobs{};
  std::array<os::File, DEVICE_RUN> files;  // a batch's, each closed once read
  std::array<const os::File*, DEVICE_RUN> to_read{};
  std::array<std::uint64_t, DEVICE_RUN> sizes{};  // of to_read's files
  FileJob* const run_files = self.run_files.get();
  // Opens count of `jobs`, reads them ahead in one batch and reads each, calling ended(i) as
  // each ends.
  const auto read_batch = [&](std::uint64_t count, JobProgress* const* progress, const auto& ended) {
    std::size_t opened = 0;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      FileJob& job = *jobs[i];
      files[i] = open_file_job(job, reader);
      if (!files[i]) {
        // Ended at its opening: told at once, not after the batch, since a large file left to
        // the main thread holds the chunk readers for it until it is taken back.
        ended(i);
        continue;
      }
      to_read[opened++] = &files[i];
      bytes += std::min(job.info->size, BATCH_BYTES);
    }
    batch_jobs = next_batch_jobs(opened, bytes, batch_most);
    // In the order of their inodes, which is most often the order of their blocks: each read
    // then starts where the one before it ended, and joins it in one request to the disk. (A
    // directory lists its files in the order of its own index, not of where they lie.)
    const auto job_of = [&](const os::File* f) -> const FileJob& {
      return *jobs[static_cast<std::size_t>(f - files.data())];
    };
    std::sort(to_read.begin(), to_read.begin() + static_cast<std::ptrdiff_t>(opened),
              [&](const os::File* a, const os::File* b) { return job_of(a).info->inode < job_of(b).info->inode; });
    for (std::size_t i = 0; i < opened; ++i) sizes[i] = job_of(to_read[i]).info->size;
    // Whether the thread waited in the batch, on the device or for room in its queue: the
    // reads may all be in by the time the submission returns.
    const std::uint64_t waits_before = judges ? pool.reads.thread_waits() : 0;
    os::read_ahead_together(to_read.data(), sizes.data(), opened);
    const bool waited = judges && pool.reads.thread_waits() != waits_before;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!files[i]) continue;
      read_file_job(*jobs[i], files[i], *progress[i], reader);
      files[i].close();
      // The batch's one wait stands for each of its reads, which came from the device then,
      // though this one no longer waits.
      if (waited) ++judge.batch_waits;
      ended(i);
    }
  };
  std::array<JobProgress*, DEVICE_RUN> progress_of{};
  std::array<CountedProgress, DEVICE_RUN> counted;
  std::array<JobProgress*, DEVICE_RUN> counted_of{};
  for (std::size_t i = 0; i < DEVICE_RUN; ++i) counted_of[i] = &counted[i];
  // The files of runs in a row, read in turn, from the device in batches as single files are
  // (across the runs, as a directory of a few files is a batch of a few); each finished here
  // if its run's mode can. From the first file of a run that memory runs out for, the
  // submitter reads the run's files.
  std::array<std::size_t, DEVICE_RUN> owner{}, index{};  // of each file of a step: its run, its place there
  std::array<bool, DEVICE_RUN> whole{};
  std::uint64_t runs_read = 0, run_files_read = 0;
  const auto read_runs = [&](PoolProgress* const progress, std::size_t count, bool batch) {
    for (std::size_t r = 0; r < count; ++r) {
      FileRun& group = *progress[r].job_slot().run;
      group.formed.clear();
      group.left.clear();
      group.read = 0;
      whole[r] = true;
      run_files_read += group.files.size();
    }
    runs_read += count;
    // Room for a batch across runs, made when first needed; without it, batches of a run's
    // length at most.
    if (batch && count > 1 && !self.batch_files) self.batch_files.reset(new (std::nothrow) FileJob[DEVICE_RUN]);
    FileJob* const store = self.batch_files ? self.batch_files.get() : run_files;
    const std::size_t room = self.batch_files ? DEVICE_RUN : MAX_RUN_FILES;
    const auto judged = [&](std::size_t) {
      if (judges) judge_job(pool, judge);
    };
    std::size_t run_at = 0, file_at = 0;
    while (run_at < count && !pool.stopping.load(std::memory_order_relaxed)) {
      const std::size_t most = batch ? std::min<std::size_t>(room, batch_jobs) : 1;
      std::size_t step = 0;
      while (step < most && run_at < count) {
        const FileRun& group = *progress[run_at].job_slot().run;
        if (!whole[run_at] || file_at == group.files.size()) {
          ++run_at;
          file_at = 0;
          continue;
        }
        try {
          group.fill(store[step], file_at);
        } catch (const std::bad_alloc&) {
          whole[run_at] = false;
          continue;
        }
        jobs[step] = &store[step];
        counted[step] = CountedProgress();
        owner[step] = run_at;
        index[step++] = file_at++;
      }
      if (step == 0) break;
      if (batch) {
        read_batch(step, counted_of.data(), judged);
      } else {
        run_file_job(store[0], counted[0], reader);
        judged(0);
      }
      for (std::size_t i = 0; i < step; ++i) {
        FileRun& group = *progress[owner[i]].job_slot().run;
        if (!whole[owner[i]]) continue;
        if (finish_in_run(group, index[i], store[i], counted[i]))
          ++group.read;
        else
          whole[owner[i]] = false;
      }
    }
  };
  for (;;) {
    // From memory a job's lines and its path are misses on lines the submitter just wrote;
    // a run of them asked for at once arrives in the time of one. From the device a run is
    // opened first and read ahead in one batch, when this thread can: a directory's files lie
    // side by side on the disk, and the batch reaches it as a few large requests. Without
    // the batch a run would hold back reads that other readers could have in flight.
    const bool from_device = pool.from_device.load(std::memory_order_relaxed);
    const bool batch = from_device && batches && os::reads_ahead_together();
    std::uint64_t count = batch ? batch_jobs : from_device ? 1 : LOCAL_RUN;
    // A run of files is many jobs already: from memory one run at a time, from the device
    // as many as make a batch, by the files of the runs read so far.
    if (self.takes_runs)
      count = batch ? std::clamp<std::uint64_t>(batch_jobs * runs_read / std::max<std::uint64_t>(run_files_read, 1), 1,
                                                DEVICE_RUN)
                    : 1;
    const std::uint64_t first = take_job(pool, self.for_device, &count, &judge.sleeps);
    if (first == NO_JOB) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      run[i] = PoolProgress(pool, first + i);
      prefetch_job(run[i].job_slot());
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      PoolSlot& s = run[i].job_slot();
      if (s.run != nullptr) {
        self.takes_runs = true;
        __builtin_prefetch(s.run->paths.data());
      } else {
        __builtin_prefetch(s.job.path.data());
      }
    }
    std::uint64_t singles = 0;  // the single files among them, to read together
    const auto end_singles = [&](std::uint64_t to) {
      if (singles == 0) return;
      const std::uint64_t from = to - singles;
      singles = 0;
      const auto ended = [&](std::uint64_t i) {
        if (judges) judge_job(pool, judge);
        end_job(pool, run[from + i], first + from + i);
      };
      if (!batch) {
        for (std::uint64_t i = 0; i < to - from; ++i) {
          run_file_job(run[from + i].job_slot().job, run[from + i], reader);
          ended(i);
        }
        return;
      }
      for (std::uint64_t i = 0; i < to - from; ++i) {
        jobs[i] = &run[from + i].job_slot().job;
        progress_of[i] = &run[from + i];
      }
      read_batch(to - from, progress_of.data(), ended);
    };
    for (std::uint64_t i = 0; i < count;) {
      if (run[i].job_slot().run == nullptr) {
        ++singles;
        ++i;
        continue;
      }
      end_singles(i);
      std::uint64_t runs = 1;
      while (i + runs < count && run[i + runs].job_slot().run != nullptr) ++runs;
      read_runs(&run[i], runs, batch);
      for (std::uint64_t r = 0; r < runs; ++r) end_job(pool, run[i + r], first + i + r);
      i += runs;
    }
    end_singles(count);
  }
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
