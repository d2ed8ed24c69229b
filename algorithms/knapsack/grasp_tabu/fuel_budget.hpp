// The fuel budget of one call, as the module's own __fuel_remaining tells it:
// the search paces itself by what is left, so that a run uses the fuel it is
// given and still returns before the budget runs out.
#pragma once

#include <cstdint>

namespace zun_algorithms::knapsack::grasp_tabu {

class FuelBudget {
public:
  // Reads the budget at the start of the call. Host-side builds carry no
  // budget (nothing meters them): there, low() is never true.
  FuelBudget();

  // Whether less than the reserve kept for finishing, plus `margin`, is left:
  // the reserve is 1/32 of the budget at the start, enough for the moves under
  // way and the last save.
  bool low(int64_t margin = 0) const;

  // The fuel left (as of the last return of metered code), or INT64_MAX.
  int64_t remaining() const;

  bool metered() const { return fuel_ != nullptr; }

private:
  const int64_t *fuel_ = nullptr;
  int64_t reserve_ = 0;
};

} // namespace zun_algorithms::knapsack::grasp_tabu
