// 16-byte vectors for the module's memory and string functions: loads and
// stores that assume no alignment, and the lanes where a comparison holds.
#pragma once

#include <cstdint>

namespace zun::libc {

using chunk = uint8_t __attribute__((vector_size(16)));
// What comparing two chunks gives: all ones in each lane where it holds.
using lanes = char __attribute__((vector_size(16)));

inline chunk load(const uint8_t *from) {
  chunk value;
  __builtin_memcpy_inline(&value, from, sizeof value);
  return value;
}
inline void store(uint8_t *to, chunk value) { __builtin_memcpy_inline(to, &value, sizeof value); }

inline chunk splat(uint8_t byte) { return chunk{} + byte; }

#if defined(__SSE2__)
// One bit per lane, from each lane's top bit.
inline unsigned lane_bits(lanes hit) { return static_cast<unsigned>(__builtin_ia32_pmovmskb128(hit)); }
inline bool any(lanes hit) { return lane_bits(hit) != 0; }
inline bool all(lanes hit) { return lane_bits(hit) == 0xffff; }
// The first lane where `hit` holds; `hit` holds somewhere.
inline unsigned first(lanes hit) { return static_cast<unsigned>(__builtin_ctz(lane_bits(hit))); }
#else
inline unsigned lane_bits(lanes hit) {
  unsigned bits = 0;
  for (unsigned lane = 0; lane < 16; ++lane)
    bits |= (static_cast<unsigned>(hit[lane]) & 1u) << lane;
  return bits;
}
inline bool any(lanes hit) {
  uint64_t halves[2];
  __builtin_memcpy_inline(halves, &hit, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}
inline bool all(lanes hit) {
  uint64_t halves[2];
  __builtin_memcpy_inline(halves, &hit, sizeof halves);
  return (halves[0] & halves[1]) == ~uint64_t{0};
}
inline unsigned first(lanes hit) {
  uint64_t halves[2];
  __builtin_memcpy_inline(halves, &hit, sizeof halves);
  return halves[0] != 0 ? static_cast<unsigned>(__builtin_ctzll(halves[0])) / 8
                        : 8 + static_cast<unsigned>(__builtin_ctzll(halves[1])) / 8;
}
#endif

} // namespace zun::libc
