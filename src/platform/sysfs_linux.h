// Linux: what the kernel's /sys tells of a block device.
#pragma once

#include <cstdint>

namespace vordex::os {

// True if device is a rotating disk as sys_root (the kernel's /sys, or a tree that stands in
// for it) has it: a partition is the disk it belongs to; anything that is no block device
// (memory, network file systems) is not rotating, and a virtio disk's flag is not believed.
bool sysfs_rotating(std::uint64_t device, const char* sys_root);

// The CPUs a CPU quota lets this process's cgroup use, rounded up; 0 for no quota. Reads the
// process's cgroup from self_cgroup (/proc/self/cgroup), and its quota below cgroup_root
// (/sys/fs/cgroup): cpu.max for version 2, cpu.cfs_quota_us and cpu.cfs_period_us for 1.
unsigned cgroup_cpu_quota(const char* cgroup_root, const char* self_cgroup);

}  // namespace vordex::os
