// Checking a challenge's shape and preparing the rows the search reads.
#include "grasp_tabu/instance.hpp"

#include <algorithm>

namespace zun_algorithms::knapsack::grasp_tabu {

using zun_challenges::knapsack::Challenge;

// Checks a challenge's shape and gives the search one row pointer per item into a symmetric pair
// matrix with a zero diagonal. prepare() borrows the challenge's own rows when they already have
// that form and builds a mirrored copy otherwise, so the challenge must outlive the instance.
// Failures come back as a code that report() words later.
zun::ErrorReport report(Refusal refusal) {
  switch (refusal) {
  case Refusal::lengths:
    return zun::ErrorReport::from_message("Malformed challenge: weights, values and pair_values differ in length.");
  case Refusal::rows:
    return zun::ErrorReport::from_message("Malformed challenge: pair_values is not square.");
  default:
    return zun::ErrorReport::from_message("Not enough memory for the search.");
  }
}

Refusal Instance::check_shape() const {
  const Challenge &challenge = *challenge_;
  const uint64_t n = challenge.weights.size();
  if (challenge.values.size() != n || challenge.pair_values.size() != n)
    return Refusal::lengths;
  for (const auto &row : challenge.pair_values)
    if (row.size() != n)
      return Refusal::rows;
  return Refusal::none;
}

Refusal Instance::prepare(const FuelBudget &budget) {
  const Challenge &challenge = *challenge_;
  const uint64_t n = challenge.weights.size();
  if (!rows_.try_resize_exact(n))
    return Refusal::memory;
  // The smallest pair value comes from the entries above the diagonal, the
  // only ones evaluation reads; the diagonal is zero either way.
  bool usable = true;
  uint64_t nonzero = 0; // above the diagonal
  for (uint64_t i = 0; i < n; ++i) {
    if (budget.low())
      return Refusal::fuel;
    const int32_t *row = challenge.pair_values[i].data();
    usable = usable && row[i] == 0;
    for (uint64_t j = i + 1; j < n; ++j) {
      usable = usable && row[j] == challenge.pair_values[j][i];
      min_pair_ = std::min<int64_t>(min_pair_, row[j]);
      nonzero += row[j] != 0 ? 1 : 0;
    }
  }
  if (usable) {
    for (uint64_t i = 0; i < n; ++i)
      rows_[i] = challenge.pair_values[i].data();
  } else {
    uint64_t cells = 0;
    if (!zun::memory::array_bytes(n, n, cells) || !mirrored_.try_resize_exact(cells))
      return Refusal::memory;
    int32_t *base = mirrored_.data();
    for (uint64_t i = 0; i < n; ++i) {
      if (budget.low())
        return Refusal::fuel;
      const int32_t *row = challenge.pair_values[i].data();
      for (uint64_t j = i + 1; j < n; ++j)
        base[i * n + j] = base[j * n + i] = row[j];
      rows_[i] = base + i * n;
    }
  }
  // Where at most a third of the pairs are nonzero, a move's gain update
  // visits its item's partners alone, a few times cheaper than the whole row.
  // Without the memory for them, the full rows do as well.
  if (nonzero <= n * n / 6 && partner_start_.try_resize_exact(n + 1) && partners_.try_resize_exact(2 * nonzero) &&
      partner_values_.try_resize_exact(2 * nonzero)) {
    uint64_t at = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (budget.low())
        return Refusal::fuel;
      partner_start_[i] = at;
      const int32_t *row = rows_[i];
      for (uint64_t j = 0; j < n; ++j)
        if (row[j] != 0 && j != i) {
          partners_[at] = static_cast<uint32_t>(j);
          partner_values_[at++] = row[j];
        }
    }
    partner_start_[n] = at;
    sparse_ = true;
  }
  return Refusal::none;
}

} // namespace zun_algorithms::knapsack::grasp_tabu
