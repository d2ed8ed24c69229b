// The QKP text readers (one instance; one graph with several capacities): the
// records they build from well-formed files, the fault they name for each
// malformed one, and telling the forms and Challenge JSON apart.
// Cases are inline: each message's line and column is best read beside its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knapsack/qkp/qkp.hpp"
#include "zun_host/checking_allocator.hpp"

namespace {

using zun_challenges::knapsack::Challenge;
using zun_challenges::knapsack::challenge_from_qkp_file_text;
using zun_challenges::knapsack::challenge_from_qkp_graph_text;
using zun_challenges::knapsack::challenge_from_qkp_text;

// Copies the elements into a standard vector, so that an array can be compared with a literal
// list.
template <class T> std::vector<T> entries(const zun::Vec<T> &v) { return {v.begin(), v.end()}; }

class QkpReader : public ::testing::Test {
protected:
  // The allocator is one instance shared by the tests; the reset keeps the faults and block counts
  // of one test out of the next.
  void SetUp() override { zun_host::CheckingAllocator::instance().reset(); }
  // Runs after the test body has returned, when its local records are already destroyed. A block
  // still live at this point was leaked, also on the paths where a reader refuses its text. A
  // record kept in a static would fail this check.
  void TearDown() override {
    auto &allocator = zun_host::CheckingAllocator::instance();
    EXPECT_TRUE(allocator.faults().empty());
    EXPECT_EQ(allocator.stats().blocks_live, 0u);
  }
};

// The triangle lines hold the pairs above the diagonal: "1 0 5" is item 0 with items 1, 2, 3, "2
// 0" is item 1 with items 2 and 3, and "8" is item 2 with item 3. The reader mirrors them below
// the diagonal and leaves the diagonal 0. The text carries no seed, so the record's seed is all
// zeros. The number in the comments after the weights does not disturb the reading.
TEST_F(QkpReader, ReadsTheBenchmarkLayout) {
  // The layout of the published files: reference, n, profits, the triangle row
  // by row, a blank line, constraint type, capacity, weights, comments.
  const std::string text = "r_4_50_1\n4\n 7  0  3  9 \n 1  0  5 \n 2  0 \n 8 \n\n0\n12\n"
                           " 5  6  7  1 \n\nComments\n\nDensity             : 50.00 %\n";
  auto read = challenge_from_qkp_text(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  const Challenge &challenge = read.value();
  EXPECT_EQ(challenge.seed, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(challenge.item_count, 4u);
  EXPECT_EQ(entries(challenge.values), (std::vector<uint32_t>{7, 0, 3, 9}));
  EXPECT_EQ(entries(challenge.weights), (std::vector<uint32_t>{5, 6, 7, 1}));
  EXPECT_EQ(challenge.max_weight, 12u);
  const std::vector<std::vector<int32_t>> pairs = {{0, 1, 0, 5}, {1, 0, 2, 0}, {0, 2, 0, 8}, {5, 0, 8, 0}};
  ASSERT_EQ(challenge.pair_values.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(entries(challenge.pair_values[i]), pairs[i]) << "row " << i;
}

// Line breaks are mere whitespace to the reader: in the one-line case the tokens after the name
// are n = 2, profits 1 2, pair 3, type 0, capacity 9, weights 4 5. One item has no pairs and zero
// items have neither profits nor weights, yet the type and the capacity must still be there.
TEST_F(QkpReader, AcceptsEveryWhitespaceLayoutAndSmallSizes) {
  struct Case {
    const char *text;
    uint64_t n;
    uint32_t capacity;
  };
  const Case cases[] = {
      {"r\r\n2\r\n1 2\r\n3\r\n\r\n0\r\n9\r\n4 5\r\n", 2, 9}, // CRLF, no comments
      {"r 2 1 2 3 0 9 4 5", 2, 9},                           // one line
      {"r\n1\n6\n\n0\n3\n2\nComments\n", 1, 3},              // no triangle rows
      {"r\n0\n\n0\n5\n", 0, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto read = challenge_from_qkp_text(c.text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read.value().item_count, c.n);
    EXPECT_EQ(read.value().weights.size(), c.n);
    EXPECT_EQ(read.value().pair_values.size(), c.n);
    EXPECT_EQ(read.value().max_weight, c.capacity);
  }
}

// Lines and columns count from 1 and point at the first character of the offending token, or just
// past the last character when the text ends too soon: "r_2" ends at column 4. A tab counts as one
// column. Messages are compared whole, so a change of wording has to be made here too.
TEST_F(QkpReader, NamesEachFaultAndWhereItIs) {
  struct Case {
    const char *text;
    const char *message;
  };
  // For n items, 2n + n(n-1)/2 + 2 numbers must follow the count: profits, weights, pairs, type
  // and capacity. That is 6 + 3 + 2 = 11 for 3 items. The largest claim tried gives
  // 8000000006000000002, which needs 64-bit arithmetic. The text ending in "4" and blanks holds
  // six of its seven numbers and still passes this test, so it is a rough bound; the missing
  // weight is noticed only when it is read. A quoted token is cut after 40 characters.
  const Case cases[] = {
      {"", "QKP text, line 1 column 1: expected the instance's reference name, found the end of the text"},
      {" \n\t", "QKP text, line 2 column 2: expected the instance's reference name, found the end of the text"},
      {"r_2", "QKP text, line 1 column 4: expected the item count (0 to 4294967295), found the end of the text"},
      {"r\nfour\n", "QKP text, line 2 column 1: expected the item count (0 to 4294967295), found \"four\""},
      {"r\n-2\n", "QKP text, line 2 column 1: expected the item count (0 to 4294967295), found \"-2\""},
      // A claimed size is checked against the text before anything is allocated.
      {"r\n3\n1 2 3\n", "QKP text: too short for 3 items (11 numbers must follow the item count)."},
      {"r\n4000000000\n1\n", "QKP text: too short for 4000000000 items (8000000006000000002 numbers must "
                             "follow the item count)."},
      {"r\n2\n1 -2\n3\n\n0\n9\n4 5\n",
       "QKP text, line 3 column 3: expected a linear profit (0 to 4294967295), found \"-2\""},
      {"r\n2\n1 +2\n3\n\n0\n9\n4 5\n",
       "QKP text, line 3 column 3: expected a linear profit (0 to 4294967295), found \"+2\""},
      {"r\n2\n1 2\n2147483648\n\n0\n9\n4 5\n",
       "QKP text, line 4 column 1: expected a pair profit (-2147483648 to 2147483647), found \"2147483648\""},
      {"r\n2\n1 2\n3\n\n1\n9\n4 5\n", "QKP text, line 6 column 1: expected the constraint type 0 (total "
                                      "weight at most the capacity; no other type is supported), found \"1\""},
      {"r\n2\n1 2\n3\n\n0\n4294967296\n4 5\n",
       "QKP text, line 7 column 1: expected the capacity (0 to 4294967295), found \"4294967296\""},
      {"r\n2\n1 2\n3\n\n0\n9\n4 5.5\n",
       "QKP text, line 8 column 3: expected a weight (0 to 4294967295), found \"5.5\""},
      {"r\n2\n1 2\n3\n\n0\n9\n4     \n",
       "QKP text, line 9 column 1: expected a weight (0 to 4294967295), found the end of the text"},
      {"r\n2\n1 2\n3\n\n0\n9\n4 5 6\nComments\n",
       "QKP text, line 8 column 5: expected the end of the weights or a comment (the text holds more "
       "numbers than 2 items take), found \"6\""},
      {"r\n1\n12345678901234567890123456789012345678901234567890\n0\n1\n1\n",
       "QKP text, line 3 column 1: expected a linear profit (0 to 4294967295), found "
       "\"1234567890123456789012345678901234567890...\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Only the plain one-instance reader is called here; the graph cases further down go through
    // the dispatcher.
    auto read = challenge_from_qkp_text(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// The first character that is not whitespace decides: an opening brace means JSON, and blank text
// is not taken for QKP either. Anything else counts as QKP, even "garbage", so such input ends up
// with a reader that can name the fault and its place. Of the two QKP forms, the graph one opens
// with a number and the other with a reference name.
TEST_F(QkpReader, TellsQkpTextFromChallengeJson) {
  EXPECT_TRUE(zun_challenges::knapsack::looks_like_qkp_text("r_100_25_1\n100\n"));
  EXPECT_TRUE(zun_challenges::knapsack::looks_like_qkp_text("garbage"));
  EXPECT_FALSE(zun_challenges::knapsack::looks_like_qkp_text(" \n{\"seed\": \"00\"}"));
  EXPECT_FALSE(zun_challenges::knapsack::looks_like_qkp_text("{"));
  EXPECT_FALSE(zun_challenges::knapsack::looks_like_qkp_text(" \t\r\n"));
  EXPECT_TRUE(zun_challenges::knapsack::looks_like_qkp_graph_text("\n1000 25060 float\n"));
  EXPECT_FALSE(zun_challenges::knapsack::looks_like_qkp_graph_text("r_100_25_1\n100\n"));
}

// The first line announces 4 items and 5 profit lines. "0 0 7.000000" is item 0's own profit, and
// "2 1 2" sets the pair of items 1 and 2 in both mirrored cells. Items 1 and 2 have no line of
// their own and get value 0, as do pairs not named. The plain "2" shows that a float file may also
// write a number without a decimal point.
TEST_F(QkpReader, ReadsTheGraphLayoutWithTheChosenCapacity) {
  // Own profits on the diagonal lines, pairs in either order, float profits
  // written whole, capacities on the last line without a final newline.
  const std::string text = "4 5 float\n0 0 7.000000\n0 3 5.000000\n2 1 2\n3 3 9.0\n3 2 8.000000\n"
                           "5 6 7 1\n3 12 19";
  const std::vector<std::vector<int32_t>> pairs = {{0, 0, 0, 5}, {0, 0, 2, 0}, {0, 2, 0, 8}, {5, 0, 8, 0}};
  // The same text is read once per index; only the limit may change with it, from 3 to 12 to 19,
  // while profits, pairs and weights stay as they are.
  for (const uint64_t index : {0, 1, 2}) {
    SCOPED_TRACE(index);
    auto read = challenge_from_qkp_graph_text(text, index);
    ASSERT_TRUE(read.ok()) << read.error().message();
    const Challenge &challenge = read.value();
    EXPECT_EQ(challenge.item_count, 4u);
    EXPECT_EQ(entries(challenge.values), (std::vector<uint32_t>{7, 0, 0, 9}));
    EXPECT_EQ(entries(challenge.weights), (std::vector<uint32_t>{5, 6, 7, 1}));
    EXPECT_EQ(challenge.max_weight, (std::vector<uint32_t>{3, 12, 19}[index]));
    for (uint64_t i = 0; i < 4; ++i)
      EXPECT_EQ(entries(challenge.pair_values[i]), pairs[i]) << "row " << i;
  }
  // One capacity needs no choice; the dispatcher tells the two forms apart.
  auto single = challenge_from_qkp_file_text("2 1 int\n0 1 -4\n1 1\n6\n", std::nullopt);
  ASSERT_TRUE(single.ok()) << single.error().message();
  EXPECT_EQ(single.value().pair_values[1][0], -4);
  EXPECT_EQ(single.value().max_weight, 6u);
  // The one-instance form has a single capacity, so index 0 is accepted for it; index 1 is refused
  // among the faults below.
  auto classic = challenge_from_qkp_file_text("r 2 1 2 3 0 9 4 5", 0);
  ASSERT_TRUE(classic.ok()) << classic.error().message();
  EXPECT_EQ(classic.value().max_weight, 9u);
}

// Each text goes through the dispatcher with an optional capacity index, so the cases cover both
// the graph reader and the rules for choosing a capacity.
TEST_F(QkpReader, NamesEachGraphFaultAndWhereItIs) {
  struct Case {
    const char *text;
    std::optional<uint64_t> index;
    const char *message;
  };
  // Three numbers per profit line, one weight per item and at least one capacity must follow the
  // first line: 9 * 3 + 2 + 1 = 30. "3.0" is a fault in an int file though a float file takes it,
  // and "3.5" is refused in both. An own profit must not be negative, unlike a pair's. A pair
  // repeated in the other order is a fault even with the same profit, reported at the profit's
  // column. Unlike the one-instance form, no comment may follow the numbers. Several capacities
  // without an index are refused rather than one being picked silently.
  const Case cases[] = {
      {"2 1 double\n0 1 3\n1 1\n6\n", 0,
       "QKP text, line 1 column 5: expected the profits' number type, int or float, found \"double\""},
      {"2 1 int\n0 1 3.0\n1 1\n6\n", 0,
       "QKP text, line 2 column 5: expected a pair profit, a whole number from -2147483648 to 2147483647, found "
       "\"3.0\""},
      {"2 1 float\n0 1 3.5\n1 1\n6\n", 0,
       "QKP text, line 2 column 5: expected a pair profit, a whole number from -2147483648 to 2147483647 (64 or "
       "64.000000), found \"3.5\""},
      {"2 1 float\n1 1 -3\n1 1\n6\n", 0,
       "QKP text, line 2 column 5: expected an item's own profit, a whole number from 0 to 4294967295 (64 or "
       "64.000000), found \"-3\""},
      {"2 1 int\n0 2 3\n1 1\n6\n", 0, "QKP text, line 2 column 3: expected an item index (0 to 1), found \"2\""},
      {"2 2 int\n0 1 3\n1 0 3\n1 1\n6\n", 0,
       "QKP text, line 3 column 5: expected each pair at most once (items 0 and 1 were named before), found \"3\""},
      {"2 9 int\n0 1 3\n1 1\n6\n", 0,
       "QKP text: too short for 2 items and 9 profit lines (30 numbers must follow the first line)."},
      {"2 1 int\n0 1 3\n1 1\n", 0,
       "QKP text, line 4 column 1: expected a capacity (0 to 4294967295), found the end of the text"},
      {"2 1 int\n0 1 3\n1 1\n6 x\n", 0,
       "QKP text, line 4 column 3: expected a further capacity (0 to 4294967295) or the end of the text, found \"x\""},
      {"2 1 int\n0 1 3\n1 1\n6 7 8\n", std::nullopt,
       "QKP text holds 3 capacities (6 7 8); choose one by its index, 0 to 2."},
      {"2 1 int\n0 1 3\n1 1\n6 7 8\n", 3, "QKP text holds 3 capacities (6 7 8), so there is no capacity 3."},
      {"r 2 1 2 3 0 9 4 5", 1, "QKP text of one instance holds one capacity, so there is no capacity 1."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto read = challenge_from_qkp_file_text(c.text, c.index);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.message);
  }
}

} // namespace
