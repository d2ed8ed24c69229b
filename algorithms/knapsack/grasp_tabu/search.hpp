// The search behind grasp_tabu: rounds of a greedy construction followed by tabu
// search over add, drop and swap moves; the first construction is the plain
// greedy one, later ones randomized. Every better feasible solution goes to the host.
#pragma once

#include <cstdint>

#include "knapsack/records.hpp"
#include "zun/error_report.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

inline constexpr uint64_t kUnlimited = UINT64_MAX;

struct Settings {
  // Rounds of tabu search; 0 keeps the greedy solution.
  uint64_t max_rounds = kUnlimited;
  // The search stops after this many rounds in a row that found no better solution.
  uint64_t stall_rounds = 40;
  // A round ends after this many moves without improving on the round's best.
  uint64_t round_iterations = 25;
  // Moves for which a flipped item may not be flipped back (plus a random extra
  // of up to half of it), unless that leads to a new best.
  uint64_t tabu_tenure = 3;
  // A randomized construction drops one of this many items adding least per unit
  // of weight, chosen at random.
  uint64_t construction_choices = 8;
};

// The host's SaveSolutionFn, as entry_point forwarded its two words.
struct SolutionCallback {
  uint64_t function = 0;
  uint64_t context = 0;
};

// Runs the whole search on one challenge. Fails only on a malformed challenge,
// missing memory or the callback's own error, which is returned unchanged.
zun::Status search(const zun_challenges::knapsack::Challenge &challenge, const Settings &settings,
                   SolutionCallback callback);

} // namespace zun_algorithms::knapsack::grasp_tabu
