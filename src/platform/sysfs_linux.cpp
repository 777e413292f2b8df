#include "platform/sysfs_linux.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

namespace vordex::os {
namespace {

bool read_flag(const std::string& path, bool& value) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  const bool ok = read(fd, &c, 1) == 1;
  ::close(fd);
  value = c == '1';
  return ok;
}

}  // namespace

bool sysfs_rotating(std::uint64_t device, const char* sys_root) {
  const auto dev = static_cast<dev_t>(device);
  const std::string block = std::string(sys_root) + "/dev/block/" + std::to_string(major(dev)) +
                            ":" + std::to_string(minor(dev));
  bool rotating = false;
  // A whole disk has its own queue; a partition's entry sits inside its disk's.
  if (!read_flag(block + "/queue/rotational", rotating) &&
      !read_flag(block + "/../queue/rotational", rotating))
    return false;
  if (!rotating) return false;
  // A virtual machine's virtio disk says "rotational" because nobody told it otherwise: the
  // flag is its driver's default, not a fact about the storage behind it.
  char target[PATH_MAX];
  const ssize_t n = readlink(block.c_str(), target, sizeof target - 1);
  return n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).find("/virtio") ==
                       std::string_view::npos;
}

}  // namespace vordex::os
