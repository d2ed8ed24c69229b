// The module's own string functions, the few that the C++ runtime and the
// module's code call: strlen, strnlen, strcmp, strncmp and strchr, hidden and
// metered. Compiled with -fno-builtin, so that none of them calls itself.
#include <cstddef>
#include <cstdint>

#include "chunk.hpp"

namespace {

using zun::libc::any;
using zun::libc::chunk;
using zun::libc::first;
using zun::libc::lanes;

// An aligned chunk never crosses into a page the string does not reach.
using aligned_chunk = uint8_t __attribute__((vector_size(16), may_alias));
chunk load_aligned(const uint8_t *at) { return *reinterpret_cast<const aligned_chunk *>(at); }

} // namespace

extern "C" {

// Through aligned chunks, 64 bytes a pass once aligned so; the bytes of the
// first chunk before the start do not count.
[[gnu::visibility("hidden")]] size_t strlen(const char *text) {
  const auto address = reinterpret_cast<uintptr_t>(text);
  const auto *at = reinterpret_cast<const uint8_t *>(address & ~uintptr_t{15});
  const lanes index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  lanes hit = (load_aligned(at) == chunk{}) & (index >= static_cast<char>(address & 15));
  while (!any(hit) && (reinterpret_cast<uintptr_t>(at) & 63) != 48) {
    at += 16;
    hit = load_aligned(at) == chunk{};
  }
  if (!any(hit)) {
    at += 16;
    for (;; at += 64) {
      // A zero byte anywhere makes the lanes' minimum zero there.
      const chunk least = __builtin_elementwise_min(__builtin_elementwise_min(load_aligned(at), load_aligned(at + 16)),
                                                    __builtin_elementwise_min(load_aligned(at + 32), load_aligned(at + 48)));
      if (any(least == chunk{}))
        break;
    }
    while (!any(hit = load_aligned(at) == chunk{}))
      at += 16;
  }
  return reinterpret_cast<uintptr_t>(at) + first(hit) - address;
}

[[gnu::visibility("hidden")]] size_t strnlen(const char *text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0')
    ++length;
  return length;
}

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
  for (;; ++text) {
    if (*text == wanted)
      return const_cast<char *>(text);
    if (*text == '\0')
      return nullptr;
  }
}

} // extern "C"
