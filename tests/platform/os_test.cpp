// What the system tells of its disks, CPUs and limits, against small trees that stand in for
// /sys where that is where it comes from.

#include "platform/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysfs_linux.h"
#include "support/harness.h"

namespace vordex {
namespace {

// Makes sys/<device path>/queue/rotational (when flag is given) and the /sys/dev/block link.
void add_disk(const test::TempDir& sys, const std::string& link, const std::string& device_path, const char* flag) {
  ASSERT_EQ(std::system(("mkdir -p '" + (sys / device_path) + "' '" + (sys / "dev/block") + "'").c_str()), 0);
  if (flag != nullptr) {
    ASSERT_EQ(mkdir((sys / (device_path + "/queue")).c_str(), 0755), 0);
    test::write_file(sys / (device_path + "/queue/rotational"), std::string(flag) + "\n");
  }
  ASSERT_EQ(symlink(("../../" + device_path).c_str(), (sys / ("dev/block/" + link)).c_str()), 0);
}

TEST(RotatingDisk, FoundThroughSys) {
  test::TempDir sys;
  add_disk(sys, "8:0", "devices/pci0000:00/ata1/host0/block/sda", "1");
  add_disk(sys, "8:1", "devices/pci0000:00/ata1/host0/block/sda/sda1", nullptr);
  add_disk(sys, "259:0", "devices/pci0000:00/nvme/nvme0/block/nvme0n1", "0");
  add_disk(sys, "259:1", "devices/pci0000:00/nvme/nvme0/block/nvme0n1/nvme0n1p1", nullptr);
  add_disk(sys, "254:0", "devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "1");
  add_disk(sys, "254:1", "devices/pci0000:00/0000:00:02.0/virtio1/block/vda/vda1", nullptr);
  const struct {
    unsigned major, minor;
    bool rotating;
  } cases[] = {
      {8, 0, true},                      // a whole rotating disk
      {8, 1, true},                      // its partition, through the disk
      {259, 0, false},                   // solid state
      {259, 1, false}, {254, 0, false},  // virtio's "rotational" is only its default
      {254, 1, false}, {0, 45, false},   // no block device: memory or network file systems
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::sysfs_rotating(makedev(c.major, c.minor), sys.path.c_str()), c.rotating) << c.major << ":" << c.minor;
}

// Disks reached through links as long as a link can be, and one byte shorter: the link is
// read whole, and a virtio disk's flag is not believed however far its name lies in it. One
// byte longer, the system makes no such link.
TEST(RotatingDisk, LongestLinkIsReadWhole) {
  test::TempDir sys;
  const struct {
    std::string device;
    bool rotating;
  } disks[] = {{"devices/ata1/block/sda", true}, {"devices/virtio1/block/vda", false}};
  for (const auto& disk : disks) {
    ASSERT_EQ(
        std::system(("mkdir -p '" + (sys / (disk.device + "/queue")) + "' '" + (sys / "dev/block") + "'").c_str()), 0);
    test::write_file(sys / (disk.device + "/queue/rotational"), "1\n");
    for (const std::size_t length : {std::size_t{PATH_MAX} - 2, std::size_t{PATH_MAX} - 1, std::size_t{PATH_MAX}}) {
      std::string target = "../../" + disk.device;
      while (target.size() < length) target.insert(6, target.size() + 2 <= length ? "./" : "/");
      const std::string link = sys / "dev/block/8:0";
      unlink(link.c_str());
      if (length == PATH_MAX) {
        EXPECT_NE(symlink(target.c_str(), link.c_str()), 0);
        continue;
      }
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << length;
      EXPECT_EQ(os::sysfs_rotating(makedev(8, 0), sys.path.c_str()), disk.rotating) << disk.device << " " << length;
    }
  }
}

// Writes path below dir, making the directories on the way.
void put_file(const test::TempDir& dir, const std::string& path, const std::string& text) {
  ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + (dir / path) + "')\"").c_str()), 0);
  test::write_file(dir / path, text);
}

// A CPU quota caps the readers as the CPUs do: cgroup version 2 and 1, against small trees
// that stand in for /sys/fs/cgroup and /proc/self/cgroup.
TEST(CpuQuota, FoundThroughTheCgroup) {
  test::TempDir dir;
  const auto put = [&](const std::string& path, const std::string& text) { put_file(dir, path, text); };
  put("v2/a/b/cpu.max", "200000 100000\n");
  put("v2/c/cpu.max", "max 100000\n");
  put("v2/d/cpu.max", "150000 100000\n");
  put("v1/cpu,cpuacct/x/cpu.cfs_quota_us", "300000\n");
  put("v1/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n");
  put("v1/cpu/y/cpu.cfs_quota_us", "-1\n");
  put("v1/cpu/y/cpu.cfs_period_us", "100000\n");
  put("v1/cpu/z/cpu.cfs_quota_us", "50000\n");
  put("v1/cpu/z/cpu.cfs_period_us", "100000\n");
  const struct {
    const char* root;
    std::string self;
    unsigned cpus;
  } cases[] = {
      {"v2", "0::/a/b\n", 2},     {"v2", "0::/c\n", 0},  // no quota
      {"v2", "0::/d\n", 2},                              // one and a half, rounded up
      {"v2", "0::/missing\n", 0}, {"v1", "4:memory:/m\n3:cpu,cpuacct:/x\n0::/\n", 3},
      {"v1", "1:cpu:/y\n", 0},  // -1: no quota
      {"v1", "1:cpu:/z\n", 1},    {"v1", "", 0},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "self", c.self);
    EXPECT_EQ(os::cgroup_cpu_quota((dir / c.root).c_str(), (dir / "self").c_str()), c.cpus) << c.self;
  }
  EXPECT_EQ(os::cgroup_cpu_quota((dir / "v2").c_str(), (dir / "no such file").c_str()), 0u);
}

// The kernel's files are read whole, whatever one read gives: a cgroup's line or a quota's
// number that ends at a read's edge, one byte before it or one after, is not cut short.
TEST(CpuQuota, LongFilesAreReadWhole) {
  test::TempDir dir;
  const auto put = [&](const std::string& path, const std::string& text) { put_file(dir, path, text); };
  put("v2/a/b/cpu.max", "200000 100000\n");
  put("v2/a/bc/cpu.max", "300000 100000\n");
  constexpr std::size_t SIZES[] = {4095, 4096, 4097, 8191, 8192, 8193, 70000};
  for (const std::size_t size : SIZES) {
    // Other controllers' lines first; the process's own cgroup last, ending at `size`.
    const std::string last = "0::/a/bc\n";
    const auto other = [](std::size_t length) { return "7:memory:/" + std::string(length - 11, 'm') + "\n"; };
    std::string self;
    while (size - last.size() - self.size() >= 112) self += other(100);
    self += other(size - last.size() - self.size());
    self += last;
    ASSERT_EQ(self.size(), size);
    test::write_file(dir / "self", self);
    EXPECT_EQ(os::cgroup_cpu_quota((dir / "v2").c_str(), (dir / "self").c_str()), 3u) << size;
    // A quota's first line as long, its number padded with zeros.
    const std::string numbers = "200000 100000\n";
    put("v2/q/cpu.max", std::string(size - numbers.size(), '0') + numbers);
    test::write_file(dir / "self", "0::/q\n");
    EXPECT_EQ(os::cgroup_cpu_quota((dir / "v2").c_str(), (dir / "self").c_str()), 2u) << size;
  }
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 512) GTEST_SKIP() << "a hard limit too low to lower the soft one below it";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  os::raise_open_file_limit();
  rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  setrlimit(RLIMIT_NOFILE, &before);
}

// A reader's own table: what was open before is closed in it but not in the process's, what
// it opens is its own, and the process's directories reach it as copies.
TEST(OwnDescriptorTable, HoldsOnlyItsOwnAndCopiesOfDirectories) {
  if (!os::own_descriptor_tables_work()) GTEST_SKIP() << "no tables of a thread's own here";
  test::TempDir dir;
  test::write_file(dir / "x", "in x");
  test::write_file(dir / "y", "in y");
  const os::File top = os::open_directory(dir.path.c_str());
  const os::File before = os::open_for_reading((dir / "x").c_str());
  ASSERT_TRUE(top && before);
  const int before_fd = static_cast<int>(before.handle());
  struct {
    bool took = false, before_closed = false, copy_reads = false;
    int own_fd = -1;
    ino_t own_inode = 0;
  } seen;
  std::thread reader([&] {
    seen.took = os::take_own_descriptor_table();
    seen.before_closed = fcntl(before_fd, F_GETFD) == -1 && errno == EBADF;
    const os::File copy = os::copy_of_directory(top);
    if (!copy) return;
    os::File file = os::open_for_reading(copy, "x");
    char bytes[8] = {};
    seen.copy_reads = file && os::read_some(file, bytes, sizeof bytes) == 4 && std::string(bytes) == "in x";
    // Left open: it goes with the thread's table.
    seen.own_fd = openat(static_cast<int>(copy.handle()), "y", O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (seen.own_fd >= 0 && fstat(seen.own_fd, &st) == 0) seen.own_inode = st.st_ino;
  });
  reader.join();
  EXPECT_TRUE(seen.took);
  EXPECT_TRUE(seen.before_closed);
  EXPECT_TRUE(seen.copy_reads);
  EXPECT_NE(fcntl(before_fd, F_GETFD), -1) << "closed in the process's table too";
  // The reader left a file open; its table went with its thread, and the file with it.
  struct stat st {};
  ASSERT_GE(seen.own_fd, 0);
  EXPECT_TRUE(fstat(seen.own_fd, &st) != 0 || st.st_ino != seen.own_inode);
}

// A directory whose entries fill the listing's buffer exactly, or twice, with one entry fewer
// or one more: every entry comes once. A getdents64 record is 19 bytes, the name and its NUL,
// rounded up to 8: "." and ".." and two names of 4 bytes take 24, names of 5 bytes take 32.
TEST(Listing, EveryEntryOnceAtTheBuffersEdge) {
  constexpr std::size_t SHORT = 4 * 24, LONG = 32;
  constexpr std::size_t FULL = 4 + (os::LISTING_BUFFER_SIZE - SHORT) / LONG;  // entries that fill it exactly
  static_assert(SHORT + (FULL - 4) * LONG == os::LISTING_BUFFER_SIZE);
  constexpr std::size_t TWICE = 4 + (2 * os::LISTING_BUFFER_SIZE - SHORT) / LONG;
  for (const std::size_t entries : {FULL - 1, FULL, FULL + 1, TWICE - 1, TWICE, TWICE + 1}) {
    test::TempDir dir;
    std::vector<std::string> made = {".", "..", "aaaa", "bbbb"};
    for (std::size_t i = 0; made.size() < entries; ++i) {
      char name[6];
      std::snprintf(name, sizeof name, "%05zu", i);
      made.emplace_back(name);
    }
    for (std::size_t i = 2; i < made.size(); ++i) test::write_file(dir / made[i], "");
    const os::File top = os::open_directory(dir.path.c_str());
    ASSERT_TRUE(top);
    os::Listing listing(top);
    std::vector<std::string> listed;
    for (os::DirEntry e; listing.next(e);) listed.emplace_back(e.name);
    std::sort(listed.begin(), listed.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(listed, made) << entries << " entries";
  }
}

// Sets of CPUs share one when a word of each has a bit in common, in the first word, the last,
// and the bit at a word's top; this process runs on at least one.
TEST(ProcessorSet, SharesACpuOnlyWhereBothHaveIt) {
  const auto set = [](std::initializer_list<unsigned> cpus) {
    os::ProcessorSet s;
    for (const unsigned cpu : cpus) s.bits[cpu / 64] |= std::uint64_t{1} << (cpu % 64);
    return s;
  };
  const struct {
    os::ProcessorSet a, b;
    bool shared;
  } cases[] = {{set({}), set({}), false},         {set({0}), set({0}), true},
               {set({0}), set({1}), false},       {set({0, 63}), set({63}), true},
               {set({63}), set({64}), false},     {set({1023}), set({1023}), true},
               {set({5, 700}), set({700}), true}, {set({5, 700}), set({6, 701}), false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(os::share_a_processor(cases[i].a, cases[i].b), cases[i].shared) << i;
    EXPECT_EQ(os::share_a_processor(cases[i].b, cases[i].a), cases[i].shared) << i;
  }
  const os::ProcessorSet mine = os::processors_of_this_process();
  EXPECT_TRUE(os::share_a_processor(mine, mine));
}

// Reading ahead together leaves every file as it found it: each is then read whole from its
// start, whatever its size and whatever size it was said to have, in batches longer than one
// submission, with closed and missing entries among them, and again once all of it is in memory.
TEST(ReadAheadTogether, LeavesEachFileToReadWholeFromItsStart) {
  test::TempDir dir;
  constexpr std::size_t FILES = 600;  // more than one submission holds
  constexpr std::size_t BY_A_PAGE = os::READ_AHEAD_BY_A_PAGE;
  std::vector<std::string> contents;
  std::vector<os::File> files;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < FILES; ++i) {
    // Among them the 64 KiB asked for of a larger file, exactly, and a byte either side, and
    // the largest asked for by its first page alone, and a byte either side.
    const std::size_t size = i >= 1 && i <= 3   ? 65535 + (i - 1)
                             : i >= 4 && i <= 6 ? BY_A_PAGE + (i - 5)
                             : i % 50 == 0      ? 300000 + i
                                                : i * 37;
    // Most are said to be the size they are; some larger, some smaller.
    sizes.push_back(i % 7 == 1 ? size / 2 : i % 7 == 2 ? size * 3 : size);
    contents.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    test::write_file(dir / std::to_string(i), contents.back());
    files.push_back(os::open_for_reading((dir / std::to_string(i)).c_str()));
    ASSERT_TRUE(files.back());
  }
  files[5].close();
  std::vector<const os::File*> batch(FILES);
  for (std::size_t i = 0; i < FILES; ++i) batch[i] = i == 7 ? nullptr : &files[i];
  // Batches that fill one submission exactly, or two, and one below and one above each.
  constexpr std::size_t ONE = os::READ_AHEAD_SUBMISSION;
  for (const std::size_t count : {ONE - 1, ONE, ONE + 1, 2 * ONE - 1, 2 * ONE, 2 * ONE + 1, FILES})
    os::read_ahead_together(batch.data() + (FILES - count), sizes.data() + (FILES - count), count);
  os::read_ahead_together(batch.data(), sizes.data(), batch.size());
  std::string bytes(400000, '\0');
  for (std::size_t i = 0; i < FILES; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(os::position(files[i]), 0u) << i;
    const long n = os::read_some(files[i], bytes.data(), bytes.size());
    ASSERT_EQ(n, static_cast<long>(contents[i].size())) << i;
    EXPECT_EQ(bytes.compare(0, contents[i].size(), contents[i]), 0) << i;
  }
}

}  // namespace
}  // namespace vordex
