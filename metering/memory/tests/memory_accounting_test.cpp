// The memory counters in front of the host allocator, exercised through the
// host-side build with the checking allocator underneath.
#include <gtest/gtest.h>

#include "zun/abi.h"
#include "zun_host/checking_allocator.hpp"
#include "zun_memory/memory.hpp"
#include "zun_memory/vec.hpp"

namespace {

struct Counters {
  int64_t current, total, peak;
  bool operator==(const Counters &) const = default;
};

Counters counters() { return {__curr_memory_usage, __total_memory_usage, __max_memory_usage}; }

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the three
// figures by name instead of raw bytes.
void PrintTo(const Counters &c, std::ostream *os) {
  *os << "{current " << c.current << ", total " << c.total << ", peak " << c.peak << "}";
}

class MemoryAccounting : public testing::Test {
protected:
  void SetUp() override {
    zun_host::CheckingAllocator::instance().reset();
    // The counters are process-wide globals, so without this each test would start from the
    // figures the previous one left.
    __curr_memory_usage = __total_memory_usage = __max_memory_usage = 0;
  }
  // Runs after each test, so a test must release every block it obtained, even when its last
  // counter check comes earlier.
  void TearDown() override {
    EXPECT_TRUE(zun_host::CheckingAllocator::instance().faults().empty());
    EXPECT_EQ(zun_host::CheckingAllocator::instance().stats().blocks_live, 0u);
  }
};

using zun::memory::allocate;
using zun::memory::reallocate;
using zun::memory::release;

TEST_F(MemoryAccounting, PeakIsOfferedTheLevelBeforeEachAllocation) {
  void *a = allocate(100, 8);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(counters(), (Counters{100, 100, 0}));
  // The peak is offered 100, the level before this request; the 150 reached here would be recorded
  // only by a later allocation.
  void *b = allocate(50, 8);
  EXPECT_EQ(counters(), (Counters{150, 150, 100}));
  release(a, 100, 8);
  release(b, 50, 8);
  EXPECT_EQ(counters(), (Counters{0, 150, 100}));
}

TEST_F(MemoryAccounting, ReallocationCountsOnlyItsGrowth) {
  void *block = allocate(100, 4);
  // The change is 40 - 100 = -60: current falls to 40, total gains nothing, and the peak is
  // offered the earlier level of 100.
  block = reallocate(block, 100, 4, 40);
  EXPECT_EQ(counters(), (Counters{40, 100, 100}));
  block = reallocate(block, 40, 4, 100);
  EXPECT_EQ(counters(), (Counters{100, 160, 100}));
  release(block, 100, 4);
  EXPECT_EQ(counters(), (Counters{0, 160, 100}));
}

TEST_F(MemoryAccounting, FailedAllocationIsNotTakenBack) {
  zun_host::CheckingAllocator::instance().fail_nth_request(1);
  EXPECT_EQ(allocate(1000, 8), nullptr);
  EXPECT_EQ(counters(), (Counters{1000, 1000, 0}));
}

TEST_F(MemoryAccounting, FailedGrowthLeavesTheOldBlockAndTheRequestedGrowthCounted) {
  void *block = allocate(40, 8);
  zun_host::CheckingAllocator::instance().fail_nth_request(1);
  // The growth of 60 is counted before the host refuses, giving current 100 and total 100. The old
  // block is still owned at its old size, so releasing 40 leaves 60.
  EXPECT_EQ(reallocate(block, 40, 8, 100), nullptr);
  release(block, 40, 8);
  EXPECT_EQ(counters(), (Counters{60, 100, 40}));
}

TEST_F(MemoryAccounting, ReleasingAHandedOverBlockCanTakeCurrentBelowZero) {
  // This block bypasses the module's counting, so only its release is seen: 0 - 64 = -64.
  void *text = zun_host::CheckingAllocator::instance().allocate_for_handover(64);
  release(text, 64, 1);
  EXPECT_EQ(counters(), (Counters{-64, 0, 0}));
  void *block = allocate(8, 8); // a negative level never raises the peak
  EXPECT_EQ(counters(), (Counters{-56, 8, 0}));
  release(block, 8, 8);
}

TEST_F(MemoryAccounting, SizeZeroNeverReachesTheHost) {
  void *empty = allocate(0, 16);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(empty) % 16, 0u);
  release(empty, 0, 16);
  EXPECT_EQ(counters(), (Counters{0, 0, 0}));
  EXPECT_EQ(zun_host::CheckingAllocator::instance().stats().allocations, 0u);
}

TEST_F(MemoryAccounting, VecReleasesWithTheSizeItObtained) {
  {
    zun::Vec<uint64_t> items;
    // Capacity doubles from 4 to 128 along the way, so this also covers repeated reallocation.
    for (uint64_t i = 0; i < 100; ++i)
      items.push_back(i);
    zun::Vec<zun::Vec<int32_t>> rows;
    ASSERT_TRUE(rows.try_resize_exact(3));
    for (auto &row : rows)
      ASSERT_TRUE(row.try_resize_exact(5));
    EXPECT_EQ(rows[2][4], 0);
    EXPECT_EQ(items[99], 99u);
  }
  // Checked after the scope closes, because the destructors must run first. Any mismatch between
  // bytes obtained and bytes released would leave a remainder here.
  EXPECT_EQ(__curr_memory_usage, 0);
}

TEST_F(MemoryAccounting, VecRefusesSizesThatOverflow) {
  zun::Vec<uint32_t> values;
  // At 4 bytes an element the byte count exceeds 64 bits, so growth is refused before anything is
  // counted or requested.
  EXPECT_FALSE(values.try_resize_exact(UINT64_MAX / 2));
  EXPECT_FALSE(values.try_reserve_exact(UINT64_MAX));
  EXPECT_EQ(values.size(), 0u);
  EXPECT_EQ(zun_host::CheckingAllocator::instance().stats().allocations, 0u);
}

} // namespace
