// The search behind grasp_tabu: a greedy construction, then rounds of tabu search
// over add, drop and swap moves, each from a perturbation of the best solution
// since the last construction (a new randomized construction when that stalls);
// every new best is polished by two-for-two exchanges. The rounds pace themselves
// by the fuel budget. Every better feasible solution goes to the host.
#pragma once

#include <cstdint>

#include "knapsack/records.hpp"
#include "zun/error_report.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

inline constexpr uint64_t kUnlimited = UINT64_MAX;

struct Settings {
  // Rounds of tabu search; 0 keeps the greedy solution.
  uint64_t max_rounds = kUnlimited;
  // The search stops after this many rounds in a row that found no better
  // solution (or when the fuel budget's reserve is reached, if sooner).
  uint64_t stall_rounds = 400;
  // Rounds in a row without improving on the solution they perturb, before a
  // new randomized construction replaces it.
  uint64_t restart_rounds = 60;
  // Items on each side of the two-for-two exchanges that polish a new best
  // solution; below 2, no polishing.
  uint64_t exchange_candidates = 24;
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
