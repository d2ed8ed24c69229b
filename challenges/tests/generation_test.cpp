// generate_instance: the worked instances, the invariants every instance keeps,
// the refusals, and running out of memory at every allocation it makes.
#include "knapsack/mod.hpp"
#include "test_support.hpp"

namespace knapsack_test {
namespace {

using knapsack::Challenge;
using knapsack::generate_instance;
using knapsack::Track;
using Seed = std::array<uint8_t, 32>;
using Matrix = std::vector<std::vector<int32_t>>;

// Bytes 0 to 31 all differ, so a seed read in the wrong byte or word order yields other numbers.
Seed counting_seed() {
  Seed seed{};
  for (int k = 0; k < 32; ++k)
    seed[k] = static_cast<uint8_t>(k);
  return seed;
}

// Copies the rows into standard vectors, so that a whole matrix is compared with a literal in one
// EXPECT_EQ and printed when it differs.
Matrix to_matrix(const Challenge &c) {
  Matrix rows;
  for (const auto &row : c.pair_values)
    rows.push_back(to_std(row));
  return rows;
}

class Generation : public AllocatorChecked {};

// The limit is half the weight sum, rounded down: 17 + 20 + 1 + 25 = 63 gives 31, and 5 + 32 + 48
// = 85 gives 42. The last case pins that a percentage of 250 is accepted when there are no items;
// with items, anything above 100 is refused.
TEST_F(Generation, WorkedInstances) {
  struct Case {
    const char *name;
    Seed seed;
    Track track;
    std::vector<uint32_t> weights, values;
    Matrix pairs;
    uint32_t max_weight;
  } cases[] = {
      {"zero seed, 4 items, 50 percent",
       {},
       {4, 50},
       {17, 20, 1, 25},
       {86, 0, 8, 7},
       {{0, 10, 41, 0}, {10, 0, 33, 28}, {41, 33, 0, 5}, {0, 28, 5, 0}},
       31},
      {"counting seed, 3 items, 100 percent",
       counting_seed(),
       {3, 100},
       {5, 32, 48},
       {98, 64, 66},
       {{0, 21, 60}, {21, 0, 21}, {60, 21, 0}},
       42},
      {"counting seed, 3 items, 0 percent: same weights, all else 0",
       counting_seed(),
       {3, 0},
       {5, 32, 48},
       {0, 0, 0},
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       42},
      {"no items, whatever the percentage", {}, {0, 250}, {}, {}, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto generated = generate_instance(c.seed, c.track);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(generated.ok()) << message_of(generated.error());
    const Challenge &challenge = generated.value();
    EXPECT_EQ(challenge.seed, c.seed) << "the seed is stored as given, also when all zero";
    EXPECT_EQ(challenge.item_count, c.track.item_count);
    EXPECT_EQ(to_std(challenge.weights), c.weights);
    EXPECT_EQ(to_std(challenge.values), c.values);
    EXPECT_EQ(to_matrix(challenge), c.pairs);
    EXPECT_EQ(challenge.max_weight, c.max_weight);
  }
}

// What every generated instance keeps, over a spread of seeds and tracks.
TEST_F(Generation, Invariants) {
  // At 0 and 100 percent the outcome of every trial is certain, so the loop below can demand exact
  // zeros or non-zeros; in between only the ranges can be checked.
  for (uint32_t percent : {0u, 1u, 50u, 99u, 100u}) {
    for (uint64_t n : {1ull, 2ull, 5ull, 40ull, 129ull}) {
      Seed seed{};
      // Writes the size and the percentage into the seed, giving each combination its own stream.
      // Both fit in a byte, 129 being the largest; a size above 255 would be cut by the cast.
      seed[3] = static_cast<uint8_t>(n);
      seed[17] = static_cast<uint8_t>(percent);
      SCOPED_TRACE(testing::Message() << "n " << n << ", percent " << percent);
      auto generated = generate_instance(seed, {n, percent});
      ASSERT_TRUE(generated.ok());
      const Challenge &c = generated.value();
      // The sizes are asserted, not merely expected, because the loops below index these arrays up
      // to n.
      ASSERT_EQ(c.weights.size(), n);
      ASSERT_EQ(c.values.size(), n);
      ASSERT_EQ(c.pair_values.size(), n);
      EXPECT_EQ(c.weights.capacity(), n) << "arrays are sized exactly, once";
      EXPECT_EQ(c.pair_values.capacity(), n);
      uint32_t sum = 0;
      for (uint64_t i = 0; i < n; ++i) {
        EXPECT_GE(c.weights[i], 1u);
        EXPECT_LE(c.weights[i], 50u);
        sum += c.weights[i];
        EXPECT_LE(c.values[i], 100u);
        // A value is either 0 or a number from 1 to 100. Hence 0 percent forces zeros, and 100
        // percent rules them out; the same holds for pairs off the diagonal.
        if (percent == 0)
          EXPECT_EQ(c.values[i], 0u);
        if (percent == 100)
          EXPECT_GE(c.values[i], 1u);
        ASSERT_EQ(c.pair_values[i].size(), n);
        EXPECT_EQ(c.pair_values[i].capacity(), n);
        EXPECT_EQ(c.pair_values[i][i], 0);
        for (uint64_t j = 0; j < n; ++j) {
          EXPECT_EQ(c.pair_values[i][j], c.pair_values[j][i]);
          EXPECT_GE(c.pair_values[i][j], 0);
          EXPECT_LE(c.pair_values[i][j], 100);
          if (i != j && percent == 100)
            EXPECT_GE(c.pair_values[i][j], 1);
          if (percent == 0)
            EXPECT_EQ(c.pair_values[i][j], 0);
        }
      }
      // Integer division rounds an odd sum down. With n = 1 and weight 1 the limit would be 0, so
      // a limit that admits no item is a legal instance.
      EXPECT_EQ(c.max_weight, sum / 2);
    }
  }
}

// Weights are drawn before anything that depends on the percentage. Changing 50 to 7 therefore
// alters values and pairs but neither weights nor the limit. A draw placed before or among the
// weights would break this and every stored worked instance.
TEST_F(Generation, DeterministicAndWeightsComeFirst) {
  const Seed seed = counting_seed();
  auto large = generate_instance(seed, {300, 50});
  auto again = generate_instance(seed, {300, 50});
  auto other_percent = generate_instance(seed, {300, 7});
  auto small = generate_instance(seed, {120, 100});
  ASSERT_TRUE(large.ok() && again.ok() && other_percent.ok() && small.ok());
  EXPECT_TRUE(large.value() == again.value());
  EXPECT_EQ(to_std(other_percent.value().weights), to_std(large.value().weights));
  EXPECT_EQ(other_percent.value().max_weight, large.value().max_weight);
  EXPECT_FALSE(other_percent.value() == large.value());
  const auto large_weights = to_std(large.value().weights);
  // The small instance differs in percentage as well as in size, so the prefix must hold against
  // both changes at once.
  EXPECT_EQ(to_std(small.value().weights), std::vector<uint32_t>(large_weights.begin(), large_weights.begin() + 120))
      << "a smaller instance's weights are a prefix of a larger one's";
}

// The sizes are picked so that unchecked 64-bit arithmetic would wrap: for n = 2^31, n * n * 4 is
// 2^64, which becomes 0, and for n = 2^62 already n * 4 does. A wrapped product would look like a
// small, obtainable block. 101 is the first percentage refused, since 100 is valid.
TEST_F(Generation, Refusals) {
  struct Case {
    const char *name;
    Track track;
    std::string message;
  } cases[] = {
      {"percent above 100", {3, 101}, "invalid probability: it must lie between 0 and 1"},
      {"largest percent", {1, UINT32_MAX}, "invalid probability: it must lie between 0 and 1"},
      {"n*n*4 overflows", {1ull << 31, 50}, "cannot obtain memory for an instance of 2147483648 items"},
      {"n*4 overflows", {1ull << 62, 50}, "cannot obtain memory for an instance of 4611686018427387904 items"},
      {"largest n", {UINT64_MAX, 0}, "cannot obtain memory for an instance of 18446744073709551615 items"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across requests, so it is read before the call and only the difference
    // is judged.
    const uint64_t requested_before = zun_host::CheckingAllocator::instance().stats().bytes_requested;
    auto generated = generate_instance({}, c.track);
    ASSERT_FALSE(generated.ok());
    EXPECT_EQ(message_of(generated.error()), c.message);
    EXPECT_LT(zun_host::CheckingAllocator::instance().stats().bytes_requested - requested_before, 1024u)
        << "no array is attempted, only the report is built";
  }
}

// Six items need a block for each of the six rows besides the other arrays, so the sweep must meet
// at least six failures. Fewer would mean that the rows were not requested one by one.
TEST_F(Generation, MemoryThatCannotBeHad) {
  auto &allocator = zun_host::CheckingAllocator::instance();
  const Track track{6, 50};
  // Whichever block cannot be had, the instance is refused with one message.
  const auto failures = zun_host::fail_each_request_in_turn(allocator, [&] {
    auto generated = generate_instance({}, track);
    if (!generated.ok())
      EXPECT_EQ(message_of(generated.error()), "cannot obtain memory for an instance of 6 items");
    return generated.ok();
  });
  ASSERT_TRUE(failures.has_value());
  EXPECT_GE(*failures, 6u) << "at least a block per row";

  // A matrix beyond a host's limit, without exhausting the machine.
  allocator.set_limit(1 << 20);
  // 1000 rows of 1000 four-byte entries take 4000000 bytes, well over the limit of 1048576,
  // although a single row of 4000 bytes fits easily.
  auto too_large = generate_instance({}, {1000, 50});
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(message_of(too_large.error()), "cannot obtain memory for an instance of 1000 items");
  // The limit sits in the shared allocator instance, not in this test, so it is put back here.
  allocator.set_limit(0);
}

} // namespace
} // namespace knapsack_test
