// Reading the graph form of QKP text (one graph of n items, several
// capacities): checked token by token like the one-capacity form, with every
// pair named at most once and profits that must be whole numbers.
#include <cstdint>
#include <string>
#include <vector>

#include "knapsack/qkp/qkp.hpp"
#include "knapsack/qkp/tokens.hpp"

namespace zun_challenges::knapsack {
using namespace qkp_text;
namespace {

// A profit: a plain integer, or for the float type also a decimal whose
// fraction is all zeros ("64.000000"); anything else would be rounded.
std::optional<int64_t> read_profit(std::string_view text, bool floats) {
  // With floats set, the text is cut at its first dot, so "64.000000" becomes "64" and "64."
  // passes too, its fraction being empty. Without floats the dot stays in the text and
  // read_integer refuses it, because it accepts digits only.
  if (const std::size_t dot = text.find('.'); floats && dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (fraction.find_first_not_of('0') != std::string_view::npos)
      return std::nullopt;
    text = text.substr(0, dot);
  }
  // The range covers both uses, own profits up to UINT32_MAX and pair profits down to INT32_MIN.
  // The caller must still narrow it to the one it stores.
  return read_integer<int64_t>(text, INT32_MIN, UINT32_MAX);
}

std::string capacity_list(const std::vector<uint32_t> &capacities) {
  std::string list;
  for (const uint32_t capacity : capacities)
    list += (list.empty() ? "" : " ") + std::to_string(capacity);
  return list;
}

} // namespace

bool looks_like_qkp_graph_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos)
    return false;
  const std::size_t end = text.find_first_of(" \t\n\r\v\f", first);
  // A token that ends with the text has no whitespace after it; passing npos on as the length
  // takes the rest.
  const std::string_view token = text.substr(first, end == std::string_view::npos ? end : end - first);
  return token.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads the counts, then the profit lines, the weights and the capacities, and picks a capacity
// only at the end. The text is therefore checked in full whichever index is asked for.
zun::Result<Challenge> challenge_from_qkp_graph_text(std::string_view text, std::optional<uint64_t> capacity_index) {
  Tokens tokens(text);
  auto n_read = expect<uint32_t>(tokens, "the item count (0 to 4294967295)");
  if (!n_read)
    return n_read.take_error();
  const uint64_t n = n_read.value();
  // The explicit limit does two jobs. It fits int64_t, in which read_integer compares its bounds
  // (UINT64_MAX would become -1 there and refuse every count), and it keeps 3 * m + n + 1 below
  // 2^64.
  auto m_read = expect<uint64_t>(tokens, "the count of profit lines", 0, UINT64_MAX / 8);
  if (!m_read)
    return m_read.take_error();
  const uint64_t m = m_read.value();
  const Token type = tokens.next();
  if (type.text != "int" && type.text != "float")
    return fault(type, "the profits' number type, int or float");
  const bool floats = type.text == "float";
  // m lines of three numbers, n weights and at least one capacity.
  const uint64_t numbers = 3 * m + n + 1;
  // Refuses a short text before anything is sized by n. For n = 3 and m = 2, 6 + 3 + 1 = 10
  // numbers must follow, so fewer than 18 remaining bytes are refused.
  if (numbers > tokens.remaining() / 2 + 1)
    return zun::ErrorReport::from_message("QKP text: too short for " + std::to_string(n) + " items and " +
                                          std::to_string(m) + " profit lines (" + std::to_string(numbers) +
                                          " numbers must follow the first line).");

  // All entries start at zero, so a pair that no line names keeps the profit 0.
  auto sized = zeroed_challenge(n);
  if (!sized)
    return sized.take_error();
  Challenge challenge = sized.take_value();
  std::vector<bool> named(n * n);

  // With no items, n - 1 would wrap around, hence the special case here and in the index check
  // below.
  const std::string item = "an item index (0 to " + std::to_string(n == 0 ? 0 : n - 1) + ")";
  for (uint64_t line = 0; line < m; ++line) {
    uint64_t ends[2];
    for (uint64_t &end : ends) {
      const Token token = tokens.next();
      auto index = n == 0 ? std::nullopt : read_integer<uint64_t>(token.text, 0, n - 1);
      if (!index)
        return fault(token, n == 0 ? "no profit lines (there are no items)" : item);
      end = *index;
    }
    const auto [i, j] = ends;
    const Token token = tokens.next();
    const std::optional<int64_t> profit = read_profit(token.text, floats);
    // A line naming one item twice carries that item's own profit; it goes to values, and the
    // diagonal of pair_values stays 0.
    if (i == j) {
      if (!profit || *profit < 0)
        return fault(token, std::string("an item's own profit, a whole number from 0 to 4294967295") +
                                (floats ? " (64 or 64.000000)" : ""));
      challenge.values[i] = static_cast<uint32_t>(*profit);
    } else {
      // Negative pair profits are allowed. read_profit has already enforced the lower bound, but
      // its upper one is UINT32_MAX, so the signed limit is tested here before the cast.
      if (!profit || *profit > INT32_MAX)
        return fault(token, std::string("a pair profit, a whole number from -2147483648 to 2147483647") +
                                (floats ? " (64 or 64.000000)" : ""));
      challenge.pair_values[i][j] = challenge.pair_values[j][i] = static_cast<int32_t>(*profit);
    }
    // Both orders of a pair share one cell: with n = 5, the lines "1 3" and "3 1" both give 1 * 5
    // + 3 = 8. Own profits use the diagonal cells, so they are caught when repeated as well.
    const uint64_t cell = std::min(i, j) * n + std::max(i, j);
    if (named[cell])
      return fault(token, "each pair at most once (items " + std::to_string(std::min(i, j)) + " and " +
                              std::to_string(std::max(i, j)) + " were named before)");
    named[cell] = true;
  }
  for (uint64_t i = 0; i < n; ++i) {
    auto weight = expect<uint32_t>(tokens, "a weight (0 to 4294967295)");
    if (!weight)
      return weight.take_error();
    challenge.weights[i] = weight.value();
  }
  std::vector<uint32_t> capacities;
  // The end of the text stops the loop only once a capacity has been read. Before that the empty
  // token enters the body, fails in read_integer and is reported as a missing capacity. Every
  // later token must be a capacity, so this form takes no trailing comment.
  for (Token token = tokens.next(); !token.text.empty() || capacities.empty(); token = tokens.next()) {
    auto capacity = read_integer<uint32_t>(token.text, 0, UINT32_MAX);
    if (!capacity)
      return fault(token, capacities.empty() ? "a capacity (0 to 4294967295)"
                                             : "a further capacity (0 to 4294967295) or the end of the text");
    capacities.push_back(*capacity);
  }
  if (!capacity_index && capacities.size() > 1)
    return zun::ErrorReport::from_message("QKP text holds " + std::to_string(capacities.size()) + " capacities (" +
                                          capacity_list(capacities) + "); choose one by its index, 0 to " +
                                          std::to_string(capacities.size() - 1) + ".");
  if (capacity_index && *capacity_index >= capacities.size())
    return zun::ErrorReport::from_message("QKP text holds " + std::to_string(capacities.size()) + " capacit" +
                                          (capacities.size() == 1 ? "y" : "ies") + " (" + capacity_list(capacities) +
                                          "), so there is no capacity " + std::to_string(*capacity_index) + ".");
  // Without an index the checks above leave exactly one capacity, so 0 is the only choice.
  challenge.max_weight = capacities[capacity_index.value_or(0)];
  return challenge;
}

zun::Result<Challenge> challenge_from_qkp_file_text(std::string_view text, std::optional<uint64_t> capacity_index) {
  if (looks_like_qkp_graph_text(text))
    return challenge_from_qkp_graph_text(text, capacity_index);
  // An explicit index 0 is accepted, so a caller may pass one without knowing which form the text
  // has.
  if (capacity_index && *capacity_index != 0)
    return zun::ErrorReport::from_message("QKP text of one instance holds one capacity, so there is no capacity " +
                                          std::to_string(*capacity_index) + ".");
  return challenge_from_qkp_text(text);
}

} // namespace zun_challenges::knapsack
