// generate_instance: the instance a seed and a Track determine. The order of
// draws is the contract (every weight, then every value, then the upper
// triangle row by row), so the loops below follow it step for step.
#include <algorithm>

#include "knapsack/message.hpp"
#include "knapsack/mod.hpp"
#include "zun_memory/memory.hpp"

namespace zun_challenges::knapsack {
namespace {

constexpr SeededRandom::Range kWeightRange = SeededRandom::range_of(1, 50);
constexpr SeededRandom::Range kValueRange = SeededRandom::range_of(1, 100);

zun::ErrorReport out_of_memory(uint64_t item_count) {
  return zun::ErrorReport::from_message(
      (Message() << "cannot obtain memory for an instance of " << item_count << " items").view());
}

// The bytes of all arrays together, false when that overflows: then no array
// is attempted at all.
bool instance_bytes(uint64_t n, uint64_t &total) {
  uint64_t row_bytes = 0, matrix = 0, table = 0;
  return zun::memory::array_bytes(n, sizeof(uint32_t), row_bytes) && zun::memory::array_bytes(n, row_bytes, matrix) &&
         zun::memory::array_bytes(n, sizeof(zun::Vec<int32_t>), table) &&
         !__builtin_add_overflow(matrix, table, &total) && !__builtin_add_overflow(total, 2 * row_bytes, &total);
}

// Every array at its final size, rows zero-filled, before any entry is drawn.
bool size_arrays(Challenge &c, uint64_t n) {
  uint64_t total = 0;
  if (!instance_bytes(n, total) || total > (UINT64_MAX >> 1))
    return false;
  if (!c.weights.try_resize_exact(n) || !c.values.try_resize_exact(n) || !c.pair_values.try_resize_exact(n))
    return false;
  for (auto &row : c.pair_values)
    if (!row.try_resize_exact(n))
      return false;
  return true;
}

// Rows drawn together before their entries are copied below the diagonal: the
// copy then reads them from cache, and writes the columns tile by tile (writing
// [j][i] while drawing touches a new row at every step). 32 rows keep the rows
// in flight within the first-level TLB.
constexpr uint64_t kBand = 32;

// Copies rows [i0, i_end) of the upper triangle to the columns below the diagonal.
void mirror_band(zun::Vec<zun::Vec<int32_t>> &rows, uint64_t n, uint64_t i0, uint64_t i_end) {
  for (uint64_t j0 = i0; j0 < n; j0 += kBand) {
    const uint64_t j_end = std::min(j0 + kBand, n);
    for (uint64_t i = i0; i < i_end; ++i) {
      const int32_t *row = rows[i].data();
      for (uint64_t j = std::max(j0, i + 1); j < j_end; ++j)
        rows[j].data()[i] = row[j];
    }
  }
}

} // namespace

zun::Result<Challenge> generate_instance(const std::array<uint8_t, 32> &seed, const Track &track) {
  const uint64_t n = track.item_count;
  Challenge challenge;
  challenge.seed = seed;
  challenge.item_count = n;
  if (n == 0)
    return challenge;

  // A refused probability ends generation at the first value trial; nothing
  // drawn before it is kept, so refusing before any draw is the same outcome.
  const double p = static_cast<double>(track.nonzero_percent) / 100.0;
  auto threshold_or = SeededRandom::chance_threshold(p);
  if (!threshold_or)
    return threshold_or.take_error();
  const uint64_t threshold = threshold_or.value();

  if (!size_arrays(challenge, n)) {
    // What was obtained goes back first: the report itself needs memory.
    challenge = Challenge();
    return out_of_memory(n);
  }

  SeededRandom random = SeededRandom::from_seed_bytes(seed);
  uint32_t *weights = challenge.weights.data();
  uint32_t weight_sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    weights[i] = random.draw_in(kWeightRange);
    weight_sum += weights[i];
  }

  // The arrays start zero-filled, so a trial that answers no stores nothing.
  uint32_t *values = challenge.values.data();
  for (uint64_t i = 0; i < n; ++i)
    if (random.draw_below(threshold))
      values[i] = random.draw_in(kValueRange);

  for (uint64_t i0 = 0; i0 < n; i0 += kBand) {
    const uint64_t i_end = std::min(i0 + kBand, n);
    for (uint64_t i = i0; i < i_end; ++i) {
      int32_t *row = challenge.pair_values[i].data();
      for (uint64_t j = i + 1; j < n; ++j)
        if (random.draw_below(threshold))
          row[j] = static_cast<int32_t>(random.draw_in(kValueRange));
    }
    // With no chance of a nonzero entry the matrix is all zeros already.
    if (threshold != 0)
      mirror_band(challenge.pair_values, n, i0, i_end);
  }

  challenge.max_weight = weight_sum / 2;
  return challenge;
}

} // namespace zun_challenges::knapsack
