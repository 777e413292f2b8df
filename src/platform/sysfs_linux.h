// Linux: what the kernel's /sys tells of a block device.
#pragma once

#include <cstdint>

namespace vordex::os {

// True if device is a rotating disk as sys_root (the kernel's /sys, or a tree that stands in
// for it) has it: a partition is the disk it belongs to; anything that is no block device
// (memory, network file systems) is not rotating, and a virtio disk's flag is not believed.
bool sysfs_rotating(std::uint64_t device, const char* sys_root);

}  // namespace vordex::os
