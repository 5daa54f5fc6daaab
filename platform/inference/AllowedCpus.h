#pragma once

#include <optional>
#include <string_view>

namespace quorvel::inference {

/// How many processors this process may really run on: the affinity mask (taskset, a cpuset) and
/// the cgroup's CPU quota (a container, a systemd slice) both bound it, and either can be far
/// below the machine's core count. A pool sized past it has threads that wait for each other.
int allowedCpuCount();

/// The processors a cgroup v2 `cpu.max` text ("200000 100000", "max 100000") allows, rounded up;
/// nothing when it sets no limit or cannot be read.
std::optional<int> cpusFromCgroupMax(std::string_view cpuMax);

/// The same for cgroup v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us` texts (a quota of -1 is
/// no limit).
std::optional<int> cpusFromCfsQuota(std::string_view quotaUs, std::string_view periodUs);

/// The cgroup v2 path of this process from a `/proc/self/cgroup` text (its "0::" line).
std::optional<std::string_view> unifiedCgroupPath(std::string_view procSelfCgroup);

} // namespace quorvel::inference
