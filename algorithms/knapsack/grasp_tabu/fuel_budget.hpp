// The fuel budget of one call, as the module's own __fuel_remaining tells it.
// Metered code charges its fuel when a function returns, so a long loop inside
// one function is charged all at once; the search therefore does its work in
// steps of bounded cost, each a few passes over n items at most, and asks
// before each step whether the floor is still clear. The floor covers one such
// step, a save and the return, so a run stops before its budget runs out.
#pragma once

#include <cstdint>

namespace zun_algorithms::knapsack::grasp_tabu {

class FuelBudget {
public:
  // Reads the budget at the start of the call, for an instance of n items.
  // Host-side builds carry no budget (nothing meters them): there, low() is
  // never true.
  explicit FuelBudget(uint64_t n);

  // Whether less than the floor, plus `margin`, is left.
  bool low(int64_t margin = 0) const;

  // Whether `cost` more fuel can be spent (and then some for the return);
  // always true host-side.
  bool affords(int64_t cost) const;

  // The fuel left, everything charged before the call included, or INT64_MAX.
  int64_t remaining() const;

  // What the floor keeps back: the dearest step (a sort of n items, or a few
  // passes over them), a save of n items and the return.
  static int64_t floor_for(uint64_t n);

private:
  const int64_t *fuel_ = nullptr;
  int64_t floor_ = 0;
};

} // namespace zun_algorithms::knapsack::grasp_tabu
