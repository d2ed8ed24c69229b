// Resource limits of a sandboxed runner: backstops behind the host allocator's
// --memory-limit and zun's --timeout (or its default), and no files, new
// descriptors or cores.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "sandbox_parts.hpp"
#include "zun_host/time_limits.hpp"

namespace zun_sandbox {
namespace {

// Room beyond the module's heap limit for what the heap itself does not
// count: stacks, the allocator's own overhead, the module's code.
constexpr uint64_t kAddressSpaceSlack = 256ull << 20;

// The runner's address space now, from /proc/self/statm (in pages).
std::optional<uint64_t> address_space_bytes() {
  std::FILE *statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr)
    return std::nullopt;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  if (!read)
    return std::nullopt;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Soft and hard limit, never above the hard limit the runner was given.
bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit limit{};
  if (soft == 0 && hard == 0) // no hard limit is lower: one call
    return ::setrlimit(resource, &limit) == 0;
  if (::getrlimit(resource, &limit) != 0)
    return false;
  auto capped = [&](rlim_t value) {
    return limit.rlim_max == RLIM_INFINITY ? value : std::min<rlim_t>(value, limit.rlim_max);
  };
  limit = {capped(soft), capped(hard)};
  return ::setrlimit(resource, &limit) == 0;
}
bool set_limit(int resource, rlim_t value) { return set_limit(resource, value, value); }

Error failed(const char *what) {
  return Error{std::string("cannot limit the runner's ") + what + ": " + std::strerror(errno)};
}

} // namespace

Expected<void> apply_call_limits(const RunnerLimits &limits) {
  // CPU time, on top of what the runner has spent so far (loading, the
  // instance): a second past the timeout zun enforces by the clock, or else
  // the default that the fuel budget gives. SIGXCPU, then SIGKILL a second
  // later, should a module ignore it.
  rusage used{};
  if (::getrusage(RUSAGE_SELF, &used) != 0)
    return failed("CPU time (getrusage failed)");
  const double spent = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                       static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  const double allowed = limits.timeout_seconds ? std::ceil(*limits.timeout_seconds) + 1
                                                : zun_host::default_cpu_seconds(limits.fuel_budget);
  const double seconds = std::ceil(spent + allowed);
  const rlim_t soft = seconds >= 1e9 ? RLIM_INFINITY : static_cast<rlim_t>(seconds);
  if (!set_limit(RLIMIT_CPU, soft, soft == RLIM_INFINITY ? RLIM_INFINITY : soft + 1))
    return failed("CPU time");
    // The address space: what the runner holds now (the instance, the module)
    // plus twice the heap limit and some slack, so that the host allocator's
    // limit is what a module meets first, and memory mapped past the heap is
    // bounded too. The sanitizers reserve terabytes of shadow: not there.
#if !ZUN_SANDBOX_SANITIZED
  if (limits.memory_limit != 0) {
    const auto now = address_space_bytes();
    if (!now)
      return failed("address space (/proc/self/statm is unreadable)");
    const uint64_t room = limits.memory_limit > (UINT64_MAX - *now - kAddressSpaceSlack) / 2
                              ? RLIM_INFINITY
                              : *now + 2 * limits.memory_limit + kAddressSpaceSlack;
    if (!set_limit(RLIMIT_AS, room))
      return failed("address space");
  }
  // No descriptor beyond the channel. (UBSan's type checks probe memory
  // through a pipe of their own: not there.)
  if (!set_limit(RLIMIT_NOFILE, kEventChannelFd + 1))
    return failed("open files");
#endif
  return {};
}

Expected<void> apply_load_limits(const RunnerLimits &limits) {
  // No file may grow (the streams are pipes; a profiling run's profile file
  // alone), and no core file of a crash.
  if (!set_limit(RLIMIT_FSIZE, limits.file_size_limit))
    return failed("file size");
  if (!set_limit(RLIMIT_CORE, 0))
    return failed("core file size");
  return {};
}

} // namespace zun_sandbox
