// The two hooks that every algorithm module defines, and that entry_point and
// help call: the algorithm's solve_challenge and its help text.
#pragma once

#include <cstdint>
#include <optional>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"
#include "zun_foundation/json.hpp"

namespace zun {

// Absent when no text was given; otherwise the object's members, keys ascending.
using Hyperparameters = std::optional<json::Object>;

namespace module_algorithm {

// save_fn and save_context are the host's SaveSolutionFn words, unchanged.
Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn, uint64_t save_context,
                       const Hyperparameters &hyperparameters);

void help();

} // namespace module_algorithm
} // namespace zun
