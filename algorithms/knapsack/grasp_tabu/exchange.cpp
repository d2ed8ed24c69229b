// The search for the best two-for-two exchange over candidate lists chosen by gain.
#include "grasp_tabu/exchange.hpp"

#include <algorithm>

#include "grasp_tabu/select.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

bool PairExchanges::reserve(uint64_t candidates) {
  candidates_ = candidates;
  const uint64_t pairs = candidates * (candidates > 0 ? candidates - 1 : 0) / 2;
  return out_items_.try_reserve_exact(candidates) && in_items_.try_reserve_exact(candidates) &&
         out_pairs_.try_reserve_exact(pairs) && in_pairs_.try_reserve_exact(pairs);
}

void PairExchanges::pairs_of(const Instance &instance, const zun::Vec<uint64_t> &items, zun::Vec<Pair> &pairs) {
  pairs.clear();
  for (uint64_t x = 0; x < items.size(); ++x) {
    const int32_t *row = instance.row(items[x]);
    for (uint64_t y = x + 1; y < items.size(); ++y)
      pairs.push_back({items[x], items[y], row[items[y]], instance.weight(items[x]) + instance.weight(items[y])});
  }
}

PairExchange PairExchanges::best(const Instance &instance, const Packing &packing, const FuelBudget &budget) {
  PairExchange found;
  if (candidates_ < 2 || packing.members().size() < 2 || packing.others().size() < 2)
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
  auto by_value = [](const Pair &x, const Pair &y) {
    return x.value != y.value ? x.value > y.value : (x.a != y.a ? x.a < y.a : x.b < y.b);
  };
  std::sort(out_pairs_.begin(), out_pairs_.end(), by_value);
  std::sort(in_pairs_.begin(), in_pairs_.end(), by_value);
  if (in_pairs_.empty())
    return found;

  // The four cross pairs cost at least four times the smallest pair value.
  const int64_t slack = -4 * instance.min_pair();
  const int64_t top_in = in_pairs_[0].value;
  for (const Pair &out : out_pairs_) {
    if (out.value + top_in + slack <= found.delta || budget.low())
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
  return found;
}

} // namespace zun_algorithms::knapsack::grasp_tabu
