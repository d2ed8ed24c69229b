// The default of --jobs: the order of its sources, and the cgroup CPU quota
// read from fixture trees laid out as the kernel shows v1 and v2 hierarchies.
#include <filesystem>
#include <fstream>
#include <unistd.h>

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

// Gives each test a directory of its own that stands in for the file system root. The process id
// and the test's name are in its path, so test processes running side by side do not write into
// each other's trees.
class CgroupQuota : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("zun_cgroup_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by an earlier process with the same id would add limits that the test did not
    // write.
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string &path, const std::string &text) {
    // The leading slash has to go: joining a path with an absolute one drops the left side, and
    // the write would then aim at the real /sys.
    const auto file = root_ / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // quota reads it.
    std::ofstream(file) << text << "\n";
  }
  // The mount table and the cgroup membership are passed as text, in the form of
  // /proc/self/mountinfo and /proc/self/cgroup; the limits themselves are read from files under
  // root_.
  std::optional<double> quota(const std::string &mountinfo, const std::string &cgroups) {
    return zun_tool::cgroup_cpu_quota(mountinfo, cgroups, root_.string());
  }
  std::filesystem::path root_;
};

// The fourth field is the mount's root within the hierarchy and the fifth is where it is mounted;
// the file system type follows the dash.
constexpr const char *kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char *kV1Mounts = "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                                  "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                                  "34 32 0:31 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// A limit on a parent binds its children, so the levels above the process's own cgroup count too.
// First only job_7 has a limit, 300000 / 100000 = 3.0; then slurm gets 150000 / 100000 = 1.5,
// which is tighter and wins.
TEST_F(CgroupQuota, V2TakesTheTightestLevel) {
  write("/sys/fs/cgroup/slurm/cpu.max", "max 100000");
  write("/sys/fs/cgroup/slurm/job_7/cpu.max", "300000 100000");
  write("/sys/fs/cgroup/slurm/job_7/step_batch/cpu.max", "max 100000");
  EXPECT_EQ(quota(kV2Mount, "0::/slurm/job_7/step_batch\n"), 3.0);
  write("/sys/fs/cgroup/slurm/cpu.max", "150000 100000");
  EXPECT_EQ(quota(kV2Mount, "0::/slurm/job_7/step_batch\n"), 1.5);
}

// In v1 the quota and the period are separate files: 200000 / 100000 = 2.0. The parent's -1 means
// no limit and must not win as the smallest number. The memory line stands first, so the
// controller has to be matched by name.
TEST_F(CgroupQuota, V1ReadsTheCpuController) {
  write("/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000");
  write("/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000");
  write("/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "-1");
  write("/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000");
  EXPECT_EQ(quota(kV1Mounts, "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n"), 2.0);
}

// No limit is reported as an absent value, whether the file says max, the cgroup's directory is
// missing or no mount is known.
TEST_F(CgroupQuota, NoneWhenUnlimitedOrUnknown) {
  write("/sys/fs/cgroup/cpu.max", "max 100000");
  EXPECT_EQ(quota(kV2Mount, "0::/\n"), std::nullopt);
  EXPECT_EQ(quota(kV2Mount, "0::/not/there\n"), std::nullopt);
  EXPECT_EQ(quota("", "0::/\n"), std::nullopt);
  EXPECT_EQ(quota(kV1Mounts, "4:memory:/docker/abc\n"), std::nullopt); // no cpu controller
}

TEST_F(CgroupQuota, APathSeenFromAMountsRootInsideANamespace) {
  // The container sees its own cgroup as the mount's root.
  write("/sys/fs/cgroup/cpu.max", "100000 100000");
  // The mount's root is taken off the cgroup's path, which leaves the mount point itself: 100000 /
  // 100000 = 1.0. Joined whole, the path would lead to a kubepods directory that does not exist
  // here.
  EXPECT_EQ(quota("30 23 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/kubepods/pod1\n"), 1.0);
}

// Runs prepared ahead: the runs and the runners still preparing stay within
// the CPUs, one ahead at least (as with J near the CPUs or beyond), four at most.
TEST(DefaultJobs, PreparesAheadWithinTheCpus) {
  struct Case {
    unsigned jobs, cpus, ahead;
  };
  // The expected values fit cpus / jobs - 1 in whole numbers, held between 1 and 4: 4 jobs on 15
  // CPUs give 3 - 1 = 2, and 2 jobs give 7 - 1 = 6, held to 4. Zero jobs must not divide by zero
  // and gives 4.
  const Case cases[] = {
      {1, 15, 4}, {1, 1, 1}, {1, 2, 1}, {1, 3, 2},  {2, 15, 4}, {3, 15, 4},
      {4, 15, 2}, {5, 15, 2}, {7, 15, 1}, {15, 15, 1}, {64, 15, 1}, {0, 15, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs on " + std::to_string(c.cpus) + " CPUs");
    EXPECT_EQ(runs_ahead(c.jobs, c.cpus), c.ahead);
    // The bound is checked only above the minimum of one ahead, which is granted even where it
    // does not fit: 15 jobs with one ahead each make 30 on 15 CPUs.
    if (c.jobs > 0 && c.ahead > 1)
      EXPECT_LE(c.jobs * (c.ahead + 1), c.cpus);
  }
}

} // namespace
