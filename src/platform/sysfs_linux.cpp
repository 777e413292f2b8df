#include "platform/sysfs_linux.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

namespace vordex::os {
namespace {

// A small file of the kernel's, whole, as one read may not give it; empty if it cannot be
// read or is larger than `limit` (a line cut short would name another cgroup, or a number
// with its last digits gone).
std::string small_file(const std::string& path, std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > limit) {
      if (n != 0) text.clear();
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

constexpr std::size_t SMALL_FILE_LIMIT = std::size_t{1} << 20;

// The first line of a small file; empty if there is none.
std::string first_line(const std::string& path) {
  const std::string all = small_file(path, SMALL_FILE_LIMIT);
  return all.substr(0, all.find('\n'));
}

// A whole decimal number, or -1.
long long number(std::string_view text) {
  if (text.empty()) return -1;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > (1LL << 50)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

const std::string CPU_MOUNT = "/cpu";

unsigned cpus_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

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
  const std::string block =
      std::string(sys_root) + "/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  bool rotating = false;
  // A whole disk has its own queue; a partition's entry sits inside its disk's.
  if (!read_flag(block + "/queue/rotational", rotating) && !read_flag(block + "/../queue/rotational", rotating))
    return false;
  if (!rotating) return false;
  // A virtual machine's virtio disk says "rotational" because nobody told it otherwise: the
  // flag is its driver's default, not a fact about the storage behind it.
  // A link holds at most PATH_MAX - 1 bytes: the buffer takes the longest whole.
  char target[PATH_MAX];
  const ssize_t n = readlink(block.c_str(), target, sizeof target);
  return n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).find("/virtio") == std::string_view::npos;
}

unsigned cgroup_cpu_quota(const char* cgroup_root, const char* self_cgroup) {
  const std::string text = small_file(self_cgroup, SMALL_FILE_LIMIT);
  std::string_view rest(text);
  const std::string root = cgroup_root;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      // Version 2: "max PERIOD" or "QUOTA PERIOD".
      const std::string max = first_line(root + path + "/cpu.max");
      const std::size_t blank = max.find(' ');
      if (blank == std::string::npos) continue;
      const unsigned cpus =
          cpus_of(number(std::string_view(max).substr(0, blank)), number(std::string_view(max).substr(blank + 1)));
      if (cpus > 0) return cpus;
      continue;
    }
    // Version 1: the cpu controller, alone or with others, mounted under its own names.
    bool cpu = false;
    for (std::string_view list = controllers; !list.empty();) {
      const std::string_view name = list.substr(0, list.find(','));
      cpu = cpu || name == "cpu";
      list.remove_prefix(std::min(list.size(), name.size() + 1));
    }
    if (!cpu) continue;
    std::string joined = "/";
    joined.append(controllers);
    for (const std::string* mount : {&CPU_MOUNT, static_cast<const std::string*>(&joined)}) {
      std::string dir = root;
      dir += *mount;
      dir += path;
      const unsigned cpus =
          cpus_of(number(first_line(dir + "/cpu.cfs_quota_us")), number(first_line(dir + "/cpu.cfs_period_us")));
      if (cpus > 0) return cpus;
    }
  }
  return 0;
}

}  // namespace vordex::os
