// Reading QKP benchmark text: one pass over whitespace-separated tokens, each
// checked for its kind and range, with the line and column of any fault.
#include "knapsack/qkp/qkp.hpp"

#include <cstdint>
#include <string>

#include "knapsack/qkp/tokens.hpp"

namespace zun_challenges::knapsack {
using namespace qkp_text;

// Blank text gives false, so it does not count as QKP.
bool looks_like_qkp_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
  return first != std::string_view::npos && text[first] != '{';
}

zun::Result<Challenge> challenge_from_qkp_text(std::string_view text) {
  Tokens tokens(text);
  // The name only has to be present; its content is not kept.
  if (const Token reference = tokens.next(); reference.text.empty())
    return fault(reference, "the instance's reference name");

  auto n_read = expect<uint32_t>(tokens, "the item count (0 to 4294967295)");
  if (!n_read)
    return n_read.take_error();
  const uint64_t n = n_read.value();
  // n profits, n(n-1)/2 pair profits, the constraint type, the capacity, n weights.
  const uint64_t numbers = n * (n - (n > 0 ? 1 : 0)) / 2 + 2 * n + 2;
  // For n = 3 that is 3 pair profits + 6 + 2 = 11 numbers. Since n is below 2^32, the product
  // cannot overflow 64 bits. The test must precede zeroed_challenge, which obtains an n by n
  // table.
  if (numbers > tokens.remaining() / 2 + 1)
    return zun::ErrorReport::from_message("QKP text: too short for " + std::to_string(n) + " items (" +
                                          std::to_string(numbers) + " numbers must follow the item count).");

  auto sized = zeroed_challenge(n);
  if (!sized)
    return sized.take_error();
  Challenge challenge = sized.take_value();

  for (uint64_t i = 0; i < n; ++i) {
    auto value = expect<uint32_t>(tokens, "a linear profit (0 to 4294967295)");
    if (!value)
      return value.take_error();
    challenge.values[i] = value.value();
  }
  // Row i holds the n - 1 - i pairs with a larger j, so the last item has no row. Writing i + 1 <
  // n instead of i < n - 1 avoids wrapping around when n is 0.
  for (uint64_t i = 0; i + 1 < n; ++i) {
    for (uint64_t j = i + 1; j < n; ++j) {
      auto pair = expect<int32_t>(tokens, "a pair profit (-2147483648 to 2147483647)");
      if (!pair)
        return pair.take_error();
      challenge.pair_values[i][j] = challenge.pair_values[j][i] = pair.value();
    }
  }
  // Compared as text, so "00" is refused although it is numerically zero.
  const Token constraint = tokens.next();
  if (constraint.text != "0")
    return fault(constraint, "the constraint type 0 (total weight at most the capacity; no other "
                             "type is supported)");
  auto capacity = expect<uint32_t>(tokens, "the capacity (0 to 4294967295)");
  if (!capacity)
    return capacity.take_error();
  challenge.max_weight = capacity.value();
  for (uint64_t i = 0; i < n; ++i) {
    auto weight = expect<uint32_t>(tokens, "a weight (0 to 4294967295)");
    if (!weight)
      return weight.take_error();
    challenge.weights[i] = weight.value();
  }
  // Comments may follow; one more number means the item count does not match.
  if (const Token after = tokens.next(); is_number(after.text))
    return fault(after, "the end of the weights or a comment (the text holds more numbers than " + std::to_string(n) +
                            " items take)");
  return challenge;
}

} // namespace zun_challenges::knapsack
