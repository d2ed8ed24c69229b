// The search for the best exchange of two items for two, one for two or two
// for one, over candidate lists chosen by gain.
#include "grasp_tabu/exchange.hpp"

#include <algorithm>

#include "grasp_tabu/select.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

bool PairExchanges::reserve(uint64_t candidates) {
  candidates_ = candidates;
  const uint64_t pairs = candidates * (candidates > 0 ? candidates - 1 : 0) / 2;
  return out_items_.try_reserve_exact(candidates) && in_items_.try_reserve_exact(candidates) &&
         out_pairs_.try_reserve_exact(pairs) && in_pairs_.try_reserve_exact(pairs) && keys_.try_resize_exact(pairs);
}

void PairExchanges::pairs_of(const Instance &instance, const zun::Vec<uint64_t> &items, zun::Vec<Pair> &pairs) {
  pairs.clear();
  for (uint64_t x = 0; x < items.size(); ++x) {
    const int32_t *row = instance.row(items[x]);
    for (uint64_t y = x + 1; y < items.size(); ++y)
      pairs.push_back({items[x], items[y], row[items[y]], instance.weight(items[x]) + instance.weight(items[y])});
  }
}

// By descending value, then by the items' indices: each pair sorts as one
// 128-bit key, its value reversed and its two indices (n is below 2^32: the
// pair matrix alone has n^2 entries), so that a comparison is one branch.
void PairExchanges::sort_by_value(const Instance &instance, zun::Vec<Pair> &pairs) {
  unsigned __int128 *keys = keys_.data();
  const uint64_t count = pairs.size();
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t descending = ~(static_cast<uint64_t>(pairs[k].value) ^ (uint64_t{1} << 63));
    keys[k] = static_cast<unsigned __int128>(descending) << 64 | pairs[k].a << 32 | pairs[k].b;
  }
  std::sort(keys, keys + count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t a = static_cast<uint64_t>(keys[k]) >> 32;
    const uint64_t b = static_cast<uint32_t>(keys[k]);
    const int64_t value = static_cast<int64_t>(~static_cast<uint64_t>(keys[k] >> 64) ^ (uint64_t{1} << 63));
    pairs[k] = {a, b, value, instance.weight(a) + instance.weight(b)};
  }
}

PairExchange PairExchanges::best(const Instance &instance, const Packing &packing, const FuelBudget &budget) {
  PairExchange found;
  if (candidates_ < 2 || packing.members().empty() || packing.others().empty())
    return found;
  const uint64_t room = instance.capacity() - packing.weight();
  // By gain per unit of weight: an exchange of two for two is about making
  // room, so the items worth least for their weight are the ones to offer.
  auto less_ratio = [&](uint64_t a, uint64_t b) {
    return ratio_less(packing.gain(a), instance.weight(a), packing.gain(b), instance.weight(b));
  };
  auto more_ratio = [&](uint64_t a, uint64_t b) { return less_ratio(b, a); };
  out_items_.clear();
  uint64_t heaviest[2] = {0, 0};
  for (const uint64_t i : packing.members()) {
    keep_first(out_items_, candidates_, i, less_ratio);
    const uint64_t w = instance.weight(i);
    if (w > heaviest[0]) {
      heaviest[1] = heaviest[0];
      heaviest[0] = w;
    } else if (w > heaviest[1]) {
      heaviest[1] = w;
    }
  }
  in_items_.clear();
  for (const uint64_t j : packing.others())
    if (instance.weight(j) <= room + heaviest[0] + heaviest[1])
      keep_first(in_items_, candidates_, j, more_ratio);

  pairs_of(instance, out_items_, out_pairs_);
  for (Pair &p : out_pairs_)
    p.value = p.value - packing.gain(p.a) - packing.gain(p.b);
  pairs_of(instance, in_items_, in_pairs_);
  for (Pair &p : in_pairs_)
    p.value = p.value + packing.gain(p.a) + packing.gain(p.b);
  sort_by_value(instance, out_pairs_);
  sort_by_value(instance, in_pairs_);
  two_for_two(instance, room, budget, found);
  mixed(instance, packing, room, budget, found);
  return found;
}

void PairExchanges::two_for_two(const Instance &instance, uint64_t room, const FuelBudget &budget,
                                PairExchange &found) const {
  if (in_pairs_.empty())
    return;
  // The four cross pairs cost at least four times the smallest pair value.
  const int64_t slack = -4 * instance.min_pair();
  const int64_t top_in = in_pairs_[0].value;
  // Each out pair meets the in pairs once: a step. When the budget is known
  // to cover them all, they go without a look in between.
  const bool covered = budget.covers(out_pairs_.size());
  for (const Pair &out : out_pairs_) {
    if (out.value + top_in + slack <= found.delta || (!covered && budget.low()))
      break;
    const int32_t *row_a = instance.row(out.a);
    const int32_t *row_b = instance.row(out.b);
    const uint64_t fits = room + out.weight;
    for (const Pair &in : in_pairs_) {
      const int64_t bound = out.value + in.value;
      if (bound + slack <= found.delta)
        break;
      if (in.weight > fits)
        continue;
      const int64_t delta = bound - row_a[in.a] - row_a[in.b] - row_b[in.a] - row_b[in.b];
      if (delta > found.delta)
        found = {{out.a, out.b}, {in.a, in.b}, delta};
    }
  }
}

// One member out for two others in, and two out for one in: between a swap
// and a two-for-two exchange, over the same candidates.
void PairExchanges::mixed(const Instance &instance, const Packing &packing, uint64_t room, const FuelBudget &budget,
                          PairExchange &found) const {
  // Two cross pairs cost at least twice the smallest pair value.
  const int64_t slack = -2 * instance.min_pair();
  for (const uint64_t o : out_items_) {
    if (budget.low())
      return;
    const int32_t *row = instance.row(o);
    const int64_t gain_out = packing.gain(o);
    const uint64_t fits = room + instance.weight(o);
    for (const Pair &in : in_pairs_) {
      const int64_t bound = in.value - gain_out;
      if (bound + slack <= found.delta)
        break;
      if (in.weight > fits)
        continue;
      const int64_t delta = bound - row[in.a] - row[in.b];
      if (delta > found.delta)
        found = {{o, kNone}, {in.a, in.b}, delta};
    }
  }
  for (const Pair &out : out_pairs_) {
    if (budget.low())
      return;
    const int32_t *row_a = instance.row(out.a);
    const int32_t *row_b = instance.row(out.b);
    const uint64_t fits = room + out.weight;
    for (const uint64_t j : in_items_) {
      if (instance.weight(j) > fits)
        continue;
      const int64_t delta = out.value + packing.gain(j) - row_a[j] - row_b[j];
      if (delta > found.delta)
        found = {{out.a, out.b}, {j, kNone}, delta};
    }
  }
}

} // namespace zun_algorithms::knapsack::grasp_tabu
