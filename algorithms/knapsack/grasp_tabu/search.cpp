// Greedy randomized constructions and tabu search for the quadratic knapsack problem.
// Each item keeps its gain (its value plus its pair values with the packed items),
// so every move is priced in O(1) and applied in O(n), never by re-evaluating.
#include "grasp_tabu/search.hpp"

#include <algorithm>
#include <span>

#include "zun/vec.hpp"
#include "zun_algorithms/seeded_hasher.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {
namespace {

using zun_challenges::knapsack::Challenge;
using zun_challenges::knapsack::Solution;

constexpr uint64_t kNone = UINT64_MAX;

// Why the search could not start. Its report is made once the working memory
// is released, so that a lack of memory leaves room for the report itself.
enum class Refusal { none, lengths, rows, memory };

zun::ErrorReport report(Refusal refusal) {
  switch (refusal) {
  case Refusal::lengths:
    return zun::ErrorReport::from_message("Malformed challenge: weights, values and pair_values differ in length.");
  case Refusal::rows:
    return zun::ErrorReport::from_message("Malformed challenge: pair_values is not square.");
  default:
    return zun::ErrorReport::from_message("Not enough memory for the search.");
  }
}

// Deterministic draws keyed by the challenge seed.
class Draws {
public:
  explicit Draws(const SeededHashState &keys) : keys_(keys) {}

  uint64_t next() {
    uint64_t x = keys_.k0 ^ (counter_++ * 0x9e3779b97f4a7c15ull + keys_.k1);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull ^ keys_.k2;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull ^ keys_.k3;
    return x ^ (x >> 31);
  }

  // In [0, bound), bound >= 1.
  uint64_t below(uint64_t bound) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
  }

private:
  SeededHashState keys_;
  uint64_t counter_ = 0;
};

// The challenge checked for shape, with a pair matrix that is symmetric with a
// zero diagonal. Evaluation reads only the entry above the diagonal of each
// pair, so that is the one every lookup here sees too.
class Instance {
public:
  explicit Instance(const Challenge &challenge) : challenge_(&challenge) {}
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;

  Refusal prepare() {
    const Challenge &challenge = *challenge_;
    const uint64_t n = challenge.weights.size();
    if (challenge.values.size() != n || challenge.pair_values.size() != n)
      return Refusal::lengths;
    for (const auto &row : challenge.pair_values)
      if (row.size() != n)
        return Refusal::rows;
    if (!rows_.try_resize_exact(n))
      return Refusal::memory;
    bool usable = true;
    for (uint64_t i = 0; i < n && usable; ++i) {
      const int32_t *row = challenge.pair_values[i].data();
      usable = row[i] == 0;
      for (uint64_t j = i + 1; j < n && usable; ++j)
        usable = row[j] == challenge.pair_values[j][i];
    }
    if (usable) {
      for (uint64_t i = 0; i < n; ++i)
        rows_[i] = challenge.pair_values[i].data();
    } else {
      uint64_t cells = 0;
      if (!zun::memory::array_bytes(n, n, cells) || !mirrored_.try_resize_exact(cells))
        return Refusal::memory;
      int32_t *base = mirrored_.data();
      for (uint64_t i = 0; i < n; ++i) {
        const int32_t *row = challenge.pair_values[i].data();
        for (uint64_t j = i + 1; j < n; ++j)
          base[i * n + j] = base[j * n + i] = row[j];
        rows_[i] = base + i * n;
      }
    }
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < n; ++j)
        min_pair_ = std::min<int64_t>(min_pair_, rows_[i][j]);
    return Refusal::none;
  }

  uint64_t size() const { return challenge_->weights.size(); }
  uint64_t capacity() const { return challenge_->max_weight; }
  uint64_t weight(uint64_t i) const { return challenge_->weights[i]; }
  int64_t value(uint64_t i) const { return challenge_->values[i]; }
  const int32_t *row(uint64_t i) const { return rows_[i]; }
  // The smallest pair value, or 0: a swap never gains more than the difference
  // of the two gains minus this.
  int64_t min_pair() const { return min_pair_; }

private:
  const Challenge *challenge_;
  zun::Vec<const int32_t *> rows_;
  zun::Vec<int32_t> mirrored_;
  int64_t min_pair_ = 0;
};

// A set of packed items with its weight, its value and every item's gain:
// what adding the item would add, or what dropping it would take away.
class Packing {
public:
  explicit Packing(const Instance &instance) : instance_(&instance) {}

  [[nodiscard]] bool init() {
    const uint64_t n = instance_->size();
    if (!packed_.try_resize_exact(n) || !gain_.try_resize_exact(n) ||
        !position_.try_resize_exact(n) || !members_.try_reserve_exact(n) ||
        !others_.try_reserve_exact(n))
      return false;
    for (uint64_t i = 0; i < n; ++i) {
      gain_[i] = instance_->value(i);
      position_[i] = i;
      others_.push_back(i);
    }
    return true;
  }

  bool contains(uint64_t i) const { return packed_[i] != 0; }
  int64_t gain(uint64_t i) const { return gain_[i]; }
  uint64_t weight() const { return weight_; }
  int64_t value() const { return value_; }
  std::span<const uint64_t> members() const { return members_.span(); }
  std::span<const uint64_t> others() const { return others_.span(); }
  const zun::Vec<uint8_t> &packed() const { return packed_; }

  void add(uint64_t k) {
    move_between(others_, members_, k);
    packed_[k] = 1;
    weight_ += instance_->weight(k);
    value_ += gain_[k];
    shift_gains(k, +1);
  }

  void drop(uint64_t k) {
    move_between(members_, others_, k);
    packed_[k] = 0;
    weight_ -= instance_->weight(k);
    value_ -= gain_[k];
    shift_gains(k, -1);
  }

  void flip(uint64_t k) { contains(k) ? drop(k) : add(k); }

private:
  void shift_gains(uint64_t k, int64_t sign) {
    const int32_t *row = instance_->row(k);
    int64_t *gain = gain_.data();
    const uint64_t n = instance_->size();
    for (uint64_t i = 0; i < n; ++i)
      gain[i] += sign * row[i];
  }

  void move_between(zun::Vec<uint64_t> &from, zun::Vec<uint64_t> &to, uint64_t k) {
    const uint64_t at = position_[k];
    const uint64_t last = from.back();
    from[at] = last;
    position_[last] = at;
    from.pop_back();
    position_[k] = to.size();
    to.push_back(k);
  }

  const Instance *instance_;
  zun::Vec<uint8_t> packed_;
  zun::Vec<int64_t> gain_;
  zun::Vec<uint64_t> position_; // in members_ or others_, whichever holds the item
  zun::Vec<uint64_t> members_;
  zun::Vec<uint64_t> others_;
  uint64_t weight_ = 0;
  int64_t value_ = 0;
};

// a / wa < b / wb for non-negative weights, exactly.
bool ratio_less(int64_t a, uint64_t wa, int64_t b, uint64_t wb) {
  return static_cast<__int128>(a) * static_cast<__int128>(wb) <
         static_cast<__int128>(b) * static_cast<__int128>(wa);
}

// Packs every item that fits on its own, drops items adding least per unit of
// weight until the packing fits, then adds the item adding most per unit of
// weight while any fits and adds value. With `choices` above 1 each drop takes
// one of the `choices` lowest items at random, which is what sets later
// rounds apart; `lowest` is their scratch space, with room for `choices`.
void construct(Packing &packing, const Instance &instance, uint64_t choices, zun::Vec<uint64_t> &lowest,
               Draws &draws) {
  const uint64_t capacity = instance.capacity();
  for (uint64_t i = 0; i < instance.size(); ++i)
    if (!packing.contains(i) && instance.weight(i) <= capacity)
      packing.add(i);
  auto below = [&](uint64_t a, uint64_t b) {
    return ratio_less(packing.gain(a), instance.weight(a), packing.gain(b), instance.weight(b));
  };
  while (packing.weight() > capacity) {
    // The `choices` lowest members, ascending, kept by insertion.
    lowest.clear();
    for (const uint64_t i : packing.members()) {
      if (lowest.size() == choices && !below(i, lowest.back()))
        continue;
      if (lowest.size() == choices)
        lowest.pop_back();
      lowest.push_back(i);
      for (uint64_t k = lowest.size() - 1; k > 0 && below(lowest[k], lowest[k - 1]); --k)
        std::swap(lowest[k], lowest[k - 1]);
    }
    packing.drop(lowest[choices > 1 ? draws.below(lowest.size()) : 0]);
  }
  for (;;) {
    const uint64_t room = capacity - packing.weight();
    uint64_t best = kNone;
    for (const uint64_t j : packing.others())
      if (instance.weight(j) <= room && packing.gain(j) > 0 && (best == kNone || below(best, j)))
        best = j;
    if (best == kNone)
      return;
    packing.add(best);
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

struct Move {
  uint64_t out = kNone; // the item dropped, if any
  uint64_t in = kNone;  // the item added, if any
  int64_t delta = INT64_MIN;
};

class TabuSearch {
public:
  TabuSearch(const Instance &instance, const Settings &settings, SolutionSink &sink, Draws &draws)
      : instance_(instance), settings_(settings), sink_(sink), draws_(draws), packing_(instance) {}

  // All the memory the search will use, so that it never fails midway.
  [[nodiscard]] bool reserve() {
    const uint64_t n = instance_.size();
    choices_ = std::max<uint64_t>(1, std::min(settings_.construction_choices, n));
    return packing_.init() && best_.try_resize_exact(n) && tabu_until_.try_resize_exact(n) &&
           by_gain_in_.try_reserve_exact(n) && by_gain_out_.try_reserve_exact(n) &&
           runs_.try_reserve_exact(n + 1) && lowest_.try_reserve_exact(choices_) && sink_.reserve(n);
  }

  zun::Status run() {
    construct(packing_, instance_, 1, lowest_, draws_);
    best_value_ = packing_.value();
    if (auto saved = keep_best(); !saved)
      return saved;

    uint64_t fruitless = 0;
    for (uint64_t round = 0; round < settings_.max_rounds && fruitless < settings_.stall_rounds;
         ++round) {
      if (round > 0) {
        construct(packing_, instance_, choices_, lowest_, draws_);
        if (auto kept = keep_if_better(); !kept)
          return kept;
      }
      const int64_t before = best_value_;
      if (auto searched = tabu_round(); !searched)
        return searched;
      fruitless = best_value_ > before ? 0 : fruitless + 1;
    }
    return zun::Status::success();
  }

private:
  zun::Status keep_best() {
    std::copy(packing_.packed().begin(), packing_.packed().end(), best_.begin());
    return sink_.save(best_);
  }

  zun::Status keep_if_better() {
    if (packing_.value() <= best_value_)
      return zun::Status::success();
    best_value_ = packing_.value();
    return keep_best();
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

  zun::Status tabu_round() {
    int64_t round_best = packing_.value();
    for (uint64_t idle = 0; idle < settings_.round_iterations;) {
      ++iteration_;
      const Move move = choose_move();
      if (move.delta == INT64_MIN)
        break;
      if (move.out != kNone) {
        packing_.drop(move.out);
        forbid(move.out);
      }
      if (move.in != kNone) {
        packing_.add(move.in);
        forbid(move.in);
      }
      if (auto kept = keep_if_better(); !kept)
        return kept;
      if (packing_.value() > round_best) {
        round_best = packing_.value();
        idle = 0;
      } else {
        ++idle;
      }
    }
    return zun::Status::success();
  }

  // The best allowed move, ties broken at random: an improving add if there is
  // one, else the best of every add, drop and swap. A tabu move is allowed only
  // when it leads to a new best solution.
  Move choose_move() {
    const uint64_t room = instance_.capacity() - packing_.weight();
    const int64_t value = packing_.value();
    Move best;
    uint64_t ties = 0;
    auto offer = [&](uint64_t out, uint64_t in, int64_t delta, bool forbidden) {
      if (forbidden && value + delta <= best_value_)
        return;
      if (delta > best.delta) {
        best = {out, in, delta};
        ties = 1;
      } else if (delta == best.delta && draws_.below(++ties) == 0) {
        best = {out, in, delta};
      }
    };

    for (const uint64_t j : packing_.others())
      if (instance_.weight(j) <= room)
        offer(kNone, j, packing_.gain(j), tabu(j));
    if (best.delta > 0)
      return best;

    uint64_t heaviest = 0;
    for (const uint64_t i : packing_.members()) {
      offer(i, kNone, -packing_.gain(i), tabu(i));
      heaviest = std::max(heaviest, instance_.weight(i));
    }

    // Swaps: members by ascending gain against the others that could take
    // some member's place, in runs of one weight by descending gain. A member
    // meets only the runs light enough to replace it, and a pair gains at most
    // gain(in) - gain(out) - min_pair, so a run is left, and the members are
    // left, as soon as that bound falls below the best move found.
    by_gain_in_.clear();
    for (const uint64_t i : packing_.members())
      by_gain_in_.push_back(i);
    by_gain_out_.clear();
    for (const uint64_t j : packing_.others())
      if (instance_.weight(j) <= room + heaviest)
        by_gain_out_.push_back(j);
    if (by_gain_in_.empty() || by_gain_out_.empty())
      return best;
    const Packing &packing = packing_;
    std::sort(by_gain_in_.begin(), by_gain_in_.end(), [&](uint64_t a, uint64_t b) {
      return packing.gain(a) != packing.gain(b) ? packing.gain(a) < packing.gain(b) : a < b;
    });
    std::sort(by_gain_out_.begin(), by_gain_out_.end(), [&](uint64_t a, uint64_t b) {
      if (instance_.weight(a) != instance_.weight(b))
        return instance_.weight(a) < instance_.weight(b);
      return packing.gain(a) != packing.gain(b) ? packing.gain(a) > packing.gain(b) : a < b;
    });
    runs_.clear();
    int64_t top_gain = INT64_MIN;
    for (uint64_t k = 0; k < by_gain_out_.size(); ++k) {
      const uint64_t j = by_gain_out_[k];
      if (k == 0 || instance_.weight(j) != instance_.weight(by_gain_out_[k - 1]))
        runs_.push_back(k);
      top_gain = std::max(top_gain, packing_.gain(j));
    }
    runs_.push_back(by_gain_out_.size());

    const int64_t slack = -instance_.min_pair();
    for (const uint64_t i : by_gain_in_) {
      const int64_t gain_out = packing_.gain(i);
      if (top_gain - gain_out + slack < best.delta)
        break;
      const uint64_t fits = room + instance_.weight(i);
      const int32_t *row = instance_.row(i);
      const bool out_forbidden = tabu(i);
      for (uint64_t run = 0; run + 1 < runs_.size(); ++run) {
        if (instance_.weight(by_gain_out_[runs_[run]]) > fits)
          break;
        for (uint64_t k = runs_[run]; k < runs_[run + 1]; ++k) {
          const uint64_t j = by_gain_out_[k];
          const int64_t bound = packing_.gain(j) - gain_out;
          if (bound + slack < best.delta)
            break;
          offer(i, j, bound - row[j], out_forbidden || tabu(j));
        }
      }
    }
    return best;
  }

  const Instance &instance_;
  const Settings &settings_;
  SolutionSink &sink_;
  Draws &draws_;
  Packing packing_;
  zun::Vec<uint8_t> best_;
  int64_t best_value_ = 0;
  zun::Vec<uint64_t> tabu_until_;
  zun::Vec<uint64_t> by_gain_in_;
  zun::Vec<uint64_t> by_gain_out_;
  zun::Vec<uint64_t> runs_; // where each weight's run starts in by_gain_out_, then its end
  zun::Vec<uint64_t> lowest_;
  uint64_t choices_ = 1;
  uint64_t iteration_ = 0;
};

} // namespace

zun::Status search(const Challenge &challenge, const Settings &settings, SolutionCallback callback) {
  if (callback.function == 0)
    return zun::ErrorReport::from_message("No solution callback was given.");
  Refusal refusal = Refusal::memory;
  {
    Instance instance(challenge);
    refusal = instance.prepare();
    if (refusal == Refusal::none) {
      Draws draws(seeded_hasher(challenge.seed));
      SolutionSink sink(callback);
      TabuSearch tabu(instance, settings, sink, draws);
      if (tabu.reserve())
        return tabu.run();
      refusal = Refusal::memory;
    }
  }
  return report(refusal);
}

} // namespace zun_algorithms::knapsack::grasp_tabu
