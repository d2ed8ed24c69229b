// Reading QKP benchmark text: one pass over whitespace-separated tokens, each
// checked for its kind and range, with the line and column of any fault.
#include "knapsack/qkp/qkp.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace zun_challenges::knapsack {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct Token {
  std::string_view text; // empty at the end of the input
  uint64_t line = 0;
  uint64_t column = 0;
};

class Tokens {
public:
  explicit Tokens(std::string_view text) : text_(text) {}

  Token next() {
    while (at_ < text_.size() && is_space(text_[at_]))
      advance();
    Token token{{}, line_, at_ - line_start_ + 1};
    const std::size_t start = at_;
    while (at_ < text_.size() && !is_space(text_[at_]))
      advance();
    token.text = text_.substr(start, at_ - start);
    return token;
  }

  // Bytes not yet read: every further number needs at least one digit and one
  // separator, so this bounds how many numbers the text can still hold.
  std::size_t remaining() const { return text_.size() - at_; }

private:
  void advance() {
    if (text_[at_] == '\n') {
      ++line_;
      line_start_ = at_ + 1;
    }
    ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  uint64_t line_ = 1;
  std::size_t line_start_ = 0;
};

zun::ErrorReport fault(const Token &token, std::string_view expected) {
  std::string message = "QKP text, line " + std::to_string(token.line) + " column " +
                        std::to_string(token.column) + ": expected " + std::string(expected);
  if (token.text.empty()) {
    message += ", found the end of the text";
  } else {
    constexpr std::size_t kShown = 40;
    message += ", found \"" + std::string(token.text.substr(0, kShown)) +
               (token.text.size() > kShown ? "...\"" : "\"");
  }
  return zun::ErrorReport::from_message(message);
}

// A plain decimal integer (optional minus sign, digits only) within [low, high].
template <class T> std::optional<T> read_integer(std::string_view text, T low, T high) {
  int64_t value = 0;
  const char *end = text.data() + text.size();
  if (text.empty() || text[0] == '+')
    return std::nullopt;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < static_cast<int64_t>(low) ||
      value > static_cast<int64_t>(high))
    return std::nullopt;
  return static_cast<T>(value);
}

template <class T>
zun::Result<T> expect(Tokens &tokens, std::string_view what, T low = std::numeric_limits<T>::min(),
                      T high = std::numeric_limits<T>::max()) {
  const Token token = tokens.next();
  if (auto value = read_integer<T>(token.text, low, high))
    return *value;
  return fault(token, what);
}

bool is_number(std::string_view text) {
  const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string_view::npos;
}

zun::ErrorReport out_of_memory(uint64_t n) {
  return zun::ErrorReport::from_message("QKP text: not enough memory for " + std::to_string(n) + " items.");
}

} // namespace

bool looks_like_qkp_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
  return first != std::string_view::npos && text[first] != '{';
}

zun::Result<Challenge> challenge_from_qkp_text(std::string_view text) {
  Tokens tokens(text);
  if (const Token reference = tokens.next(); reference.text.empty())
    return fault(reference, "the instance's reference name");

  auto n_read = expect<uint32_t>(tokens, "the item count (0 to 4294967295)");
  if (!n_read)
    return n_read.take_error();
  const uint64_t n = n_read.value();
  // n profits, n(n-1)/2 pair profits, the constraint type, the capacity, n weights.
  const uint64_t numbers = n * (n - (n > 0 ? 1 : 0)) / 2 + 2 * n + 2;
  if (numbers > tokens.remaining() / 2 + 1)
    return zun::ErrorReport::from_message("QKP text: too short for " + std::to_string(n) + " items (" +
                                          std::to_string(numbers) + " numbers must follow the item count).");

  Challenge challenge;
  challenge.item_count = n;
  if (!challenge.weights.try_resize_exact(n) || !challenge.values.try_resize_exact(n) ||
      !challenge.pair_values.try_resize_exact(n))
    return out_of_memory(n);
  for (auto &row : challenge.pair_values)
    if (!row.try_resize_exact(n))
      return out_of_memory(n);

  for (uint64_t i = 0; i < n; ++i) {
    auto value = expect<uint32_t>(tokens, "a linear profit (0 to 4294967295)");
    if (!value)
      return value.take_error();
    challenge.values[i] = value.value();
  }
  for (uint64_t i = 0; i + 1 < n; ++i) {
    for (uint64_t j = i + 1; j < n; ++j) {
      auto pair = expect<int32_t>(tokens, "a pair profit (-2147483648 to 2147483647)");
      if (!pair)
        return pair.take_error();
      challenge.pair_values[i][j] = challenge.pair_values[j][i] = pair.value();
    }
  }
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
    return fault(after, "the end of the weights or a comment (the text holds more numbers than " +
                            std::to_string(n) + " items take)");
  return challenge;
}

} // namespace zun_challenges::knapsack
