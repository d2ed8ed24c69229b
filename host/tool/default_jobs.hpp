// How many runs a batch or verify does at a time when --jobs is not given:
// what the scheduler allocated (SLURM_CPUS_PER_TASK), else the CPUs the
// process may use (its cgroup's CPU quota, its CPU affinity); and how many
// runs a batch prepares ahead within those CPUs.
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

// How many runs each worker keeps prepared while it runs one. A prepared
// runner that is ready waits on its go and takes no CPU; only those still
// preparing compete with the runs. One ahead overlaps a runner's start, the
// module's load, the instance's generation and the sandbox's namespaces and
// filter with the run before; a preparation takes longer than a short run,
// so with few jobs it alone would set the pace. Workers then keep more
// ahead, as many as leave the J runs and every preparation together within
// the CPUs the batch may use (`cpus`): a batch with J near the CPUs prepares
// one ahead, as it always has, and never more processes work at once than
// the CPUs it was given or 2 J, whichever is more.
inline constexpr unsigned kMostAhead = 4;
unsigned runs_ahead(unsigned jobs, unsigned cpus);

} // namespace zun_tool
