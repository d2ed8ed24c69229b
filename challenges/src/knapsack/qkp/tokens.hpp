// The token reader that both QKP text formats share: whitespace-separated
// tokens with their line and column, checked integer reading, and the fault
// message that names where a token is and what was expected instead.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack::qkp_text {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

inline zun::ErrorReport fault(const Token &token, std::string_view expected) {
  std::string message = "QKP text, line " + std::to_string(token.line) + " column " + std::to_string(token.column) +
                        ": expected " + std::string(expected);
  if (token.text.empty()) {
    message += ", found the end of the text";
  } else {
    constexpr std::size_t kShown = 40;
    message += ", found \"" + std::string(token.text.substr(0, kShown)) + (token.text.size() > kShown ? "...\"" : "\"");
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
  if (error != std::errc() || stop != end || value < static_cast<int64_t>(low) || value > static_cast<int64_t>(high))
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

inline bool is_number(std::string_view text) {
  const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string_view::npos;
}

// An instance of n items with every number zero, its pair table n by n.
inline zun::Result<Challenge> zeroed_challenge(uint64_t n) {
  Challenge challenge;
  challenge.item_count = n;
  bool sized = challenge.weights.try_resize_exact(n) && challenge.values.try_resize_exact(n) &&
               challenge.pair_values.try_resize_exact(n);
  for (auto &row : challenge.pair_values)
    sized = sized && row.try_resize_exact(n);
  if (!sized)
    return zun::ErrorReport::from_message("QKP text: not enough memory for " + std::to_string(n) + " items.");
  return challenge;
}

} // namespace zun_challenges::knapsack::qkp_text
