// The knapsack challenge: the records, the seeded random source, instance
// generation from a seed and a Track, and the evaluation of a Solution. Built
// twice: zun_challenges (host-side) and zun_challenges_metered (modules).
#pragma once

#include <array>
#include <cstdint>

#include "knapsack/records.hpp"
#include "knapsack/seeded_random.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack {

// The instance a seed and a track determine, identical on every node. Fails
// for a nonzero_percent above 100 (when there is an item to draw for) and for
// memory that cannot be had, an overflowing size included.
zun::Result<Challenge> generate_instance(const std::array<uint8_t, 32> &seed, const Track &track);

// The worth of a feasible solution: values plus the upper-triangle pair values
// of every two selected items, summed with signed 32-bit wrap-around and
// clamped at 0. Fails with "Duplicate items selected.", "Item (i) is out of
// bounds" or "Total weight (w) exceeded max weight (m)", tested in that order;
// also, without reading out of bounds, for a challenge whose values or
// pair_values do not match its weights in size.
zun::Result<uint32_t> evaluate_total_value(const Challenge &challenge, const Solution &solution);

} // namespace zun_challenges::knapsack
