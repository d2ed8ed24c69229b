// The passes that price a packing's moves. Each list is a pass over raw words:
// this is where the search spends its fuel.
#include "grasp_tabu/move_choice.hpp"

#include <algorithm>

namespace zun_algorithms::knapsack::grasp_tabu {

// The best move offered so far; a tie replaces it with probability 1 / ties,
// so every tied move is equally likely to be the one kept.
class MoveChooser::Offers {
public:
  Offers(const Packing &packing, const TabuState &tabu, Draws &draws)
      : value_(packing.value()), tabu_(tabu), draws_(draws) {}

  bool tabu(uint64_t i) const { return tabu_.tabu_until[i] > tabu_.now; }
  int64_t best_delta() const { return best_.delta; }
  const Move &best() const { return best_; }

  void offer(uint64_t out, uint64_t in, int64_t delta, bool forbidden) {
    if (forbidden && value_ + delta <= tabu_.record)
      return;
    if (delta > best_.delta) {
      best_ = {out, in, delta};
      ties_ = 1;
    } else if (delta == best_.delta && draws_.below(++ties_) == 0) {
      best_ = {out, in, delta};
    }
  }

private:
  const int64_t value_;
  const TabuState &tabu_;
  Draws &draws_;
  Move best_;
  uint64_t ties_ = 0;
};

namespace {

bool less_gain(const int64_t *gain, uint64_t a, uint64_t b) { return gain[a] != gain[b] ? gain[a] < gain[b] : a < b; }

bool more_gain(const int64_t *gain, uint64_t a, uint64_t b) { return gain[a] != gain[b] ? gain[a] > gain[b] : a < b; }

} // namespace

bool MoveChooser::reserve() {
  const uint64_t n = instance_.size();
  return outs_.try_resize_exact(n) && ins_.try_resize_exact(n) && in_gains_.try_resize_exact(n) &&
         runs_.try_resize_exact(n + 1) && keys_.try_resize_exact(n) && run_weights_.try_resize_exact(n);
}

Move MoveChooser::choose(const Packing &packing, const TabuState &tabu, Draws &draws, const FuelBudget &budget) {
  const uint64_t room = instance_.capacity() - packing.weight();
  Offers offers(packing, tabu, draws);
  scan_members(packing, offers);
  scan_others(packing, room, offers);
  if (offers.best_delta() > 0 || seeds_out_.empty() || seeds_in_.empty())
    return offers.best();
  offer_seed_swaps(packing, room, offers);
  if (!gather_candidates(packing, offers.best_delta()))
    return offers.best();
  group_by_weight(instance_.weights(), packing.gains());
  offer_swaps(packing, room, offers, budget);
  return offers.best();
}

// Offers every drop, and keeps the members' bounds and the seeds of least gain.
// A seed list is met only by items that could enter it: a gain beyond its last
// one's, or equal (the index decides), while it is full.
void MoveChooser::scan_members(const Packing &packing, Offers &offers) {
  const uint32_t *weight = instance_.weights();
  const int64_t *gain = packing.gains();
  uint64_t heaviest = 0;
  int64_t least_gain = INT64_MAX;
  int64_t out_limit = INT64_MAX;
  seeds_out_.clear();
  for (const uint64_t i : packing.members()) {
    if (-gain[i] >= offers.best_delta())
      offers.offer(i, kNone, -gain[i], offers.tabu(i));
    heaviest = std::max<uint64_t>(heaviest, weight[i]);
    least_gain = std::min(least_gain, gain[i]);
    if (gain[i] <= out_limit) {
      keep_first(seeds_out_, kSwapSeeds, i, [gain](uint64_t a, uint64_t b) { return less_gain(gain, a, b); });
      if (seeds_out_.size() == kSwapSeeds)
        out_limit = gain[seeds_out_.back()];
    }
  }
  heaviest_ = heaviest;
  least_gain_ = least_gain;
}

// Offers every add that fits, and keeps the seeds of most gain among the
// others light enough to replace some member.
void MoveChooser::scan_others(const Packing &packing, uint64_t room, Offers &offers) {
  const uint32_t *weight = instance_.weights();
  const int64_t *gain = packing.gains();
  const uint64_t could_enter = room + heaviest_;
  int64_t in_limit = INT64_MIN;
  int64_t top_gain = INT64_MIN;
  seeds_in_.clear();
  for (const uint64_t j : packing.others()) {
    if (weight[j] > could_enter)
      continue;
    if (weight[j] <= room && gain[j] >= offers.best_delta())
      offers.offer(kNone, j, gain[j], offers.tabu(j));
    if (gain[j] >= in_limit) {
      keep_first(seeds_in_, kSwapSeeds, j, [gain](uint64_t a, uint64_t b) { return more_gain(gain, a, b); });
      if (seeds_in_.size() == kSwapSeeds)
        in_limit = gain[seeds_in_.back()];
    }
    top_gain = std::max(top_gain, gain[j]);
  }
  could_enter_ = could_enter;
  top_gain_ = top_gain;
}

void MoveChooser::offer_seed_swaps(const Packing &packing, uint64_t room, Offers &offers) const {
  const uint32_t *weight = instance_.weights();
  const int64_t *gain = packing.gains();
  for (const uint64_t i : seeds_out_) {
    const int32_t *row = instance_.row(i);
    for (const uint64_t j : seeds_in_)
      if (weight[j] <= room + weight[i])
        offers.offer(i, j, gain[j] - gain[i] - row[j], offers.tabu(i) || offers.tabu(j));
  }
}

// The best swap among the seeds bounds the rest: a pair gains at most
// gain(in) - gain(out) - min_pair, so only items that could beat it stay.
bool MoveChooser::gather_candidates(const Packing &packing, int64_t best_delta) {
  const uint32_t *weight = instance_.weights();
  const int64_t *gain = packing.gains();
  const int64_t slack = -instance_.min_pair();
  const bool bounded = best_delta != INT64_MIN;
  // Gains and pair values are 32-bit sums of at most 2^32 terms: no overflow here.
  const int64_t in_floor = bounded ? best_delta + least_gain_ - slack : INT64_MIN;
  const int64_t out_ceiling = bounded ? top_gain_ + slack - best_delta : INT64_MAX;
  uint64_t *outs = outs_.data();
  uint64_t out_count = 0;
  for (const uint64_t i : packing.members())
    if (gain[i] <= out_ceiling)
      outs[out_count++] = i;
  uint64_t *ins = ins_.data();
  uint64_t in_count = 0;
  for (const uint64_t j : packing.others())
    if (weight[j] <= could_enter_ && gain[j] >= in_floor)
      ins[in_count++] = j;
  out_count_ = out_count;
  in_count_ = in_count;
  return out_count > 0 && in_count > 0;
}

// Sorts the candidates to enter into runs of one weight by descending gain,
// with their gains and each run's weight side by side, so that the swaps'
// inner loop reads contiguous words only. Each candidate sorts as one 128-bit
// key, its weight, its gain reversed and its index (n is below 2^32: the pair
// matrix alone has n^2 entries), so that a comparison is one branch.
void MoveChooser::group_by_weight(const uint32_t *weight, const int64_t *gain) {
  uint64_t *ins = ins_.data();
  unsigned __int128 *keys = keys_.data();
  const uint64_t in_count = in_count_;
  for (uint64_t k = 0; k < in_count; ++k) {
    const uint64_t descending = ~(static_cast<uint64_t>(gain[ins[k]]) ^ (uint64_t{1} << 63));
    keys[k] = static_cast<unsigned __int128>(weight[ins[k]]) << 96 | static_cast<unsigned __int128>(descending) << 32 |
              ins[k];
  }
  std::sort(keys, keys + in_count);
  uint64_t *runs = runs_.data();
  uint64_t *run_weights = run_weights_.data();
  int64_t *in_gains = in_gains_.data();
  uint64_t run_count = 0;
  uint64_t last_weight = 0;
  for (uint64_t k = 0; k < in_count; ++k) {
    ins[k] = static_cast<uint32_t>(keys[k]);
    in_gains[k] = gain[ins[k]];
    const uint64_t run_weight = static_cast<uint64_t>(keys[k] >> 96);
    if (k == 0 || run_weight != last_weight) {
      runs[run_count] = k;
      run_weights[run_count++] = run_weight;
      last_weight = run_weight;
    }
  }
  runs[run_count] = in_count;
  run_count_ = run_count;
}

// Swaps, a step of a few members at a time: a member meets up to every other
// item, so a step is a few passes over the items. When the budget is known
// to cover them all, they go in one stretch without a look in between.
void MoveChooser::offer_swaps(const Packing &packing, uint64_t room, Offers &offers, const FuelBudget &budget) const {
  constexpr uint64_t kStep = 8;
  if (budget.covers(out_count_ / kStep)) {
    offer_swaps_of(0, out_count_, packing, room, offers);
    return;
  }
  for (uint64_t first = 0; first < out_count_; first += kStep) {
    if (first > 0 && budget.low())
      return;
    offer_swaps_of(first, std::min(first + kStep, out_count_), packing, room, offers);
  }
}

// Swaps of the members outs_[first, last): each meets only the runs light
// enough to replace it, and a run is left as soon as the bound falls below
// the best move found.
void MoveChooser::offer_swaps_of(uint64_t first, uint64_t last, const Packing &packing, uint64_t room,
                                 Offers &offers) const {
  const uint32_t *weight = instance_.weights();
  const int64_t *gain = packing.gains();
  const int64_t slack = -instance_.min_pair();
  const uint64_t *outs = outs_.data();
  const uint64_t *ins = ins_.data();
  const uint64_t *runs = runs_.data();
  const uint64_t *run_weights = run_weights_.data();
  const int64_t *in_gains = in_gains_.data();
  for (uint64_t o = first; o < last; ++o) {
    const uint64_t i = outs[o];
    const int64_t gain_out = gain[i];
    if (top_gain_ - gain_out + slack < offers.best_delta())
      continue;
    const uint64_t fits = room + weight[i];
    const int32_t *row = instance_.row(i);
    const bool out_forbidden = offers.tabu(i);
    for (uint64_t run = 0; run < run_count_ && run_weights[run] <= fits; ++run) {
      for (uint64_t k = runs[run]; k < runs[run + 1]; ++k) {
        const int64_t bound = in_gains[k] - gain_out;
        if (bound + slack < offers.best_delta())
          break;
        const int64_t delta = bound - row[ins[k]];
        if (delta >= offers.best_delta())
          offers.offer(i, ins[k], delta, out_forbidden || offers.tabu(ins[k]));
      }
    }
  }
}

} // namespace zun_algorithms::knapsack::grasp_tabu
