// The rotating-disk probe, against a small tree that stands in for /sys.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/sysfs_linux.h"
#include "support/harness.h"

namespace vordex {
namespace {

// Makes sys/<device path>/queue/rotational (when flag is given) and the /sys/dev/block link.
void add_disk(const test::TempDir& sys, const std::string& link, const std::string& device_path,
              const char* flag) {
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
      {8, 0, true},     // a whole rotating disk
      {8, 1, true},     // its partition, through the disk
      {259, 0, false},  // solid state
      {259, 1, false},
      {254, 0, false},  // virtio's "rotational" is only its default
      {254, 1, false},
      {0, 45, false},   // no block device: memory or network file systems
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::sysfs_rotating(makedev(c.major, c.minor), sys.path.c_str()), c.rotating)
        << c.major << ":" << c.minor;
}

}  // namespace
}  // namespace vordex
