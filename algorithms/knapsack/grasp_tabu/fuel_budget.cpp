// Reading the module's budget. The reference is weak: the metering runtime
// defines the budget in every module, and host-side builds have none.
#include "grasp_tabu/fuel_budget.hpp"

#include "zun/abi.h"

#pragma weak __fuel_remaining

namespace zun_algorithms::knapsack::grasp_tabu {

FuelBudget::FuelBudget() : fuel_(&__fuel_remaining) {
  if (fuel_ != nullptr)
    reserve_ = __atomic_load_n(fuel_, __ATOMIC_RELAXED) / 32;
}

int64_t FuelBudget::remaining() const {
  return fuel_ == nullptr ? INT64_MAX : __atomic_load_n(fuel_, __ATOMIC_RELAXED);
}

bool FuelBudget::low(int64_t margin) const { return fuel_ != nullptr && remaining() < reserve_ + margin; }

} // namespace zun_algorithms::knapsack::grasp_tabu
