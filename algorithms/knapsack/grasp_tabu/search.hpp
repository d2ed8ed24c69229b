// The search behind grasp_tabu: a greedy construction, then rounds of a
// randomized construction (or, if asked, a perturbation of the best solution
// since the last construction) and tabu search over add, drop and swap moves;
// every round's best is polished by exchanges of two items for two, one for
// two and two for one. The rounds pace
// themselves by the fuel budget. Every better feasible solution goes to the host.
#pragma once

#include <cstdint>
#include <optional>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

inline constexpr uint64_t kUnlimited = UINT64_MAX;

// What the hyperparameters ask for; an absent value takes its default, some of
// which follow the instance's item count n.
struct Settings {
  // Rounds of tabu search; 0 keeps the greedy solution. Default: no limit.
  std::optional<uint64_t> max_rounds;
  // The search stops after this many rounds in a row that found no better
  // solution, or when the fuel budget runs low, if sooner.
  // Default: 4 n, at least 400.
  std::optional<uint64_t> stall_rounds;
  // Rounds in a row without improving on the solution they perturb before a
  // new randomized construction replaces it; 0: every round constructs anew.
  // Default: 0.
  std::optional<uint64_t> restart_rounds;
  // Items on each side of the exchanges of two items that polish each round's
  // best solution; below 2, no polishing. Default: 16.
  std::optional<uint64_t> exchange_candidates;
  // Round results kept as the elite; above 1, every other round starts from
  // what two of them share. Default: 8 (at most 64 are kept).
  std::optional<uint64_t> elite_size;
  // A round ends after this many moves without improving on the round's best.
  // Default: (n - 200) / 20, from 10 to 40.
  std::optional<uint64_t> round_iterations;
  // Moves for which a flipped item may not be flipped back (plus a random extra
  // of up to half of it), unless that leads to a new best. Default: 3 + n / 330.
  std::optional<uint64_t> tabu_tenure;
  // A randomized construction drops one of this many items adding least per unit
  // of weight, chosen at random. Default: n / 125, from 5 to 8.
  std::optional<uint64_t> construction_choices;
};

// The settings with every default filled in for n items.
struct Tuning {
  uint64_t max_rounds;
  uint64_t stall_rounds;
  uint64_t restart_rounds;
  uint64_t exchange_candidates;
  uint64_t elite_size;
  uint64_t round_iterations;
  uint64_t tabu_tenure;
  uint64_t construction_choices;
};
Tuning tuning_for(const Settings &settings, uint64_t n);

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
