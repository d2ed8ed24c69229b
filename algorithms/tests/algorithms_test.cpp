// The algorithms library in the host-side build: the retired algorithm's answer
// and seeded_hasher's mixing of the seed.
#include <gtest/gtest.h>

#include <array>

#include "molten_ka/molten_ka.hpp"
#include "zun_algorithms/seeded_hasher.hpp"
#include "zun_host/checking_allocator.hpp"

namespace {

TEST(MoltenKa, RefusesEveryInstanceWhateverItsHyperparameters) {
  zun_host::CheckingAllocator::instance().reset();
  const zun_challenges::knapsack::Challenge challenge;
  for (const bool present : {false, true}) {
    zun::Hyperparameters parameters;
    if (present)
      parameters.emplace();
    auto status = zun_algorithms::knapsack::molten_ka::solve_challenge(challenge, 0, 0, parameters);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "This algorithm is no longer compatible.");
  }
  // The refusals' reports are released through the host's allocator.
  EXPECT_EQ(zun_host::CheckingAllocator::instance().stats().blocks_live, 0u);
  EXPECT_TRUE(zun_host::CheckingAllocator::instance().faults().empty());
}

TEST(SeededHasher, MixesBigEndianSeedWordsWithFixedConstants) {
  std::array<uint8_t, 32> seed{};
  const zun_algorithms::SeededHashState constants{0x452821e638d01377ull, 0xbe5466cf34e90c6cull, 0xc0ac29b7c97c50ddull,
                                                  0x3f84d5b5b5470917ull};
  EXPECT_EQ(zun_algorithms::seeded_hasher(seed), constants);
  seed[0] = 1; // the most significant byte of k0
  auto expected = constants;
  expected.k0 ^= uint64_t{1} << 56;
  EXPECT_EQ(zun_algorithms::seeded_hasher(seed), expected);
  seed = {};
  seed[31] = 0xff; // the least significant byte of k3
  expected = constants;
  expected.k3 ^= 0xff;
  EXPECT_EQ(zun_algorithms::seeded_hasher(seed), expected);
  // Every byte distinct (0, 1, ..., 31), so a byte taken from the wrong place
  // or in the wrong order shows; the keys were worked out by hand.
  for (unsigned i = 0; i < 32; ++i)
    seed[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(zun_algorithms::seeded_hasher(seed),
            (zun_algorithms::SeededHashState{0x452923e53cd51570ull, 0xb65d6cc438e40263ull, 0xd0bd3ba4dd6946caull,
                                             0x279dcfaea95a1708ull}));
}

} // namespace
