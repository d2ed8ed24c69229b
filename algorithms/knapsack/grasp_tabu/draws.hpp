// The deterministic draws of the search: a counter-based stream keyed by the
// challenge's seed, so that one challenge and one set of hyperparameters give
// one sequence of choices.
#pragma once

#include <cstdint>

#include "zun_algorithms/seeded_hasher.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {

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

} // namespace zun_algorithms::knapsack::grasp_tabu
