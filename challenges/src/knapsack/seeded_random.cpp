// SeededRandom: seeding and the refusable draws; the generator step and the
// draw loops are inline in the header for generation's inner loops.
#include "knapsack/seeded_random.hpp"

#include <cmath>

namespace zun_challenges::knapsack {
namespace {

uint64_t load_le64(const uint8_t *bytes) {
  uint64_t word = 0;
  for (int k = 7; k >= 0; --k)
    word = (word << 8) | bytes[k];
  return word;
}

} // namespace

SeededRandom SeededRandom::from_seed_bytes(const std::array<uint8_t, 32> &seed) noexcept {
  bool all_zero = true;
  for (uint8_t byte : seed)
    all_zero = all_zero && byte == 0;
  if (all_zero)
    return from_seed_number(0);
  return SeededRandom({load_le64(&seed[0]), load_le64(&seed[8]), load_le64(&seed[16]), load_le64(&seed[24])});
}

SeededRandom SeededRandom::from_seed_number(uint64_t x) noexcept {
  std::array<uint8_t, 32> bytes{};
  for (int word = 0; word < 4; ++word) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int k = 0; k < 8; ++k)
      bytes[word * 8 + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  // The mix is a bijection, so the four words differ and are never all zero:
  // this does not come back here.
  return from_seed_bytes(bytes);
}

zun::Result<uint32_t> SeededRandom::draw_between(uint32_t low, uint32_t high) {
  if (high < low)
    return zun::ErrorReport::from_message("cannot sample empty range");
  return draw_in(range_of(low, high));
}

zun::Result<uint64_t> SeededRandom::chance_threshold(double p) {
  // Written so that NaN fails too. A negative p is refused as well: its
  // conversion below would be undefined.
  if (!(p >= 0.0 && p <= 1.0))
    return zun::ErrorReport::from_message("invalid probability: it must lie between 0 and 1");
  const double scaled = p * 0x1p64;
  if (scaled >= 0x1p64)
    return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

zun::Result<bool> SeededRandom::draw_chance(double p) {
  auto threshold = chance_threshold(p);
  if (!threshold)
    return threshold.take_error();
  return draw_below(threshold.value());
}

} // namespace zun_challenges::knapsack
