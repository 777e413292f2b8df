// The scheduler finishes a file that a reader left to it as it finishes any other: when this
// thread, too, finds no descriptor free, the mode frees some and the file is read again.

#include "sched/scheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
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

// A run's bounds: one file more, or one byte more, than a run may hold starts another; a run
// always takes its first file, whatever its path; and what a run keeps of its lines' room.
TEST(Scheduler, RunsHoldFilesAndBytesUpToTheirBounds) {
  constexpr std::size_t FILES = MAX_RUN_FILES, BYTES = MAX_RUN_PATH_BYTES;
  const struct {
    std::size_t files, bytes, next;  // held, their paths' bytes, the next path's
    bool room, full;
  } cases[] = {
      {0, 0, BYTES + 1, true, false},   {FILES - 2, 10, 10, true, false}, {FILES - 1, 10, 10, true, false},
      {FILES, 10, 10, false, true},     {1, BYTES - 11, 10, true, false}, {1, BYTES - 10, 10, true, false},
      {1, BYTES - 9, 10, false, false}, {1, BYTES, 1, false, true},       {2, BYTES - 1, 1, true, false},
  };
  // The room of a run's lines kept for the next run, up to its bound.
  for (const std::size_t room : {KEPT_LINES_ROOM - 1, KEPT_LINES_ROOM, KEPT_LINES_ROOM + 1}) {
    FileRun run;
    run.lines.reserve(room);
    ASSERT_EQ(run.lines.capacity(), room);
    run.lines.assign(room, '.');
    run.clear();
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(run.lines.capacity() >= room, room <= KEPT_LINES_ROOM) << room;
  }
  for (const auto& c : cases) {
    FileRun run;
    run.paths.assign(c.bytes, 'p');
    run.files.resize(c.files);
    EXPECT_EQ(run.has_room(c.next), c.room) << c.files << " " << c.bytes << " " << c.next;
    EXPECT_EQ(run.full(), c.full) << c.files << " " << c.bytes;
  }
}

// Where the readers finish files themselves, a directory's files go to one reader as a run:
// what is shown is still what one thread shows reading them in turn, at a run's every edge,
// with the files that the readers leave to this thread (missing, a directory, a FIFO, a path
// too long for a run, one read whole that the mode leaves) and lines between them, from memory
// and in batches from the device; with each file's line or without; and where a reader's
// memory runs out, after which this thread reads the rest of the run.
TEST(Scheduler, RunsShowWhatOneThreadShows) {
  struct Shown final : ReportMode, QuickFinish {
    explicit Shown(bool with_lines, bool failing) : lines(with_lines), fails(failing) {}
    std::string_view verb() const override { return "Scanning "; }
    void finish(const FileJob& job, std::uint32_t expected) override {
      std::string text;
      if (form(job, expected, text)) {
        bytes += job.info->size;
        if (lines) console_put(line_end());
      } else {
        text.append("left ").append(job.path).append(" ");
        text.append(std::to_string(static_cast<int>(job.outcome))).append("\n");
      }
      console_put(text);
    }
    // On a reader; where it fails, the file's memory ran out there, and it and the rest of
    // its run are read again by the main thread.
    bool finish_quickly(const FileJob& job, std::uint32_t expected, std::string& formed) const override {
      if (fails && job.path.size() > 3 && job.path.compare(job.path.size() - 3, 3, "/13") == 0) throw std::bad_alloc();
      return form(job, expected, formed);
    }
    // A file read whole that the mode still leaves to the main thread (as a build does an SFV
    // name it cannot hold): ends in 7.
    static bool form(const FileJob& job, std::uint32_t expected, std::string& formed) {
      if (job.outcome != FileJob::Outcome::checksummed || job.path.back() == '7') return false;
      formed.append(job.path).append(" ").append(std::to_string(job.crc)).append(" ");
      formed.append(std::to_string(expected)).append("\n");
      return true;
    }
    std::string_view line_end() const override { return "end\n"; }
    const QuickFinish* quick_finish() const override { return this; }
    void join_quick(std::string_view formed, std::uint64_t size) override {
      console_put(formed);
      bytes += size;
    }
    void free_descriptors() override {}
    void before_deferred() override {}
    bool lines, fails;
    std::uint64_t bytes = 0;
  };
  test::TempDir dir;
  struct Item {
    std::string path;  // "" for a line of its own
    std::size_t name_start;
    std::shared_ptr<const os::File> in;
  };
  std::vector<Item> items;
  // Directories of a run's length, one less and one more, twice as long and one more, and of
  // one file; in the sixth, paths whose bytes fill a run exactly at its 63rd file; then a few
  // of one to three files, which a reader from the device takes several of at once.
  std::vector<std::size_t> lengths = {
      MAX_RUN_FILES - 1, MAX_RUN_FILES, MAX_RUN_FILES + 1, 2 * MAX_RUN_FILES + 1, 1, 70};
  for (std::size_t d = 0; d < 30; ++d) lengths.push_back(1 + d % 3);
  constexpr std::size_t LONG = 260, FILLING = MAX_RUN_PATH_BYTES - 62 * LONG;
  for (std::size_t d = 0; d < lengths.size(); ++d) {
    const std::string sub = dir / std::string("d").append(std::to_string(d));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    auto in = std::make_shared<const os::File>(os::open_directory(sub.c_str()));
    ASSERT_TRUE(*in);
    for (std::size_t i = 0; i < lengths[d]; ++i) {
      std::string name = std::to_string(i);
      if (d == 5) {
        name.resize((i == 62 ? FILLING : LONG) - sub.size() - 1, 'n');
        ASSERT_LE(name.size(), 255u);
      }
      const std::string path = sub + "/" + name;
      if (i % 17 != 5) test::write_file(path, std::string(i * 37 % 5000, static_cast<char>('a' + i % 26)));
      items.push_back({path, sub.size() + 1, in});
    }
    items.push_back({"", 0, nullptr});
  }
  const std::string top = dir.path;
  auto top_dir = std::make_shared<const os::File>(os::open_directory(top.c_str()));
  ASSERT_EQ(mkdir((dir / "d0/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "d0/fifo").c_str(), 0644), 0);
  items.insert(items.begin() + 7, {dir / "d0/sub", top.size() + 1, nullptr});
  items.insert(items.begin() + 9, {dir / "d0/fifo", top.size() + 1, nullptr});
  items.insert(items.begin() + 70, {dir / std::string(MAX_RUN_PATH_BYTES, 'x'), top.size() + 1, top_dir});
  items.insert(items.begin() + 71,
               {dir / std::string(MAX_RUN_PATH_BYTES - top.size() - 1, 'y'), top.size() + 1, top_dir});

  // Each file's line too, where standard output is no terminal (here a socket): formed by
  // the readers, begun by this thread for a file they leave.
  const auto show = [&](Readers& readers, bool lines, bool failing) {
    test::CapturedWrites out(STDOUT_FILENO);
    Shown mode(lines, failing);
    Scheduler scheduler(mode, readers, lines);
    std::uint32_t n = 0;
    for (const Item& item : items) {
      if (item.path.empty()) {
        scheduler.add_line("line ", std::to_string(n), "\n");
        continue;
      }
      scheduler.add_file(item.in, 0, item.path, item.in ? item.name_start : 0, FileJob::StatWhen::after_failure, ++n);
    }
    scheduler.finish();
    std::string all;
    for (const auto& w : out.writes()) all += w;
    return all + std::to_string(mode.bytes);
  };
  Readers alone;
  alone.own_buffer = make_read_buffer();
  const std::string expected[] = {show(alone, false, false), show(alone, true, false)};
  for (const char* shown : {"left ", "line 1", "fifo 2"})
    EXPECT_NE(expected[0].find(shown), std::string::npos) << shown;
  EXPECT_NE(expected[1].find("Scanning "), std::string::npos);

  const auto always_waiting = []() -> std::uint64_t {
    static std::atomic<std::uint64_t> waits{0};
    return waits += 1000;
  };
  for (const bool from_device : {false, true}) {
    Readers readers;
    readers.own_buffer = make_read_buffer();
    PoolReads reads;
    if (from_device) {
      if (!os::own_descriptor_tables_work()) continue;
      reads.device_readers = 2;
      reads.thread_waits = always_waiting;
      reads.own_tables = true;
    }
    readers.pool = start_file_pool(3, MIN_POOL_JOBS, reads);
    ASSERT_NE(readers.pool, nullptr);
    for (const bool lines : {false, true}) {
      for (const bool failing : {false, true}) {
        const std::string got = show(readers, lines, failing);
        const std::string& want = expected[lines ? 1 : 0];
        // Where they part, not the whole: the paths are long.
        const auto parted = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        EXPECT_TRUE(got == want) << "from the device " << from_device << ", lines " << lines << ", failing " << failing
                                 << ", from byte " << parted.first - got.begin() << ": "
                                 << got.substr(static_cast<std::size_t>(parted.first - got.begin()), 300);
      }
    }
  }
}

// A run's file takes the room of a job: however long the runs may be, no more files wait for
// the readers than the pool holds jobs, which the readers' plan sizes to the memory there is.
// With room for 8, the files waiting reach 8 and never 9.
TEST(Scheduler, RunsHoldNoMoreFilesThanThePoolHoldsJobs) {
  struct Counted final : ReportMode, QuickFinish {
    std::string_view verb() const override { return "Scanning "; }
    void finish(const FileJob&, std::uint32_t) override { ++done; }
    bool finish_quickly(const FileJob& job, std::uint32_t, std::string&) const override {
      return job.outcome == FileJob::Outcome::checksummed;
    }
    std::string_view line_end() const override { return "\n"; }
    const QuickFinish* quick_finish() const override { return this; }
    void join_quick(std::string_view, std::uint64_t) override { ++done; }
    void free_descriptors() override {}
    void before_deferred() override {}
    std::size_t done = 0;
  } mode;
  test::TempDir dir;
  auto in = std::make_shared<const os::File>(os::open_directory(dir.path.c_str()));
  ASSERT_TRUE(*in);
  constexpr std::size_t FILES = 200, ROOM = 8;
  for (std::size_t i = 0; i < FILES; ++i) test::write_file(dir / std::to_string(i), std::to_string(i));
  Readers readers;
  readers.own_buffer = make_read_buffer();
  readers.pool = start_file_pool(3, ROOM);
  ASSERT_NE(readers.pool, nullptr);
  std::size_t most_waiting = 0;
  {
    Scheduler scheduler(mode, readers, false);
    for (std::size_t i = 0; i < FILES; ++i) {
      scheduler.add_file(in, 1, dir / std::to_string(i), dir.path.size() + 1, FileJob::StatWhen::never);
      most_waiting = std::max(most_waiting, i + 1 - mode.done);
    }
    scheduler.finish();
  }
  EXPECT_EQ(mode.done, FILES);
  EXPECT_EQ(most_waiting, ROOM);
}

}  // namespace
}  // namespace vordex
