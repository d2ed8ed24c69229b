// Choosing items by an order: the exact comparison of gains per unit of weight,
// and keeping the first k items of a stream in a list sorted by an order (one
// comparison per item that does not belong, so a pass over n items costs O(n)
// when k is small).
#pragma once

#include <cstdint>
#include <utility>

#include "zun_memory/vec.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

// a / wa < b / wb for non-negative weights, exactly.
inline bool ratio_less(int64_t a, uint64_t wa, int64_t b, uint64_t wb) {
  return static_cast<__int128>(a) * static_cast<__int128>(wb) < static_cast<__int128>(b) * static_cast<__int128>(wa);
}

// At most N items in place: a short list that a hot loop keeps without any
// path that could allocate, which would end the metering's bulk count there.
template <uint64_t N> class FixedList {
public:
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  uint64_t &operator[](uint64_t k) { return items_[k]; }
  uint64_t back() const { return items_[size_ - 1]; }
  void pop_back() { --size_; }
  void push_back(uint64_t item) { items_[size_++] = item; }
  const uint64_t *begin() const { return items_; }
  const uint64_t *end() const { return items_ + size_; }

private:
  uint64_t items_[N] = {};
  uint64_t size_ = 0;
};

// `list` (a zun::Vec or a FixedList) has room for k entries.
template <class List, class Before> void keep_first(List &list, uint64_t k, uint64_t item, Before before) {
  if (k == 0 || (list.size() == k && !before(item, list.back())))
    return;
  if (list.size() == k)
    list.pop_back();
  list.push_back(item);
  for (uint64_t at = list.size() - 1; at > 0 && before(list[at], list[at - 1]); --at)
    std::swap(list[at], list[at - 1]);
}

} // namespace zun_algorithms::knapsack::grasp_tabu
