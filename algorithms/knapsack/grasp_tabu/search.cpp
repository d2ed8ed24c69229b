// Greedy constructions, recombinations of elite solutions and tabu search for the
// quadratic knapsack problem. Each item keeps its gain (its value plus its pair
// values with the packed items), so every move is priced in O(1) and applied in
// O(n), never by re-evaluating. A construction starts from a copy of the packing
// of every item that fits and drops in batches, and a recombination or a
// perturbation costs O(n) per changed item, instead of the O(n^2) of adding and
// dropping every item one by one.
#include "grasp_tabu/search.hpp"

#include <algorithm>
#include <bit>

#include "grasp_tabu/draws.hpp"
#include "grasp_tabu/exchange.hpp"
#include "grasp_tabu/fuel_budget.hpp"
#include "grasp_tabu/instance.hpp"
#include "grasp_tabu/move_choice.hpp"
#include "grasp_tabu/packing.hpp"
#include "grasp_tabu/select.hpp"
#include "zun_memory/vec.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {
namespace {

using zun_challenges::knapsack::Challenge;
using zun_challenges::knapsack::Solution;

// Adds the item adding most per unit of weight while any fits and adds value.
// False if the budget ran low first.
bool fill(Packing &packing, const Instance &instance, const FuelBudget &budget) {
  const uint64_t capacity = instance.capacity();
  for (;;) {
    if (budget.low())
      return false;
    const uint64_t room = capacity - packing.weight();
    uint64_t best = kNone;
    for (const uint64_t j : packing.others())
      if (instance.weight(j) <= room && packing.gain(j) > 0 &&
          (best == kNone || ratio_less(packing.gain(best), instance.weight(best), packing.gain(j), instance.weight(j))))
        best = j;
    if (best == kNone)
      return true;
    packing.add(best);
  }
}

// Packs every item that fits on its own (a copy of `full`, which holds just
// those), drops items adding least per unit of weight until the packing fits,
// then adds the item adding most per unit of weight while any fits and adds
// value. With `choices` above 1 each drop takes one of the `choices` lowest
// items at random, which is what sets later rounds apart; while far from
// fitting, a batch of a quarter of the items the excess weight is worth goes
// at once, drawn from the batch plus `choices` lowest, so that a construction
// costs a few scans of the members rather than one per item dropped.
// `scratch` has room for n items. False, the packing unfinished and perhaps
// too heavy, if the budget ran low first.
bool construct(Packing &packing, const Packing &full, const Instance &instance, uint64_t choices,
               zun::Vec<uint64_t> &scratch, Draws &draws, const FuelBudget &budget) {
  const uint64_t capacity = instance.capacity();
  packing.copy_from(full);
  auto below = [&](uint64_t a, uint64_t b) {
    return ratio_less(packing.gain(a), instance.weight(a), packing.gain(b), instance.weight(b));
  };
  while (packing.weight() > capacity) {
    if (budget.low())
      return false;
    const uint64_t members = packing.members().size();
    const uint64_t mean_weight = std::max<uint64_t>(1, packing.weight() / members);
    const uint64_t batch = choices > 1 ? std::max<uint64_t>(1, (packing.weight() - capacity) / mean_weight / 4) : 1;
    scratch.clear();
    if (batch == 1) {
      for (const uint64_t i : packing.members())
        keep_first(scratch, choices, i, below);
      packing.drop(scratch[choices > 1 ? draws.below(scratch.size()) : 0]);
      continue;
    }
    for (const uint64_t i : packing.members())
      scratch.push_back(i);
    const uint64_t pool = std::min(members, batch + choices - 1);
    std::nth_element(scratch.begin(), scratch.begin() + (pool - 1), scratch.end(), below);
    for (uint64_t k = 0; k < batch && !budget.low(); ++k) {
      std::swap(scratch[k], scratch[k + draws.below(pool - k)]);
      packing.drop(scratch[k]);
    }
  }
  return fill(packing, instance, budget);
}

// A packing by own value per unit of weight, pair values aside: what a budget
// too small for the pair rows still affords. Items are grouped by the bit
// width of their ratio, and a sample of them tells which groups would fill
// the capacity. One pass takes the items of those groups that fit, in index
// order; a second, if the budget affords it and a save, anything else that
// fits. `packed` has n entries, all zero.
void cheap_packing(const Instance &instance, zun::Vec<uint8_t> &packed, const FuelBudget &budget) {
  const uint64_t n = instance.size();
  const uint64_t capacity = instance.capacity();
  const uint32_t *weights = instance.weights();
  constexpr unsigned kGroups = 64;
  // Values are 32-bit, so a ratio in 2^-16ths is below 2^48: weightless items
  // come first, in a group of their own.
  auto group = [&](uint64_t i) -> unsigned {
    const uint64_t weight = weights[i];
    if (weight == 0)
      return kGroups - 1;
    return static_cast<unsigned>(std::bit_width((static_cast<uint64_t>(instance.value(i)) << 16) / weight));
  };
  constexpr uint64_t kSample = 64;
  const uint64_t stride = std::max<uint64_t>(1, n / kSample);
  uint64_t group_weight[kGroups] = {};
  for (uint64_t i = 0; i < n; i += stride)
    if (weights[i] <= capacity)
      group_weight[group(i)] += weights[i];
  // The sample stands for one item in `stride`.
  unsigned threshold = kGroups;
  for (uint64_t taken = 0; threshold > 0 && (taken + group_weight[threshold - 1]) * stride <= capacity;)
    taken += group_weight[--threshold];
  threshold = threshold > 0 ? threshold - 1 : 0;
  const int64_t start = budget.remaining();
  uint64_t room = capacity;
  for (uint64_t i = 0; i < n; ++i)
    if (weights[i] <= room && group(i) >= threshold) {
      packed[i] = 1;
      room -= weights[i];
    }
  // That pass costs more than the next or a save of n items.
  if (!budget.affords(2 * (start - budget.remaining())))
    return;
  for (uint64_t i = 0; i < n; ++i)
    if (packed[i] == 0 && weights[i] <= room) {
      packed[i] = 1;
      room -= weights[i];
    }
}

// Sends each better solution to the host as a Solution of ascending indices,
// built in one block reserved up front.
class SolutionSink {
public:
  explicit SolutionSink(SolutionCallback callback) : callback_(callback) {}

  [[nodiscard]] bool reserve(uint64_t n) { return solution_.selected_items.try_reserve_exact(n); }

  zun::Status save(const zun::Vec<uint8_t> &packed) {
    solution_.selected_items.clear();
    for (uint64_t i = 0; i < packed.size(); ++i)
      if (packed[i] != 0)
        solution_.selected_items.push_back(i);
    const auto function = reinterpret_cast<zun_save_solution_fn>(callback_.function);
    const uint64_t word = function(reinterpret_cast<void *>(callback_.context), &solution_.abi());
    if (word != 0)
      return zun::ErrorReport::adopt(word);
    return zun::Status::success();
  }

private:
  SolutionCallback callback_;
  Solution solution_;
};

// A saved packing: which items, and its value.
struct Snapshot {
  zun::Vec<uint8_t> packed;
  int64_t value = INT64_MIN;
};

class TabuSearch {
public:
  TabuSearch(const Instance &instance, const Tuning &settings, SolutionSink &sink, Draws &draws,
             const FuelBudget &budget)
      : instance_(instance), settings_(settings), sink_(sink), draws_(draws), budget_(budget), packing_(instance),
        full_(instance), moves_(instance) {}

  // All the memory the search will use, so that it never fails midway.
  [[nodiscard]] bool reserve() {
    const uint64_t n = instance_.size();
    choices_ = std::max<uint64_t>(1, std::min(settings_.construction_choices, n));
    if (!packing_.init() || !full_.init())
      return false;
    return best_.packed.try_resize_exact(n) && base_.packed.try_resize_exact(n) &&
           round_best_.packed.try_resize_exact(n) && tabu_until_.try_resize_exact(n) && moves_.reserve() &&
           scratch_.try_reserve_exact(n) && exchanges_.reserve(std::min(settings_.exchange_candidates, n)) &&
           reserve_elite();
  }

  [[nodiscard]] bool reserve_elite() {
    const uint64_t size = settings_.elite_size >= 2 ? std::min<uint64_t>(settings_.elite_size, 64) : 0;
    if (!elite_.try_resize_exact(size))
      return false;
    for (Snapshot &snapshot : elite_)
      if (!snapshot.packed.try_resize_exact(instance_.size()))
        return false;
    return true;
  }

  // `fallback` is saved instead if the budget ends before the first
  // construction does.
  zun::Status run(const zun::Vec<uint8_t> &fallback) {
    for (uint64_t i = 0; i < instance_.size() && !budget_.low(); ++i)
      if (instance_.weight(i) <= instance_.capacity())
        full_.add(i);
    if (budget_.low() || !construct(packing_, full_, instance_, 1, scratch_, draws_, budget_))
      return sink_.save(fallback);
    if (auto saved = keep_best(); !saved)
      return saved;
    keep_packing(base_);

    // Rounds go on until the budget's floor is reached, or by the search's own
    // rule: stall_rounds rounds in a row without a better solution. Every step
    // stops at the floor by itself; one that stopped short ends the search,
    // and a construction cut short is never saved.
    uint64_t fruitless = 0;
    uint64_t base_fruitless = 0;
    for (uint64_t round = 0; round < settings_.max_rounds && fruitless < settings_.stall_rounds && !budget_.low();
         ++round) {
      if (round > 0) {
        if (elite_count_ >= 2 && elite_count_ == elite_.size() && round % 2 == 0) {
          if (!recombine())
            break;
        } else if (base_fruitless >= settings_.restart_rounds) {
          // Far from every solution seen so far: a new randomized construction.
          if (!construct(packing_, full_, instance_, choices_, scratch_, draws_, budget_))
            break;
          base_fruitless = 0;
          base_.value = INT64_MIN;
          if (auto kept = keep_if_better(); !kept)
            return kept;
        } else if (!load(base_) || !perturb(base_fruitless)) {
          break;
        }
      }
      const int64_t before = best_.value;
      if (auto searched = tabu_round(); !searched)
        return searched;
      // Every round's result is polished, not only a new best: a one-item
      // search stops one exchange short of a better solution often enough.
      Snapshot &result = best_.value > before ? best_ : round_best_;
      if (auto polished = polish(result); !polished)
        return polished;
      remember(result);
      if (round_best_.value > base_.value) {
        std::swap(base_, round_best_);
        base_fruitless = 0;
      } else {
        ++base_fruitless;
      }
      if (best_.value > base_.value) {
        std::copy(best_.packed.begin(), best_.packed.end(), base_.packed.begin());
        base_.value = best_.value;
      }
      fruitless = best_.value > before ? 0 : fruitless + 1;
    }
    return zun::Status::success();
  }

private:
  void keep_packing(Snapshot &snapshot) {
    std::copy(packing_.packed().begin(), packing_.packed().end(), snapshot.packed.begin());
    snapshot.value = packing_.value();
  }

  zun::Status keep_best() {
    keep_packing(best_);
    return sink_.save(best_.packed);
  }

  zun::Status keep_if_better() {
    if (packing_.value() <= best_.value)
      return zun::Status::success();
    return keep_best();
  }

  // Keeps the solution among the elite if it is better than the worst of them
  // and not one of them already.
  void remember(const Snapshot &solution) {
    const uint64_t size = std::min<uint64_t>(settings_.elite_size, elite_.size());
    uint64_t slot = elite_count_;
    for (uint64_t k = 0; k < elite_count_; ++k) {
      if (elite_[k].value == solution.value &&
          std::equal(solution.packed.begin(), solution.packed.end(), elite_[k].packed.begin()))
        return;
      if (elite_count_ == size && (slot == elite_count_ || elite_[k].value < elite_[slot].value))
        slot = k;
    }
    if (slot == elite_count_ && elite_count_ == size)
      return;
    if (slot < elite_count_ && elite_[slot].value >= solution.value)
      return;
    std::copy(solution.packed.begin(), solution.packed.end(), elite_[slot].packed.begin());
    elite_[slot].value = solution.value;
    elite_count_ += slot == elite_count_ ? 1 : 0;
  }

  // Starts from what two elite solutions share, filled greedily: the items
  // good solutions agree on stay fixed, the rest is decided afresh. Like
  // load and perturb, false if the budget ran low first, the packing still
  // within the capacity.
  bool recombine() {
    const uint64_t a = draws_.below(elite_count_);
    const uint64_t b = (a + 1 + draws_.below(elite_count_ - 1)) % elite_count_;
    if (!load(elite_[a]))
      return false;
    for (uint64_t i = 0; i < instance_.size(); ++i)
      if (elite_[b].packed[i] == 0 && packing_.contains(i)) {
        if (budget_.low())
          return false;
        packing_.drop(i);
      }
    return fill(packing_, instance_, budget_);
  }

  // Turns the packing into the snapshot's, item by item where they differ.
  bool load(const Snapshot &snapshot) {
    const uint64_t n = instance_.size();
    // Drops first, so that the weight never wraps past the capacity midway.
    for (uint64_t i = 0; i < n; ++i)
      if (snapshot.packed[i] == 0 && packing_.contains(i)) {
        if (budget_.low())
          return false;
        packing_.drop(i);
      }
    for (uint64_t i = 0; i < n; ++i)
      if (snapshot.packed[i] != 0 && !packing_.contains(i)) {
        if (budget_.low())
          return false;
        packing_.add(i);
      }
    return true;
  }

  // Drops a few packed items at random, more the longer the base has not been
  // improved on, and keeps them out for a while so the search goes elsewhere.
  bool perturb(uint64_t base_fruitless) {
    const uint64_t members = packing_.members().size();
    if (members == 0)
      return true;
    const uint64_t widest = std::max<uint64_t>(2, members / 4);
    const uint64_t reach = std::min(widest, 2 + base_fruitless / 2);
    const uint64_t count = std::min(members, 1 + draws_.below(reach));
    for (uint64_t k = 0; k < count; ++k) {
      if (budget_.low())
        return false;
      const uint64_t i = packing_.members()[draws_.below(packing_.members().size())];
      packing_.drop(i);
      tabu_until_[i] = iteration_ + count + settings_.tabu_tenure + 1;
    }
    return true;
  }

  bool tabu(uint64_t i) const { return tabu_until_[i] > iteration_; }

  void forbid(uint64_t i) {
    const uint64_t tenure = settings_.tabu_tenure;
    uint64_t span = 0;
    // A tenure near 2^64 means for ever, not a wrap to no tenure at all.
    if (__builtin_add_overflow(tenure, draws_.below(tenure / 2 + 1), &span) ||
        __builtin_add_overflow(iteration_, span, &tabu_until_[i]))
      tabu_until_[i] = UINT64_MAX;
  }

  void apply(const Move &move, bool forbidding) {
    if (move.out != kNone) {
      packing_.drop(move.out);
      if (forbidding)
        forbid(move.out);
    }
    if (move.in != kNone) {
      packing_.add(move.in);
      if (forbidding)
        forbid(move.in);
    }
  }

  zun::Status tabu_round() {
    keep_packing(round_best_);
    for (uint64_t idle = 0; idle < settings_.round_iterations && !budget_.low();) {
      ++iteration_;
      const Move move = choose_move();
      if (move.delta == INT64_MIN)
        break;
      apply(move, true);
      if (auto kept = keep_if_better(); !kept)
        return kept;
      if (packing_.value() > round_best_.value) {
        keep_packing(round_best_);
        idle = 0;
      } else {
        ++idle;
      }
    }
    return zun::Status::success();
  }

  // Local search from `start` (the best solution, or a round's best), tabu
  // aside: improving adds and swaps first, exchanges of two items when none is
  // left. A better result replaces `start` and is saved if it is a new best.
  zun::Status polish(Snapshot &start) {
    if (settings_.exchange_candidates < 2)
      return zun::Status::success();
    if (!load(start))
      return zun::Status::success();
    const uint64_t now = iteration_;
    iteration_ = UINT64_MAX; // nothing is tabu while polishing
    for (; !budget_.low();) {
      const Move move = choose_move();
      if (move.delta > 0) {
        apply(move, false);
        continue;
      }
      const PairExchange exchange = exchanges_.best(instance_, packing_, budget_);
      if (exchange.delta <= 0)
        break;
      for (const uint64_t i : exchange.out)
        if (i != kNone)
          packing_.drop(i);
      for (const uint64_t j : exchange.in)
        if (j != kNone)
          packing_.add(j);
    }
    iteration_ = now;
    if (packing_.value() > start.value && &start != &best_)
      keep_packing(start);
    return keep_if_better();
  }

  Move choose_move() { return moves_.choose(packing_, {tabu_until_.data(), iteration_, best_.value}, draws_, budget_); }

  const Instance &instance_;
  const Tuning &settings_;
  SolutionSink &sink_;
  Draws &draws_;
  const FuelBudget &budget_;
  Packing packing_;
  Packing full_;        // every item that fits on its own: where constructions start
  Snapshot best_;       // the best solution found, as saved
  Snapshot base_;       // what the rounds perturb: the best since the last construction
  Snapshot round_best_; // the best of the current round
  PairExchanges exchanges_;
  zun::Vec<Snapshot> elite_; // the best distinct round results, elite_count_ of them so far
  uint64_t elite_count_ = 0;
  zun::Vec<uint64_t> tabu_until_;
  MoveChooser moves_;
  zun::Vec<uint64_t> scratch_;
  uint64_t choices_ = 1;
  uint64_t iteration_ = 0;
};

} // namespace

Tuning tuning_for(const Settings &settings, uint64_t n) {
  // Larger instances get longer rounds, longer tenures and more varied
  // constructions; the stall rule grows with n so that a large budget is used.
  return {settings.max_rounds.value_or(kUnlimited),
          settings.stall_rounds.value_or(std::max<uint64_t>(400, n > UINT64_MAX / 4 ? UINT64_MAX : 4 * n)),
          settings.restart_rounds.value_or(0),
          settings.exchange_candidates.value_or(16),
          settings.elite_size.value_or(8),
          settings.round_iterations.value_or(std::clamp<uint64_t>(n > 200 ? (n - 200) / 20 : 0, 10, 40)),
          settings.tabu_tenure.value_or(3 + n / 330),
          settings.construction_choices.value_or(std::clamp<uint64_t>(n / 125, 5, 8))};
}

zun::Status search(const Challenge &challenge, const Settings &settings, SolutionCallback callback) {
  if (callback.function == 0)
    return zun::ErrorReport::from_message("No solution callback was given.");
  Refusal refusal = Refusal::memory;
  {
    Instance instance(challenge);
    refusal = instance.check_shape();
    if (refusal == Refusal::none) {
      const uint64_t n = instance.size();
      const FuelBudget budget(n);
      SolutionSink sink(callback);
      // Kept for a budget that ends before the pair rows or the first
      // construction are ready, and saved instead: a few passes over the items.
      zun::Vec<uint8_t> cheap;
      refusal = Refusal::memory;
      if (sink.reserve(n) && cheap.try_resize_exact(n)) {
        cheap_packing(instance, cheap, budget);
        refusal = instance.prepare(budget);
      }
      if (refusal == Refusal::fuel)
        return sink.save(cheap);
      if (refusal == Refusal::none) {
        Draws draws(seeded_hasher(challenge.seed));
        const Tuning tuning = tuning_for(settings, n);
        TabuSearch tabu(instance, tuning, sink, draws, budget);
        if (tabu.reserve())
          return tabu.run(cheap);
        refusal = Refusal::memory;
      }
    }
  }
  return report(refusal);
}

} // namespace zun_algorithms::knapsack::grasp_tabu
