// The challenge as the search sees it: checked for shape, with a pair matrix
// that is symmetric with a zero diagonal, and the bounds the moves are pruned by.
#pragma once

#include <cstdint>

#include "grasp_tabu/fuel_budget.hpp"
#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"
#include "zun_memory/vec.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

// Why the search could not start. Its report is made once the working memory
// is released, so that a lack of memory leaves room for the report itself.
// `fuel` is no error: the budget ended before the pair rows were ready.
enum class Refusal { none, lengths, rows, memory, fuel };

zun::ErrorReport report(Refusal refusal);

// The challenge checked for shape, with a pair matrix that is symmetric with a
// zero diagonal. Evaluation reads only the entry above the diagonal of each
// pair, so that is the one every lookup here sees too.
class Instance {
public:
  explicit Instance(const zun_challenges::knapsack::Challenge &challenge) : challenge_(&challenge) {}
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;

  // Lengths and row lengths only: O(n), before anything reads a pair value.
  Refusal check_shape() const;
  // Once the shape is checked: readies the rows and, where the pairs are
  // sparse, the partner lists, a row per step of `budget`.
  Refusal prepare(const FuelBudget &budget);

  uint64_t size() const { return challenge_->weights.size(); }
  uint64_t capacity() const { return challenge_->max_weight; }
  uint64_t weight(uint64_t i) const { return challenge_->weights[i]; }
  const uint32_t *weights() const { return challenge_->weights.data(); }
  int64_t value(uint64_t i) const { return challenge_->values[i]; }
  const int32_t *row(uint64_t i) const { return rows_[i]; }
  // Whether the nonzero pairs of each item are listed, and the list of item i:
  // partners(i)[0 .. partner_count(i)), beside their pair values.
  bool sparse() const { return sparse_; }
  uint64_t partner_count(uint64_t i) const { return partner_start_[i + 1] - partner_start_[i]; }
  const uint32_t *partners(uint64_t i) const { return partners_.data() + partner_start_[i]; }
  const int32_t *partner_values(uint64_t i) const { return partner_values_.data() + partner_start_[i]; }
  // The smallest pair value, or 0: a swap never gains more than the difference
  // of the two gains minus this.
  int64_t min_pair() const { return min_pair_; }

private:
  const zun_challenges::knapsack::Challenge *challenge_;
  zun::Vec<const int32_t *> rows_;
  zun::Vec<int32_t> mirrored_;
  zun::Vec<uint64_t> partner_start_;
  zun::Vec<uint32_t> partners_;
  zun::Vec<int32_t> partner_values_;
  bool sparse_ = false;
  int64_t min_pair_ = 0;
};

} // namespace zun_algorithms::knapsack::grasp_tabu
