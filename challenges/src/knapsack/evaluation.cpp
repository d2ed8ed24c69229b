// evaluate_total_value: checks a Solution against a Challenge in the fixed
// order (duplicates, bounds, weight) and sums its value with the platform's
// signed 32-bit wrap-around, so that every node scores a selection alike.
#include <algorithm>

#include "knapsack/message.hpp"
#include "knapsack/mod.hpp"

namespace zun_challenges::knapsack {
namespace {

// An open-addressing set of indices. A slot holds index + 1, so a zeroed table
// is empty; the one index whose successor wraps to 0 is kept aside.
class IndexSet {
public:
  [[nodiscard]] bool try_init(uint64_t expected) {
    uint64_t capacity = 2;
    while (capacity / 2 < expected) {
      if (capacity > (UINT64_MAX >> 2))
        return false;
      capacity *= 2;
    }
    mask_ = capacity - 1;
    return slots_.try_resize_exact(capacity);
  }

  void insert(uint64_t index) {
    if (index == UINT64_MAX) {
      size_ += holds_max_ ? 0 : 1;
      holds_max_ = true;
      return;
    }
    const uint64_t key = index + 1;
    for (uint64_t slot = mix(index) & mask_;; slot = (slot + 1) & mask_) {
      if (slots_[slot] == key)
        return;
      if (slots_[slot] == 0) {
        slots_[slot] = key;
        ++size_;
        return;
      }
    }
  }

  uint64_t size() const noexcept { return size_; }

  // Calls visit(index) for every member until it returns false.
  template <class Visit> bool walk(Visit visit) const {
    for (uint64_t key : slots_)
      if (key != 0 && !visit(key - 1))
        return false;
    return !holds_max_ || visit(UINT64_MAX);
  }

private:
  // A full-avalanche mix, so that indices in arithmetic progression do not
  // pile up in neighbouring slots.
  static uint64_t mix(uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
  }

  zun::Vec<uint64_t> slots_;
  uint64_t mask_ = 0;
  uint64_t size_ = 0;
  bool holds_max_ = false;
};

zun::ErrorReport report(const Message &message) { return zun::ErrorReport::from_message(message.view()); }

zun::ErrorReport out_of_memory(uint64_t item_count) {
  return report(Message() << "cannot obtain memory to evaluate a solution of " << item_count << " items");
}

zun::ErrorReport out_of_bounds(uint64_t index) {
  return report(Message() << "Item (" << index << ") is out of bounds");
}

zun::ErrorReport overweight(uint64_t total_weight, uint32_t max_weight) {
  return report(Message() << "Total weight (" << total_weight << ") exceeded max weight ("
                          << static_cast<uint64_t>(max_weight) << ")");
}

// The shape every generated challenge has and the value sum relies on.
zun::ErrorReport malformed(std::string_view what, uint64_t found, std::string_view unit, uint64_t expected) {
  return report(Message() << "Invalid challenge: " << what << " holds " << found << unit << " but weights holds "
                          << expected);
}

zun::ErrorReport malformed_row(uint64_t row, uint64_t found, uint64_t expected) {
  return report(Message() << "Invalid challenge: row " << row << " of pair_values holds " << found
                          << " entries but weights holds " << expected);
}

} // namespace

zun::Result<uint32_t> evaluate_total_value(const Challenge &challenge, const Solution &solution) {
  const zun::Vec<uint64_t> &selected = solution.selected_items;
  const uint64_t item_count = challenge.weights.size();

  IndexSet set;
  if (!set.try_init(selected.size()))
    return out_of_memory(selected.size());
  for (uint64_t index : selected)
    set.insert(index);
  if (set.size() < selected.size())
    return zun::ErrorReport::from_message("Duplicate items selected.");

  // Summed in 64 bits: a 32-bit sum of large weights from a file could wrap
  // below the limit and pass an overweight selection. The sum can only
  // saturate with more than 2^32 selected items.
  uint64_t total_weight = 0;
  uint64_t bad_index = 0;
  const bool in_bounds = set.walk([&](uint64_t index) {
    if (index >= item_count) {
      bad_index = index;
      return false;
    }
    if (__builtin_add_overflow(total_weight, challenge.weights[index], &total_weight))
      total_weight = UINT64_MAX;
    return true;
  });
  if (!in_bounds)
    return out_of_bounds(bad_index);
  if (total_weight > challenge.max_weight)
    return overweight(total_weight, challenge.max_weight);

  zun::Vec<uint64_t> sorted;
  if (!sorted.try_reserve_exact(set.size())) {
    // The set goes back first: the report itself needs memory.
    set = IndexSet();
    return out_of_memory(selected.size());
  }
  set.walk([&](uint64_t index) {
    // Within the reserved room: cannot fail.
    (void)sorted.try_push_back(index);
    return true;
  });
  std::sort(sorted.begin(), sorted.end());

  // A challenge read from elsewhere may break the shape generation keeps;
  // every read below is checked against it first.
  if (challenge.values.size() != item_count)
    return malformed("values", challenge.values.size(), " entries", item_count);
  if (challenge.pair_values.size() != item_count)
    return malformed("pair_values", challenge.pair_values.size(), " rows", item_count);
  for (uint64_t index : sorted)
    if (challenge.pair_values[index].size() != item_count)
      return malformed_row(index, challenge.pair_values[index].size(), item_count);

  // Unsigned arithmetic wraps modulo 2^32 exactly as the signed sum must.
  uint32_t total_value = 0;
  const uint64_t count = sorted.size();
  for (uint64_t p = 0; p < count; ++p)
    total_value += challenge.values[sorted[p]];
  for (uint64_t p = 0; p + 1 < count; ++p) {
    const int32_t *row = challenge.pair_values[sorted[p]].data();
    for (uint64_t q = p + 1; q < count; ++q)
      total_value += static_cast<uint32_t>(row[sorted[q]]);
  }
  return static_cast<int32_t>(total_value) < 0 ? 0u : total_value;
}

} // namespace zun_challenges::knapsack
