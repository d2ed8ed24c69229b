// The module's own string functions, the few that the C++ runtime and the
// module's code call: strlen, strnlen, strcmp, strncmp and strchr, hidden and
// metered. Compiled with -fno-builtin, so that none of them calls itself.
#include <cstddef>
#include <cstdint>

namespace {

// Reads a string's bytes as words.
using aliased_word = uint64_t __attribute__((may_alias));

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Flags the lowest zero byte of a word exactly (higher flags may be false).
uint64_t zero_bytes(uint64_t word) { return (word - kOnes) & ~word & kHighs; }

} // namespace

extern "C" {

// Word by word through aligned words: an aligned word never crosses into a
// page the string does not reach. The bytes before the start are masked.
[[gnu::visibility("hidden")]] size_t strlen(const char *text) {
  const auto address = reinterpret_cast<uintptr_t>(text);
  const auto *word_at = reinterpret_cast<const aliased_word *>(address & ~uintptr_t{7});
  const unsigned before = static_cast<unsigned>(address & 7) * 8;
  // Bytes before the start read as 0xff, never as a terminator.
  uint64_t word = *word_at | (before == 0 ? 0 : ~uint64_t{0} >> (64 - before));
  while (zero_bytes(word) == 0)
    word = *++word_at;
  const auto end = reinterpret_cast<uintptr_t>(word_at) + static_cast<unsigned>(__builtin_ctzll(zero_bytes(word))) / 8;
  return end - address;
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
