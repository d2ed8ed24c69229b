// The seed's hexadecimal text (host-side).
#include "knapsack/text/seed_hex.hpp"

#include "knapsack/text/text_support.hpp"
#include "zun_foundation/text.hpp"

namespace zun_challenges::knapsack {
namespace {

using text::decimal;
using text::fail;
using zun::hex_digit;

} // namespace

// Converts a seed between 32 bytes and 64 hexadecimal digits. Reading checks the length and then
// every character before building any byte, so a negative digit value never reaches the shift.
zun::Result<Seed> seed_from_hex(std::string_view text) {
  if (text.size() != 64)
    return fail("a seed is 64 hexadecimal digits, found " + decimal(text.size()) + " characters");
  Seed seed{};
  for (size_t k = 0; k < 64; ++k) {
    if (hex_digit(text[k]) < 0)
      return fail("a seed is 64 hexadecimal digits, found a character that is not one at position " + decimal(k));
  }
  for (size_t b = 0; b < 32; ++b)
    seed[b] = static_cast<uint8_t>(hex_digit(text[2 * b]) << 4 | hex_digit(text[2 * b + 1]));
  return seed;
}

// The high half of a byte comes first, so 0x3f is written as 3f; leading zeros are kept, which
// fixes the length.
std::string seed_to_hex(const Seed &seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : seed) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

} // namespace zun_challenges::knapsack
