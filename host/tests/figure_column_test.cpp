// The summary's figure columns: every rank, within one column or across
// several, is the value a sort of all their values puts there, whether the
// columns hold 32-bit values, wider ones or both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "figure_column.hpp"

namespace {

using zun_tool::FigureColumn;

void expect_ranks_of_a_sort(const std::vector<std::vector<int64_t>> &values) {
  std::vector<FigureColumn> columns(values.size());
  std::vector<int64_t> all;
  for (size_t c = 0; c < values.size(); ++c)
    for (int64_t value : values[c]) {
      columns[c].add(value);
      all.push_back(value);
    }
  std::sort(all.begin(), all.end());
  std::vector<const FigureColumn *> pointers;
  for (const auto &column : columns)
    pointers.push_back(&column);
  for (uint64_t rank = 0; rank < all.size(); ++rank)
    ASSERT_EQ(zun_tool::value_at_rank(pointers, rank), all[rank]) << "rank " << rank;
  for (size_t c = 0; c < values.size(); ++c) {
    std::vector<int64_t> sorted = values[c];
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(columns[c].size(), sorted.size());
    for (uint64_t rank = 0; rank < sorted.size(); ++rank)
      ASSERT_EQ(columns[c].at_rank(rank), sorted[rank]) << "column " << c << ", rank " << rank;
  }
}

TEST(FigureColumn, RanksAreThoseOfASortOfAllValues) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max(), kLeast = std::numeric_limits<int64_t>::min();
  constexpr int64_t k32 = int64_t{1} << 32;
  const std::vector<std::vector<std::vector<int64_t>>> cases = {
      {{5}},
      {{3, 1, 2}, {}, {2, 2}},
      {{0, k32 - 1}, {k32 - 1, 0}},                     // the 32-bit bounds, narrow
      {{7, 8, k32, 9}, {1, 2}},                         // widened after narrow values
      {{-1, 4, 5}, {6}},                                // widened by a negative first value
      {{k32 - 1, k32 - 2}, {5 * k32 + 3, -2, 5 * k32}}, // narrow ones ranked among far wider ones
      {{kLeast, kMost, 0}, {kMost, kLeast}, {3, 4}},    // the ends of the range, halved without overflow
  };
  for (const auto &values : cases)
    expect_ranks_of_a_sort(values);

  std::mt19937_64 random(7);
  std::vector<std::vector<int64_t>> mixed(4);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t draw = random();
    const int64_t value = i % 7 == 0 ? static_cast<int64_t>(draw) : static_cast<int64_t>(draw % 1000);
    mixed[draw % 3 == 0 ? 0 : i % 4].push_back(value); // repeats, and columns both narrow and wide
  }
  expect_ranks_of_a_sort(mixed);
}

TEST(FigureColumn, ValuesAddedAfterAQueryAreRankedToo) {
  FigureColumn column;
  for (int64_t value : {30, 10, 20})
    column.add(value);
  EXPECT_EQ(column.at_rank(1), 20);
  column.add(5);
  column.add(int64_t{1} << 40);
  EXPECT_EQ(column.smallest(), 5);
  EXPECT_EQ(column.at_rank(2), 20);
  EXPECT_EQ(column.largest(), int64_t{1} << 40);
}

} // namespace
