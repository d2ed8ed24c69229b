// Each key is eight seed bytes, big-endian, XOR a word of pi's fractional
// hexadecimal expansion (its 9th to 16th 32-bit words).
#include "zun_algorithms/seeded_hasher.hpp"

namespace zun_algorithms {
namespace {

uint64_t big_endian_word(const std::array<uint8_t, 32> &seed, unsigned first) {
  uint64_t word = 0;
  for (unsigned i = 0; i < 8; ++i)
    word = (word << 8) | seed[first + i];
  return word;
}

} // namespace

SeededHashState seeded_hasher(const std::array<uint8_t, 32> &seed) {
  return {big_endian_word(seed, 0) ^ 0x452821e638d01377ull, big_endian_word(seed, 8) ^ 0xbe5466cf34e90c6cull,
          big_endian_word(seed, 16) ^ 0xc0ac29b7c97c50ddull, big_endian_word(seed, 24) ^ 0x3f84d5b5b5470917ull};
}

} // namespace zun_algorithms
