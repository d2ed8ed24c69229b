// The default of --jobs: the order of its sources, and the cgroup CPU quota
// read from fixture trees laid out as the kernel shows v1 and v2 hierarchies.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../tool/default_jobs.hpp"

namespace {

using zun_tool::choose_jobs;
using zun_tool::CpuAllowance;
using zun_tool::runs_ahead;

// The three sources are tried in order and the first usable one decides, even when a later one is
// tighter: a Slurm value of 4 beats a quota of 2.0. A Slurm value that is no positive count, such
// as "zero" or "0", is passed over and does not fail the choice.
TEST(DefaultJobs, TakesTheSlurmAllocationThenTheQuotaThenTheAffinity) {
  struct Case {
    std::optional<std::string> slurm;
    std::optional<double> quota;
    unsigned affinity;
    unsigned jobs;
    const char *source;
  };
  // A fractional quota is cut to whole jobs, 2.5 to 2, but not below one, so 0.5 still gives 1.
  // When the quota of 32 is above the affinity of 15, the source named must be the affinity, since
  // that is what set the number.
  const Case cases[] = {
      {"1", std::nullopt, 15, 1, "SLURM_CPUS_PER_TASK"},
      {"4", 2.0, 15, 4, "SLURM_CPUS_PER_TASK"},
      {"zero", std::nullopt, 15, 15, "the CPU affinity"}, // not a count: the next source decides
      {"0", std::nullopt, 6, 6, "the CPU affinity"},
      {std::nullopt, 2.0, 15, 2, "the cgroup's CPU quota"},
      {std::nullopt, 2.5, 15, 2, "the cgroup's CPU quota"},
      {std::nullopt, 0.5, 15, 1, "the cgroup's CPU quota"},
      {std::nullopt, 32.0, 15, 15, "the CPU affinity"}, // the tighter of quota and affinity
      {std::nullopt, std::nullopt, 15, 15, "the CPU affinity"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.slurm.value_or("-") + " " + std::to_string(c.quota.value_or(0)) + " " + std::to_string(c.affinity));
    const auto chosen = choose_jobs(CpuAllowance{c.slurm, c.quota, c.affinity});
    EXPECT_EQ(chosen.jobs, c.jobs);
    EXPECT_EQ(chosen.source, c.source);
  }
}

// Each case lays out a fixture tree as the kernel shows it and reads the quota
// of the process whose /proc/self/cgroup is `cgroups`.
TEST(CgroupQuota, ReadsTheTightestLimitOfTheProcesssCgroup) {
  constexpr const char *kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  constexpr const char *kV1Mounts = "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                                    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                                    "34 32 0:31 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  const std::vector<std::pair<std::string, std::string>> slurm_v2 = {
      {"/sys/fs/cgroup/slurm/cpu.max", "max 100000"},
      {"/sys/fs/cgroup/slurm/job_7/cpu.max", "300000 100000"},
      {"/sys/fs/cgroup/slurm/job_7/step_batch/cpu.max", "max 100000"}};
  auto slurm_v2_tighter_above = slurm_v2;
  slurm_v2_tighter_above[0].second = "150000 100000";
  const std::vector<std::pair<std::string, std::string>> docker_v1 = {
      {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "-1"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000"}};
  const std::vector<std::pair<std::string, std::string>> unlimited_root = {{"/sys/fs/cgroup/cpu.max", "max 100000"}};
  const struct {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string mountinfo, cgroups;
    std::optional<double> quota;
  } cases[] = {
      {"v2: the tightest level", slurm_v2, kV2Mount, "0::/slurm/job_7/step_batch\n", 3.0},
      {"v2: a tighter level above", slurm_v2_tighter_above, kV2Mount, "0::/slurm/job_7/step_batch\n", 1.5},
      {"v1: the cpu controller's own hierarchy", docker_v1, kV1Mounts,
       "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n", 2.0},
      {"v2: unlimited", unlimited_root, kV2Mount, "0::/\n", std::nullopt},
      {"v2: a cgroup that is not there", unlimited_root, kV2Mount, "0::/not/there\n", std::nullopt},
      {"no cgroup mount", unlimited_root, "", "0::/\n", std::nullopt},
      {"v1 without a cpu controller", docker_v1, kV1Mounts, "4:memory:/docker/abc\n", std::nullopt},
      // A container sees its own cgroup as the mount's root.
      {"inside a namespace",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       "30 23 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/kubepods/pod1\n",
       1.0},
  };
  const auto root = std::filesystem::temp_directory_path() / ("zun_cgroup_" + std::to_string(::getpid()));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    for (const auto &[path, text] : c.files) {
      const auto file = root / path.substr(1);
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text << "\n";
    }
    EXPECT_EQ(zun_tool::cgroup_cpu_quota(c.mountinfo, c.cgroups, root.string()), c.quota);
  }
  std::filesystem::remove_all(root);
}

// Runs prepared ahead: the runs and the runners still preparing stay within
// the CPUs, one ahead at least (as with J near the CPUs or beyond), four at most.
TEST(DefaultJobs, PreparesAheadWithinTheCpus) {
  struct Case {
    unsigned jobs, cpus, ahead;
  };
  const Case cases[] = {
      {1, 15, 4}, {1, 1, 1},  {1, 2, 1},  {1, 3, 2},   {2, 15, 4},  {3, 15, 4},
      {4, 15, 2}, {5, 15, 2}, {7, 15, 1}, {15, 15, 1}, {64, 15, 1}, {0, 15, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs on " + std::to_string(c.cpus) + " CPUs");
    EXPECT_EQ(runs_ahead(c.jobs, c.cpus), c.ahead);
  }
}

} // namespace
