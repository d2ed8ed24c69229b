// The module's own bulk memory functions: memcpy, memmove, memset, memcmp,
// bcmp and memchr, hidden inside the module and metered like the rest of its
// code, so their fuel grows with the bytes they touch. Compiled with
// -fno-builtin, so that no loop here turns back into a call of itself; the
// loops take 64 bytes a pass in 16-byte vectors. Their passes and branches
// follow sizes and contents only, never addresses, so that fuel is the same
// wherever the blocks lie.
#include <cstddef>
#include <cstdint>

#include "chunk.hpp"

namespace {

using zun::libc::any;
using zun::libc::chunk;
using zun::libc::first;
using zun::libc::lanes;
using zun::libc::load;
using zun::libc::store;

template <class T> T load_word(const uint8_t *from) {
  T value;
  __builtin_memcpy_inline(&value, from, sizeof value);
  return value;
}
template <class T> void store_word(uint8_t *to, T value) { __builtin_memcpy_inline(to, &value, sizeof value); }

// Up to 128 bytes: everything is loaded before anything is stored, so the
// blocks may overlap either way.
void copy_small(uint8_t *to, const uint8_t *from, size_t size) {
  if (size > 64) {
    const chunk a = load(from), b = load(from + 16), c = load(from + 32), d = load(from + 48);
    const chunk e = load(from + size - 64), f = load(from + size - 48), g = load(from + size - 32),
                h = load(from + size - 16);
    store(to, a);
    store(to + 16, b);
    store(to + 32, c);
    store(to + 48, d);
    store(to + size - 64, e);
    store(to + size - 48, f);
    store(to + size - 32, g);
    store(to + size - 16, h);
  } else if (size > 32) {
    const chunk a = load(from), b = load(from + 16), c = load(from + size - 32), d = load(from + size - 16);
    store(to, a);
    store(to + 16, b);
    store(to + size - 32, c);
    store(to + size - 16, d);
  } else if (size > 16) {
    const chunk a = load(from), b = load(from + size - 16);
    store(to, a);
    store(to + size - 16, b);
  } else if (size >= 8) {
    const auto a = load_word<uint64_t>(from), b = load_word<uint64_t>(from + size - 8);
    store_word(to, a);
    store_word(to + size - 8, b);
  } else if (size >= 4) {
    const auto a = load_word<uint32_t>(from), b = load_word<uint32_t>(from + size - 4);
    store_word(to, a);
    store_word(to + size - 4, b);
  } else if (size > 0) {
    const uint8_t a = from[0], b = from[size / 2], c = from[size - 1];
    to[0] = a;
    to[size / 2] = b;
    to[size - 1] = c;
  }
}

// The 64-byte passes of a large block's aligned middle. Fuel must not follow
// addresses: however far the target is from a 16-byte boundary (1 to 16
// bytes of ragged edge), the passes stay as many, set by the size alone, and
// an 80-byte edge at the other end covers what the middle leaves.
size_t middle_passes(size_t size) { return (size - 16) / 64; }

// More than 128 bytes, front to back: safe when the target lies before the
// source. The ragged head and tail are loaded first and stored last; the
// middle goes in aligned stores.
void copy_forward(uint8_t *to, const uint8_t *from, size_t size) {
  const chunk head = load(from);
  const chunk t0 = load(from + size - 80), t1 = load(from + size - 64), t2 = load(from + size - 48),
              t3 = load(from + size - 32), t4 = load(from + size - 16);
  const size_t skip = 16 - (reinterpret_cast<uintptr_t>(to) & 15);
  uint8_t *out = to + skip;
  const uint8_t *in = from + skip;
  for (size_t passes = middle_passes(size); passes > 0; --passes, in += 64, out += 64) {
    const chunk a = load(in), b = load(in + 16), c = load(in + 32), d = load(in + 48);
    store(out, a);
    store(out + 16, b);
    store(out + 32, c);
    store(out + 48, d);
  }
  store(to, head);
  store(to + size - 80, t0);
  store(to + size - 64, t1);
  store(to + size - 48, t2);
  store(to + size - 32, t3);
  store(to + size - 16, t4);
}

// The mirror image, back to front: safe when the target lies after the source.
void copy_backward(uint8_t *to, const uint8_t *from, size_t size) {
  const chunk tail = load(from + size - 16);
  const chunk h0 = load(from), h1 = load(from + 16), h2 = load(from + 32), h3 = load(from + 48), h4 = load(from + 64);
  const size_t skip = ((reinterpret_cast<uintptr_t>(to + size) - 1) & 15) + 1;
  uint8_t *out = to + size - skip;
  const uint8_t *in = from + size - skip;
  for (size_t passes = middle_passes(size); passes > 0; --passes) {
    in -= 64;
    out -= 64;
    const chunk a = load(in), b = load(in + 16), c = load(in + 32), d = load(in + 48);
    store(out, a);
    store(out + 16, b);
    store(out + 32, c);
    store(out + 48, d);
  }
  store(to + size - 16, tail);
  store(to, h0);
  store(to + 16, h1);
  store(to + 32, h2);
  store(to + 48, h3);
  store(to + 64, h4);
}

int compare_at(const uint8_t *a, const uint8_t *b, size_t index) { return int{a[index]} - int{b[index]}; }

constexpr uint64_t kOnes = 0x0101010101010101ull;

// The first of `count` (at most 4) chunks from `at` where a and b differ, as a
// byte offset from `at`; `count * 16` when none does.
size_t first_difference(const uint8_t *a, const uint8_t *b, size_t at, unsigned count) {
  for (unsigned i = 0; i < count; ++i, at += 16) {
    const lanes differ = load(a + at) != load(b + at);
    if (any(differ))
      return at + first(differ);
  }
  return at;
}

// Whether any of four chunks from `at` differ: one test for 64 bytes, on the
// lanes where all four agree.
bool differ_in_64(const uint8_t *a, const uint8_t *b, size_t at) {
  const lanes same = (load(a + at) == load(b + at)) & (load(a + at + 16) == load(b + at + 16)) &
                     (load(a + at + 32) == load(b + at + 32)) & (load(a + at + 48) == load(b + at + 48));
  return !zun::libc::all(same);
}

// The offset of the first difference in a[0, size) and b[0, size), or size.
size_t mismatch(const uint8_t *a, const uint8_t *b, size_t size) {
  size_t at = 0;
  for (; at + 64 <= size; at += 64)
    if (differ_in_64(a, b, at))
      return first_difference(a, b, at, 4);
  for (; at + 16 <= size; at += 16) {
    const lanes differ = load(a + at) != load(b + at);
    if (any(differ))
      return at + first(differ);
  }
  if (size >= 16) {
    // The last chunk, overlapping what was compared already.
    const lanes differ = load(a + size - 16) != load(b + size - 16);
    return any(differ) ? size - 16 + first(differ) : size;
  }
  for (; at < size; ++at)
    if (a[at] != b[at])
      return at;
  return size;
}

} // namespace

extern "C" {

[[gnu::visibility("hidden")]] void *memcpy(void *to, const void *from, size_t size) {
  auto *out = static_cast<uint8_t *>(to);
  const auto *in = static_cast<const uint8_t *>(from);
  if (size <= 128)
    copy_small(out, in, size);
  else
    copy_forward(out, in, size);
  return to;
}

[[gnu::visibility("hidden")]] void *memmove(void *to, const void *from, size_t size) {
  auto *out = static_cast<uint8_t *>(to);
  const auto *in = static_cast<const uint8_t *>(from);
  if (size <= 128)
    copy_small(out, in, size);
  // Unsigned distance: the target starts before the source or past its end.
  else if (static_cast<size_t>(out - in) >= size)
    copy_forward(out, in, size);
  else
    copy_backward(out, in, size);
  return to;
}

[[gnu::visibility("hidden")]] void *memset(void *to, int value, size_t size) {
  auto *out = static_cast<uint8_t *>(to);
  const auto byte = static_cast<uint8_t>(value);
  const uint64_t word = kOnes * byte;
  const chunk fill = zun::libc::splat(byte);
  if (size > 128) {
    // As copy_forward: aligned passes as many as the size alone gives.
    store(out, fill);
    uint8_t *at = out + 16 - (reinterpret_cast<uintptr_t>(out) & 15);
    for (size_t passes = middle_passes(size); passes > 0; --passes, at += 64) {
      store(at, fill);
      store(at + 16, fill);
      store(at + 32, fill);
      store(at + 48, fill);
    }
    for (size_t back = 80; back > 0; back -= 16)
      store(out + size - back, fill);
  } else if (size > 64) {
    for (size_t at = 0; at < 64; at += 16) {
      store(out + at, fill);
      store(out + size - 64 + at, fill);
    }
  } else if (size >= 16) {
    for (size_t at = 0; at + 16 <= size; at += 16) {
      store_word(out + at, word);
      store_word(out + at + 8, word);
    }
    store_word(out + size - 16, word);
    store_word(out + size - 8, word);
  } else if (size >= 8) {
    store_word(out, word);
    store_word(out + size - 8, word);
  } else if (size >= 4) {
    store_word(out, static_cast<uint32_t>(word));
    store_word(out + size - 4, static_cast<uint32_t>(word));
  } else if (size > 0) {
    out[0] = byte;
    out[size / 2] = byte;
    out[size - 1] = byte;
  }
  return to;
}

[[gnu::visibility("hidden")]] int memcmp(const void *left, const void *right, size_t size) {
  const auto *a = static_cast<const uint8_t *>(left);
  const auto *b = static_cast<const uint8_t *>(right);
  const size_t at = mismatch(a, b, size);
  return at == size ? 0 : compare_at(a, b, at);
}

// Only equality: no search for the first difference.
[[gnu::visibility("hidden")]] int bcmp(const void *left, const void *right, size_t size) {
  const auto *a = static_cast<const uint8_t *>(left);
  const auto *b = static_cast<const uint8_t *>(right);
  if (size < 16) {
    for (size_t at = 0; at < size; ++at)
      if (a[at] != b[at])
        return 1;
    return 0;
  }
  size_t at = 0;
  for (; at + 64 <= size; at += 64)
    if (differ_in_64(a, b, at))
      return 1;
  for (; at + 16 <= size; at += 16)
    if (any(load(a + at) != load(b + at)))
      return 1;
  return any(load(a + size - 16) != load(b + size - 16)) ? 1 : 0;
}

[[gnu::visibility("hidden")]] void *memchr(const void *block, int value, size_t size) {
  const auto *base = static_cast<const uint8_t *>(block);
  const auto byte = static_cast<uint8_t>(value);
  const chunk wanted = zun::libc::splat(byte);
  size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const lanes hit = (load(base + at) == wanted) | (load(base + at + 16) == wanted) |
                      (load(base + at + 32) == wanted) | (load(base + at + 48) == wanted);
    if (any(hit))
      break;
  }
  for (; at + 16 <= size; at += 16) {
    const lanes hit = load(base + at) == wanted;
    if (any(hit))
      return const_cast<uint8_t *>(base + at + first(hit));
  }
  for (; at < size; ++at)
    if (base[at] == byte)
      return const_cast<uint8_t *>(base + at);
  return nullptr;
}

} // extern "C"
