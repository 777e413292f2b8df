#include <gtest/gtest.h>

#include <string>

#include "crc/crc32.h"
#include "scan/file_pool.h"
#include "support/files.h"

namespace vordex {
namespace {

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
  FilePool* pool = start_file_pool(8, MIN_POOL_JOBS);
  ASSERT_NE(pool, nullptr);
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < FILES; ++i)
      submit_job(*pool, make_file_job(nullptr, dir / std::to_string(i), 0, FileJob::Status::known));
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
      const std::string bytes = std::to_string(i);
      EXPECT_EQ(job.crc, crc_update(bytes.size(),
                                    reinterpret_cast<const unsigned char*>(bytes.data()), ~0u) ^ ~0u);
    }
  }
}

}  // namespace
}  // namespace vordex
