// The strict reader behind parse_object: recursive descent bounded at 127
// levels, so no text can exhaust the stack; a fault stops the reading and the
// partly built values are released as the calls return.
#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include <fast_float/fast_float.h>

#include "zun_foundation/json.hpp"
#include "zun_foundation/text.hpp"

namespace zun::json {

// An object's members while it is read, each key once, kept as sorted runs
// whose sizes are the binary digits of the count (largest first). A new key
// costs O(log^2 n) to look up and amortised O(log n) to merge in, so no order
// of keys makes reading quadratic, and a duplicate's old value is released the
// moment its key comes again.
class ObjectBuilder {
public:
  void add(host_string &&key, Value &&value) {
    if (Member *present = find(key)) {
      present->value_ = std::move(value);
      return;
    }
    members_.emplace_back(std::move(key), std::move(value));
    const uint64_t n = members_.size();
    for (uint64_t run = 1; (n & run) == 0; run <<= 1)
      merge(n - 2 * run, n - run, n);
  }

  Object finish() && {
    const uint64_t n = members_.size();
    uint64_t sorted_from = n - (n & (0 - n));
    for (uint64_t run = (n & (0 - n)) << 1; run != 0 && run <= n; run <<= 1) {
      if (n & run) {
        merge(sorted_from - run, sorted_from, n);
        sorted_from -= run;
      }
    }
    return Object(std::move(members_));
  }

private:
  Member *find(std::string_view key) {
    const uint64_t n = members_.size();
    Member *first = members_.data();
    for (uint64_t run = std::bit_floor(n); run != 0; run >>= 1) {
      if ((n & run) == 0)
        continue;
      Member *found =
          std::lower_bound(first, first + run, key, [](const Member &m, std::string_view k) { return m.key() < k; });
      if (found != first + run && found->key() == key)
        return found;
      first += run;
    }
    return nullptr;
  }

  // Merges the adjacent sorted runs [first, middle) and [middle, last), whose
  // keys are distinct; the first waits in scratch room, so the output never
  // overtakes the second.
  void merge(uint64_t first, uint64_t middle, uint64_t last) {
    // Already in order, as keys written in ascending order always are.
    if (members_[middle - 1].key() < members_[middle].key())
      return;
    scratch_.clear();
    for (uint64_t i = first; i < middle; ++i)
      scratch_.push_back(std::move(members_[i]));
    uint64_t left = 0, right = middle, out = first;
    while (left < scratch_.size() && right < last)
      members_[out++] =
          members_[right].key() < scratch_[left].key() ? std::move(members_[right++]) : std::move(scratch_[left++]);
    while (left < scratch_.size())
      members_[out++] = std::move(scratch_[left++]);
  }

  host_vector<Member> members_;
  host_vector<Member> scratch_;
};

// Turns a null value into alternative I of its storage, built where it stays,
// so that no value is moved or destroyed on its way into the tree.
struct InPlace {
  template <std::size_t I, class... Args> static auto &emplace(Value &out, Args &&...args) {
    // A null storage holds nothing to destroy: it is built over at once.
    std::construct_at(&out.storage_, std::in_place_index<I>, std::forward<Args>(args)...);
    return *std::get_if<I>(&out.storage_);
  }
};

namespace {

constexpr unsigned kMaxDepth = 127;

// The "expected" faults come first: at the end of the text their message says so.
enum class Fault : uint8_t {
  expected_value,
  expected_object,
  expected_key,
  expected_colon,
  expected_comma_or_brace,
  expected_comma_or_bracket,
  expected_digit,
  expected_hex_digits,
  trailing_comma,
  trailing_bytes,
  too_deep,
  invalid_literal,
  leading_zero,
  integer_out_of_range,
  number_out_of_range,
  unterminated_string,
  control_character,
  invalid_escape,
  unpaired_surrogate,
};

constexpr std::string_view kFaultText[] = {
    "expected a value",
    "expected `{` (the text must be one JSON object)",
    "expected a string key",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "expected a digit",
    "expected four hexadecimal digits after `\\u`",
    "trailing comma before a closing bracket",
    "unexpected bytes after the object",
    "nesting deeper than 127 levels",
    "invalid literal (expected true, false or null)",
    "leading zeros are not allowed",
    "integer outside the 64-bit range",
    "number outside the range of a double",
    "unterminated string",
    "unescaped control character in a string",
    "invalid escape sequence",
    "unpaired surrogate in a `\\u` escape",
};
static_assert(std::size(kFaultText) == static_cast<std::size_t>(Fault::unpaired_surrogate) + 1);

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(host_string &out, uint32_t code) {
  char bytes[4];
  int n = 0;
  if (code < 0x80) {
    bytes[n++] = static_cast<char>(code);
  } else if (code < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
    bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
  }
  out.append(bytes, static_cast<std::size_t>(n));
}

class Reader {
public:
  explicit Reader(std::string_view text) : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

  std::variant<Object, ParseError> run() {
    skip_whitespace();
    if (pos_ == end_)
      return error(Fault::expected_value);
    if (*pos_ != '{')
      return error(Fault::expected_object);
    Object top;
    if (!read_object(top, 1))
      return error(fault_);
    skip_whitespace();
    if (pos_ != end_)
      return error(Fault::trailing_bytes);
    return top;
  }

private:
  bool at(char c) const { return pos_ != end_ && *pos_ == c; }

  void skip_whitespace() {
    while (pos_ != end_ && is_whitespace(*pos_))
      ++pos_;
  }

  // Records the fault at `where` (the current byte unless told) and stops the reading.
  bool fail(Fault fault, const char *where = nullptr) {
    fault_ = fault;
    pos_ = where != nullptr ? where : pos_;
    return false;
  }

  ParseError error(Fault fault) const {
    ParseError e;
    e.line = 1;
    const char *line_start = begin_;
    for (const char *p = begin_; p != pos_; ++p) {
      if (*p == '\n') {
        ++e.line;
        line_start = p + 1;
      }
    }
    e.column = static_cast<uint64_t>(pos_ - line_start) + 1;
    if (pos_ == end_ && fault <= Fault::expected_hex_digits)
      e.message.append("unexpected end of input, ");
    e.message.append(kFaultText[static_cast<std::size_t>(fault)]);
    e.message.append(" at line ");
    append_decimal(e.message, e.line);
    e.message.append(" column ");
    append_decimal(e.message, e.column);
    return e;
  }

  // `depth` is the level of the array or object that holds the value; `out`
  // is null until the value is known, and is then built where it stays.
  bool read_value(Value &out, unsigned depth) {
    if (pos_ == end_)
      return fail(Fault::expected_value);
    switch (*pos_) {
    case '{':
    case '[':
      if (depth == kMaxDepth)
        return fail(Fault::too_deep);
      if (*pos_ == '[')
        return read_array(InPlace::emplace<5>(out), depth + 1);
      return read_object(InPlace::emplace<6>(out), depth + 1);
    case '"':
      return read_string(InPlace::emplace<4>(out));
    case 't':
    case 'f': {
      const bool b = *pos_ == 't';
      if (!read_literal(b ? "true" : "false"))
        return false;
      InPlace::emplace<1>(out, b);
      return true;
    }
    case 'n':
      return read_literal("null");
    default:
      if (*pos_ == '-' || is_digit(*pos_))
        return read_number(out);
      return fail(Fault::expected_value);
    }
  }

  bool read_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - pos_) < word.size() || std::string_view(pos_, word.size()) != word)
      return fail(Fault::invalid_literal);
    pos_ += word.size();
    return true;
  }

  // At the opening brace; the object is level `depth`.
  bool read_object(Object &out, unsigned depth) {
    ++pos_;
    skip_whitespace();
    if (at('}')) {
      ++pos_;
      return true;
    }
    ObjectBuilder members;
    for (;;) {
      if (!at('"'))
        return fail(Fault::expected_key);
      host_string key;
      if (!read_string(key))
        return false;
      skip_whitespace();
      if (!at(':'))
        return fail(Fault::expected_colon);
      ++pos_;
      skip_whitespace();
      Value value;
      if (!read_value(value, depth))
        return false;
      members.add(std::move(key), std::move(value));
      skip_whitespace();
      if (at('}')) {
        ++pos_;
        out = std::move(members).finish();
        return true;
      }
      if (!at(','))
        return fail(Fault::expected_comma_or_brace);
      ++pos_;
      skip_whitespace();
      if (at('}'))
        return fail(Fault::trailing_comma);
    }
  }

  // At the opening bracket; the array is level `depth`.
  bool read_array(Array &out, unsigned depth) {
    ++pos_;
    skip_whitespace();
    if (at(']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      Value value;
      if (!read_value(value, depth))
        return false;
      out.push_back(std::move(value));
      skip_whitespace();
      if (at(']')) {
        ++pos_;
        return true;
      }
      if (!at(','))
        return fail(Fault::expected_comma_or_bracket);
      ++pos_;
      skip_whitespace();
      if (at(']'))
        return fail(Fault::trailing_comma);
    }
  }

  // At the opening quote.
  bool read_string(host_string &out) {
    ++pos_;
    for (;;) {
      const char *run = pos_;
      while (pos_ != end_ && *pos_ != '"' && *pos_ != '\\' && static_cast<unsigned char>(*pos_) >= 0x20)
        ++pos_;
      out.append(run, static_cast<std::size_t>(pos_ - run));
      if (pos_ == end_)
        return fail(Fault::unterminated_string);
      if (*pos_ == '"') {
        ++pos_;
        return true;
      }
      if (*pos_ != '\\')
        return fail(Fault::control_character);
      if (!read_escape(out))
        return false;
    }
  }

  // At the backslash.
  bool read_escape(host_string &out) {
    const char *start = pos_;
    if (end_ - pos_ < 2)
      return fail(Fault::unterminated_string, end_);
    const char c = pos_[1];
    pos_ += 2;
    switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail(Fault::invalid_escape, start);
    }
    int32_t code = read_hex4();
    if (code < 0)
      return false;
    if (code >= 0xDC00 && code <= 0xDFFF)
      return fail(Fault::unpaired_surrogate, start);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - pos_ < 2 || pos_[0] != '\\' || pos_[1] != 'u')
        return fail(Fault::unpaired_surrogate, start);
      pos_ += 2;
      const int32_t low = read_hex4();
      if (low < 0)
        return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail(Fault::unpaired_surrogate, start);
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<uint32_t>(code));
    return true;
  }

  // Just after `\u`: the code unit, or -1 with the fault recorded.
  int32_t read_hex4() {
    int32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = pos_ != end_ ? hex_digit(*pos_) : -1;
      if (digit < 0) {
        fail(Fault::expected_hex_digits);
        return -1;
      }
      code = code * 16 + digit;
      ++pos_;
    }
    return code;
  }

  bool skip_digits() {
    if (pos_ == end_ || !is_digit(*pos_))
      return fail(Fault::expected_digit);
    while (pos_ != end_ && is_digit(*pos_))
      ++pos_;
    return true;
  }

  // The grammar is checked here; std::from_chars (fast_float's for doubles,
  // which every standard library the reader is built with has) then converts
  // the checked bytes, independent of the process locale.
  bool read_number(Value &out) {
    const char *start = pos_;
    const bool negative = at('-');
    if (negative)
      ++pos_;
    if (at('0')) {
      ++pos_;
      if (pos_ != end_ && is_digit(*pos_))
        return fail(Fault::leading_zero, start);
    } else if (!skip_digits()) {
      return false;
    }
    bool integral = true;
    if (at('.')) {
      ++pos_;
      integral = false;
      if (!skip_digits())
        return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      integral = false;
      if (at('+') || at('-'))
        ++pos_;
      if (!skip_digits())
        return false;
    }
    std::from_chars_result converted;
    if (integral && negative) {
      int64_t v = 0;
      converted = std::from_chars(start, pos_, v);
      InPlace::emplace<2>(out, Integer{static_cast<uint64_t>(v), v < 0});
    } else if (integral) {
      uint64_t v = 0;
      converted = std::from_chars(start, pos_, v);
      InPlace::emplace<2>(out, Integer{v, false});
    } else {
      double v = 0;
      converted = to_double(start, pos_, v);
      InPlace::emplace<3>(out, v);
    }
    if (converted.ec == std::errc())
      return true;
    return fail(integral ? Fault::integer_out_of_range : Fault::number_out_of_range, start);
  }

  // fast_float rounds a magnitude out of range to infinity or zero without
  // saying so: either is out of range unless the digits were all zero.
  static std::from_chars_result to_double(const char *first, const char *last, double &value) {
    const auto [end, error] = fast_float::from_chars(first, last, value);
    std::from_chars_result result{end, error};
    if (error != std::errc())
      return result;
    const bool zero_digits = std::none_of(first, std::find_if(first, last, [](char c) { return c == 'e' || c == 'E'; }),
                                          [](char c) { return c >= '1' && c <= '9'; });
    if (__builtin_isinf(value) || (value == 0 && !zero_digits))
      result.ec = std::errc::result_out_of_range;
    return result;
  }

  const char *begin_;
  const char *pos_;
  const char *end_;
  Fault fault_ = Fault::expected_value;
};

} // namespace

std::variant<Object, ParseError> parse_object(std::string_view text) { return Reader(text).run(); }

} // namespace zun::json
