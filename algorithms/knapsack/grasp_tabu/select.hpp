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

// `list` has room for k entries.
template <class Before> void keep_first(zun::Vec<uint64_t> &list, uint64_t k, uint64_t item, Before before) {
  if (k == 0 || (list.size() == k && !before(item, list.back())))
    return;
  if (list.size() == k)
    list.pop_back();
  list.push_back(item);
  for (uint64_t at = list.size() - 1; at > 0 && before(list[at], list[at - 1]); --at)
    std::swap(list[at], list[at - 1]);
}

} // namespace zun_algorithms::knapsack::grasp_tabu
