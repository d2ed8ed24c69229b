// One figure (fuel used, best value) of every run of a batch, kept for the
// summary's exact minimum, median and maximum in as few bytes as its values
// allow: merges of millions of runs hold these and nothing else per run.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace zun_tool {

class FigureColumn {
public:
  void add(int64_t value);
  uint64_t size() const { return widened_ ? wide_.size() : narrow_.size(); }
  bool empty() const { return size() == 0; }

  // By rank among the column's values, the smallest 0; the column must not be
  // empty. The first call after an add sorts the values in place: their order
  // is no figure.
  int64_t at_rank(uint64_t rank) const;
  int64_t smallest() const { return at_rank(0); }
  int64_t largest() const { return at_rank(size() - 1); }
  // How many values are at most `value`.
  uint64_t count_at_most(int64_t value) const;

private:
  void sort() const;

  // Four bytes a value while every value is a 32-bit unsigned (best values
  // always are, fuel mostly), eight from the first that is not. Blocks, not one
  // array: growing never copies the column nor leaves half of it unused.
  mutable std::deque<uint32_t> narrow_;
  mutable std::deque<int64_t> wide_;
  bool widened_ = false;
  mutable bool sorted_ = true;
};

// The value of rank `rank` (the smallest 0) among the values of all the
// columns together, found without gathering them: `rank` must be below their
// total size.
int64_t value_at_rank(const std::vector<const FigureColumn *> &columns, uint64_t rank);

} // namespace zun_tool
