// The default of --jobs: the allocation a scheduler made, else the CPUs the
// process may really use; the number of cores alone overcommits a job that
// was given a few of them.
#include "default_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>
#include <vector>

namespace zun_tool {
namespace {

// Works out how many runs to start at once from a scheduler's allocation, a cgroup CPU quota and
// the CPU affinity. current_cpu_allowance gathers the three from the environment and the system,
// and choose_jobs then picks one from those values alone. For the quota, cgroup_cpu_quota matches
// the process's cgroup paths to the mounts that cgroup_mounts finds and asks level_quota at each
// level. Unreadable or malformed text becomes an empty optional, so the choice falls through to
// the next source.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator))
    parts.push_back(part);
  return parts;
}

std::optional<std::string> first_line(const std::string &path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line))
    return std::nullopt;
  return line;
}

std::optional<double> positive_number(const std::string &text) {
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    // The whole text must be the number: "4x" is refused, as are "-1", "0" and "inf", so callers
    // can divide by the result.
    if (used == text.size() && value > 0 && std::isfinite(value))
      return value;
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

struct CgroupMount {
  std::string root, mount_point;
  bool v2 = false;
  bool has_cpu = false; // v1: the cpu controller is mounted here
};

std::vector<CgroupMount> cgroup_mounts(const std::string &mountinfo) {
  std::vector<CgroupMount> mounts;
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    const auto fields = split(line, ' ');
    // The number of optional fields before the lone "-" varies, so type and options are found from
    // it; four entries must remain for dash[3] to exist.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
      continue;
    const std::string &type = dash[1];
    if (type != "cgroup" && type != "cgroup2")
      continue;
    CgroupMount mount{fields[3], fields[4], type == "cgroup2", false};
    for (const auto &option : split(dash[3], ','))
      mount.has_cpu = mount.has_cpu || option == "cpu";
    mounts.push_back(mount);
  }
  return mounts;
}

// One level's quota in CPUs; none when it sets no limit.
std::optional<double> level_quota(const std::string &directory, bool v2) {
  if (v2) {
    auto line = first_line(directory + "/cpu.max");
    if (!line)
      return std::nullopt;
    const auto fields = split(*line, ' ');
    // "150000 100000" gives 1.5 CPUs; "max" in place of the quota means no limit.
    if (fields.size() != 2 || fields[0] == "max")
      return std::nullopt;
    auto quota = positive_number(fields[0]), period = positive_number(fields[1]);
    return quota && period ? std::optional(*quota / *period) : std::nullopt;
  }
  auto quota = first_line(directory + "/cpu.cfs_quota_us"), period = first_line(directory + "/cpu.cfs_period_us");
  if (!quota || !period)
    return std::nullopt;
  auto q = positive_number(*quota), p = positive_number(*period); // a quota of -1 is no limit
  return q && p ? std::optional(*q / *p) : std::nullopt;
}

} // namespace

JobsDefault choose_jobs(const CpuAllowance &allowance) {
  constexpr unsigned kMost = 4096;
  // Only a whole number counts: "2.5" falls through to the quota and affinity. The cap is applied
  // while the value is still a double, since converting one too large for unsigned is undefined.
  if (allowance.slurm_cpus_per_task)
    if (auto cpus = positive_number(*allowance.slurm_cpus_per_task); cpus && *cpus == std::floor(*cpus))
      return {static_cast<unsigned>(std::min<double>(*cpus, kMost)), "SLURM_CPUS_PER_TASK"};
  // This bound also limits the quota, which is used only when its floor is smaller. With an
  // affinity of 8, a quota of 2.5 gives 2, 0.5 gives 1, and 8.5 leaves 8.
  const unsigned affinity = std::clamp(allowance.affinity, 1u, kMost);
  // A fractional quota is rounded down: more runs than CPUs would stretch each
  // run's wall time, and with it every --timeout.
  if (allowance.cgroup_cpus && std::floor(*allowance.cgroup_cpus) < affinity)
    return {std::max(1u, static_cast<unsigned>(*allowance.cgroup_cpus)), "the cgroup's CPU quota"};
  return {affinity, "the CPU affinity"};
}

std::optional<double> cgroup_cpu_quota(const std::string &mountinfo, const std::string &cgroups,
                                       const std::string &root) {
  const auto mounts = cgroup_mounts(mountinfo);
  std::optional<double> tightest;
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    // hierarchy:controllers:path; v2 is hierarchy 0 with no controllers named.
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
      continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    const auto named = split(controllers, ',');
    if (!v2 && std::find(named.begin(), named.end(), "cpu") == named.end())
      continue;
    for (const auto &mount : mounts) {
      if (mount.v2 != v2 || (!v2 && !mount.has_cpu))
        continue;
      // The cgroup's path is seen from the mount's root.
      std::string relative;
      if (mount.root == "/")
        relative = path;
      else if (path.compare(0, mount.root.size(), mount.root) == 0)
        relative = path.substr(mount.root.size());
      else
        continue;
      const std::string top = root + mount.mount_point;
      // A bare "/" is dropped so that directory equals top and is read once. A relative path of
      // "/a/b" is read at top/a/b, top/a and top.
      std::string directory = top + (relative == "/" ? "" : relative);
      // Every ancestor's limit applies too.
      for (;;) {
        if (auto quota = level_quota(directory, v2))
          tightest = tightest ? std::min(*tightest, *quota) : *quota;
        if (directory.size() <= top.size())
          break;
        directory.erase(directory.rfind('/'));
      }
      // The first mount that fits serves this line; later lines can still lower the result.
      break;
    }
  }
  return tightest;
}

unsigned runs_ahead(unsigned jobs, unsigned cpus) {
  // The quotient counts the running one too, hence the final subtraction: 4 jobs on 16 CPUs give 3
  // ahead, 8 on 8 give 1, and 1 on 64 stops at kMostAhead. Zero jobs count as one.
  return std::clamp(cpus / std::max(jobs, 1u), 2u, kMostAhead + 1) - 1;
}

CpuAllowance current_cpu_allowance() {
  CpuAllowance allowance;
  if (const char *slurm = std::getenv("SLURM_CPUS_PER_TASK"))
    allowance.slurm_cpus_per_task = slurm;
  auto read_all = [](const char *path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  allowance.cgroup_cpus = cgroup_cpu_quota(read_all("/proc/self/mountinfo"), read_all("/proc/self/cgroup"));
  cpu_set_t set;
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; hardware_concurrency may
  // then return 0 for unknown, so at least 1 is kept.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    allowance.affinity = static_cast<unsigned>(CPU_COUNT(&set));
  else
    allowance.affinity = std::max(1u, std::thread::hardware_concurrency());
  return allowance;
}

} // namespace zun_tool
