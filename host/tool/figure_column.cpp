// Compact figure columns and ranks over several of them.
#include "figure_column.hpp"

#include <algorithm>
#include <limits>

namespace zun_tool {

void FigureColumn::add(int64_t value) {
  sorted_ = false;
  if (!widened_ && value >= 0 && value <= std::numeric_limits<uint32_t>::max()) {
    narrow_.push_back(static_cast<uint32_t>(value));
    return;
  }
  if (!widened_) {
    widened_ = true;
    wide_.assign(narrow_.begin(), narrow_.end());
    std::deque<uint32_t>().swap(narrow_); // its blocks freed, not kept for reuse
  }
  wide_.push_back(value);
}

void FigureColumn::sort() const {
  if (sorted_)
    return;
  if (widened_)
    std::sort(wide_.begin(), wide_.end());
  else
    std::sort(narrow_.begin(), narrow_.end());
  sorted_ = true;
}

int64_t FigureColumn::at_rank(uint64_t rank) const {
  sort();
  return widened_ ? wide_[rank] : int64_t{narrow_[rank]};
}

uint64_t FigureColumn::count_at_most(int64_t value) const {
  sort();
  if (widened_)
    return static_cast<uint64_t>(std::upper_bound(wide_.begin(), wide_.end(), value) - wide_.begin());
  if (value < 0)
    return 0;
  if (value > std::numeric_limits<uint32_t>::max())
    return narrow_.size();
  return static_cast<uint64_t>(std::upper_bound(narrow_.begin(), narrow_.end(), static_cast<uint32_t>(value)) -
                               narrow_.begin());
}

int64_t value_at_rank(const std::vector<const FigureColumn *> &columns, uint64_t rank) {
  std::vector<const FigureColumn *> filled;
  for (const FigureColumn *column : columns)
    if (!column->empty())
      filled.push_back(column);
  if (filled.size() == 1)
    return filled.front()->at_rank(rank);
  // The least value with more than `rank` values at or below it, by halving
  // the range between the smallest and the largest (64 steps at most).
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  for (const FigureColumn *column : filled) {
    low = std::min(low, column->smallest());
    high = std::max(high, column->largest());
  }
  while (low < high) {
    const int64_t middle = low + static_cast<int64_t>((static_cast<uint64_t>(high) - static_cast<uint64_t>(low)) / 2);
    uint64_t at_most = 0;
    for (const FigureColumn *column : filled)
      at_most += column->count_at_most(middle);
    if (at_most > rank)
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

} // namespace zun_tool
