#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "crc/crc32.h"
#include "sched/file_pool.h"
#include "support/files.h"

namespace vordex {
namespace {

using namespace std::chrono_literals;

std::uint32_t crc_of(const std::string& bytes) {
  return crc_update(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()), ~0u) ^ ~0u;
}

FileJob job_for(const test::TempDir& dir, int i) {
  return make_file_job(nullptr, dir / std::to_string(i), 0, FileJob::StatWhen::never);
}

// Takes back the oldest job once it is done.
FileJob take_oldest_when_done(FilePool& pool) {
  JobState state = oldest_job_state(pool);
  while (!state.done) state = oldest_job_state(pool, &state);
  return take_oldest_job(pool);
}

// Takes back the oldest job once done, and checks it read file i.
void expect_oldest(FilePool& pool, int i) {
  const FileJob job = take_oldest_when_done(pool);
  ASSERT_EQ(job.outcome, FileJob::Outcome::checksummed) << i;
  EXPECT_EQ(job.crc, crc_of(std::to_string(i))) << i;
}

// Waits, within reason, until every reader of the pool is asleep.
bool all_asleep(const FilePool& pool) {
  // Readers for the device that read now sleep as the others do, and count too.
  for (int i = 0; i < 2000 && sleeping_readers(pool) < pool_readers(pool); ++i) std::this_thread::sleep_for(1ms);
  return sleeping_readers(pool) >= pool_readers(pool);
}

// The submitter draws each file's line from the states it sees while the file is read, so every
// state must be one the job really passed through: a line must never show its ending without
// its head, or its marks before it.
TEST(FilePool, EveryStateSeenIsOneTheJobPassedThrough) {
  test::TempDir dir;
  constexpr int FILES = 64;
  for (int i = 0; i < FILES; ++i) test::write_file(dir / std::to_string(i), std::to_string(i));
#ifdef _WIN32
  constexpr int ROUNDS = 50;  // each open costs wine a round trip to its server
#else
  constexpr int ROUNDS = 1000;
#endif
  const FilePoolHandle pool = start_file_pool(8, MIN_POOL_JOBS);
  ASSERT_NE(pool, nullptr);
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < FILES; ++i) submit_job(*pool, job_for(dir, i));
    for (int i = 0; i < FILES; ++i) {
      JobState state;
      do {
        state = oldest_job_state(*pool);
        if (state.marks > 0) {
          ASSERT_TRUE(state.opened) << "round " << round << ", file " << i;
        }
      } while (!state.done);
      ASSERT_TRUE(state.opened) << "round " << round << ", file " << i;
      ASSERT_EQ(state.marks, 1u) << "round " << round << ", file " << i;
      const FileJob job = take_oldest_job(*pool);
      ASSERT_EQ(job.outcome, FileJob::Outcome::checksummed);
      EXPECT_EQ(job.crc, crc_of(std::to_string(i)));
    }
  }
}

// Readers with nothing to do fall asleep; each job submitted then must wake one, whether it
// comes alone or while others are still waking, and none may be lost.
// Also beside readers for the device, which wait while files come from memory and must take
// no wake-up meant for the others, and which read too once every job counts as one that
// waited on the device.
TEST(FilePool, SleepingReadersWakeForEveryJob) {
  test::TempDir dir;
  for (int i = 0; i < 8; ++i) test::write_file(dir / std::to_string(i), std::to_string(i));
  struct Case {
    unsigned device_readers;
    std::uint64_t (*thread_waits)();  // null: the system's count
  };
  // A thread that waits all the time, as one reading from a disk does.
  const auto always_waiting = []() -> std::uint64_t {
    static std::atomic<std::uint64_t> waits{0};
    return waits += 1000;
  };
  for (const Case c : {Case{0, nullptr}, Case{3, nullptr}, Case{3, always_waiting}}) {
    PoolReads reads;
    reads.device_readers = c.device_readers;
    reads.thread_waits = c.thread_waits;
    const FilePoolHandle pool = start_file_pool(4, MIN_POOL_JOBS, reads);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool_readers(*pool), 4u);
    for (const int burst : {1, 2, 8, 400}) {
      ASSERT_TRUE(all_asleep(*pool)) << burst;
      for (int i = 0; i < burst; ++i) submit_job(*pool, job_for(dir, i % 8));
      for (int i = 0; i < burst; ++i) expect_oldest(*pool, i % 8);
    }
    // One job at a time, each submitted just as the readers may be going to sleep.
    for (int round = 0; round < 200; ++round) {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 2));
      submit_job(*pool, job_for(dir, round % 8));
      expect_oldest(*pool, round % 8);
    }
  }
}

// The readers for the device start once the reads wait on the device, and not before: a run
// from memory never needs them.
TEST(FilePool, ReadersForTheDeviceStartOnlyOnceReadsWait) {
  test::TempDir dir;
  for (int i = 0; i < 8; ++i) test::write_file(dir / std::to_string(i), std::to_string(i));
  const auto never_waiting = []() -> std::uint64_t { return 0; };
  const auto always_waiting = []() -> std::uint64_t {
    static std::atomic<std::uint64_t> waits{0};
    return waits += 1000;
  };
  const struct {
    std::uint64_t (*thread_waits)();
    unsigned started;
  } cases[] = {{never_waiting, 0}, {always_waiting, 3}};
  for (const auto& c : cases) {
    PoolReads reads;
    reads.device_readers = 3;
    reads.thread_waits = c.thread_waits;
    const FilePoolHandle pool = start_file_pool(2, MIN_POOL_JOBS, reads);
    ASSERT_NE(pool, nullptr);
    // Enough for every first reader to have judged its jobs, whichever took them.
    for (int i = 0; i < 200; ++i) {
      submit_job(*pool, job_for(dir, i % 8));
      expect_oldest(*pool, i % 8);
    }
    EXPECT_EQ(device_readers_started(*pool), c.started);
  }
}

// A full ring takes nothing more until its oldest job is taken back, and the slots it reuses
// then hold the new jobs, not the old ones.
TEST(FilePool, FullRingTakesMoreOnlyOnceTheOldestIsBack) {
  test::TempDir dir;
  for (int i = 0; i < 8; ++i) test::write_file(dir / std::to_string(i), std::to_string(i));
  constexpr int CAPACITY = 4;
  const FilePoolHandle pool = start_file_pool(2, CAPACITY);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < CAPACITY; ++i) {
    ASSERT_TRUE(pool_has_room(*pool)) << i;
    submit_job(*pool, job_for(dir, i));
  }
  EXPECT_FALSE(pool_has_room(*pool));
  for (int i = 0; i < 8; ++i) {
    expect_oldest(*pool, i);
    EXPECT_TRUE(pool_has_room(*pool)) << i;
    if (i + CAPACITY < 8) submit_job(*pool, job_for(dir, i + CAPACITY));
  }
}

// A pool stopped with jobs waiting and under way ends at once: its readers give up the file
// they read and take no more.
TEST(FilePool, StopsWithJobsStillWaiting) {
  test::TempDir dir;
  test::write_file(dir / "big", std::string(64 << 20, 'v'));
  FilePoolHandle pool = start_file_pool(2, MIN_POOL_JOBS);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 100; ++i) submit_job(*pool, make_file_job(nullptr, dir / "big", 0, FileJob::StatWhen::never));
  std::this_thread::sleep_for(20ms);  // the first ones are under way
  pool.reset();
}

// Readers whose files are read elsewhere take them in runs: the first as long as the pool was
// told, each later one no longer than the run before said, so that a run of large files does
// not hold one process up for long while the others wait for the end.
struct Elsewhere final : JobsElsewhere {
  std::size_t next = 3;  // what each run says of the one after it
  std::atomic<bool> all_submitted{false};
  std::mutex lock;
  std::vector<std::size_t> runs;
  // Runs them in pretence.
  std::size_t run(unsigned, FileJob* const* jobs, JobProgress* const*, std::size_t count) noexcept override {
    while (!all_submitted.load()) std::this_thread::sleep_for(1ms);
    for (std::size_t i = 0; i < count; ++i) jobs[i]->outcome = FileJob::Outcome::checksummed;
    const std::lock_guard guard(lock);
    runs.push_back(count);
    return next;
  }
};

TEST(FilePool, EachRunElsewhereHoldsWhatTheRunBeforeSaid) {
  Elsewhere elsewhere;
  PoolReads reads;
  reads.elsewhere = &elsewhere;
  reads.elsewhere_run = 8;
  const FilePoolHandle pool = start_file_pool(1, MIN_POOL_JOBS, reads);
  ASSERT_NE(pool, nullptr);
  constexpr std::size_t FILES = 100;
  for (std::size_t i = 0; i < FILES; ++i)
    submit_job(*pool, make_file_job(nullptr, std::to_string(i), 0, FileJob::StatWhen::never));
  elsewhere.all_submitted.store(true);
  for (std::size_t i = 0; i < FILES; ++i) {
    EXPECT_EQ(take_oldest_when_done(*pool).outcome, FileJob::Outcome::checksummed) << i;
  }
  const std::lock_guard guard(elsewhere.lock);
  ASSERT_GE(elsewhere.runs.size(), 2u);
  EXPECT_LE(elsewhere.runs[0], 8u);
  EXPECT_EQ(*std::max_element(elsewhere.runs.begin() + 1, elsewhere.runs.end()), 3u);
  EXPECT_EQ(std::accumulate(elsewhere.runs.begin(), elsewhere.runs.end(), std::size_t{0}), FILES);
}

// Runs as long as a run can be, one job shorter and one longer, asked first or by the run
// before: none is longer than the arrays a reader keeps for a run.
TEST(FilePool, RunsElsewhereAtTheLongestRunsEdge) {
  constexpr unsigned MOST = MAX_ELSEWHERE_RUN;
  const struct {
    unsigned first;
    std::size_t next;
  } cases[] = {{MOST - 1, MOST - 1}, {MOST, MOST}, {MOST + 1, MOST + 1}, {1, MOST + 1}, {MOST + 1, 1}};
  for (const auto& c : cases) {
    Elsewhere elsewhere;
    elsewhere.next = c.next;
    PoolReads reads;
    reads.elsewhere = &elsewhere;
    reads.elsewhere_run = c.first;
    constexpr std::size_t FILES = 4 * MOST;
    const FilePoolHandle pool = start_file_pool(1, FILES, reads);
    ASSERT_NE(pool, nullptr);
    for (std::size_t i = 0; i < FILES; ++i)
      submit_job(*pool, make_file_job(nullptr, std::to_string(i), 0, FileJob::StatWhen::never));
    elsewhere.all_submitted.store(true);
    for (std::size_t i = 0; i < FILES; ++i) {
      ASSERT_EQ(take_oldest_when_done(*pool).outcome, FileJob::Outcome::checksummed) << i;
    }
    const std::lock_guard guard(elsewhere.lock);
    const std::size_t shown = c.first * 1000 + c.next;
    // The first takes what was there by then.
    EXPECT_LE(elsewhere.runs[0], std::min<std::size_t>(c.first, MOST)) << shown;
    EXPECT_EQ(*std::max_element(elsewhere.runs.begin() + 1, elsewhere.runs.end()), std::min<std::size_t>(c.next, MOST))
        << shown;
    EXPECT_EQ(std::accumulate(elsewhere.runs.begin(), elsewhere.runs.end(), std::size_t{0}), FILES) << shown;
  }
}

// A batch never holds more files than its reader's arrays, or its descriptors, take.
TEST(FilePool, BatchSizesStayWithinTheirBounds) {
  constexpr std::uint64_t MOST = MAX_BATCH_JOBS, MIB = 1 << 20, BATCH = 8 * MIB;  // what a batch reads, about
  const struct {
    std::uint64_t open_files, most;
  } limits[] = {{0, 1},         {64, 1}, {65, 33}, {MOST + 31, MOST - 1}, {MOST + 32, MOST}, {MOST + 33, MOST},
                {1 << 20, MOST}};
  for (const auto& l : limits) EXPECT_EQ(batch_jobs_most(l.open_files), l.most) << l.open_files;
  const struct {
    std::uint64_t files, bytes, most, next;
  } cases[] = {
      {0, 0, MOST, 16},
      {0, 0, 8, 8},  // the first batch
      {1, 0, MOST, MOST},
      {MOST, MOST, MOST, MOST},
      {MOST, MOST, MOST - 1, MOST - 1},
      {1, BATCH / (MOST + 1), MOST, MOST},
      {1, BATCH / MOST, MOST, MOST},
      {1, BATCH / MOST + 1, MOST, MOST - 1},
      {1, BATCH, MOST, 1},
      {1, BATCH + 1, MOST, 1},
      {3, 64 * MIB, MOST, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_batch_jobs(c.files, c.bytes, c.most), c.next) << c.files << " " << c.bytes << " " << c.most;
}

#ifndef _WIN32
// From the device, readers with tables of their own open a run of files first and read them
// after one batch has brought them in. Every job still ends as it would alone, in its own
// place: files of every size, and those the opening ends (missing, a directory, a FIFO).
TEST(FilePool, BatchFromTheDeviceEndsEveryJobAsAlone) {
  if (!os::own_descriptor_tables_work()) GTEST_SKIP() << "no tables of a thread's own here";
  test::TempDir dir;
  using O = FileJob::Outcome;
  struct Entry {
    std::string name;
    O outcome;
    std::string content;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i) {
    // Sizes around a page and around the bytes read ahead of each file.
    const std::size_t size = static_cast<std::size_t>(i % 7 == 0 ? 70000 + i : i % 5 == 0 ? 4096 : i);
    entries.push_back({std::to_string(i), O::checksummed, std::string(size, static_cast<char>('a' + i % 26))});
    test::write_file(dir / entries.back().name, entries.back().content);
  }
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  for (const auto& [at, name, outcome] :
       {std::tuple{3, "missing", O::cannot_open}, std::tuple{40, "sub", O::not_regular},
        std::tuple{41, "fifo", O::not_regular}})
    entries.insert(entries.begin() + at, Entry{name, outcome, ""});
  const auto always_waiting = []() -> std::uint64_t {
    static std::atomic<std::uint64_t> waits{0};
    return waits += 1000;
  };
  PoolReads reads;
  reads.device_readers = 2;
  reads.thread_waits = always_waiting;
  reads.own_tables = true;
  const FilePoolHandle pool = start_file_pool(2, MIN_POOL_JOBS, reads);
  ASSERT_NE(pool, nullptr);
  for (int round = 0; round < 3; ++round) {
    for (const Entry& e : entries)
      submit_job(*pool, make_file_job(nullptr, dir / e.name, 0, FileJob::StatWhen::before_open));
    for (const Entry& e : entries) {
      const FileJob job = take_oldest_when_done(*pool);
      ASSERT_EQ(job.outcome, e.outcome) << "round " << round << ", " << e.name;
      if (e.outcome == O::checksummed) {
        EXPECT_EQ(job.crc, crc_of(e.content)) << e.name;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace vordex
