// vordex-mpi on 1, 2 and 4 ranks against vordex: the same console, the same list and the same
// status, built and checked on random trees and trees of every shape, and on large files read
// in chunks across ranks; and a rank that dies mid-run leaves a list of whole entries, each one
// vordex would have written.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/trees.h"

namespace vordex {
namespace {

using test::read_file;
using test::run_vordex;
using test::TempDir;

std::vector<std::string> mpirun(int ranks) {
  return {VORDEX_MPIEXEC, "--oversubscribe",     "--allow-run-as-root", "--bind-to", "none",
          "-n",           std::to_string(ranks), VORDEX_MPI_BINARY};
}

test::RunResult run_mpi(int ranks, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& threads = {}) {
  return run_vordex(args, {.cwd = cwd, .threads = threads, .command = mpirun(ranks)});
}

// Jobs to compare with vordex: rank 0 reads beside the others, or (one reader asked for) leaves
// every file to them.
struct Job {
  int ranks;
  const char* threads;
};
constexpr Job JOBS[] = {{1, ""}, {2, ""}, {4, ""}, {3, "1"}};

TEST(Mpi, SameConsoleListAndStatusAsVordex) {
  struct Tree {
    const char* name;
    void (*make)(const std::string& root);
  };
  const Tree trees[] = {
      {"random 1", [](const std::string& root) { test::make_tree(root, 1, false); }},
      {"random 2, dangling link", [](const std::string& root) { test::make_tree(root, 2, true); }},
      {"deep", test::make_deep},
      {"wide", test::make_wide},
      {"sparse", test::make_sparse},
  };
  for (const Tree& tree : trees) {
    TempDir dir;
    tree.make(dir / "t");
    const test::RunResult built = run_vordex({"-b", "t", "one.crc"}, {.cwd = dir.path});
    const std::string list = read_file(dir / "one.crc");
    ASSERT_EQ(built.status, 0) << tree.name << "\n" << built.out;
    for (const Job& job : JOBS) {
      const std::string name = "mpi" + std::to_string(job.ranks) + ".crc";
      const test::RunResult r = run_mpi(job.ranks, {"-b", "t", name}, dir.path, job.threads);
      EXPECT_EQ(r.status, built.status) << tree.name << ", " << job.ranks << " ranks\n" << r.err;
      EXPECT_EQ(r.out, built.out) << tree.name << ", " << job.ranks << " ranks";
      EXPECT_EQ(read_file(dir / name), list) << tree.name << ", " << job.ranks << " ranks";
    }
    // Checked whole, then with files changed and gone, and with options.
    for (const bool damaged : {false, true}) {
      if (damaged) test::damage(list, dir.path, 5);
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"one.crc"}, std::vector<std::string>{"-q", "--strict", "one.crc"}}) {
        const test::RunResult checked = run_vordex(args, {.cwd = dir.path});
        for (const Job& job : JOBS) {
          const test::RunResult r = run_mpi(job.ranks, args, dir.path, job.threads);
          EXPECT_EQ(r.status, checked.status) << tree.name << ", " << job.ranks << " ranks\n" << r.err;
          EXPECT_EQ(r.out, checked.out) << tree.name << ", " << job.ranks << " ranks, damaged " << damaged;
        }
      }
    }
  }
}

// The other ranks list a build's directories, and rank 0 takes a listing only of the directory
// it has itself: with ranks 1 to 3 working in a copy of the tree (every inode another) whose
// directories each hold one more file, the list is still the one vordex makes of rank 0's
// tree. The files are read on the ranks from the copy, whose contents are the same. With one
// reader asked for, rank 0 reads and lists nothing itself, so every directory is asked of them.
TEST(Mpi, ListingsOfOtherDirectoriesAreNotTaken) {
  TempDir dir;
  for (const char* top : {"a", "b"}) {
    const std::string root = dir / top;
    mkdir(root.c_str(), 0755);
    test::make_tree(root + "/t", 3, false);
  }
  DIR* listing = nullptr;
  std::vector<std::string> dirs = {dir / "b/t"};
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    listing = opendir(dirs[i].c_str());
    ASSERT_NE(listing, nullptr) << dirs[i];
    for (dirent* e; (e = readdir(listing)) != nullptr;) {
      struct stat st {};
      const std::string path = dirs[i] + "/" + e->d_name;
      if (e->d_name[0] != '.' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(path);
    }
    closedir(listing);
    test::write_file(dirs[i] + "/only in the copy", "x");
  }
  const std::string a = dir / "a";
  const test::RunResult built = run_vordex({"-b", "t", "one.crc"}, {.cwd = a});
  ASSERT_EQ(built.status, 0) << built.out;
  std::vector<std::string> command = mpirun(1);
  for (const char* arg : {"-b", "t", "mpi.crc", ":", "--wdir"}) command.emplace_back(arg);
  for (const std::string& arg : {dir / "b", std::string("-n"), std::string("3"), std::string(VORDEX_MPI_BINARY)})
    command.push_back(arg);
  const test::RunResult r = run_vordex({"-b", "t", "mpi.crc"}, {.cwd = a, .threads = "1", .command = command});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, built.out);
  EXPECT_EQ(read_file(dir / "a/mpi.crc"), read_file(dir / "a/one.crc"));
}

// Under an open-file limit that leaves rank 0 no room for waiting files by its own count, the
// files still go to the other ranks, a few at a time, and the list is vordex's.
TEST(Mpi, FewDescriptorsStillBuildTheWholeList) {
  TempDir dir;
  test::make_tree(dir / "t", 4, false);
  const test::RunResult built = run_vordex({"-b", "t", "one.crc"}, {.cwd = dir.path});
  ASSERT_EQ(built.status, 0) << built.out;
  for (const rlim_t limit : {rlim_t{100}, rlim_t{200}}) {
    const test::RunResult r =
        run_vordex({"-b", "t", "mpi.crc"},
                   {.cwd = dir.path, .limits = {{RLIMIT_NOFILE, limit}}, .command = mpirun(3), .timeout_seconds = 120});
    EXPECT_EQ(r.status, 0) << limit << "\n" << r.err;
    EXPECT_EQ(r.out, built.out) << limit;
    EXPECT_EQ(read_file(dir / "mpi.crc"), read_file(dir / "one.crc")) << limit;
  }
}

// A file of `size` bytes that no two chunks of alike: a join in the wrong order, or a chunk
// counted twice, changes its checksum.
void write_large_file(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::vector<unsigned char> block(1 << 20);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint64_t left = size; left > 0;) {
    for (unsigned char& byte : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<unsigned char>(x);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    ASSERT_EQ(std::fwrite(block.data(), 1, n, file), n);
    left -= n;
  }
  ASSERT_EQ(std::fclose(file), 0);
}

// Files large enough to be read in chunks across ranks, their ends at and around a chunk's
// end, with small files between: built and checked as vordex does, whole and then with a
// byte changed in a middle chunk of one and another cut short by a chunk and a byte.
TEST(Mpi, LargeFilesReadAcrossRanksAsVordexReadsThem) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  const struct {
    const char* name;
    std::uint64_t size;
  } files[] = {
      {"t/a", 64 * MIB},
      {"t/b", 64 * MIB + 1},
      {"t/d/c", 100 * MIB - 3},
      {"t/d/e", 72 * MIB - 1},
  };
  TempDir dir;
  mkdir((dir / "t").c_str(), 0755);
  mkdir((dir / "t/d").c_str(), 0755);
  std::uint32_t seed = 1;
  for (const auto& file : files) write_large_file(dir / file.name, file.size, seed++);
  for (std::size_t i = 0; i < 40; ++i) test::write_file(dir / ("t/d/s" + std::to_string(i)), std::string(i, 'x'));
  const test::RunResult built = run_vordex({"-b", "t", "one.crc"}, {.cwd = dir.path});
  ASSERT_EQ(built.status, 0) << built.out;
  const std::string list = read_file(dir / "one.crc");
  const Job jobs[] = {{4, ""}, {3, "1"}};
  for (const Job& job : jobs) {
    const test::RunResult r = run_mpi(job.ranks, {"-b", "t", "mpi.crc"}, dir.path, job.threads);
    EXPECT_EQ(r.status, 0) << job.ranks << " ranks\n" << r.err;
    EXPECT_EQ(r.out, built.out) << job.ranks << " ranks";
    EXPECT_EQ(read_file(dir / "mpi.crc"), list) << job.ranks << " ranks";
  }
  for (const bool damaged : {false, true}) {
    if (damaged) {
      FILE* c = std::fopen((dir / "t/d/c").c_str(), "r+b");
      ASSERT_NE(c, nullptr);
      std::fseek(c, static_cast<long>(40 * MIB + 5), SEEK_SET);
      std::fputc('#', c);
      std::fclose(c);
      ASSERT_EQ(truncate((dir / "t/d/e").c_str(), static_cast<off_t>(64 * MIB - 1)), 0);
    }
    const test::RunResult checked = run_vordex({"one.crc"}, {.cwd = dir.path});
    for (const Job& job : jobs) {
      const test::RunResult r = run_mpi(job.ranks, {"one.crc"}, dir.path, job.threads);
      EXPECT_EQ(r.status, checked.status) << job.ranks << " ranks\n" << r.err;
      EXPECT_EQ(r.out, checked.out) << job.ranks << " ranks, damaged " << damaged;
    }
    if (damaged) {
      EXPECT_NE(checked.out.find("Error:  Expected"), std::string::npos);
    }
  }
}

// The process of the job's given rank whose parent is mpirun, or 0 while there is none.
pid_t rank_process(pid_t mpirun, int rank) {
  const std::string wanted = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  for (dirent* e; found == 0 && proc != nullptr && (e = readdir(proc)) != nullptr;) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // Empty for a process gone since the directory was read.
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != mpirun) continue;
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      if (environ.compare(at, end - at, wanted) == 0) found = pid;
      at = end + 1;
    }
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

// `dirs` directories of 100 small files under dir/t, and the list vordex builds of them.
std::string tree_and_its_list(const TempDir& dir, int dirs) {
  mkdir((dir / "t").c_str(), 0755);
  for (int d = 0; d < dirs; ++d) {
    const std::string sub = dir / ("t/d" + std::to_string(d));
    mkdir(sub.c_str(), 0755);
    for (int f = 0; f < 100; ++f) test::write_file(sub + "/f" + std::to_string(f), std::to_string(d * 100 + f));
  }
  EXPECT_EQ(run_vordex({"-b", "t", "whole.crc"}, {.cwd = dir.path}).status, 0);
  return read_file(dir / "whole.crc");
}

// Once the job's list has entries, stops the given rank: the run waits for its files and is
// still under way. Its process, or 0 if none was found.
pid_t stop_rank_once_listed(pid_t job, const TempDir& dir, int rank) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  while ((stat((dir / "cut.crc").c_str(), &st) != 0 || st.st_size == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const pid_t process = rank_process(job, rank);
  if (process != 0) kill(process, SIGSTOP);
  return process;
}

// A cut list is a run of whole entries from the start, each as vordex wrote it, and not all.
void expect_whole_entries_of(const std::string& cut, const std::string& whole) {
  EXPECT_LT(cut.size(), whole.size());
  EXPECT_TRUE(cut.empty() || cut.back() == '\n');
  EXPECT_EQ(whole.compare(0, cut.size(), cut), 0) << cut.substr(cut.size() > 200 ? cut.size() - 200 : 0);
}

// The job ends, not well, and its list cut.crc holds some of whole's entries, all whole.
void expect_job_failed_with_whole_entries(pid_t job, const TempDir& dir, const std::string& whole) {
  int status = 0;
  waitpid(job, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the job must not end well";
  const std::string cut = read_file(dir / "cut.crc");
  ASSERT_FALSE(cut.empty());
  expect_whole_entries_of(cut, whole);
}

TEST(Mpi, RankThatDiesLeavesOnlyWholeEntries) {
  TempDir dir;
  // Many files, so that the run is still going when the rank is stopped.
  const std::string whole = tree_and_its_list(dir, 300);
  const pid_t job = test::start_unheld({"-b", "t", "cut.crc"}, dir.path, mpirun(3));
  const pid_t rank1 = stop_rank_once_listed(job, dir, 1);
  ASSERT_NE(rank1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(rank1, SIGKILL);
  expect_job_failed_with_whole_entries(job, dir, whole);
}

// An interrupt of mpirun reaches rank 0 as SIGTERM (Open MPI's mpirun passes it on so), which
// saves the list's whole entries as vordex does on an interrupt; the status is mpirun's.
TEST(Mpi, InterruptOfMpirunLeavesOnlyWholeEntries) {
  TempDir dir;
  const std::string whole = tree_and_its_list(dir, 300);
  const pid_t job = test::start_unheld({"-b", "t", "cut.crc"}, dir.path, mpirun(2));
  // Rank 1 held, so that the run is still under way when the interrupt comes.
  const pid_t rank1 = stop_rank_once_listed(job, dir, 1);
  ASSERT_NE(rank1, 0);
  kill(job, SIGINT);
  expect_job_failed_with_whole_entries(job, dir, whole);
  kill(rank1, SIGKILL);  // should mpirun have left it behind, stopped
}

// Ranks under an address-space limit (ulimit -v, as a batch system's h_vmem sets it) of which
// MPI takes most: each rank fits its readers in what is left beside room for MPI's messages,
// where a served rank started a reader and a chunk reader for every core, rank 0 planned in the
// whole limit, and MPI's own allocations then failed (a crash in its receive path, or a job that
// never ended). The check is vordex's.
TEST(Mpi, RanksUnderAnAddressSpaceLimitFitTheirReaders) {
  TempDir dir;
  // 5,000 files of up to 16 KiB: reads that fill a reader's buffer, and runs of them in flight.
  mkdir((dir / "t").c_str(), 0755);
  for (int d = 0; d < 50; ++d) {
    const std::string sub = dir / ("t/d" + std::to_string(d));
    mkdir(sub.c_str(), 0755);
    for (int f = 0; f < 100; ++f) {
      const int n = d * 100 + f;
      test::write_file(sub + "/f" + std::to_string(f),
                       std::string(static_cast<std::size_t>(n * 7919 % 16384), static_cast<char>(n)));
    }
  }
  ASSERT_EQ(run_vordex({"-b", "t", "whole.crc"}, {.cwd = dir.path}).status, 0);
  const test::RunResult alone = run_vordex({"-q", "--summary", "whole.crc"}, {.cwd = dir.path});
  std::vector<std::string> command = mpirun(3);
  const std::string binary = command.back();
  command.pop_back();
  for (const std::string& more :
       {std::string("sh"), std::string("-c"), std::string("ulimit -v 120000 && exec \"$0\" \"$@\""), binary,
        std::string("-q"), std::string("--summary"), std::string("whole.crc")})
    command.push_back(more);
  const test::RunResult r = run_vordex({}, {.cwd = dir.path, .command = command, .timeout_seconds = 120});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.out, alone.out);
  EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), alone.err.size())), alone.err);
}

// A rank that answers with nonsense, with results no reading could give, or with its own lack
// of memory, or that never answers: rank 0 ends the run on it as on any fatal error, with the
// reason (naming the rank) last on the console, and then the whole job with status 255; a
// build's list keeps whole entries. The lies are told in a check, which asks the rank for
// nothing but its files (a build asks it to list directories too, which it answers with
// nonsense).
TEST(Mpi, RankThatAnswersNonsenseEndsTheJobWith255) {
  const struct {
    const char* lie;   // nonsense_rank's: "" for bytes that mean nothing, in a build
    const char* last;  // null: not lost, the liar's files failed
  } cases[] = {
      {"", "Fatal error: Lost rank 2 of the MPI job\n"},
      {"marks", "Fatal error: Lost rank 2 of the MPI job\n"},
      {"mark-over", "Fatal error: Lost rank 2 of the MPI job\n"},  // 1 is what 10 bytes give
      {"opened", "Fatal error: Lost rank 2 of the MPI job\n"},
      // Past 64 MiB, a size rank 0 does not find there; at it and below, the rank's word is
      // taken, and its checksums of 0 fail the files it had, each with the marks of 64 MiB.
      {"huge", "Fatal error: Lost rank 2 of the MPI job\n"},
      {"size-over", "Fatal error: Lost rank 2 of the MPI job\n"},
      {"size-edge", nullptr},
      {"size-under", nullptr},
      {"memory", "Fatal error: Out of memory on rank 2 of the MPI job\n"},
      {"silent", "Fatal error: Lost rank 2 of the MPI job\n"},  // after --rank-timeout's 2 s
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string whole = tree_and_its_list(dir, 20);
    const bool build = *c.lie == '\0';
    // Ranks 0 and 1 are vordex-mpi, rank 2 the liar; rank 0 reads nothing itself (one reader
    // asked for), so that every file goes to the others.
    std::vector<std::string> command = mpirun(2);
    if (build) {
      for (const char* more : {"-b", "t", "cut.crc"}) command.emplace_back(more);
    } else {
      for (const char* more : {"--rank-timeout=2", "whole.crc"}) command.emplace_back(more);
    }
    for (const char* more : {":", "-n", "1", VORDEX_NONSENSE_RANK}) command.emplace_back(more);
    if (!build) command.emplace_back(c.lie);
    const test::RunResult r =
        run_vordex({}, {.cwd = dir.path, .threads = "1", .command = command, .timeout_seconds = 120});
    if (c.last == nullptr) {
      // A check's status says nothing of what it found (but under --strict).
      EXPECT_EQ(r.status, 0) << c.lie;
      EXPECT_EQ(r.out.find("Lost rank"), std::string::npos) << c.lie;
      EXPECT_NE(r.out.find(", got 00000000\n"), std::string::npos) << c.lie;
      // The most marks on one line (the tree's names have no dots): those of 64 MiB.
      std::size_t most = 0, marks = 0;
      for (const char ch : r.out) {
        if (ch == '\n') marks = 0;
        if (ch == '.') most = std::max(most, ++marks);
      }
      EXPECT_EQ(most, 4097u) << c.lie;
      continue;
    }
    EXPECT_LT(r.out.size(), std::size_t{1} << 20) << c.lie << ": no more marks than a file can give";
    EXPECT_EQ(r.status, 255) << c.lie;
    const std::string last = c.last;
    ASSERT_GE(r.out.size(), last.size()) << c.lie;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << c.lie;
    if (build) expect_whole_entries_of(read_file(dir / "cut.crc"), whole);
  }
}

}  // namespace
}  // namespace vordex
