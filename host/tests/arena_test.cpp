// The host allocator's arena: the same requests give the same addresses, in a
// fresh arena and after a restart; freed memory is reused by size class and,
// for large blocks, merged; misuse is seen; a taken address is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "../allocator/src/arena.hpp"

namespace {

// Each test's arena gives its address back, so the next one may take it.
struct Arena : zun_host::arena::Arena {
  ~Arena() { unreserve(); }
};

struct Request {
  uint64_t size;
  uint64_t align;
  bool release_now; // released before the next request
};

// A mix of small, medium and large blocks, some released at once.
const std::vector<Request> kRequests = {
    {24, 8, false},      {100, 16, true},      {100, 16, false},        {3000, 8, false}, {64, 64, false},
    {2u << 20, 8, true}, {1u << 21, 8, false}, {5u << 20, 4096, false}, {1, 1, true},     {17, 1, false},
};

std::vector<uintptr_t> place(Arena &arena) {
  std::vector<uintptr_t> addresses;
  for (const Request &r : kRequests) {
    void *block = arena.allocate(r.size, r.align, false);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % r.align, 0u);
    addresses.push_back(reinterpret_cast<uintptr_t>(block));
    if (r.release_now)
      arena.release(block);
  }
  return addresses;
}

TEST(Arena, TheSameRequestsGetTheSameAddressesAtTheFixedBase) {
  Arena arena;
  ASSERT_TRUE(arena.reserve(uint64_t{1} << 30));
  EXPECT_TRUE(arena.fixed());
  const auto first = place(arena);
  EXPECT_EQ(first[0], zun_host::arena::kArenaBase + 16);
  EXPECT_EQ(first[2], first[1]); // the released chunk of the same class comes back
  EXPECT_EQ(first[6], first[5]); // and the released large chunk
  arena.clear();
  EXPECT_EQ(place(arena), first);
}

TEST(Arena, LiveBlocksAreKnownWithTheirSizeAndAlignmentAndReleasedOnesAreNot) {
  Arena arena;
  ASSERT_TRUE(arena.reserve(uint64_t{1} << 30));
  uint64_t size = 0, align = 0;
  void *block = arena.allocate(40, 8, false);
  ASSERT_TRUE(arena.lookup(block, size, align));
  EXPECT_EQ(std::make_pair(size, align), std::make_pair(uint64_t{40}, uint64_t{8}));
  EXPECT_FALSE(arena.lookup(static_cast<char *>(block) + 16, size, align)); // inside a block
  arena.release(block);
  EXPECT_FALSE(arena.lookup(block, size, align)); // a second release would be caught
  int elsewhere = 0;
  EXPECT_FALSE(arena.lookup(&elsewhere, size, align));
}

TEST(Arena, ReusedMemoryIsZeroedWhenAskedAndLargeNeighboursMerge) {
  Arena arena;
  ASSERT_TRUE(arena.reserve(uint64_t{1} << 30));
  auto *dirty = static_cast<unsigned char *>(arena.allocate(200, 8, false));
  std::memset(dirty, 0xab, 200);
  arena.release(dirty);
  auto *clean = static_cast<unsigned char *>(arena.allocate(200, 8, true));
  ASSERT_EQ(clean, dirty);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(clean[i], 0) << i;

  // Two freed neighbours hold a block as large as both.
  void *a = arena.allocate(2u << 20, 8, false);
  void *b = arena.allocate(2u << 20, 8, false);
  void *keep = arena.allocate(2u << 20, 8, false); // the bump pointer stays above them
  arena.release(a);
  arena.release(b);
  EXPECT_EQ(arena.allocate((4u << 20) - 8192, 8, false), a);
  (void)keep;
}

TEST(Arena, GrowsInPlaceWithinItsClassAndAtTheTop) {
  Arena arena;
  ASSERT_TRUE(arena.reserve(uint64_t{1} << 30));
  void *small = arena.allocate(20, 8, false);
  EXPECT_TRUE(arena.resize_in_place(small, 24));
  EXPECT_FALSE(arena.resize_in_place(small, 4000));
  void *large = arena.allocate(3u << 20, 8, false);
  EXPECT_TRUE(arena.resize_in_place(large, 9u << 20));
  uint64_t size = 0, align = 0;
  ASSERT_TRUE(arena.lookup(large, size, align));
  EXPECT_EQ(size, 9u << 20);
}

TEST(Arena, RunsOutAtItsEndAndSaysWhenItsAddressWasTaken) {
  void *squatter = ::mmap(reinterpret_cast<void *>(zun_host::arena::kArenaBase), 4096, PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(squatter, MAP_FAILED);
  Arena arena;
  ASSERT_TRUE(arena.reserve(uint64_t{1} << 24));
  EXPECT_FALSE(arena.fixed());
  EXPECT_NE(arena.allocate(uint64_t{15} << 20, 8, false), nullptr);
  EXPECT_EQ(arena.allocate(uint64_t{2} << 20, 8, false), nullptr);
  ::munmap(squatter, 4096);
}

} // namespace
