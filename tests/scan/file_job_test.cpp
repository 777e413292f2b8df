// Jobs run on a thread with a descriptor table of its own: each name resolves in its own job's
// directory, however the directories follow one another, and a large file is left to the caller
// one at a time.

#include "scan/file_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crc/crc32.h"
#include "scan/chunk_reader.h"
#include "support/files.h"

namespace vordex {
namespace {

struct Quiet final : JobProgress {
  void opened() override {}
  void add_marks(std::uint64_t) override {}
  void before_wait() override {}
};

std::uint32_t crc_of(const std::string& bytes) {
  return crc_update(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

// Runs each job on a new thread that takes a table of its own first, and keeps the outcomes.
void run_on_own_table(std::vector<FileJob>& jobs, const FileReader& reader) {
  std::thread([&] {
    ASSERT_TRUE(os::take_own_descriptor_table());
    DirectoryCopy copy;
    FileReader own = reader;
    own.own_table = &copy;
    own.leave_to = std::exchange(own.chunks, nullptr);
    Quiet quiet;
    for (FileJob& job : jobs) run_file_job(job, quiet, own);
  }).join();
}

TEST(OwnTable, EachJobReadsInItsOwnDirectory) {
  if (!os::own_descriptor_tables_work()) GTEST_SKIP() << "no tables of a thread's own here";
  test::TempDir dir;
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
    test::write_file(dir / name + "/f", std::string("in ") + name);
  }
  // One directory object that comes to stand for another, as a freed one's address and
  // descriptor number come back for the next: only the serial tells them apart.
  const auto a = std::make_shared<os::File>(os::open_directory((dir / "a").c_str()));
  const auto b = std::make_shared<os::File>(os::open_directory((dir / "b").c_str()));
  const auto job = [](const std::shared_ptr<os::File>& d, std::uint64_t serial) {
    FileJob j = make_file_job(d, "f", 0, FileJob::StatWhen::after_failure);
    j.dir_serial = serial;
    return j;
  };
  const struct {
    const std::shared_ptr<os::File>& dir;
    std::uint64_t serial;
    const char* expected;
  } rows[] = {
      {a, 1, "in a"}, {a, 1, "in a"}, {b, 2, "in b"}, {a, 1, "in a"}, {b, 0, "in b"}, {a, 0, "in a"},
  };
  std::vector<FileJob> jobs;
  for (const auto& r : rows) jobs.push_back(job(r.dir, r.serial));
  const std::unique_ptr<ReadBuffer> buffer = make_read_buffer();
  run_on_own_table(jobs, {buffer.get()});
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].outcome, FileJob::Outcome::checksummed) << "row " << i;
    EXPECT_EQ(jobs[i].crc, crc_of(rows[i].expected)) << "row " << i;
  }

  // a's object closed and opened again on b (on this thread, in the process's table), most
  // likely under the same number: its new serial alone says it is another directory.
  std::vector<FileJob> before{job(a, 7)}, after{job(a, 8)};
  std::promise<void> read_before, swapped;
  std::thread reader([&] {
    ASSERT_TRUE(os::take_own_descriptor_table());
    DirectoryCopy copy;
    const FileReader own{buffer.get(), nullptr, 0, nullptr, nullptr, nullptr, &copy};
    Quiet quiet;
    run_file_job(before[0], quiet, own);
    read_before.set_value();
    swapped.get_future().wait();
    run_file_job(after[0], quiet, own);
  });
  read_before.get_future().wait();
  const int number = static_cast<int>(a->handle());
  *a = os::File();
  *a = os::open_directory((dir / "b").c_str());
  swapped.set_value();
  reader.join();
  EXPECT_EQ(a->handle(), number) << "the case is weaker: another number";
  EXPECT_EQ(before[0].crc, crc_of("in a"));
  EXPECT_EQ(after[0].crc, crc_of("in b"));
}

TEST(OwnTable, LargeFileIsLeftToTheCallerOneAtATime) {
  if (!os::own_descriptor_tables_work()) GTEST_SKIP() << "no tables of a thread's own here";
  test::TempDir dir;
  constexpr std::uint64_t LARGE = 1 << 20;
  const std::string large(LARGE, 'L');
  for (const char* name : {"l1", "l2", "l3"}) test::write_file(dir / name, large);
  test::write_file(dir / "small", "s");
  const ChunkReadersHandle chunks = start_chunk_readers(2);
  ASSERT_TRUE(chunks);
  const std::unique_ptr<ReadBuffer> buffer = make_read_buffer();
  const FileReader reader{buffer.get(), chunks.get(), LARGE};
  std::vector<FileJob> jobs;
  for (const char* name : {"l1", "l2", "small"})
    jobs.push_back(make_file_job(nullptr, dir / name, 0, FileJob::StatWhen::before_open));
  run_on_own_table(jobs, reader);
  using O = FileJob::Outcome;
  using H = FileJob::HandBack;
  const struct {
    H hand_back;
    O outcome;
    std::uint32_t crc;
  } expected[] = {{H::left_to_caller, O::checksummed, 0},
                  {H::none, O::checksummed, crc_of(large)},
                  {H::none, O::checksummed, crc_of("s")}};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].hand_back, expected[i].hand_back) << "job " << i;
    if (jobs[i].hand_back == H::none) {
      EXPECT_EQ(jobs[i].outcome, expected[i].outcome) << "job " << i;
    }
    EXPECT_EQ(jobs[i].crc, expected[i].crc) << "job " << i;
  }
  // Once the kept file is read, the next one may be left.
  release_chunk_readers(*chunks);
  std::vector<FileJob> after{make_file_job(nullptr, dir / "l3", 0, FileJob::StatWhen::before_open)};
  run_on_own_table(after, reader);
  EXPECT_EQ(after[0].hand_back, H::left_to_caller);
}

}  // namespace
}  // namespace vordex
