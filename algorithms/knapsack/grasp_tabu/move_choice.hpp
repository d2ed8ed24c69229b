// Choosing the tabu search's next move: the best allowed add, drop or swap of
// a packing, ties broken at random. Adds and drops take a pass each; swaps are
// bounded by gains first, so only the pairs that could beat the best move found
// are priced.
#pragma once

#include <cstdint>

#include "grasp_tabu/draws.hpp"
#include "grasp_tabu/fuel_budget.hpp"
#include "grasp_tabu/packing.hpp"
#include "grasp_tabu/select.hpp"
#include "zun_memory/vec.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

struct Move {
  uint64_t out = kNone; // the item dropped, if any
  uint64_t in = kNone;  // the item added, if any
  int64_t delta = INT64_MIN;
};

// What decides whether a move is allowed: item i is tabu while tabu_until[i] >
// now, and a tabu move is allowed only when it leads above `record`.
struct TabuState {
  const uint64_t *tabu_until;
  uint64_t now;
  int64_t record;
};

class MoveChooser {
public:
  explicit MoveChooser(const Instance &instance) : instance_(instance) {}

  // Scratch for n items, so that choosing never allocates.
  [[nodiscard]] bool reserve();

  // The best allowed move: an improving add if there is one, else the best of
  // every add, drop and swap; delta INT64_MIN if none is allowed. The swaps
  // stop early, with the best so far, when the budget runs low.
  Move choose(const Packing &packing, const TabuState &tabu, Draws &draws, const FuelBudget &budget);

private:
  class Offers;

  void scan_members(const Packing &packing, Offers &offers);
  void scan_others(const Packing &packing, uint64_t room, Offers &offers);
  void offer_seed_swaps(const Packing &packing, uint64_t room, Offers &offers) const;
  // Collects the swap candidates the best move so far leaves in play; false
  // when one side has none.
  bool gather_candidates(const Packing &packing, int64_t best_delta);
  void group_by_weight(const uint32_t *weight, const int64_t *gain);
  void offer_swaps(const Packing &packing, uint64_t room, Offers &offers, const FuelBudget &budget) const;
  void offer_swaps_of(uint64_t first, uint64_t last, const Packing &packing, uint64_t room, Offers &offers) const;

  const Instance &instance_;
  // Swaps are first priced between this many packed items of least gain and
  // others of most gain; their best bounds which of the rest need a look at all.
  static constexpr uint64_t kSwapSeeds = 8;
  FixedList<kSwapSeeds> seeds_in_;
  FixedList<kSwapSeeds> seeds_out_;
  // Bounds from the passes over the members and the others.
  uint64_t heaviest_ = 0;  // of the members
  int64_t least_gain_ = 0; // of the members
  int64_t top_gain_ = 0;   // of the others that could enter
  uint64_t could_enter_ = 0;
  // The swap candidates, n words each (n + 1 for runs_), written through raw pointers.
  zun::Vec<uint64_t> outs_;
  zun::Vec<uint64_t> ins_;
  zun::Vec<int64_t> in_gains_;
  zun::Vec<unsigned __int128> keys_; // the candidates' sort keys
  zun::Vec<uint64_t> runs_;          // where each weight's run starts in ins_, then its end
  zun::Vec<uint64_t> run_weights_;
  uint64_t out_count_ = 0;
  uint64_t in_count_ = 0;
  uint64_t run_count_ = 0;
};

} // namespace zun_algorithms::knapsack::grasp_tabu
