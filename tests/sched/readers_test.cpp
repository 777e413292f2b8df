#include "sched/readers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vordex {
namespace {

constexpr std::uint64_t KIB = 1024, MIB = 1024 * KIB;
// A reader's thread and buffer, as the plan counts them against the address space's share.
constexpr std::uint64_t READER_COST = 576 * KIB;

MachineFacts build_on(unsigned cores) {
  MachineFacts f;
  f.cores = cores;
  f.jobs_hold_directories = true;
  return f;
}
MachineFacts check_on(unsigned cores) {
  MachineFacts f;
  f.cores = cores;
  return f;
}

// The plan from the machine's facts: the readers, those for the device, the chunk readers and
// the listers, at the edges of the open-file and address-space limits, one below and one above.
TEST(ReaderPlan, FromTheMachinesFacts) {
  const auto with = [](MachineFacts f, auto change) {
    change(f);
    return f;
  };
  const auto limit = [](std::uint64_t n) { return [n](MachineFacts& f) { f.open_file_limit = n; }; };
  const auto space = [](std::uint64_t n) { return [n](MachineFacts& f) { f.address_space = n; }; };
  const auto walks_after = [](MachineFacts& f) { f.walks_after = true; };
  const auto skips_listed = [](MachineFacts& f) { f.skips_listed = true; };
  const auto in_runs = [](MachineFacts& f) { f.in_runs = true; };
  const auto chosen = [](unsigned n) { return [n](MachineFacts& f) { f.chosen = n; }; };
  const struct {
    const char* what;
    MachineFacts facts;
    ReaderPlan plan;  // pool, device, jobs, local, chunks, chunk size, own tables, listers
  } cases[] = {
      {"a check on 4 cores: at least 8 readers, the device's make up 48",
       check_on(4),
       {8, 40, 32768, 8, 8, 16 * MIB, true, 0, 0, 0, 0}},
      {"a build on 15 cores: 12, and 3 listers", build_on(15), {12, 36, 32768, 12, 12, 16 * MIB, true, 3, 0, 3, 0}},
      // At the most first readers a build has, one below and one above.
      {"a build on 11 cores: 11", build_on(11), {11, 37, 32768, 11, 11, 16 * MIB, true, 3, 0, 3, 0}},
      {"a build on 12 cores: 12", build_on(12), {12, 36, 32768, 12, 12, 16 * MIB, true, 3, 0, 3, 0}},
      {"a build on 13 cores: 12", build_on(13), {12, 36, 32768, 12, 12, 16 * MIB, true, 3, 0, 3, 0}},
      // Where the readers finish the files in runs, one per core past the cap (and a lister for
      // every four); in one table the cap holds.
      {"a build in runs on 12 cores: 12",
       with(build_on(12), in_runs),
       {12, 36, 32768, 12, 12, 16 * MIB, true, 3, 0, 3, 0}},
      {"a build in runs on 13 cores: 13",
       with(build_on(13), in_runs),
       {13, 35, 32768, 13, 13, 16 * MIB, true, 4, 0, 4, 0}},
      {"a build in runs on 15 cores: 15",
       with(build_on(15), in_runs),
       {15, 33, 32768, 15, 15, 16 * MIB, true, 4, 0, 4, 0}},
      {"a build in runs on 15 cores in one descriptor table: 8",
       with(with(build_on(15), in_runs), [](MachineFacts& f) { f.own_tables = false; }),
       {8, 40, 32768, 8, 8, 16 * MIB, false, 2, 0, 2, 0}},
      // An update: a lister for every two readers, at most 6; one below and one above that.
      {"an update on 15 cores: 6 listers",
       with(build_on(15), skips_listed),
       {12, 36, 32768, 12, 12, 16 * MIB, true, 6, 0, 6, 0}},
      {"an update with 10 readers: 5",
       with(with(build_on(15), skips_listed), chosen(10)),
       {10, 0, 32768, 10, 10, 16 * MIB, true, 5, 0, 5, 0}},
      {"an update with 11 readers: 6",
       with(with(build_on(15), skips_listed), chosen(11)),
       {11, 0, 32768, 11, 11, 16 * MIB, true, 6, 0, 6, 0}},
      {"an update with 13 readers: 6",
       with(with(build_on(15), skips_listed), chosen(13)),
       {13, 0, 32768, 13, 13, 16 * MIB, true, 6, 0, 6, 0}},
      {"an update with 2 readers: 1",
       with(with(build_on(15), skips_listed), chosen(2)),
       {2, 0, 32768, 2, 2, 16 * MIB, true, 1, 0, 1, 0}},
      {"an update on one core: one reader, a lister",
       with(build_on(1), skips_listed),
       {1, 47, 32768, 1, 1, 16 * MIB, true, 1, 0, 1, 0}},
      {"a build on 15 cores in one descriptor table: 8, and 2 listers",
       with(build_on(15), [](MachineFacts& f) { f.own_tables = false; }),
       {8, 40, 32768, 8, 8, 16 * MIB, false, 2, 0, 2, 0}},
      // One core: one reader, for the readers for the device; without them, the owner reads.
      {"one core: one reader and those for the device", check_on(1), {1, 47, 32768, 1, 1, 16 * MIB, true, 0, 0, 0, 0}},
      {"one core, waits not counted: the owner reads",
       with(check_on(1), [](MachineFacts& f) { f.counts_thread_waits = false; }),
       {0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0}},
      {"one core, a rotating disk: the owner reads",
       with(check_on(1), [](MachineFacts& f) { f.rotating = true; }),
       {0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0}},
      {"one core, one reader asked for: the owner, with 4 chunk readers",
       with(check_on(1), [](MachineFacts& f) { f.chosen = 1; }),
       {0, 0, 0, 0, 4, 4 * MIB, false, 0, 0, 0, 0}},
      {"one core, a build with no room for the smallest pool: the owner reads",
       with(build_on(1), limit(699)),
       {0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0}},
      {"one core, a build: one reader, a lister", build_on(1), {1, 47, 32768, 1, 1, 16 * MIB, true, 1, 0, 1, 0}},
      {"a rotating disk: the owner reads, front to back",
       with(check_on(8), [](MachineFacts& f) { f.rotating = true; }),
       {0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0}},
      {"one reader asked for: the owner, with 4 chunk readers",
       with(check_on(8), [](MachineFacts& f) { f.chosen = 1; }),
       {0, 0, 0, 0, 4, 4 * MIB, false, 0, 0, 0, 0}},
      {"3 asked for: no readers for the device",
       with(check_on(8), [](MachineFacts& f) { f.chosen = 3; }),
       {3, 0, 32768, 3, 3, 16 * MIB, true, 0, 0, 0, 0}},
      {"waits not counted: no readers for the device",
       with(check_on(4), [](MachineFacts& f) { f.counts_thread_waits = false; }),
       {8, 0, 32768, 8, 8, 16 * MIB, true, 0, 0, 0, 0}},
      // A build's descriptors: 180 for the walk and spares, one a reader, one a reader for the
      // device, and the pool's jobs, at least 512.
      {"build, limit 699: no pool", with(build_on(4), limit(699)), {0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0}},
      {"build, limit 700: the smallest pool",
       with(build_on(4), limit(700)),
       {8, 0, 512, 8, 8, 16 * MIB, true, 2, 0, 2, 0}},
      {"build, limit 739: no readers for the device",
       with(build_on(4), limit(739)),
       {8, 0, 551, 8, 8, 16 * MIB, true, 2, 0, 2, 0}},
      {"build, limit 740: the readers for the device too",
       with(build_on(4), limit(740)),
       {8, 40, 512, 8, 8, 16 * MIB, true, 2, 0, 2, 0}},
      {"build, limit 741", with(build_on(4), limit(741)), {8, 40, 513, 8, 8, 16 * MIB, true, 2, 0, 2, 0}},
      // A check's readers each hold one file, beside 16 spares.
      {"check, limit 17: the owner reads", with(check_on(4), limit(17)), {0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0}},
      {"check, limit 18: two readers", with(check_on(4), limit(18)), {2, 0, 32768, 2, 2, 16 * MIB, true, 0, 0, 0, 0}},
      {"check, limit 19: three", with(check_on(4), limit(19)), {3, 0, 32768, 3, 3, 16 * MIB, true, 0, 0, 0, 0}},
      // A quarter of the address space for threads: two readers' worth, one byte less, one more.
      {"check, room for 2 readers but a byte",
       with(check_on(4), space(8 * READER_COST - 1)),
       {0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0}},
      {"check, room for 2 readers",
       with(check_on(4), space(8 * READER_COST)),
       {2, 0, 1152, 2, 0, 16 * MIB, true, 0, 0, 0, 0}},
      {"check, room for 2 readers and a byte",
       with(check_on(4), space(8 * READER_COST + 1)),
       {2, 0, 1152, 2, 0, 16 * MIB, true, 0, 0, 0, 0}},
      // A check's search for new files: listers where the limit leaves room for their
      // listings beside the readers' files and the spares: 180, 8 and 16.
      {"a check with --new on 15 cores: 4 listers",
       with(check_on(15), walks_after),
       {15, 33, 32768, 15, 15, 16 * MIB, true, 4, 0, 4, 0}},
      {"a check with --new, limit 203: no listers",
       with(with(check_on(4), walks_after), limit(203)),
       {8, 0, 32768, 8, 8, 16 * MIB, true, 0, 0, 0, 0}},
      {"a check with --new, limit 204: listers",
       with(with(check_on(4), walks_after), limit(204)),
       {8, 0, 32768, 8, 8, 16 * MIB, true, 2, 0, 2, 0}},
      {"a check with --new, limit 205",
       with(with(check_on(4), walks_after), limit(205)),
       {8, 0, 32768, 8, 8, 16 * MIB, true, 2, 0, 2, 0}},
      {"a check with --new and 3 remote readers: its listers here only",
       with(with(check_on(4), walks_after), [](MachineFacts& f) { f.remote = 3; }),
       {6, 0, 32768, 3, 3, 16 * MIB, false, 2, 0, 2, 0}},
      // Other processes' readers: 3 of them, this one's 4 cores but the walk's.
      {"a build with 3 remote readers and 5 remote listers",
       with(build_on(4),
            [](MachineFacts& f) {
              f.remote = 3;
              f.remote_listers = 5;
            }),
       {6, 0, 32768, 3, 3, 16 * MIB, false, 2, 5, 2, 5}},
      {"a check with 3 remote readers on one core: every file elsewhere",
       with(check_on(1), [](MachineFacts& f) { f.remote = 3; }),
       {3, 0, 32768, 0, 0, 16 * MIB, false, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const ReaderPlan got = plan_readers(c.facts);
    const ReaderPlan& want = c.plan;
    EXPECT_EQ(got.pool_readers, want.pool_readers) << c.what;
    EXPECT_EQ(got.device_readers, want.device_readers) << c.what;
    EXPECT_EQ(got.jobs, want.jobs) << c.what;
    EXPECT_EQ(got.local_in_pool, want.local_in_pool) << c.what;
    EXPECT_EQ(got.chunk_readers, want.chunk_readers) << c.what;
    EXPECT_EQ(got.chunk_min_size, want.chunk_min_size) << c.what;
    EXPECT_EQ(got.own_tables, want.own_tables) << c.what;
    EXPECT_EQ(got.listers, want.listers) << c.what;
    EXPECT_EQ(got.remote_listers, want.remote_listers) << c.what;
    EXPECT_EQ(got.listers_without_chunks, want.listers_without_chunks) << c.what;
    EXPECT_EQ(got.remote_listers_without_chunks, want.remote_listers_without_chunks) << c.what;
  }
}

// -j's and VORDEX_THREADS' count: digits only, from 1 up; what is used is capped apart.
TEST(ReaderPlan, ReadersAsTheyAreGiven) {
  const struct {
    const char* text;
    unsigned readers;
  } cases[] = {{nullptr, 0},
               {"", 0},
               {"0", 0},
               {"1", 1},
               {"64", 64},
               {"65", 65},
               {"+3", 0},
               {" 3", 0},
               {"3x", 0},
               {"-1", 0},
               {"99999999999999", 1u << 20}};
  for (const auto& c : cases) EXPECT_EQ(readers_in(c.text), c.readers) << (c.text ? c.text : "null");
}

// Processes that share the CPUs split them: none told, one, two, as many as there are CPUs and
// one more, each told as the count it is; a count chosen stands whatever the share.
TEST(ReaderPlan, ProcessesThatShareTheCpusSplitThem) {
  const unsigned all = std::min(os::hardware_threads(), 64u);
  const unsigned least = std::min(os::hardware_threads(), 2u);
  const struct {
    unsigned processes, readers;
  } cases[] = {{0, all},
               {1, all},
               {2, std::max(os::hardware_threads() / 2, least)},
               {os::hardware_threads(), least},
               {os::hardware_threads() + 1, least}};
  ASSERT_EQ(readers_from_environment(), 0u) << "VORDEX_THREADS is set";
  for (const auto& c : cases) {
    share_processors(c.processes);
    EXPECT_EQ(readers_for_this_machine(), std::min(c.readers, 64u)) << c.processes;
    choose_readers(3);
    EXPECT_EQ(readers_for_this_machine(), 3u) << c.processes;
    choose_readers(0);
  }
  share_processors(1);
}

}  // namespace
}  // namespace vordex
