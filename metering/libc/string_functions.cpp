// The module's own string functions, the few that the C++ runtime and the
// module's code call: strlen, strnlen, strcmp, strncmp and strchr, hidden and
// metered. Compiled with -fno-builtin, so that none of them calls itself. As
// with the memory functions, fuel follows the bytes, never where they lie.
#include <cstddef>
#include <cstdint>

namespace {

// A 64-byte aligned block, which never crosses into a page the string does
// not reach, taken whole: one load and one comparison, however the code
// generator splits them into vectors.
using block_bytes = uint8_t __attribute__((vector_size(64), may_alias));
using block_lanes = bool __attribute__((ext_vector_type(64)));

// Read in place of a block that the string does not reach: all stops.
alignas(64) constexpr uint8_t kStops[64] = {};

// One bit per byte of the aligned block at `block`: the bytes where the
// string stops (its terminator, or `wanted` when searching).
template <bool Search> uint64_t stops_in(const uint8_t *block, uint8_t wanted) {
  const block_bytes bytes = *reinterpret_cast<const block_bytes *>(block);
  block_lanes stops;
  if constexpr (Search)
    stops = __builtin_convertvector((bytes == 0) | (bytes == wanted), block_lanes);
  else
    stops = __builtin_convertvector(bytes == 0, block_lanes);
  uint64_t bits;
  __builtin_memcpy_inline(&bits, &stops, sizeof bits);
  return bits;
}

// Finds the offset from `text` of the first byte that is the terminator (or
// `wanted` when searching), or `limit` when none comes before it (`Bounded`
// only). It reads aligned 64-byte blocks, so never a page the string does not
// reach; yet each pass goes through the string's next bytes wherever they
// start, the window [length, length + 64 * blocks): the first block's bytes
// from `offset` on, whole blocks, then the last block's bytes before `offset`.
// Its passes and branches thus follow the bytes and the limit, never the
// address; which blocks it reads is chosen by selects.
template <bool Search, bool Bounded> class scanner {
public:
  scanner(const char *text, size_t limit, uint8_t wanted)
      : offset_(reinterpret_cast<uintptr_t>(text) & 63), limit_(limit), wanted_(wanted),
        before_offset_((uint64_t{1} << offset_) - 1),
        block_(reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(text) - offset_)),
        clear_((stops_in<Search>(block_, wanted) & ~before_offset_) == 0) {}

  // One window of `Blocks` blocks: true, with the answer in `at`, when the
  // string stops in it (or, bounded, the limit falls in it); otherwise false,
  // and the next window starts where this one ends.
  template <unsigned Blocks> bool pass(size_t &at) {
    const uint8_t *read[Blocks + 1] = {block_};
    // reached[k]: block k holds string bytes (and, bounded, the limit reaches
    // it), as no byte before it stops.
    bool reached[Blocks + 1] = {true, clear_};
    for (unsigned k = 1; k <= Blocks; ++k) {
      if (k > 1)
        reached[k] = stops_in<Search>(read[k - 1], wanted_) == 0;
      if constexpr (Bounded)
        reached[k] &= length_ + 64 * k - offset_ < limit_;
      // A block not reached is replaced by one of stops, so that none after it
      // is reached either. Likely: the code generator may make the select a
      // predicted jump, so that a load need not wait for the bytes before it.
      read[k] = __builtin_expect(reached[k], 1) ? block_ + 64 * k : kStops;
    }
    // Whether a block was reached is told by the block read, not by the flag:
    // flags kept for later would make the code generator build each block's
    // whole bit mask where one test of all its lanes does.
    const uint64_t last = stops_in<Search>(read[Blocks], wanted_);
    const bool stop = (read[Blocks] == kStops) | ((last & before_offset_) != 0);
    if (!(stop | (Bounded && limit_ - length_ <= 64 * Blocks))) {
      // No stop in the last block before `offset`, so none in it at all
      // means none from `offset` on.
      clear_ = last == 0;
      block_ += 64 * Blocks;
      length_ += 64 * Blocks;
      return false;
    }
    // The block that holds the first stop, chosen by selects: the one after
    // which none is reached, else the last, of whose lanes those before
    // `offset` belong to the window. A block before the limit that holds no
    // stop answers 64 lanes on, past the limit.
    const uint8_t *holder = read[Blocks];
    unsigned index = 0;
    for (unsigned k = Blocks; k-- > 0;) {
      const bool onward = read[k + 1] != kStops;
      holder = onward ? holder : read[k];
      index += onward;
    }
    const uint64_t all = ~uint64_t{0}, from_offset = ~before_offset_, before_offset = before_offset_;
    const uint64_t lanes = (index == 0 ? from_offset : all) & (index == Blocks ? before_offset : all);
    const uint64_t bits = stops_in<Search>(holder, wanted_) & lanes;
    at = length_ + 64 * size_t{index} - offset_ + static_cast<size_t>(__builtin_ctzg(bits, 64));
    if constexpr (Bounded)
      at = at < limit_ ? at : limit_;
    return true;
  }

private:
  const unsigned offset_; // of the string in its first block
  const size_t limit_;
  const uint8_t wanted_;
  const uint64_t before_offset_; // the bits of the lanes before `offset_`
  // Where the window starts: this block's bytes from `offset_` on are the
  // string's from `length_` on.
  const uint8_t *block_;
  bool clear_; // no stop in this block from `offset_` on
  size_t length_ = 0;
};

// The first window is one block, so that short strings take one short pass;
// then four blocks a pass.
template <bool Search, bool Bounded> size_t scan(const char *text, size_t limit, uint8_t wanted) {
  if (Bounded && limit == 0)
    return 0;
  scanner<Search, Bounded> scanning(text, limit, wanted);
  size_t at = 0;
  if (scanning.template pass<1>(at))
    return at;
  while (!scanning.template pass<4>(at)) {
  }
  return at;
}

} // namespace

extern "C" {

[[gnu::visibility("hidden")]] size_t strlen(const char *text) { return scan<false, false>(text, SIZE_MAX, 0); }

[[gnu::visibility("hidden")]] size_t strnlen(const char *text, size_t limit) {
  return scan<false, true>(text, limit, 0);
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
  const char *at = text + scan<true, false>(text, SIZE_MAX, static_cast<uint8_t>(wanted));
  return *at == wanted ? const_cast<char *>(at) : nullptr;
}

} // extern "C"
