// SeededRandom: the deterministic source every instance is drawn from
// (Xoshiro256++, seeded from 32 bytes, SplitMix64 for the all-zero seed). Nodes
// of the platform must draw identical streams, so the step count of every
// operation is part of its contract.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack {

class SeededRandom {
public:
  // An all-zero seed would be a fixed point of the generator: it is expanded
  // from the number 0 instead.
  static SeededRandom from_seed_bytes(const std::array<uint8_t, 32> &seed) noexcept;
  static SeededRandom from_seed_number(uint64_t x) noexcept;
  // A state given word by word (tools and tests); it must not be all zero.
  static SeededRandom from_state(const std::array<uint64_t, 4> &state) noexcept { return SeededRandom(state); }

  std::array<uint64_t, 4> state() const noexcept { return state_; }

  // One generator step each.
  uint64_t next64() noexcept {
    auto &s = state_;
    const uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
  uint32_t next32() noexcept { return static_cast<uint32_t>(next64() >> 32); }

  // Uniform in [low, high]; refused with "cannot sample empty range" when
  // high < low, consuming nothing.
  zun::Result<uint32_t> draw_between(uint32_t low, uint32_t high);
  // Yes with probability p; refused as an invalid probability (consuming
  // nothing) unless 0 <= p <= 1.
  zun::Result<bool> draw_chance(double p);

  // p * 2^64 truncated, saturating at 2^64 - 1 (which is what p = 1 gives).
  // Refused unless 0 <= p <= 1.
  static zun::Result<uint64_t> chance_threshold(double p);

  // The range and its acceptance zone, fixed once for many draws.
  struct Range {
    uint32_t low;
    uint32_t span; // high - low + 1; 0 stands for all 2^32 values
    uint32_t zone;
  };
  // Only for low <= high; draw_between checks that.
  static constexpr Range range_of(uint32_t low, uint32_t high) noexcept {
    const uint32_t span = high - low + 1;
    // Conservative on purpose: the exact unbiased bound would reject fewer
    // draws and change the stream.
    const uint32_t zone = span == 0 ? 0 : static_cast<uint32_t>((span << std::countl_zero(span)) - 1);
    return {low, span, zone};
  }
  uint32_t draw_in(const Range &range) noexcept {
    if (range.span == 0)
      return next32();
    for (;;) {
      const uint64_t m = static_cast<uint64_t>(next32()) * range.span;
      if (static_cast<uint32_t>(m) <= range.zone)
        return range.low + static_cast<uint32_t>(m >> 32);
    }
  }
  // A trial against a threshold from chance_threshold.
  bool draw_below(uint64_t threshold) noexcept {
    if (threshold == UINT64_MAX)
      return true;
    return next64() < threshold;
  }

  bool operator==(const SeededRandom &) const = default;

private:
  explicit SeededRandom(const std::array<uint64_t, 4> &state) noexcept : state_(state) {}
  std::array<uint64_t, 4> state_;
};

} // namespace zun_challenges::knapsack
