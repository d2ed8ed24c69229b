// seeded_hasher: the keys of a keyed hash, derived from a 32-byte seed, so that
// an algorithm's hashing depends on the seed alone and is the same on every run.
#pragma once

#include <array>
#include <cstdint>

namespace zun_algorithms {

struct SeededHashState {
  uint64_t k0, k1, k2, k3;
  bool operator==(const SeededHashState &) const = default;
};

SeededHashState seeded_hasher(const std::array<uint8_t, 32> &seed);

} // namespace zun_algorithms
