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
  // Measured: the dearest step between two looks at the budget, a move's
  // pricing (a few passes over the items, a sort, the first members' swaps)
  // and a save, costs up to about 100 fuel per item; the floor keeps over six
  // times that, 650 per item on 2000 items.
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

bool FuelBudget::read() const {
  if (fuel_ == nullptr) {
    covered_ = UINT64_MAX;
    return false;
  }
  const int64_t above = remaining() - floor_;
  if (above < 0)
    return true;
  covered_ = static_cast<uint64_t>(above) / static_cast<uint64_t>(2 * floor_);
  return false;
}

} // namespace zun_algorithms::knapsack::grasp_tabu
