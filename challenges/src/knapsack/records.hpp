// The knapsack records: Challenge and Track (one instance and its generation
// parameters), Solution and SolutionData (an answer). Challenge and Solution are
// laid out exactly as the module interface's zun_challenge and zun_solution, so
// a host's record is read in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zun/abi.h"
#include "zun_memory/vec.hpp"

namespace zun_challenges::knapsack {

struct Track {
  uint64_t item_count = 0;
  uint32_t nonzero_percent = 0; // 0 to 100
  bool operator==(const Track &) const = default;
};

struct Challenge {
  std::array<uint8_t, 32> seed{};
  uint64_t item_count = 0;
  zun::Vec<uint32_t> weights;
  zun::Vec<uint32_t> values;
  zun::Vec<zun::Vec<int32_t>> pair_values; // item_count rows of item_count entries
  uint32_t max_weight = 0;

  // The host's record, read in place; it stays the host's.
  static const Challenge &view(const zun_challenge &record) noexcept {
    return *reinterpret_cast<const Challenge *>(&record);
  }
  const zun_challenge &abi() const noexcept { return *reinterpret_cast<const zun_challenge *>(this); }
};

struct Solution {
  zun::Vec<uint64_t> selected_items;

  static const Solution &view(const zun_solution &record) noexcept {
    return *reinterpret_cast<const Solution *>(&record);
  }
  const zun_solution &abi() const noexcept { return *reinterpret_cast<const zun_solution *>(this); }
};

// The solution record read from named fields; its text form is host-side.
struct SolutionData {
  zun::Vec<uint64_t> items;
};

// Entry-for-entry equality (round trips, determinism checks).
template <class T> bool same_entries(const zun::Vec<T> &a, const zun::Vec<T> &b);
template <class T> bool same_entry(const T &a, const T &b) { return a == b; }
template <class T> bool same_entry(const zun::Vec<T> &a, const zun::Vec<T> &b) { return same_entries(a, b); }
template <class T> bool same_entries(const zun::Vec<T> &a, const zun::Vec<T> &b) {
  if (a.size() != b.size())
    return false;
  for (uint64_t i = 0; i < a.size(); ++i)
    if (!same_entry(a[i], b[i]))
      return false;
  return true;
}

inline bool operator==(const Challenge &a, const Challenge &b) {
  return a.seed == b.seed && a.item_count == b.item_count && same_entries(a.weights, b.weights) &&
         same_entries(a.values, b.values) && same_entries(a.pair_values, b.pair_values) && a.max_weight == b.max_weight;
}
inline bool operator==(const Solution &a, const Solution &b) {
  return same_entries(a.selected_items, b.selected_items);
}
inline bool operator==(const SolutionData &a, const SolutionData &b) { return same_entries(a.items, b.items); }

#define ZUN_SAME_FIELD(ours, theirs, field)                                                                            \
  static_assert(offsetof(ours, field) == offsetof(theirs, field) && sizeof(ours::field) == sizeof(theirs::field))
static_assert(sizeof(Challenge) == sizeof(zun_challenge) && alignof(Challenge) == alignof(zun_challenge));
ZUN_SAME_FIELD(Challenge, zun_challenge, seed);
ZUN_SAME_FIELD(Challenge, zun_challenge, item_count);
ZUN_SAME_FIELD(Challenge, zun_challenge, weights);
ZUN_SAME_FIELD(Challenge, zun_challenge, values);
ZUN_SAME_FIELD(Challenge, zun_challenge, pair_values);
ZUN_SAME_FIELD(Challenge, zun_challenge, max_weight);
static_assert(sizeof(Solution) == sizeof(zun_solution));
static_assert(sizeof(zun::Vec<uint32_t>) == sizeof(zun_u32_vec) &&
              sizeof(zun::Vec<zun::Vec<int32_t>>) == sizeof(zun_i32_rows));
#undef ZUN_SAME_FIELD

} // namespace zun_challenges::knapsack
