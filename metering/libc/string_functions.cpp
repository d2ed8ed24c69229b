// The module's own string functions, the few that the C++ runtime and the
// module's code call: strlen, strnlen, strcmp, strncmp and strchr, hidden and
// metered. Compiled with -fno-builtin, so that none of them calls itself. As
// with the memory functions, fuel follows the bytes, never where they lie.
#include <cstddef>
#include <cstdint>

#include "chunk.hpp"

namespace {

using zun::libc::chunk;
using zun::libc::lane_bits;

// An aligned block never crosses into a page the string does not reach.
using aligned_chunk = uint8_t __attribute__((vector_size(16), may_alias));
chunk load_aligned(const uint8_t *at) { return *reinterpret_cast<const aligned_chunk *>(at); }

// One bit per byte of the 64-byte aligned block at `block`: the bytes where
// the string stops (its terminator, or the byte searched for).
uint64_t stop_bits(const uint8_t *block, chunk wanted) {
  uint64_t bits = 0;
  for (unsigned part = 0; part < 4; ++part) {
    const chunk bytes = load_aligned(block + 16 * part);
    bits |= uint64_t{lane_bits((bytes == chunk{}) | (bytes == wanted))} << (16 * part);
  }
  return bits;
}

// The offset from `text` of the first byte that is the terminator or
// `wanted`, or `limit` when none comes before it. Reads aligned 64-byte
// blocks, so never a page the string does not reach; but a pass goes through
// the string's next 64 bytes, wherever they start: the 64 - offset of them in
// this block and the offset of them in the next, which is read only when this
// one holds no stop (otherwise this one is read again). So the passes and
// branches follow the bytes and the limit only, never the address.
size_t scan(const char *text, size_t limit, uint8_t wanted_byte) {
  if (limit == 0)
    return 0;
  const chunk wanted = zun::libc::splat(wanted_byte);
  const auto address = reinterpret_cast<uintptr_t>(text);
  const unsigned offset = address & 63;
  const uint64_t from_offset = ~uint64_t{0} << offset;
  const auto *block = reinterpret_cast<const uint8_t *>(address - offset);
  uint64_t here = stop_bits(block, wanted) & from_offset;
  for (size_t length = 0; length < limit; length += 64) {
    // Arithmetic, not a branch: whether the next block is read follows the address.
    const bool onward = (here == 0) & (length + 64 - offset < limit);
    const uint8_t *next = block + 64 * static_cast<uintptr_t>(onward);
    const uint64_t there = stop_bits(next, wanted) & (uint64_t{0} - static_cast<uint64_t>(onward));
    // The string's bytes [length, length + 64): this block's from `offset` on,
    // then the next one's before it.
    const uint64_t window = (here >> offset) | ((there << 1) << (63 - offset));
    if (window != 0) {
      const size_t at = length + static_cast<size_t>(__builtin_ctzll(window));
      return at < limit ? at : limit;
    }
    block = next;
    here = there & from_offset;
  }
  return limit;
}

} // namespace

extern "C" {

[[gnu::visibility("hidden")]] size_t strlen(const char *text) { return scan(text, SIZE_MAX, 0); }

[[gnu::visibility("hidden")]] size_t strnlen(const char *text, size_t limit) { return scan(text, limit, 0); }

[[gnu::visibility("hidden")]] int strcmp(const char *left, const char *right) {
  const auto *a = reinterpret_cast<const unsigned char *>(left);
  const auto *b = reinterpret_cast<const unsigned char *>(right);
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return int{*a} - int{*b};
}

[[gnu::visibility("hidden")]] int strncmp(const char *left, const char *right, size_t limit) {
  const auto *a = reinterpret_cast<const unsigned char *>(left);
  const auto *b = reinterpret_cast<const unsigned char *>(right);
  for (; limit > 0; --limit, ++a, ++b)
    if (*a != *b || *a == '\0')
      return int{*a} - int{*b};
  return 0;
}

[[gnu::visibility("hidden")]] char *strchr(const char *text, int value) {
  const char wanted = static_cast<char>(value);
  const char *at = text + scan(text, SIZE_MAX, static_cast<uint8_t>(wanted));
  return *at == wanted ? const_cast<char *>(at) : nullptr;
}

} // extern "C"
