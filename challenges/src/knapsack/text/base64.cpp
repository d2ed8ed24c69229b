// Base64 for the Solution text. Hand-written: it is a few lines, and the
// readers Debian packages are lenient (whitespace, missing padding), which
// would give one Solution many texts.
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace zun_challenges::knapsack::text {
namespace {

// Turns bytes into base64 text and back, refusing on reading what the encoder would not write. The
// encoder joins three bytes into a 24-bit group and cuts it into four 6-bit indexes into the
// alphabet. The decoder looks characters up in a table built from that same alphabet at compile
// time, rebuilds the group and cuts it back into bytes. A refusal puts its reason in the fault
// text, worded to follow the caller's own introduction.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotBase64 = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  // Sextets end at 63, so the marker cannot be mistaken for one. '=' keeps the marker too, which
  // is how padding in the middle of a text is refused.
  for (auto &entry : table)
    entry = kNotBase64;
  for (uint8_t k = 0; k < 64; ++k)
    table[static_cast<uint8_t>(kAlphabet[k])] = k;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Space and control bytes would be invisible in quotes, so a newline is shown as byte 0x0a.
  if (byte >= 0x21 && byte < 0x7F)
    return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

} // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2)
      group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    // One byte left over, 0x4D, gives the indexes 19 and 16 and so TQ==; two left over give three
    // characters and one '='.
    text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

bool base64_decode(std::string_view text, std::string &bytes, std::string &fault) {
  if (text.size() % 4 != 0) {
    fault = "its length, " + std::to_string(text.size()) + ", is not a multiple of 4";
    return false;
  }
  size_t padding = 0;
  // Two '=' at most count as padding; a third lies before data_end and fails the table lookup.
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  bytes.clear();
  bytes.reserve(text.size() / 4 * 3);
  const size_t data_end = text.size() - padding;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    for (size_t k = i; k < i + 4; ++k) {
      uint8_t sextet = 0;
      if (k < data_end) {
        sextet = kDecode[static_cast<uint8_t>(text[k])];
        if (sextet == kNotBase64) {
          fault = describe_char(text[k]) + " at position " + std::to_string(k) + " is not a base64 character";
          return false;
        }
      }
      group = group << 6 | sextet;
    }
    const size_t kept = i + 4 <= data_end ? 3 : 3 - padding;
    // A canonical text leaves the bits that padding hides at zero.
    if (kept < 3 && (group & ((1u << (8 * (3 - kept))) - 1)) != 0) {
      // TR== would decode to the same byte as TQ==, but its R sets bit 12 of the group, inside the
      // 16-bit mask for one kept byte.
      fault = "the unused bits before its padding are not zero";
      return false;
    }
    for (size_t b = 0; b < kept; ++b)
      bytes.push_back(static_cast<char>(group >> (16 - 8 * b)));
  }
  return true;
}

} // namespace zun_challenges::knapsack::text
