// grasp_tabu: a quadratic knapsack solver. A greedy construction by gain per
// unit of weight, then rounds of tabu search from perturbed good solutions, paced
// by the fuel budget, each saving every better solution through the host's
// callback as it finds it.
#pragma once

#include <cstdint>

#include "grasp_tabu/search.hpp"
#include "knapsack/records.hpp"
#include "zun_algorithms/algorithm.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

// Absent or empty hyperparameters give the defaults; an unknown key or a value
// of the wrong kind or range gives an ErrorReport that names it.
zun::Result<Settings> read_settings(const zun::Hyperparameters &hyperparameters);

zun::Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn,
                            uint64_t save_context, const zun::Hyperparameters &hyperparameters);

void help();

} // namespace zun_algorithms::knapsack::grasp_tabu
