// How many runs a batch or verify does at a time when --jobs is not given:
// what the scheduler allocated (SLURM_CPUS_PER_TASK), else the CPUs the
// process may use (its cgroup's CPU quota, its CPU affinity).
#pragma once

#include <optional>
#include <string>

namespace zun_tool {

struct JobsDefault {
  unsigned jobs = 1;
  std::string source; // what it was taken from, for messages
};

// What the process is allowed, gathered apart from the choice so that tests
// can give their own.
struct CpuAllowance {
  std::optional<std::string> slurm_cpus_per_task;
  std::optional<double> cgroup_cpus; // quota / period of the tightest level
  unsigned affinity = 1;
};

JobsDefault choose_jobs(const CpuAllowance &allowance);

// The CPU quota of the process's cgroup (v2 cpu.max or v1 cpu.cfs_quota_us),
// the tightest of its own and its ancestors'; none when unlimited or unknown.
// `mountinfo` and `cgroups` are the texts of /proc/self/mountinfo and
// /proc/self/cgroup; `root` is put in front of every path read (tests).
std::optional<double> cgroup_cpu_quota(const std::string &mountinfo, const std::string &cgroups,
                                       const std::string &root = "");

// This process's allowance, read now.
CpuAllowance current_cpu_allowance();

} // namespace zun_tool
