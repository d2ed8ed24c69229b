// The module's own memory and string functions against byte-by-byte reference
// loops, at every size up to past the vector paths and every alignment of a
// 16-byte vector (of a 64-byte block for strings), overlaps both ways
// included, and at the end of a readable page. Linked plain into this test, so
// that its calls (compiled with -fno-builtin) reach them and not the C library's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr size_t kMaxSize = 300;
constexpr size_t kArena = kMaxSize + 128;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 3));
  return bytes;
}

int sign(int value) { return (value > 0) - (value < 0); }

TEST(MemoryFunctions, CopyMoveAndSetAtEverySizeAndAlignment) {
  for (size_t size = 0; size <= kMaxSize; ++size)
    for (size_t to = 0; to < 16; ++to)
      for (size_t from : {size_t{0}, size_t{3}, size_t{16}}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " to +" << to << " from +" << from);
        const std::vector<uint8_t> source = pattern(kArena, 1), target = pattern(kArena, 100);
        std::vector<uint8_t> copied = target;
        memcpy(copied.data() + to, source.data() + from, size);
        std::vector<uint8_t> expected = target;
        for (size_t i = 0; i < size; ++i)
          expected[to + i] = source[from + i];
        ASSERT_EQ(copied, expected);

        // Within one block: the target after the source, then before it.
        for (const bool forward_overlap : {true, false}) {
          std::vector<uint8_t> moved = source;
          const size_t at = forward_overlap ? from : from + to, onto = forward_overlap ? from + to : from;
          std::vector<uint8_t> want = source;
          for (size_t i = 0; i < size; ++i)
            want[onto + i] = source[at + i];
          memmove(moved.data() + onto, moved.data() + at, size);
          ASSERT_EQ(moved, want) << (forward_overlap ? "target after source" : "target before source");
        }

        std::vector<uint8_t> set = target;
        memset(set.data() + to, 0xa5 + static_cast<int>(from), size);
        std::vector<uint8_t> filled = target;
        for (size_t i = 0; i < size; ++i)
          filled[to + i] = static_cast<uint8_t>(0xa5 + from);
        ASSERT_EQ(set, filled);
      }
}

TEST(MemoryFunctions, CompareAndSearchFindTheFirstDifference) {
  for (size_t size = 0; size <= kMaxSize; ++size)
    for (size_t offset = 0; offset < 16; offset += 5) {
      const std::vector<uint8_t> a = pattern(kArena, 7);
      std::vector<uint8_t> b = a;
      SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset);
      EXPECT_EQ(memcmp(a.data() + offset, b.data() + offset, size), 0);
      EXPECT_EQ(bcmp(a.data() + offset, b.data() + offset, size), 0);
      for (size_t differ : {size_t{0}, size / 2, size == 0 ? 0 : size - 1}) {
        if (differ >= size)
          continue;
        for (const int delta : {1, -1, 128}) {
          b = a;
          b[offset + differ] = static_cast<uint8_t>(b[offset + differ] + delta);
          const int want = sign(int{a[offset + differ]} - int{b[offset + differ]});
          EXPECT_EQ(sign(memcmp(a.data() + offset, b.data() + offset, size)), want) << "differ at " << differ;
          EXPECT_NE(bcmp(a.data() + offset, b.data() + offset, size), 0) << "differ at " << differ;
        }
        std::vector<uint8_t> hay(kArena, 1);
        hay[offset + differ] = 0;
        hay[offset + size - 1] = 0;
        EXPECT_EQ(memchr(hay.data() + offset, 0, size), hay.data() + offset + differ);
        EXPECT_EQ(memchr(hay.data() + offset, 0x80, size), nullptr);
      }
    }
}

// Every length through the first windows of a scan (64 bytes, then 256 a
// pass), and some that end in later ones.
std::vector<size_t> string_lengths() {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 330; ++length)
    lengths.push_back(length);
  for (size_t length : {575, 576, 577, 600, 831, 832, 833, 1000})
    lengths.push_back(length);
  return lengths;
}

TEST(MemoryFunctions, StringsEndAtTheirTerminatorWhereverTheyStart) {
  for (const size_t length : string_lengths())
    for (size_t start = 0; start < 64; ++start) {
      SCOPED_TRACE(testing::Message() << "length " << length << " start " << start);
      std::vector<char> text(length + 128, 'x');
      // Terminators just before the start must not count.
      if (start > 0)
        text[start - 1] = '\0';
      text[start + length] = '\0';
      const char *s = text.data() + start;
      EXPECT_EQ(strlen(s), length);
      EXPECT_EQ(strnlen(s, length + 5), length);
      EXPECT_EQ(strnlen(s, length / 2), length / 2);
      EXPECT_EQ(strnlen(s, length), length);
      EXPECT_EQ(strchr(s, '\0'), s + length);
      EXPECT_EQ(strchr(s, 'y'), nullptr);
      std::vector<char> other(text);
      EXPECT_EQ(strcmp(s, other.data() + start), 0);
      EXPECT_EQ(strncmp(s, other.data() + start, length + 3), 0);
      if (length > 0) {
        other[start + length - 1] = 'y';
        EXPECT_LT(strcmp(s, other.data() + start), 0);
        EXPECT_LT(strncmp(s, other.data() + start, length), 0);
        EXPECT_EQ(strncmp(s, other.data() + start, length - 1), 0);
        EXPECT_EQ(strchr(other.data() + start, 'y'), other.data() + start + length - 1);
      }
    }
}

// Blocks and strings that end where a page ends, before one that may not be
// read: no function reads past what it was given.
TEST(MemoryFunctions, NothingReadsPastTheEndIntoTheNextPage) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void *mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto *base = static_cast<char *>(mapped);
  ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
  char *end = base + page;
  std::memset(base, 'x', page);
  std::vector<char> copy(page);
  for (const size_t length : string_lengths()) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    // A string whose terminator is the page's last byte.
    end[-1] = '\0';
    const char *text = end - 1 - length;
    EXPECT_EQ(strlen(text), length);
    EXPECT_EQ(strnlen(text, length + 100), length);
    EXPECT_EQ(strchr(text, 'y'), nullptr);
    EXPECT_EQ(strcmp(text, text), 0);
    EXPECT_EQ(strncmp(text, text, length + 100), 0);
    end[-1] = 'x';
    // A block, and a string without a terminator, that end with the page.
    const char *block = end - length;
    EXPECT_EQ(strnlen(block, length), length);
    EXPECT_EQ(memchr(block, 'y', length), nullptr);
    EXPECT_EQ(memcmp(block, block, length), 0);
    EXPECT_EQ(bcmp(block, block, length), 0);
    memcpy(copy.data(), block, length);
    memmove(base + page - length, block, length);
  }
  ::munmap(mapped, 2 * page);
}

} // namespace
