// SeededRandom: seed expansion, the Xoshiro256++ reference stream, and the step
// counts of the two sampling operations (one step more or less shifts every
// later number of an instance).
#include <cmath>
#include <limits>

#include "knapsack/seeded_random.hpp"
#include "test_support.hpp"

namespace knapsack_test {
namespace {

using knapsack::SeededRandom;
using State = std::array<uint64_t, 4>;

// Bytes not listed stay 0. The index is not checked and must lie between 0 and 31.
std::array<uint8_t, 32> seed_with(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  std::array<uint8_t, 32> seed{};
  for (auto [index, value] : bytes)
    seed[index] = value;
  return seed;
}

// Xoshiro can never leave a state of four zero words, so the all-zero seed needs a replacement
// state. The constant is shared by the two ways of asking for it, by bytes and by the number 0,
// which must agree.
constexpr State kZeroSeedState = {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                                  0xF88BB8A8724C81ECull};

// Each state word takes eight seed bytes, lowest byte first: bytes 0 to 7 of the counting seed
// become 0x0706050403020100. The replacement applies only when all 32 bytes are 0; with a single
// byte set, the zero words are kept as they are.
TEST(SeededRandom, SeedExpansion) {
  std::array<uint8_t, 32> counting{};
  for (int k = 0; k < 32; ++k)
    counting[k] = static_cast<uint8_t>(k);
  struct Case {
    const char *name;
    std::array<uint8_t, 32> seed;
    State state;
  } cases[] = {
      {"all zero: SplitMix64 of 0", {}, kZeroSeedState},
      {"bytes 0, 8, 16, 24", seed_with({{0, 1}, {8, 2}, {16, 3}, {24, 4}}), {1, 2, 3, 4}},
      {"only byte 0", seed_with({{0, 1}}), {1, 0, 0, 0}},
      {"byte 31 is the top of s3", seed_with({{31, 0x80}}), {0, 0, 0, 0x8000000000000000ull}},
      {"counting bytes, little-endian words",
       counting,
       {0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, 0x1716151413121110ull, 0x1F1E1D1C1B1A1918ull}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SeededRandom::from_seed_bytes(c.seed).state(), c.state);
  }
  EXPECT_EQ(SeededRandom::from_seed_number(0).state(), kZeroSeedState);
}

// The first output can be checked by hand: from the state 1, 2, 3, 4 it is (1 + 4) rotated left by
// 23 bits, plus 1, so 5 * 2^23 + 1 = 41943041.
TEST(SeededRandom, ReferenceOutputsOfXoshiro256PlusPlus) {
  const uint64_t expected[] = {41943041ull,
                               58720359ull,
                               3588806011781223ull,
                               3591011842654386ull,
                               9228616714210784205ull,
                               9973669472204895162ull,
                               14011001112246962877ull,
                               12406186145184390807ull,
                               15849039046786891736ull,
                               10450023813501588000ull};
  auto random = SeededRandom::from_seed_bytes(seed_with({{0, 1}, {8, 2}, {16, 3}, {24, 4}}));
  for (uint64_t value : expected)
    EXPECT_EQ(random.next64(), value);

  // The first two outputs are below 2^32, so next32 must give 0 for them; taking the lower half
  // instead would fail at once.
  auto halves = SeededRandom::from_state({1, 2, 3, 4});
  for (uint64_t value : expected)
    EXPECT_EQ(halves.next32(), static_cast<uint32_t>(value >> 32)) << "next32 is the upper half of one step";
}

// How many generator steps `draw` took from `start`, found by replaying the
// stream (fails the test beyond `limit`).
template <class Draw> int steps_taken(const SeededRandom &start, Draw draw, int limit = 64) {
  // Draws on a copy, so the caller's generator stays where it was and must be advanced separately.
  // The comparison comes before each replay step, which lets a draw that consumes nothing count as
  // 0.
  SeededRandom drawn = start;
  draw(drawn);
  SeededRandom replay = start;
  for (int steps = 0; steps <= limit; ++steps) {
    if (replay == drawn)
      return steps;
    replay.next64();
  }
  ADD_FAILURE() << "more than " << limit << " steps";
  // No expected count is negative, so the caller's own comparison fails as well.
  return -1;
}

// A draw multiplies a 32-bit number by the size of the range: the high half of the product is the
// offset from the lower bound, and the low half decides whether the attempt is accepted. For the
// first weight, 1 + 16 = 17, the same 17 that opens the worked zero-seed instance.
TEST(SeededRandom, DrawBetween) {
  const auto zero = SeededRandom::from_seed_bytes({});
  {
    SCOPED_TRACE("first weight of the zero seed: accepted at once, high half 16");
    auto random = zero;
    auto drawn = random.draw_between(1, 50);
    ASSERT_TRUE(drawn.ok());
    EXPECT_EQ(drawn.value(), 17u);
    EXPECT_EQ(steps_taken(zero, [](SeededRandom &r) { (void)r.draw_between(1, 50); }), 1);
  }
  {
    // This range has 2^32 values, a size that does not fit in 32 bits and would wrap to 0, so it
    // needs a case of its own.
    SCOPED_TRACE("the full 32-bit range takes exactly one step and returns next32");
    auto random = zero, reference = zero;
    EXPECT_EQ(random.draw_between(0, UINT32_MAX).value(), reference.next32());
    EXPECT_EQ(random, reference);
  }
  {
    SCOPED_TRACE("a range of one value still rejects draws of 0x80000000 and above");
    auto random = SeededRandom::from_seed_number(7);
    for (int k = 0; k < 200; ++k) {
      SeededRandom replay = random;
      int expected_steps = 1;
      // The count starts at 1 for the accepted step, and each refused number adds one. With a
      // range of one value the low half of the product is the number itself, so the replay can
      // compare it directly.
      while (replay.next32() >= 0x80000000u)
        ++expected_steps;
      EXPECT_EQ(steps_taken(random, [](SeededRandom &r) { EXPECT_EQ(r.draw_between(5, 5).value(), 5u); }),
                expected_steps);
      (void)random.draw_between(5, 5);
    }
  }
  {
    // The zone is the range size shifted left until its top bit is set: 100 * 2^25 = 200 * 2^24 =
    // 3355443200. The unbiased bound would be 2^32 - 96, which refuses almost nothing, so using it
    // would change the step counts and with them all later numbers.
    SCOPED_TRACE("rejection against the conservative zone, not the unbiased bound");
    // For 1 to 100 an attempt is refused when its low half is 200 * 2^24 or
    // more. Values and steps worked out by the independent transcription in
    // generation_reference.py; six of the forty draws reject at least once.
    const uint32_t values[] = {81, 97, 61, 27, 72, 14, 3,  40, 37, 31, 36, 11, 83, 8,  65, 94, 45, 8,  47, 94,
                               79, 87, 89, 49, 33, 4,  59, 74, 87, 11, 81, 2,  52, 16, 34, 44, 22, 34, 79, 53};
    // The steps are checked beside the values because a wrong count shifts the stream for whatever
    // is drawn next. Draw 26, for instance, gives 59 only after three refusals.
    const int steps[] = {2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                         1, 1, 1, 1, 1, 1, 4, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 1};
    auto random = SeededRandom::from_seed_number(11);
    for (int k = 0; k < 40; ++k) {
      SCOPED_TRACE(k);
      // Keeps the state from before the draw, from which the steps are then replayed.
      const auto before = random;
      EXPECT_EQ(random.draw_between(1, 100).value(), values[k]);
      EXPECT_EQ(steps_taken(before, [](SeededRandom &r) { (void)r.draw_between(1, 100); }), steps[k]);
    }
  }
  {
    SCOPED_TRACE("an empty range is refused and consumes nothing");
    auto random = zero;
    auto drawn = random.draw_between(6, 5);
    ASSERT_FALSE(drawn.ok());
    EXPECT_EQ(drawn.error().message(), "cannot sample empty range");
    EXPECT_EQ(random, zero);
  }
}

// The threshold is p * 2^64, so 0.25 gives 2^62. For p = 1 that would be 2^64, one more than 64
// bits hold, and UINT64_MAX stands in for it. The last check shows that this mark belongs to 1
// alone: the next smaller double, 1 - 2^-53, gives 2^64 - 2048.
TEST(SeededRandom, ChanceThreshold) {
  EXPECT_EQ(SeededRandom::chance_threshold(0.25).value(), 1ull << 62);
  EXPECT_EQ(SeededRandom::chance_threshold(0.5).value(), 1ull << 63);
  EXPECT_EQ(SeededRandom::chance_threshold(0.0).value(), 0u);
  EXPECT_EQ(SeededRandom::chance_threshold(1.0).value(), UINT64_MAX);
  // From the double nearest one hundredth, which lies above it: above 2^64/100.
  const uint64_t hundredth = SeededRandom::chance_threshold(1.0 / 100.0).value();
  EXPECT_GT(hundredth, UINT64_MAX / 100);
  EXPECT_EQ(hundredth, 184467440737095520ull);
  EXPECT_LT(SeededRandom::chance_threshold(std::nextafter(1.0, 0.0)).value(), UINT64_MAX);
}

// A certain yes takes no step, while a certain no takes one like any other trial. Treating 0 as a
// shortcut too would shift the stream of a 0 percent instance, and drawing for 1 that of a 100
// percent one.
TEST(SeededRandom, DrawChance) {
  const auto start = SeededRandom::from_seed_number(3);
  struct Case {
    double p;
    int steps;
  } cases[] = {{1.0, 0}, {0.0, 1}, {0.5, 1}, {0.01, 1}, {std::nextafter(1.0, 0.0), 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_EQ(steps_taken(start, [&](SeededRandom &r) { EXPECT_TRUE(r.draw_chance(c.p).ok()); }), c.steps);
  }
  {
    auto random = start;
    for (int k = 0; k < 100; ++k) {
      EXPECT_FALSE(random.draw_chance(0.0).value());
      EXPECT_TRUE(random.draw_chance(1.0).value());
    }
  }
  {
    SCOPED_TRACE("the first 64 answers at 0.3, from the independent transcription");
    const char answers[] = "1000011001010010100001110000110000011110001000000100111110001111";
    // One generator runs through all 64 trials, so a single step too many or too few puts the
    // later answers out of line.
    auto random = start;
    for (int k = 0; k < 64; ++k)
      EXPECT_EQ(random.draw_chance(0.3).value(), answers[k] == '1') << k;
  }
  // The first entry is the next double above 1, the tightest case at that end. NaN compares false
  // with everything, so a test written as p < 0 or p > 1 would let it through; the range check has
  // to be phrased so that NaN fails it.
  const double invalid[] = {1.0000000000000002, 2.0, -0.5, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (double p : invalid) {
    SCOPED_TRACE(p);
    auto random = start;
    auto answer = random.draw_chance(p);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), "invalid probability: it must lie between 0 and 1");
    EXPECT_EQ(random, start) << "a refused trial consumes nothing";
  }
}

} // namespace
} // namespace knapsack_test
