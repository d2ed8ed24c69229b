// Reading the module's budget. The reference is weak: the metering runtime
// defines the budget in every module, and host-side builds have none.
#include "grasp_tabu/fuel_budget.hpp"

#include <algorithm>
#include <bit>

#include "zun/abi.h"

#pragma weak __fuel_remaining

namespace zun_algorithms::knapsack::grasp_tabu {

FuelBudget::FuelBudget(uint64_t n) : fuel_(&__fuel_remaining), floor_(floor_for(n)) {}

int64_t FuelBudget::floor_for(uint64_t n) {
  // Measured: a pass costs at most about 8 fuel per item and a sort about 12
  // per item and level; the factors here keep well over twice that.
  const uint64_t items = std::min<uint64_t>(n, uint64_t{1} << 32);
  const uint64_t levels = std::bit_width(items) + 1;
  return static_cast<int64_t>(32 * items * levels + 256 * items + (uint64_t{1} << 15));
}

namespace {

// What the budget held as of the last return of metered code. Its own return
// commits what its caller charged since, so the second of two calls is exact;
// the barrier keeps the two calls apart.
[[gnu::noinline]] int64_t committed(const int64_t *fuel) {
  asm volatile("" ::: "memory");
  return __atomic_load_n(fuel, __ATOMIC_RELAXED);
}

} // namespace

int64_t FuelBudget::remaining() const {
  if (fuel_ == nullptr)
    return INT64_MAX;
  committed(fuel_);
  return committed(fuel_);
}

bool FuelBudget::affords(int64_t cost) const {
  // The return from the call: a few hundred fuel, a page of it kept.
  constexpr int64_t kReturn = 4096;
  return fuel_ == nullptr || remaining() - kReturn >= cost;
}

bool FuelBudget::low(int64_t margin) const { return fuel_ != nullptr && remaining() < floor_ + margin; }

} // namespace zun_algorithms::knapsack::grasp_tabu
