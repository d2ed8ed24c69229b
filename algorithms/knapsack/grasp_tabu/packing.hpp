// A set of packed items with its weight, its value and every item's gain, so
// that every move is priced in O(1) and applied in O(n), or in the item's
// partners alone where the pairs are sparse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "grasp_tabu/instance.hpp"
#include "zun_memory/vec.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

inline constexpr uint64_t kNone = UINT64_MAX; // no item

// A set of packed items with its weight, its value and every item's gain:
// what adding the item would add, or what dropping it would take away.
class Packing {
public:
  explicit Packing(const Instance &instance) : instance_(&instance) {}

  [[nodiscard]] bool init() {
    const uint64_t n = instance_->size();
    if (!packed_.try_resize_exact(n) || !gain_.try_resize_exact(n) || !position_.try_resize_exact(n) ||
        !members_.try_reserve_exact(n) || !others_.try_reserve_exact(n))
      return false;
    for (uint64_t i = 0; i < n; ++i) {
      gain_[i] = instance_->value(i);
      position_[i] = i;
      others_.push_back(i);
    }
    return true;
  }

  // Becomes a copy of `other`, a packing of the same instance, in O(n) and
  // without allocating.
  void copy_from(const Packing &other) {
    std::copy(other.packed_.begin(), other.packed_.end(), packed_.begin());
    std::copy(other.gain_.begin(), other.gain_.end(), gain_.begin());
    std::copy(other.position_.begin(), other.position_.end(), position_.begin());
    members_.clear();
    for (const uint64_t i : other.members_)
      members_.push_back(i);
    others_.clear();
    for (const uint64_t i : other.others_)
      others_.push_back(i);
    weight_ = other.weight_;
    value_ = other.value_;
  }

  bool contains(uint64_t i) const { return packed_[i] != 0; }
  int64_t gain(uint64_t i) const { return gain_[i]; }
  const int64_t *gains() const { return gain_.data(); }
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
    int64_t *gain = gain_.data();
    if (instance_->sparse()) {
      const uint32_t *partners = instance_->partners(k);
      const int32_t *values = instance_->partner_values(k);
      const uint64_t count = instance_->partner_count(k);
      for (uint64_t p = 0; p < count; ++p)
        gain[partners[p]] += sign * values[p];
      return;
    }
    const int32_t *row = instance_->row(k);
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

} // namespace zun_algorithms::knapsack::grasp_tabu
