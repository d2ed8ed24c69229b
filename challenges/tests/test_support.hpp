// Helpers shared by the knapsack tests: building records from literals and
// checking that the checking allocator holds nothing after a test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knapsack/records.hpp"
#include "zun_host/checking_allocator.hpp"

namespace knapsack_test {

namespace knapsack = zun_challenges::knapsack;

template <class T> zun::Vec<T> vec_of(std::initializer_list<T> entries) {
  zun::Vec<T> vec;
  for (const T &entry : entries)
    vec.push_back(entry);
  return vec;
}

template <class T> std::vector<T> to_std(const zun::Vec<T> &vec) { return {vec.begin(), vec.end()}; }

inline knapsack::Solution solution_of(std::initializer_list<uint64_t> items) {
  knapsack::Solution solution;
  solution.selected_items = vec_of<uint64_t>(items);
  return solution;
}

inline knapsack::Challenge challenge_of(std::initializer_list<uint32_t> weights, std::initializer_list<uint32_t> values,
                                        std::initializer_list<std::initializer_list<int32_t>> pairs,
                                        uint32_t max_weight) {
  knapsack::Challenge challenge;
  challenge.item_count = weights.size();
  challenge.weights = vec_of<uint32_t>(weights);
  challenge.values = vec_of<uint32_t>(values);
  for (auto row : pairs)
    challenge.pair_values.push_back(vec_of<int32_t>(row));
  challenge.max_weight = max_weight;
  return challenge;
}

inline std::string message_of(const zun::ErrorReport &error) { return std::string(error.message()); }

// Starts each test with a clean allocator and fails it if a block outlives it
// or the allocator saw a fault.
class AllocatorChecked : public ::testing::Test {
protected:
  void SetUp() override { zun_host::CheckingAllocator::instance().reset(); }
  void TearDown() override {
    auto &allocator = zun_host::CheckingAllocator::instance();
    EXPECT_EQ(allocator.stats().blocks_live, 0u) << ::testing::PrintToString(allocator.live_blocks());
    EXPECT_TRUE(allocator.faults().empty()) << ::testing::PrintToString(allocator.faults());
    allocator.reset();
  }
};

} // namespace knapsack_test
