#include "scan/file_crc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "crc/crc32.h"
#include "crc/crc32_internal.h"
#include "scan/chunk_reader.h"
#include "support/files.h"

namespace vordex {
namespace {

struct Outcome {
  std::optional<std::uint32_t> crc;
  std::string console;  // the marks as a console shows them
};

// Keeps the marks as the dots a console would show.
struct RecordedMarks final : Progress {
  std::string dots;
  void add_marks(std::uint64_t count) override { dots.append(count, '.'); }
  void before_wait() override {}
};

// Reads as one reader does when VORDEX_THREADS=1: files of 4 MiB and more go to four chunk
// readers.
constexpr std::uint64_t CHUNK_MIN_SIZE = 4 * 1024 * 1024;

Outcome checksum_with(const std::string& path, ChunkReaders* chunks, const std::atomic<bool>* cancel = nullptr) {
  os::File file = os::open_for_reading(path.c_str());
  EXPECT_TRUE(file) << path;
  static const std::unique_ptr<ReadBuffer> buffer = make_read_buffer();
  RecordedMarks marks;
  Outcome o;
  o.crc = file_crc(file, os::info_of(file)->size, marks, {buffer.get(), chunks, CHUNK_MIN_SIZE, cancel});
  o.console = marks.dots;
  return o;
}

Outcome checksum_file(const std::string& path) {
  static const ChunkReadersHandle chunks = start_chunk_readers(4);
  return checksum_with(path, chunks.get());
}

std::string marks(std::size_t n) { return std::string(n, '.'); }

TEST(FileCrc, MarksDue) {
  const struct {
    std::uint64_t bytes_read;
    std::uint64_t marks;
  } cases[] = {
      {0, 1},     {1, 1},        {15872, 1},     {15873, 2},       {16384, 2},           {32256, 2},
      {32257, 3}, {1000000, 62}, {4194304, 257}, {34619393, 2114}, {4294983683, 262146},
  };
  for (const auto& c : cases) EXPECT_EQ(marks_due(c.bytes_read), c.marks) << c.bytes_read;
}

// The fewest bytes that give each count of marks: one byte less gives one mark less, so a share
// read from the marks is never more than was read.
TEST(FileCrc, BytesMarkedIsTheLeastThatGivesTheMarks) {
  EXPECT_EQ(bytes_marked(0), 0u);
  EXPECT_EQ(bytes_marked(1), 0u);
  for (const std::uint64_t marks : {2u, 3u, 63u, 64u, 65u, 262146u}) {
    EXPECT_EQ(marks_due(bytes_marked(marks)), marks) << marks;
    EXPECT_EQ(marks_due(bytes_marked(marks) - 1), marks - 1) << marks;
  }
}

TEST(FileCrc, MarksFollowTheSmallReadRhythm) {
  const struct {
    std::size_t size;
    std::size_t marks;
  } cases[] = {
      {0, 1},
      {1, 1},
      {512, 1},
      {15872, 1},
      {15873, 2},
      {16384, 2},
      {16385, 2},
      {32256, 2},
      {32257, 3},
      {48640, 3},
      {1000000, 62},
      {600000, 37},
      // A thread's read buffer, exactly, and a byte either side.
      {FILE_READ_SIZE - 1, 17},
      {FILE_READ_SIZE, 17},
      {FILE_READ_SIZE + 1, 17},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / std::to_string(c.size);
    test::write_file(path, std::string(c.size, 'v'));
    const Outcome o = checksum_file(path);
    EXPECT_EQ(o.console, marks(c.marks)) << c.size << " bytes";
    const std::vector<unsigned char> bytes(c.size, 'v');
    EXPECT_EQ(o.crc, crc_update_bytewise(c.size, bytes.data(), 0xFFFFFFFFu) ^ 0xFFFFFFFFu) << c.size << " bytes";
  }
}

// Large files are read in chunks on helper threads; the marks and the checksum must not show it.
TEST(FileCrc, LargeFilesReadInParallel) {
  const std::size_t MIB = 1024 * 1024;
  test::TempDir dir;
  std::mt19937 gen(7);
  const struct {
    std::size_t size;
    std::size_t marks;
  } cases[] = {
      {4 * MIB - 1, 257}, {4 * MIB, 257}, {4 * MIB + 1, 257},
      {9 * MIB - 1, 577}, {9 * MIB, 577}, {33 * MIB + 16385, 2114},
  };
  for (const auto& [size, expected_marks] : cases) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(gen());
    const std::string path = dir / "big";
    test::write_file(path, bytes);
    const Outcome o = checksum_file(path);
    EXPECT_EQ(o.console, marks(expected_marks)) << size;
    EXPECT_EQ(o.crc, crc_update(size, reinterpret_cast<const unsigned char*>(bytes.data()), 0xFFFFFFFFu) ^ 0xFFFFFFFFu)
        << size;
  }
}

// A file of zeros that is never written: reads of it give each buffer zeros once, then leave
// it as it is, so that only the checksum costs time. Counts what it serves and the furthest
// offset asked for.
struct ZeroFile {
  static inline std::atomic<std::uint64_t> served{0}, furthest{0};
  static inline std::uint64_t size = 0;
  static inline std::mutex lock;
  static inline std::set<const void*> zeroed;
  static long read_at(const os::File&, void* buffer, std::size_t want, std::uint64_t offset) {
    {
      const std::lock_guard guard(lock);
      if (zeroed.insert(buffer).second) std::memset(buffer, 0, want);
    }
    std::uint64_t seen = furthest.load();
    while (offset > seen && !furthest.compare_exchange_weak(seen, offset)) {
    }
    const std::uint64_t n = offset >= size ? 0 : std::min<std::uint64_t>(want, size - offset);
    served += n;
    return static_cast<long>(n);
  }
};

// The joiner waits at the file's start until the chunk readers have read as far ahead as the
// ring lets them, then checks that none went further.
struct StalledJoiner final : Progress {
  std::uint64_t ring_bytes = 0;
  bool ring_filled = false, went_past = false;
  bool waited = false;
  void add_marks(std::uint64_t) override {}
  void before_wait() override {
    if (waited) return;
    waited = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ZeroFile::served.load() < ring_bytes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ring_filled = ZeroFile::served.load() >= ring_bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time to go past, if they could
    went_past = ZeroFile::furthest.load() >= CHUNK_RING_SIZE * MAX_CHUNK_SIZE;
  }
};

// Files of one chunk fewer than the ring holds, as many as it holds, and one more: with the
// joiner held at the start, the readers fill the ring to its edge and no further, and the
// checksum is whole.
TEST(ChunkReaders, ReadAheadUpToTheRingsEdge) {
  const ChunkReadersHandle chunks = start_chunk_readers(4, ZeroFile::read_at);
  ASSERT_NE(chunks, nullptr);
  test::TempDir dir;
  test::write_file(dir / "any", "");
  const os::File file = os::open_for_reading((dir / "any").c_str());
  for (const std::uint64_t count : {CHUNK_RING_SIZE - 1, CHUNK_RING_SIZE, CHUNK_RING_SIZE + 1}) {
    ZeroFile::size = count * MAX_CHUNK_SIZE;
    ZeroFile::served = 0;
    ZeroFile::furthest = 0;
    StalledJoiner joiner;
    joiner.ring_bytes = std::min(count, CHUNK_RING_SIZE) * MAX_CHUNK_SIZE;
    std::optional<std::uint32_t> crc;
    ASSERT_TRUE(chunked_crc(*chunks, file, ZeroFile::size, joiner, nullptr, crc));
    EXPECT_TRUE(joiner.ring_filled) << count;
    EXPECT_FALSE(joiner.went_past) << count;
    EXPECT_EQ(crc, crc_shift(0xFFFFFFFFu, ZeroFile::size) ^ 0xFFFFFFFFu) << count;
  }
}

TEST(FileCrc, KnownContents) {
  test::TempDir dir;
  test::write_file(dir / "abc", "abc");
  test::write_file(dir / "a", "a");
  EXPECT_EQ(checksum_file(dir / "abc").crc, 0x352441C2u);
  EXPECT_EQ(checksum_file(dir / "a").crc, 0xE8B7BE43u);
}

TEST(FileCrc, ReadErrorIsNoChecksum) {
#ifdef _WIN32
  GTEST_SKIP() << "no file here opens and then fails to read";
#endif
  // Opens like a file, and reading its first page fails.
  const Outcome o = checksum_file("/proc/self/mem");
  EXPECT_EQ(o.crc, std::nullopt);
  EXPECT_EQ(o.console, marks(1));
}

// Stands in for os::read_at, failing every read that reaches past failing_from.
std::atomic<std::uint64_t> failing_from{~std::uint64_t{0}};
long read_failing_late(const os::File& file, void* buffer, std::size_t size, std::uint64_t offset) {
  if (offset + size > failing_from.load()) return -1;
  return os::read_at(file, buffer, size, offset);
}

// A read that fails in a chunk, or a read given up, is no checksum, whichever chunk it is, and
// the chunk readers go on to read the next file whole.
TEST(FileCrc, FailedOrCancelledLargeReadIsNoChecksum) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  test::TempDir dir;
  const std::string path = dir / "big";
  test::write_file(path, std::string(9 * MIB, 'v'));
  test::write_file(dir / "abc", "abc");
  const ChunkReadersHandle chunks = start_chunk_readers(4, read_failing_late);
  ASSERT_NE(chunks, nullptr);
  const std::atomic<bool> cancelled{true};
  const struct {
    std::uint64_t failing_from;
    const std::atomic<bool>* cancel;
  } cases[] = {
      {0, nullptr},            // the first chunk
      {5 * MIB, nullptr},      // a chunk in the middle
      {9 * MIB - 1, nullptr},  // the last byte's read
      {~std::uint64_t{0}, &cancelled},
  };
  for (const auto& c : cases) {
    failing_from = c.failing_from;
    const Outcome o = checksum_with(path, chunks.get(), c.cancel);
    EXPECT_EQ(o.crc, std::nullopt) << c.failing_from;
    // Marks only for what was joined before the failure, never more than the whole file's.
    EXPECT_LE(o.console.size(), marks_due(9 * MIB)) << c.failing_from;
    failing_from = ~std::uint64_t{0};
    EXPECT_EQ(checksum_with(path, chunks.get()).console, marks(marks_due(9 * MIB)));
  }
  EXPECT_EQ(checksum_with(dir / "abc", chunks.get()).crc, 0x352441C2u);
}

// Sizes and counts past 32 bits: a sparse file just over 4 GiB.
TEST(FileCrc, FilesOverFourGibibytes) {
  test::TempDir dir;
  const std::string path = dir / "sparse";
  const std::uint64_t size = (std::uint64_t{4} << 30) + 16384 + 3;
  {
    std::ofstream f(path, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 3));
    f.write("xyz", 3);
    ASSERT_TRUE(f);
  }

  const std::vector<unsigned char> zeros(1 << 20, 0);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint64_t left = size - 3; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc_update(n, zeros.data(), crc);
    left -= n;
  }
  crc = crc_update(3, reinterpret_cast<const unsigned char*>("xyz"), crc) ^ 0xFFFFFFFFu;

  const Outcome o = checksum_file(path);
  EXPECT_EQ(o.crc, crc);
  EXPECT_EQ(o.console, marks(262146));
}

}  // namespace
}  // namespace vordex
