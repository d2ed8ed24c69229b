// Exchanges of two items: two packed items out and two others in, or one out
// and two in, or two out and one in, in one move. A one-item tabu search stops
// one such exchange short of the best solution more often than any other way,
// so the best solutions found are polished with them.
#pragma once

#include <cstdint>

#include "grasp_tabu/fuel_budget.hpp"
#include "grasp_tabu/packing.hpp"
#include "zun_memory/vec.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

// Two items out and two in; one side may hold one item alone, kNone beside it.
struct PairExchange {
  uint64_t out[2] = {};
  uint64_t in[2] = {};
  int64_t delta = 0; // > 0 when one was found
};

class PairExchanges {
public:
  // Room for `candidates` items on each side.
  [[nodiscard]] bool reserve(uint64_t candidates);

  // The most improving exchange among the `candidates` packed items of least
  // gain per unit of weight and the `candidates` others of most that could
  // enter; delta 0 when none improves. Gains bound every pair, so the search
  // over pairs of pairs stops as soon as no further pair can improve, or with
  // the best so far when the budget runs low.
  PairExchange best(const Instance &instance, const Packing &packing, const FuelBudget &budget);

private:
  struct Pair {
    uint64_t a;
    uint64_t b;
    int64_t value;   // out: what keeping them is worth less (-gains + pair); in: gains + pair
    uint64_t weight; // of both
  };

  void two_for_two(const Instance &instance, uint64_t room, const FuelBudget &budget, PairExchange &found) const;
  void mixed(const Instance &instance, const Packing &packing, uint64_t room, const FuelBudget &budget,
             PairExchange &found) const;

  // Every pair of `items`, valued at their own pair value.
  static void pairs_of(const Instance &instance, const zun::Vec<uint64_t> &items, zun::Vec<Pair> &pairs);
  void sort_by_value(const Instance &instance, zun::Vec<Pair> &pairs);

  uint64_t candidates_ = 0;
  zun::Vec<uint64_t> out_items_;
  zun::Vec<uint64_t> in_items_;
  zun::Vec<Pair> out_pairs_;
  zun::Vec<Pair> in_pairs_;
  zun::Vec<unsigned __int128> keys_; // sort keys of either side's pairs
};

} // namespace zun_algorithms::knapsack::grasp_tabu
