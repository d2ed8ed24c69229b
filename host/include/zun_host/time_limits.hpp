// The time a run may take when --timeout does not say: derived from its fuel
// budget, so that no run hangs by default and no honest run is stopped. A
// module's code is charged as its blocks commit, which happens at least when
// each function returns; a loop that calls no function commits only when its
// function returns, so fuel alone cannot stop it, and time must.
#pragma once

#include <cmath>
#include <cstdint>

namespace zun_host {

// Fuel per CPU second far below every module measured: the slowest, the
// metering benchmark's unordered_map kernel (whose time goes to the host's
// allocator, which charges no fuel), spends 2.7e8 fuel a second; the other
// kernels 1e9 to 1.4e10, grasp_tabu 6e9, the test modules 1e9 and more. The
// floor is 270 times below the slowest.
inline constexpr double kSlowestFuelPerCpuSecond = 1e6;
// CPU seconds on top, for what a small budget's run still does around the
// call (the exit, the release of an error report).
inline constexpr double kCpuSecondsBase = 2;
// The wall clock behind the CPU limit, for a run that waits (a sleep) rather
// than computes, or shares its CPU with many others.
inline constexpr double kWallPerCpuSecond = 4;
inline constexpr double kWallSecondsBase = 10;

// CPU seconds a call may take, counted from when the runner is ready to call
// (whole seconds: the kernel's limit is in them).
inline double default_cpu_seconds(int64_t fuel_budget) {
  return std::ceil(kCpuSecondsBase + static_cast<double>(fuel_budget > 0 ? fuel_budget : 0) / kSlowestFuelPerCpuSecond);
}
// Wall-clock seconds from the go after which zun ends the run.
inline double default_wall_seconds(int64_t fuel_budget) {
  return kWallSecondsBase + kWallPerCpuSecond * default_cpu_seconds(fuel_budget);
}

} // namespace zun_host
