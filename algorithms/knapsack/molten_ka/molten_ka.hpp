// molten_ka: the retired knapsack solver. It refuses every instance.
#pragma once

#include <cstdint>

#include "knapsack/records.hpp"
#include "zun_algorithms/algorithm.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_algorithms::knapsack::molten_ka {

zun::Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn,
                            uint64_t save_context, const zun::Hyperparameters &hyperparameters);

void help();

} // namespace zun_algorithms::knapsack::molten_ka
