// evaluate_total_value: the order of its three checks, the upper-triangle sum
// with its signed 32-bit wrap-around, the 64-bit weight sum, and orderly
// refusals for a challenge of the wrong shape.
#include <algorithm>
#include <random>

#include "knapsack/mod.hpp"
#include "test_support.hpp"

namespace knapsack_test {
namespace {

using knapsack::Challenge;
using knapsack::evaluate_total_value;

class Evaluation : public AllocatorChecked {};

// An items list only points at a backing array, so a Case belongs inside the call whose braces
// build it; a copy kept longer would dangle. Indices are 64-bit so that even UINT64_MAX can be
// asked for.
struct Case {
  const char *name;
  std::initializer_list<uint64_t> items;
  std::string expected; // the value in decimal, or the message
};

// Folds both outcomes into one string, so a value where a refusal was due, or the reverse, fails
// with both texts in view. EXPECT rather than ASSERT lets the later rows run after a mismatch.
void check_cases(const Challenge &challenge, std::initializer_list<Case> cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto result = evaluate_total_value(challenge, solution_of(c.items));
    EXPECT_EQ(result.ok() ? std::to_string(result.value()) : message_of(result.error()), c.expected);
  }
}

// The instance has weights 17, 20, 1, 25, values 86, 0, 8, 7 and limit 31. Items 2 and 0 weigh 18
// and give 8 + 86 + 41 for their pair, 135; items 2 and 3 weigh 26 and give 8 + 7 + 5 = 20.
TEST_F(Evaluation, FirstWorkedInstance) {
  auto generated = knapsack::generate_instance({}, {4, 50});
  ASSERT_TRUE(generated.ok());
  check_cases(generated.value(), {
                                     {"2, 0", {2, 0}, "135"},
                                     {"2, 3", {2, 3}, "20"},
                                     {"0, 1 is overweight", {0, 1}, "Total weight (37) exceeded max weight (31)"},
                                     {"4 is out of range", {4}, "Item (4) is out of bounds"},
                                     {"0, 0", {0, 0}, "Duplicate items selected."},
                                 });
}

// Several selections break two rules at once, and the message tells which check ran first:
// duplicates, then range, then weight. {3, 2, 3} is overweight even with item 3 counted once (70
// against 60) yet is reported as a duplicate, and {3, 2, 1, 7} already weighs 90 before its bad
// index.
TEST_F(Evaluation, OrderOfChecksAndBounds) {
  // Weights 10, 20, 30, 40 against a limit of 60.
  const Challenge c =
      challenge_of({10, 20, 30, 40}, {1, 2, 3, 4}, {{0, 5, 6, 7}, {5, 0, 8, 9}, {6, 8, 0, 10}, {7, 9, 10, 0}}, 60);
  // The limit itself is allowed: items 0, 1, 2 weigh exactly 60 and score 1 + 2 + 3 plus pairs 5 +
  // 6 + 8, 25.
  check_cases(c, {
                     {"empty", {}, "0"},
                     {"one item: its value, no pair", {2}, "3"},
                     {"duplicate before out of range", {9, 1, 1}, "Duplicate items selected."},
                     {"duplicate before overweight", {3, 2, 3}, "Duplicate items selected."},
                     {"index equal to the count", {4}, "Item (4) is out of bounds"},
                     {"largest index", {3}, "4"},
                     {"out of range before overweight", {3, 2, 1, 7}, "Item (7) is out of bounds"},
                     {"full 64-bit index", {UINT64_MAX}, "Item (18446744073709551615) is out of bounds"},
                     {"weight equal to the limit", {0, 1, 2}, "25"},
                     {"one above the limit", {0, 1, 2, 3}, "Total weight (100) exceeded max weight (60)"},
                 });
  {
    // With four items, 5 and 6 are both out of range. The test fixes the kind of refusal but
    // leaves the evaluator free to visit the selection in whatever order it likes.
    SCOPED_TRACE("several out of range: any of them may be named");
    auto result = evaluate_total_value(c, solution_of({5, 0, 6}));
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(message_of(result.error()), testing::AnyOf("Item (5) is out of bounds", "Item (6) is out of bounds"));
  }
}

TEST_F(Evaluation, OrderOfItemsDoesNotMatter) {
  auto generated = knapsack::generate_instance({}, {60, 50});
  ASSERT_TRUE(generated.ok());
  Challenge &c = generated.value();
  // Lifts the generated limit, about half the total weight, so that the eight chosen items cannot
  // be refused as overweight and the value sum alone is tested.
  c.max_weight = UINT32_MAX;
  std::vector<uint64_t> items = {3, 17, 59, 0, 22, 41, 8, 30};
  // A fixed seed makes a failing order come up again on the next run with the same standard
  // library.
  std::mt19937_64 shuffle(5);
  std::optional<uint32_t> first;
  for (int round = 0; round < 10; ++round) {
    std::shuffle(items.begin(), items.end(), shuffle);
    knapsack::Solution solution;
    for (uint64_t item : items)
      solution.selected_items.push_back(item);
    auto result = evaluate_total_value(c, solution);
    ASSERT_TRUE(result.ok());
    if (!first)
      first = result.value();
    EXPECT_EQ(result.value(), *first);
  }
  // The same total by the definition: values plus each unordered pair once.
  uint32_t expected = 0;
  // The inner loop meets each pair in both orders, and a < b keeps one of them: (3, 17) is added,
  // (17, 3) is skipped. That also reads only above the diagonal. Unsigned arithmetic is used for
  // the total because it wraps by definition, where signed overflow would be undefined.
  for (uint64_t a : items) {
    expected += c.values[a];
    for (uint64_t b : items)
      if (a < b)
        expected += static_cast<uint32_t>(c.pair_values[a][b]);
  }
  EXPECT_EQ(*first, expected);
}

// The selection {2, 0, 1} is deliberately unsorted: the right cells give 1 + 2 + 4 = 7, while one
// read below the diagonal would add 1000.
TEST_F(Evaluation, ValueSum) {
  // Below the diagonal stands what must never be read.
  const Challenge asymmetric = challenge_of({1, 1, 1}, {0, 0, 0}, {{0, 1, 2}, {1000, 0, 4}, {1000, 1000, 0}}, 3);
  check_cases(asymmetric, {{"the row of the smaller index, the column of the larger", {2, 0, 1}, "7"}});

  const Challenge negative = challenge_of({1, 1}, {5, 5}, {{0, -20}, {-20, 0}}, 2);
  check_cases(negative, {{"a negative total is 0", {0, 1}, "0"}, {"one item", {1}, "5"}});

  // 4000000000 read as a signed 32-bit number is -294967296, hence 0. Adding 294967296 gives
  // exactly 2^32, which wraps to 0 by itself.
  const Challenge big =
      challenge_of({1, 1, 1}, {2000000000, 2000000000, 294967296}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 3);
  check_cases(big, {
                       {"up to the largest signed value", {0}, "2000000000"},
                       {"wrapped negative is 0", {0, 1}, "0"},
                       {"wrapped all the way round", {0, 1, 2}, "0"},
                   });
  // Shows that the floor of 0 applies to the final total and not to each partial sum: UINT32_MAX
  // reads as -1, and raising it to 0 before adding 3 would give 3 instead of 2.
  const Challenge wraps_positive = challenge_of({1, 1}, {UINT32_MAX, 3}, {{0, 0}, {0, 0}}, 2);
  check_cases(wraps_positive, {{"2^32 - 1 + 3 wraps to 2", {0, 1}, "2"}});
}

// A 32-bit weight sum would wrap below the limit here and pass an overweight
// selection as feasible.
TEST_F(Evaluation, WeightSumDoesNotWrap) {
  // The two large weights add up to exactly 2^32, so a truncated sum would leave 5, under the
  // limit of 10.
  const Challenge c = challenge_of({0x80000000u, 0x80000000u, 5}, {1, 1, 1}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 10);
  check_cases(c, {
                     {"sum 2^32 + 5", {0, 1, 2}, "Total weight (4294967301) exceeded max weight (10)"},
                     {"alone within the limit", {2}, "1"},
                 });
}

// The number of weights is the yardstick for the other arrays. The row count is checked even for a
// single item, which has no pair to look up, but the length of a row matters only when its item is
// selected: {0, 2} passes over the short row 1 and scores 1 + 1 + 0.
TEST_F(Evaluation, ChallengeOfTheWrongShape) {
  Challenge short_values = challenge_of({1, 1, 1}, {1, 1}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 3);
  Challenge few_rows = challenge_of({1, 1, 1}, {1, 1, 1}, {{0, 0, 0}, {0, 0, 0}}, 3);
  Challenge short_row = challenge_of({1, 1, 1}, {1, 1, 1}, {{0, 0, 0}, {0, 0}, {0, 0, 0}}, 3);
  check_cases(short_values, {{"values", {0, 2}, "Invalid challenge: values holds 2 entries but weights holds 3"}});
  check_cases(few_rows, {{"rows", {2}, "Invalid challenge: pair_values holds 2 rows but weights holds 3"}});
  check_cases(short_row,
              {
                  {"row", {0, 1}, "Invalid challenge: row 1 of pair_values holds 2 entries but weights holds 3"},
                  {"the three checks come first", {1, 1}, "Duplicate items selected."},
                  {"a selection that misses the row", {0, 2}, "2"},
              });
}

TEST_F(Evaluation, MemoryThatCannotBeHad) {
  auto generated = knapsack::generate_instance({}, {4, 50});
  ASSERT_TRUE(generated.ok());
  auto &allocator = zun_host::CheckingAllocator::instance();
  // The challenge and the solution are built before the sweep, so the requests made to fail are
  // those of the evaluation alone.
  const auto solution = solution_of({2, 0});
  uint64_t total = 0;
  // The callback reports by its return value whether the run succeeded. A failed run must give the
  // one memory message, which counts the selected items; a successful run leaves its total for the
  // check after the sweep, where 135 shows that the earlier failures did no lasting harm.
  const auto failures = zun_host::fail_each_request_in_turn(allocator, [&] {
    auto result = evaluate_total_value(generated.value(), solution);
    if (!result.ok())
      EXPECT_EQ(message_of(result.error()), "cannot obtain memory to evaluate a solution of 2 items");
    else
      total = result.value();
    return result.ok();
  });
  ASSERT_TRUE(failures.has_value());
  EXPECT_GT(*failures, 0u) << "no request was made";
  EXPECT_EQ(total, 135u);
}

} // namespace
} // namespace knapsack_test
