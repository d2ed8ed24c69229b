// The Challenge's JSON form (host-side). The reader is a streaming one: an
// instance of ten thousand items is 400 MB in memory, and a JSON document tree
// of it would take several times that.
#include "knapsack/text/challenge_json.hpp"

#include <charconv>
#include <string>

#include "knapsack/text/json_support.hpp"
#include "knapsack/text/seed_hex.hpp"

namespace zun_challenges::knapsack {
namespace {

using nlohmann::json;
using text::decimal;
using text::fail;
using text::parse_fault;

// Exact-size copies, so a record read from text looks like a generated one
// (capacity equal to length) and wastes no doubling slack.
template <class T> bool fit_exactly(zun::Vec<T> &vec) {
  // The entries are moved into a block reserved at the final size, and vec is replaced only after
  // that. If the reservation fails, vec keeps its entries and the caller reports the lack of
  // memory.
  if (vec.capacity() == vec.size())
    return true;
  zun::Vec<T> exact;
  if (!exact.try_reserve_exact(vec.size()))
    return false;
  for (auto &entry : vec)
    (void)exact.try_push_back(std::move(entry)); // within the reserved room
  vec = std::move(exact);
  return true;
}

// One JSON number as the reader met it.
struct Number {
  // The kind says which of the members below holds the value. A float keeps only its text, which
  // is needed for messages.
  enum Kind { kNegative, kUnsigned, kFloat } kind;
  int64_t negative = 0;
  uint64_t unsigned_value = 0;
  std::string text;

  std::string describe() const {
    switch (kind) {
    case kNegative:
      return std::to_string(negative);
    case kUnsigned:
      return std::to_string(unsigned_value);
    default:
      return text;
    }
  }
};

// An integer in [low, high], or a message saying what was expected.
bool integer_in(const Number &number, int64_t low, uint64_t high, int64_t &out, uint64_t &out_unsigned,
                std::string &fault) {
  // Unsigned values are tested only against high and negative ones only against low, which avoids
  // comparing signed with unsigned. This relies on low being at most 0. A float never passes, so
  // 3.0 is refused even where 3 would fit. On failure neither output is written.
  bool ok = false;
  if (number.kind == Number::kUnsigned && number.unsigned_value <= high) {
    out_unsigned = number.unsigned_value;
    out = static_cast<int64_t>(number.unsigned_value); // read only for signed fields, whose high fits
    ok = true;
  } else if (number.kind == Number::kNegative && number.negative >= low) {
    out = number.negative;
    ok = true;
  }
  if (!ok)
    fault = "expected an integer from " + std::to_string(low) + " to " + std::to_string(high) + ", found " +
            number.describe();
  return ok;
}

// The names and the enumerators below must keep the same order, because key() casts the index of a
// name to a ChallengeField. kFieldCount ends the loops, and kNoField has no name, so it must not
// be used as an index.
constexpr const char *kChallengeFields[] = {"seed", "item_count", "weights", "values", "pair_values", "max_weight"};
enum ChallengeField { kSeed, kItemCount, kWeights, kValues, kPairValues, kMaxWeight, kFieldCount, kNoField };

// Streams a JSON document into a Challenge, refusing at the first event that
// does not fit; it never nests deeper than a row, so no input drives it deep.
class ChallengeReader final : public nlohmann::json_sax<json> {
public:
  Challenge challenge;
  std::string fault;

  bool null() override { return unexpected("null"); }
  bool boolean(bool) override { return unexpected("a boolean"); }
  // A document built in memory may hold a non-negative number as a signed integer. It is passed on
  // as unsigned here, so kNegative always means below zero.
  bool number_integer(number_integer_t value) override {
    if (value >= 0)
      return number({Number::kUnsigned, 0, static_cast<uint64_t>(value), {}});
    return number({Number::kNegative, value, 0, {}});
  }
  bool number_unsigned(number_unsigned_t value) override { return number({Number::kUnsigned, 0, value, {}}); }
  // The parser also reports integers too large for 64 bits as floats, so 18446744073709551616
  // arrives here and is refused, with its own text in the message.
  bool number_float(number_float_t, const string_t &text) override { return number({Number::kFloat, 0, 0, text}); }
  bool string(string_t &value) override {
    // A string fits in one place only, directly after the seed key. Clearing field_ marks the
    // field as read.
    if (depth_ == 1 && field_ == kSeed) {
      auto seed = seed_from_hex(value);
      if (!seed)
        return refuse("field seed: " + std::string(seed.error().message()));
      challenge.seed = seed.value();
      field_ = kNoField;
      return true;
    }
    return unexpected("a string");
  }
  bool binary(binary_t &) override { return unexpected("binary data"); }

  bool start_object(std::size_t) override {
    // Only the outermost object is accepted, which is why end_object can take every closing brace
    // as the end of the challenge.
    if (depth_ == 0 && !done_) {
      depth_ = 1;
      return true;
    }
    return unexpected("an object");
  }
  bool key(string_t &name) override {
    for (int k = 0; k < kFieldCount; ++k) {
      if (name == kChallengeFields[k]) {
        // Without this test a second "weights" array would be appended to the first. Each field
        // has one bit in seen_: "values" has index 3, so its bit is 8.
        if ((seen_ & (1u << k)) != 0)
          return refuse("struct Challenge has field " + name + " twice");
        seen_ |= 1u << k;
        field_ = static_cast<ChallengeField>(k);
        return true;
      }
    }
    return refuse("unknown field identifier \"" + name +
                  "\" in struct Challenge; expected seed, item_count, weights, values, pair_values or "
                  "max_weight");
  }
  // Size checks wait until here because the fields may come in any order, item_count after the
  // lists included.
  bool end_object() override {
    depth_ = 0;
    done_ = true;
    return finish();
  }

  bool start_array(std::size_t) override {
    // field_ stays set while the array is open; number() and end_array() use it to find the list
    // they work on.
    if (depth_ == 1 && (field_ == kWeights || field_ == kValues || field_ == kPairValues)) {
      depth_ = 2;
      return true;
    }
    if (depth_ == 2 && field_ == kPairValues) {
      depth_ = 3;
      // The previous row was moved into pair_values, so each row starts from a fresh vector.
      row_ = zun::Vec<int32_t>();
      return true;
    }
    return unexpected("an array");
  }
  bool end_array() override {
    if (depth_ == 3) {
      depth_ = 2;
      // The row is trimmed before it is stored, so slack does not add up over the rows.
      if (!fit_exactly(row_) || !challenge.pair_values.try_push_back(std::move(row_)))
        return out_of_memory();
      return true;
    }
    depth_ = 1;
    // start_array lets in three fields only, so a null list here means pair_values.
    zun::Vec<uint32_t> *list = field_ == kWeights  ? &challenge.weights
                               : field_ == kValues ? &challenge.values
                                                   : nullptr;
    const bool fitted = list != nullptr ? fit_exactly(*list) : fit_exactly(challenge.pair_values);
    field_ = kNoField;
    return fitted || out_of_memory();
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override {
    // A message already set by refuse is more precise and is kept.
    if (fault.empty())
      fault = "Challenge JSON: " + parse_fault(error);
    return false;
  }

private:
  // Returns false so that a handler can end with it; a false result stops both sax_parse and
  // replay. The first message wins.
  bool refuse(std::string message) {
    if (fault.empty())
      fault = std::move(message);
    return false;
  }
  bool out_of_memory() { return refuse("cannot obtain memory for the challenge"); }

  // Where the reader stands, for messages.
  std::string place() const {
    // Positions count from 0 and are the sizes read so far: after three weights, a fault in the
    // next one is reported at entry 3.
    if (field_ == kNoField)
      return "struct Challenge";
    std::string where = "field " + std::string(kChallengeFields[field_]);
    if (depth_ == 2 && field_ == kPairValues)
      return where + ", row " + decimal(challenge.pair_values.size());
    if (depth_ == 2)
      return where + ", entry " + decimal(field_ == kWeights ? challenge.weights.size() : challenge.values.size());
    if (depth_ == 3)
      return where + ", row " + decimal(challenge.pair_values.size()) + ", entry " + decimal(row_.size());
    return where;
  }

  bool unexpected(const char *kind) {
    if (depth_ == 0)
      return refuse(std::string("expected struct Challenge, found ") + kind);
    return refuse(place() + ": expected " + expectation() + ", found " + kind);
  }

  // What is expected depends on the depth as well as the field: pair_values wants an array at
  // depth 1, a row at depth 2 and an integer at depth 3.
  std::string expectation() const {
    switch (field_) {
    case kSeed:
      return "a string of 64 hexadecimal digits";
    case kItemCount:
      return "an integer from 0 to 18446744073709551615";
    case kWeights:
    case kValues:
      return depth_ == 1 ? "an array of integers" : "an integer from 0 to 4294967295";
    case kPairValues:
      return depth_ == 1   ? "an array of rows"
             : depth_ == 2 ? "a row (an array of integers)"
                           : "an integer from -2147483648 to 2147483647";
    case kMaxWeight:
      return "an integer from 0 to 4294967295";
    default:
      return "a field";
    }
  }

  bool number(const Number &number) {
    if (depth_ == 0)
      return refuse("expected struct Challenge, found a number");
    // Directly in the object only item_count and max_weight take a number, and inside pair_values
    // a number must stand in a row.
    if ((depth_ == 1 && field_ != kItemCount && field_ != kMaxWeight) || (depth_ == 2 && field_ == kPairValues))
      return unexpected("a number");
    const bool signed_entry = depth_ == 3;
    // The limits follow the target type, so 4294967295 passes as a weight but is refused as a pair
    // value, and -1 the other way round. The casts below lose nothing because of this check.
    const uint64_t high = field_ == kItemCount ? UINT64_MAX : signed_entry ? INT32_MAX : UINT32_MAX;
    int64_t value = 0;
    uint64_t unsigned_value = 0;
    std::string why;
    if (!integer_in(number, signed_entry ? INT32_MIN : 0, high, value, unsigned_value, why))
      return refuse(place() + ": " + why);
    bool stored = true;
    if (depth_ == 1 && field_ == kItemCount)
      challenge.item_count = unsigned_value;
    else if (depth_ == 1)
      challenge.max_weight = static_cast<uint32_t>(unsigned_value);
    else if (depth_ == 3)
      stored = row_.try_push_back(static_cast<int32_t>(value));
    else
      stored = (field_ == kWeights ? challenge.weights : challenge.values)
                   .try_push_back(static_cast<uint32_t>(unsigned_value));
    // A single number completes its field, whereas inside an array field_ must remain for the next
    // entry.
    if (depth_ == 1)
      field_ = kNoField;
    return stored || out_of_memory();
  }

  // Missing fields are looked for first, since the size comparisons mean nothing without
  // item_count. The number of rows is compared before the loop over them, which keeps its index in
  // range.
  bool finish() {
    for (int k = 0; k < kFieldCount; ++k)
      if ((seen_ & (1u << k)) == 0)
        return refuse(std::string("struct Challenge lacks field ") + kChallengeFields[k]);
    const uint64_t n = challenge.item_count;
    auto mismatch = [&](const std::string &what, uint64_t found, const char *unit) {
      return refuse(what + " holds " + decimal(found) + unit + " but item_count is " + decimal(n));
    };
    if (challenge.weights.size() != n)
      return mismatch("weights", challenge.weights.size(), " entries");
    if (challenge.values.size() != n)
      return mismatch("values", challenge.values.size(), " entries");
    if (challenge.pair_values.size() != n)
      return mismatch("pair_values", challenge.pair_values.size(), " rows");
    for (uint64_t i = 0; i < n; ++i)
      if (challenge.pair_values[i].size() != n)
        return mismatch("row " + decimal(i) + " of pair_values", challenge.pair_values[i].size(), " entries");
    return true;
  }

  int depth_ = 0; // 0 outside, 1 in the object, 2 in a field's array, 3 in a row
  bool done_ = false;
  ChallengeField field_ = kNoField;
  // Bit k is set once the key kChallengeFields[k] has been met.
  unsigned seen_ = 0;
  // The row being read; it joins pair_values only when its array closes.
  zun::Vec<int32_t> row_;
};

// Feeds an existing document to the streaming reader; the reader stops at the
// first misfit, which bounds the recursion.
bool replay(const json &value, ChallengeReader &reader) {
  // Raises the same events as sax_parse would for the text, so both ways in share one set of
  // checks and messages. A false result is passed straight up through the recursion.
  switch (value.type()) {
  case json::value_t::null:
    return reader.null();
  case json::value_t::boolean:
    return reader.boolean(value.get<bool>());
  case json::value_t::number_integer:
    return reader.number_integer(value.get<int64_t>());
  case json::value_t::number_unsigned:
    return reader.number_unsigned(value.get<uint64_t>());
  case json::value_t::number_float:
    // A stored float has lost its source text, so dump supplies one for the message.
    return reader.number_float(value.get<double>(), value.dump());
  case json::value_t::string: {
    std::string text = value.get<std::string>();
    return reader.string(text);
  }
  case json::value_t::object:
    if (!reader.start_object(value.size()))
      return false;
    for (const auto &[name, entry] : value.items()) {
      // key() takes a mutable reference, while the document is const, hence the copy.
      std::string key = name;
      if (!reader.key(key) || !replay(entry, reader))
        return false;
    }
    return reader.end_object();
  case json::value_t::array:
    if (!reader.start_array(value.size()))
      return false;
    for (const auto &entry : value)
      if (!replay(entry, reader))
        return false;
    return reader.end_array();
  default:
    // The cast only satisfies the signature: binary() refuses without touching its argument.
    return reader.binary(const_cast<json::binary_t &>(value.get_binary()));
  }
}

// 24 characters hold any 64-bit integer, which needs at most 20, so to_chars cannot run out of
// room. An empty list gives "[]", and a null pointer is not read when count is 0.
template <class Integer> void append_list(std::string &out, const Integer *entries, uint64_t count) {
  char digits[24];
  out.push_back('[');
  for (uint64_t i = 0; i < count; ++i) {
    if (i != 0)
      out.push_back(',');
    out.append(digits, std::to_chars(digits, digits + sizeof digits, entries[i]).ptr);
  }
  out.push_back(']');
}

} // namespace

zun::Result<Challenge> challenge_from_json(const nlohmann::json &value) {
  ChallengeReader reader;
  if (!replay(value, reader))
    return fail(reader.fault);
  // The explicit move is needed because a member of a local object is not moved on return by
  // itself.
  return std::move(reader.challenge);
}

zun::Result<Challenge> challenge_from_json_text(std::string_view text) {
  ChallengeReader reader;
  // The fallback text covers a failure for which no handler left a message.
  if (!json::sax_parse(text.begin(), text.end(), &reader))
    return fail(reader.fault.empty() ? std::string("Challenge JSON is malformed") : reader.fault);
  return std::move(reader.challenge);
}

// Going through the text keeps one writer for both forms, at the price of holding the text and the
// document tree at once.
nlohmann::json challenge_to_json(const Challenge &challenge) { return json::parse(challenge_to_json_text(challenge)); }

std::string challenge_to_json_text(const Challenge &challenge) {
  // The row count comes from the table itself and not from item_count, so the loop below stays
  // within the rows that exist.
  const uint64_t n = challenge.pair_values.size();
  std::string out;
  // An estimate that saves regrowing, not a limit: 100 items reserve 256 + 8 * 200 + 4 * 10000 =
  // 41856 bytes, and longer numbers simply make the string grow.
  out.reserve(256 + 8 * (challenge.weights.size() + challenge.values.size()) + 4 * n * n);
  out += "{\n  \"seed\": \"" + seed_to_hex(challenge.seed) + "\",\n";
  out += "  \"item_count\": " + decimal(challenge.item_count) + ",\n";
  out += "  \"weights\": ";
  append_list(out, challenge.weights.data(), challenge.weights.size());
  out += ",\n  \"values\": ";
  append_list(out, challenge.values.data(), challenge.values.size());
  out += ",\n  \"pair_values\": [";
  // Each row gets its own line, and the separator goes before every row but the first, so no
  // trailing comma is left, which JSON forbids.
  for (uint64_t i = 0; i < n; ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    append_list(out, challenge.pair_values[i].data(), challenge.pair_values[i].size());
  }
  // With no rows the bracket closes on the same line, giving "[]".
  out += n == 0 ? "],\n" : "\n  ],\n";
  out += "  \"max_weight\": " + decimal(challenge.max_weight) + "\n}\n";
  return out;
}

} // namespace zun_challenges::knapsack
