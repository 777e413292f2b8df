// The scheduler finishes a file that a reader left to it as it finishes any other: when this
// thread, too, finds no descriptor free, the mode frees some and the file is read again.

#include "sched/scheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "crc/crc32.h"
#include "support/capture.h"
#include "support/files.h"

namespace vordex {
namespace {

// The outcome of every file, and a way to give descriptors back.
struct Recording final : ReportMode {
  std::string_view verb() const override { return "Scanning "; }
  void finish(const FileJob& job, std::uint32_t) override {
    outcomes.push_back(job.outcome);
    crcs.push_back(job.crc);
  }
  void free_descriptors() override {
    ++freed;
    if (on_free) on_free();
  }
  void before_deferred() override {}
  std::vector<FileJob::Outcome> outcomes;
  std::vector<std::uint32_t> crcs;
  int freed = 0;
  std::function<void()> on_free;
};

#if defined(VORDEX_SANITIZE)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The queue waits for its oldest file once one more item, or one more byte, than may wait
// would wait; at exactly the bound it takes more.
TEST(Scheduler, WaitsAtTheQueuesBounds) {
  constexpr std::size_t ITEMS = MAX_WAITING_ITEMS, BYTES = MAX_WAITING_BYTES;
  const struct {
    std::size_t items, bytes;
    bool full;
  } cases[] = {
      {ITEMS - 1, 0, false}, {ITEMS, 0, false},    {ITEMS + 1, 0, true},  {1, BYTES - 1, false},
      {1, BYTES, false},     {1, BYTES + 1, true}, {ITEMS, BYTES, false}, {ITEMS + 1, BYTES + 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(too_many_waiting(c.items, c.bytes), c.full) << c.items << " " << c.bytes;
}

// Read here, without readers (one CPU, or VORDEX_THREADS=1), small files' lines leave in a
// write every few files at most, not one each: into a pipe a write per file costs more than
// the file. Whatever the machine's speed, the clock is looked at only every 16 files.
TEST(Scheduler, LinesReadHereLeaveTogether) {
  struct Lines final : ReportMode {
    std::string_view verb() const override { return "Checking "; }
    void finish(const FileJob& job, std::uint32_t) override {
      console_put(job.path);
      console_put("\n");
    }
    void free_descriptors() override {}
    void before_deferred() override {}
  } mode;
  test::TempDir dir;
  constexpr int FILES = 300;
  std::string expected;
  for (int i = 0; i < FILES; ++i) {
    test::write_file(dir / std::to_string(i), "x");
    expected += dir / std::to_string(i) + "\n";
  }
  Readers readers;
  readers.own_buffer = make_read_buffer();
  test::CapturedWrites out(STDOUT_FILENO);
  {
    Scheduler scheduler(mode, readers, false);
    for (int i = 0; i < FILES; ++i) {
      const std::string path = dir / std::to_string(i);
      refill_file_job(scheduler.file_to_add(), nullptr, 0, path, 0, FileJob::StatWhen::before_open);
      scheduler.add_filled_file();
    }
    scheduler.finish();
  }
  const auto writes = out.writes();
  EXPECT_LE(writes.size(), FILES / 16 + 1u);
  std::string all;
  for (const auto& w : writes) all += w;
  EXPECT_EQ(all, expected);
}

TEST(Scheduler, LeftFileIsReadAgainOnceDescriptorsAreFreed) {
  if (!os::own_descriptor_tables_work()) GTEST_SKIP() << "no tables of a thread's own here";
  // The sanitizers' own checks open pipes, which this thread then cannot have.
  if (SANITIZED) GTEST_SKIP() << "too few descriptors for the sanitizers";
  test::TempDir dir;
  const std::string bytes(64 * 1024, 'x');
  test::write_file(dir / "big", bytes);

  Readers readers;
  readers.own_buffer = make_read_buffer();
  readers.chunks = start_chunk_readers(2);
  readers.chunk_min_size = 4096;
  PoolReads reads;
  reads.chunks = readers.chunks.get();
  reads.chunk_min_size = readers.chunk_min_size;
  reads.own_tables = true;
  readers.pool = start_file_pool(1, 8, reads);
  ASSERT_TRUE(readers.pool && readers.chunks);

  // Every descriptor number of the process's table taken up to a limit that the reader's own
  // table, with almost nothing open, stays well under: the reader opens the file and leaves
  // it, and this thread's opening of it finds no descriptor.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr int LIMIT = 32;
  std::vector<int> fillers;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) {
    fillers.push_back(fd);
    if (fd >= LIMIT - 1) break;
  }
  const auto give_back = [&] {
    for (const int fd : fillers) close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  };
  rlimit low = saved;
  low.rlim_cur = LIMIT;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  Recording mode;
  mode.on_free = give_back;
  {
    Scheduler scheduler(mode, readers, false);
    refill_file_job(scheduler.file_to_add(), nullptr, 0, dir / "big", 0, FileJob::StatWhen::never);
    scheduler.add_filled_file();
    scheduler.finish();
  }
  give_back();

  ASSERT_EQ(mode.outcomes.size(), 1u);
  EXPECT_EQ(mode.outcomes[0], FileJob::Outcome::checksummed);
  EXPECT_EQ(mode.crcs[0], crc_update(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()), ~0u) ^ ~0u);
  EXPECT_EQ(mode.freed, 1);
}

}  // namespace
}  // namespace vordex
