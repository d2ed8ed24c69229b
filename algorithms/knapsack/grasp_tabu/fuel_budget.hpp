// The fuel budget of one call, as the module's own __fuel_remaining tells it.
// Metered code charges its fuel when a function returns, so a long loop inside
// one function is charged all at once; the search therefore does its work in
// steps of bounded cost, each a few passes over n items at most, and asks
// before each step whether the floor is still clear. The floor covers one such
// step, a save and the return, so a run stops before its budget runs out.
// Asking is cheap: an exact reading tells how many steps the budget covers
// for certain, and only once they are spent is the budget read again.
#pragma once

#include <cstdint>

namespace zun_algorithms::knapsack::grasp_tabu {

class FuelBudget {
public:
  // Reads the budget at the start of the call, for an instance of n items.
  // Host-side builds carry no budget (nothing meters them): there, low() is
  // never true.
  explicit FuelBudget(uint64_t n);
  // The same over another budget word, which tests set by hand.
  FuelBudget(uint64_t n, const int64_t *fuel) : fuel_(fuel), floor_(floor_for(n)) {}

  // Whether less than the floor is left, before a step of the search. Far
  // from the floor this counts down the steps the last reading showed to be
  // covered; near it, every step reads the budget.
  bool low() const {
    if (covered_ > 0) {
      --covered_;
      return false;
    }
    return read();
  }

  // Whether the next `steps` steps are known to be covered, without reading
  // the budget; if so, they count as taken, and the caller may take them
  // without asking in between.
  bool covers(uint64_t steps) const {
    if (covered_ < steps)
      return false;
    covered_ -= steps;
    return true;
  }

  // Whether `cost` more fuel can be spent (and then some for the return);
  // always true host-side.
  bool affords(int64_t cost) const;

  // The fuel left, everything charged before the call included, or INT64_MAX.
  int64_t remaining() const;

  // What the floor keeps back: the dearest step (a sort of n items, or a few
  // passes over them), a save of n items and the return.
  static int64_t floor_for(uint64_t n);

private:
  // Reads the budget exactly and counts the steps it covers: as many as half
  // of what lies above the floor pays for at the floor's price each, so that
  // a step dearer than thought still leaves the floor clear. Cold, so that a
  // loop that looks at the budget stays one the metering can count in bulk.
  [[gnu::cold]] bool read() const;

  const int64_t *fuel_ = nullptr;
  int64_t floor_ = 0;
  // Steps known to be covered; the budget is one call's, on one thread.
  mutable uint64_t covered_ = 0;
};

} // namespace zun_algorithms::knapsack::grasp_tabu
