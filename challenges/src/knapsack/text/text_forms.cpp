// The text forms of the knapsack records (host-side). The Challenge reader is a
// streaming one: an instance of ten thousand items is 400 MB in memory, and a
// JSON document tree of it would take several times that.
#include "knapsack/text_forms.hpp"

#include <charconv>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "base64.hpp"

namespace zun_challenges::knapsack {
namespace {

using nlohmann::json;

// Converts knapsack seeds, tracks, challenges, solutions and solution data to and from text,
// reporting bad input as an error message. Challenge text and ready-made JSON documents both drive
// ChallengeReader, whose depth and current field decide which event may come next and whose finish
// checks sizes once the object closes. Solution text passes through base64, inflate_serialisation
// and a little-endian layout, and solution_to_text runs the same steps backwards. SolutionData is
// small enough to be read from an ordinary JSON tree. Helpers fill a fault string and return
// false, and the public functions turn that string into an ErrorReport.
zun::ErrorReport fail(const std::string &message) { return zun::ErrorReport::from_message(message); }

std::string decimal(uint64_t number) { return std::to_string(number); }

// Names the kind with its article, so callers can put it straight after "found ".
const char *kind_of(const json &value) {
  switch (value.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return "a boolean";
  case json::value_t::number_integer:
  case json::value_t::number_unsigned:
  case json::value_t::number_float:
    return "a number";
  case json::value_t::string:
    return "a string";
  case json::value_t::array:
    return "an array";
  case json::value_t::object:
    return "an object";
  default:
    return "a value of another kind";
  }
}

// A JSON parse error without the library's bracketed error code.
std::string parse_fault(const nlohmann::json::exception &error) {
  // The library's text looks like "[json.exception.parse_error.101] parse error at ...", so
  // everything up to and including the first "] " is dropped. A message without that mark is
  // returned whole.
  std::string what = error.what();
  const auto end_of_code = what.find("] ");
  return end_of_code == std::string::npos ? what : what.substr(end_of_code + 2);
}

// Exact-size copies, so a record read from text looks like a generated one
// (capacity equal to length) and wastes no doubling slack.
template <class T> bool fit_exactly(zun::Vec<T> &vec) {
  // Returning early when nothing is spare avoids moving every entry for no gain.
  if (vec.capacity() == vec.size())
    return true;
  zun::Vec<T> exact;
  // Room is obtained before any entry is moved, so a failure leaves vec as it was.
  if (!exact.try_reserve_exact(vec.size()))
    return false;
  for (auto &entry : vec)
    (void)exact.try_push_back(std::move(entry)); // within the reserved room
  vec = std::move(exact);
  return true;
}

// Copies raw bytes, so T must be trivially copyable. It returns false when memory for the copy
// cannot be had.
template <class T> bool copy_entries(const zun::Vec<T> &from, zun::Vec<T> &to) {
  if (!to.try_resize_exact(from.size()))
    return false;
  // An empty Vec may have no buffer, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (from.size() != 0)
    std::memcpy(to.data(), from.data(), from.size() * sizeof(T));
  return true;
}

// --- Numbers -----------------------------------------------------------------

// One JSON number as the reader met it.
struct Number {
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

// --- Seed --------------------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// --- Track -------------------------------------------------------------------

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Reads an unsigned number from 0 to high, both included. out may already have been written when
// this returns false, so use it only on success.
bool parse_decimal(std::string_view key, std::string_view digits, uint64_t high, uint64_t &out,
                   std::string &fault) {
  // Starting from "not empty" refuses a missing number, as in "item_count=". Signs, points and
  // inner blanks fail the digit test too.
  bool all_digits = !digits.empty();
  for (char c : digits)
    all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) {
    fault = std::string(key) + " must be a decimal number, found \"" + std::string(digits) + "\"";
    return false;
  }
  // Only digits are left here, so a failure can only mean the number is too large.
  // 18446744073709551616 overflows uint64_t and is reported by from_chars, while 101 against a
  // high of 100 is caught by the last comparison.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (error != std::errc() || end != digits.data() + digits.size() || out > high) {
    fault = std::string(key) + " must be at most " + decimal(high) + ", found " + std::string(digits);
    return false;
  }
  return true;
}

constexpr const char *kTrackForm = "a string of the form 'key=value,key=value'";

// --- Challenge ----------------------------------------------------------------

constexpr const char *kChallengeFields[] = {"seed", "item_count", "weights", "values", "pair_values", "max_weight"};
// The first six values are indexes into kChallengeFields and must keep its order, since key()
// casts the index it finds. kNoField lies past kFieldCount, so it must never be used as an index.
enum ChallengeField { kSeed, kItemCount, kWeights, kValues, kPairValues, kMaxWeight, kFieldCount, kNoField };

// Streams a JSON document into a Challenge, refusing at the first event that
// does not fit; it never nests deeper than a row, so no input drives it deep.
class ChallengeReader final : public nlohmann::json_sax<json> {
public:
  Challenge challenge;
  std::string fault;

  bool null() override { return unexpected("null"); }
  bool boolean(bool) override { return unexpected("a boolean"); }
  // A document built in code can hold a non-negative number as a signed integer. Sending it on as
  // kUnsigned makes it pass the same range checks as one parsed from text.
  bool number_integer(number_integer_t value) override {
    if (value >= 0)
      return number({Number::kUnsigned, 0, static_cast<uint64_t>(value), {}});
    return number({Number::kNegative, value, 0, {}});
  }
  bool number_unsigned(number_unsigned_t value) override { return number({Number::kUnsigned, 0, value, {}}); }
  bool number_float(number_float_t, const string_t &text) override {
    return number({Number::kFloat, 0, 0, text});
  }
  bool string(string_t &value) override {
    // The seed is the only field that takes a string, and only directly inside the object.
    // Clearing field_ marks its value as read.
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
    // One object is accepted, at the outermost level; an object inside a field or a row is refused
    // here.
    if (depth_ == 0 && !done_) {
      depth_ = 1;
      return true;
    }
    return unexpected("an object");
  }
  bool key(string_t &name) override {
    for (int k = 0; k < kFieldCount; ++k) {
      if (name == kChallengeFields[k]) {
        // Each field has one bit in seen_: "weights" is index 2, so its bit is 4. Refusing a
        // repeat also means the lists start empty and are never appended to by a second array.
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
  // Nested objects are refused on entry, so this can only be the end of the Challenge itself, and
  // its sizes can now be compared.
  bool end_object() override {
    depth_ = 0;
    done_ = true;
    return finish();
  }

  bool start_array(std::size_t) override {
    // Depth tells the two array levels apart: a list field opens at depth 1, and only pair_values
    // may open a further array, a row, at depth 2. A third level is refused.
    if (depth_ == 1 && (field_ == kWeights || field_ == kValues || field_ == kPairValues)) {
      depth_ = 2;
      return true;
    }
    if (depth_ == 2 && field_ == kPairValues) {
      depth_ = 3;
      // The previous row was moved into the challenge, so a fresh Vec is needed before entries are
      // pushed again.
      row_ = zun::Vec<int32_t>();
      return true;
    }
    return unexpected("an array");
  }
  bool end_array() override {
    // At depth 3 this closes one row; otherwise it closes the whole array of the current field.
    // The row is trimmed before it is stored, so the slack of each row is released at once and not
    // held until the end.
    if (depth_ == 3) {
      depth_ = 2;
      if (!fit_exactly(row_) || !challenge.pair_values.try_push_back(std::move(row_)))
        return out_of_memory();
      return true;
    }
    depth_ = 1;
    // weights and values share an element type and can share a pointer. The null case stands for
    // pair_values, whose elements are rows.
    zun::Vec<uint32_t> *list = field_ == kWeights ? &challenge.weights : field_ == kValues ? &challenge.values : nullptr;
    const bool fitted = list != nullptr ? fit_exactly(*list) : fit_exactly(challenge.pair_values);
    field_ = kNoField;
    return fitted || out_of_memory();
  }

  // A refusal already recorded by an event handler is kept, as it says more than a syntax message
  // would.
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override {
    if (fault.empty())
      fault = "Challenge JSON: " + parse_fault(error);
    return false;
  }

private:
  // Records only the first fault and returns false. That false, handed back through the event
  // handlers, is what stops both sax_parse and replay.
  bool refuse(std::string message) {
    if (fault.empty())
      fault = std::move(message);
    return false;
  }
  bool out_of_memory() { return refuse("cannot obtain memory for the challenge"); }

  // Where the reader stands, for messages.
  std::string place() const {
    // Must be tested before kChallengeFields is indexed, because kNoField lies outside the array.
    if (field_ == kNoField)
      return "struct Challenge";
    std::string where = "field " + std::string(kChallengeFields[field_]);
    // Finished rows and entries are already stored, so the current sizes are the zero-based
    // position of what is being read. The third entry of the second row gives "field pair_values,
    // row 1, entry 2".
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

  // The wording follows depth as well as field: for weights it is an array at depth 1 but an
  // integer at depth 2. Keep the ranges here in step with those in number().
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
      return depth_ == 1 ? "an array of rows" : depth_ == 2 ? "a row (an array of integers)"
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
    // Numbers belong in item_count and max_weight at depth 1, in weights and values at depth 2,
    // and in a row at depth 3. This refuses the other places, so the storing code below need not
    // test them again.
    if ((depth_ == 1 && field_ != kItemCount && field_ != kMaxWeight) || (depth_ == 2 && field_ == kPairValues))
      return unexpected("a number");
    const bool signed_entry = depth_ == 3;
    // Only row entries are signed. 3000000000 is therefore accepted as a weight but refused in a
    // row, where the limit is 2147483647. The narrowing casts below rely on this check.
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
    // A field directly in the object is complete after one number. Inside an array field_ must
    // stay, because the next entry still needs it.
    if (depth_ == 1)
      field_ = kNoField;
    return stored || out_of_memory();
  }

  // Sizes are compared only now because the fields may come in any order, so item_count may arrive
  // after the lists it governs. Missing fields are reported first, since an absent item_count
  // would otherwise show up as a size mismatch.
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
    // Together with the row count this makes pair_values an n by n square. With n equal to 0 the
    // lists must be empty and no row is looked at.
    for (uint64_t i = 0; i < n; ++i)
      if (challenge.pair_values[i].size() != n)
        return mismatch("row " + decimal(i) + " of pair_values", challenge.pair_values[i].size(), " entries");
    return true;
  }

  int depth_ = 0; // 0 outside, 1 in the object, 2 in a field's array, 3 in a row
  // Set once the object has closed, so that a second one is refused.
  bool done_ = false;
  ChallengeField field_ = kNoField;
  // Bit k is set once kChallengeFields[k] has been met.
  unsigned seen_ = 0;
  zun::Vec<int32_t> row_;
};

// Feeds an existing document to the streaming reader; the reader stops at the
// first misfit, which bounds the recursion.
bool replay(const json &value, ChallengeReader &reader) {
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
    // The reader takes a float only to quote it in a message, so the dumped text is what matters.
    return reader.number_float(value.get<double>(), value.dump());
  case json::value_t::string: {
    // The handler wants a modifiable string, hence the copy; the document stays unchanged.
    std::string text = value.get<std::string>();
    return reader.string(text);
  }
  case json::value_t::object:
    if (!reader.start_object(value.size()))
      return false;
    for (const auto &[name, entry] : value.items()) {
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
    // The const_cast writes nothing: binary() ignores its argument and refuses.
    return reader.binary(const_cast<json::binary_t &>(value.get_binary()));
  }
}

template <class Integer> void append_list(std::string &out, const Integer *entries, uint64_t count) {
  // The longest 64-bit decimal has 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, which is why the append takes an end pointer.
  char digits[24];
  out.push_back('[');
  for (uint64_t i = 0; i < count; ++i) {
    if (i != 0)
      out.push_back(',');
    out.append(digits, std::to_chars(digits, digits + sizeof digits, entries[i]).ptr);
  }
  out.push_back(']');
}

// --- Solution -----------------------------------------------------------------

constexpr const char *kSolutionExpected = "expected a base64 encoded, compressed, binary serialised Solution";
constexpr uint64_t kSolutionHeader = 1 + 8; // version byte, item count

zun::ErrorReport solution_fault(const std::string &fault) {
  return fail(std::string(kSolutionExpected) + ": " + fault);
}

// Starts at the last byte, the most significant: 01 02 followed by six zero bytes gives 2 * 256 +
// 1 = 513. The uint8_t cast keeps bytes from 0x80 up from being sign-extended over the higher
// bits.
uint64_t load_le64(const char *bytes) {
  uint64_t word = 0;
  for (int k = 7; k >= 0; --k)
    word = word << 8 | static_cast<uint8_t>(bytes[k]);
  return word;
}

// The least significant byte goes first, independent of the machine's own byte order, so load_le64
// reads back the same word.
void store_le64(std::string &out, uint64_t word) {
  for (int k = 0; k < 8; ++k)
    out.push_back(static_cast<char>(word >> (8 * k)));
}

// The serialisation is at most 9 + 8n bytes for n items, and n is known after
// 9: inflation stops as soon as the output runs past that, so a small stream
// cannot make the reader hold more than its own claim or its actual data.
bool inflate_serialisation(std::string_view compressed, std::string &out, std::string &fault) {
  // zlib counts input in a uInt, so a longer text would be cut short by the cast below.
  if (compressed.size() > UINT32_MAX) {
    fault = "it is too long";
    return false;
  }
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    fault = "the decompressor could not start";
    return false;
  }
  // Frees zlib's state on every return below. It is declared after inflateInit has succeeded, so a
  // failed start is not ended.
  struct End {
    z_stream *stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  constexpr size_t kChunk = 1 << 16;
  // UINT64_MAX means the item count has not been read yet.
  uint64_t limit = UINT64_MAX;
  for (;;) {
    const size_t before = out.size();
    out.resize(before + kChunk);
    stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
    stream.avail_out = kChunk;
    const int status = inflate(&stream, Z_NO_FLUSH);
    // Cuts the unused tail of the chunk. If the first call leaves 65511 bytes free, 65536 - 65511
    // = 25 bytes remain, which is the full serialisation of two items.
    out.resize(before + kChunk - stream.avail_out);
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR) {
      fault = std::string("the compressed data is corrupt (") + (stream.msg != nullptr ? stream.msg : "zlib") + ")";
      return false;
    }
    if (status == Z_MEM_ERROR) {
      fault = "memory for decompressing it cannot be had";
      return false;
    }
    if (limit == UINT64_MAX && out.size() >= kSolutionHeader) {
      const uint64_t count = load_le64(out.data() + 1);
      // Keeps 9 + 8 * count from wrapping round to a small number. It also keeps the limit below
      // UINT64_MAX, so a real limit is never mistaken for "not known yet".
      if (count > (UINT64_MAX - kSolutionHeader) / 8) {
        fault = "its item count, " + decimal(count) + ", is impossibly large";
        return false;
      }
      limit = kSolutionHeader + 8 * count;
    }
    // Tested before the end of the stream is accepted, so the last chunk is measured too. Output
    // can pass the limit by at most one chunk before this stops it.
    if (out.size() > limit) {
      fault = "it holds more data than its item count says";
      return false;
    }
    if (status == Z_STREAM_END)
      break;
    // Input used up with output room to spare means zlib has nothing more to give, yet the stream
    // has not ended. A full output chunk is different: more may be pending, so the loop goes round
    // again.
    if (status == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0)) {
      fault = "the compressed data ends early (truncated)";
      return false;
    }
  }
  // zlib stops at the end of its stream and leaves the rest unread, so extra bytes are noticed
  // only here.
  if (stream.avail_in != 0) {
    fault = "bytes follow the end of the compressed data";
    return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// --- SolutionData ---------------------------------------------------------------

zun::Result<SolutionData> read_solution_data(const json &value) {
  if (!value.is_object())
    return fail(std::string("expected struct SolutionData, found ") + kind_of(value));
  const json *items = nullptr;
  for (const auto &[name, entry] : value.items()) {
    if (name != "items")
      return fail("unknown field identifier \"" + name + "\" in struct SolutionData; expected items");
    // Points into the caller's document, which outlives this function, so the list is not copied.
    items = &entry;
  }
  if (items == nullptr)
    return fail("struct SolutionData lacks field items");
  if (!items->is_array())
    return fail(std::string("field items: expected an array of integers, found ") + kind_of(*items));
  SolutionData data;
  if (!data.items.try_resize_exact(items->size()))
    return fail("cannot obtain memory for the solution data");
  uint64_t i = 0;
  for (const auto &entry : *items) {
    // Numbers built in code may be stored as signed, so a non-negative signed integer is accepted
    // as well. Floats are refused even when whole.
    if (!entry.is_number_unsigned() && !(entry.is_number_integer() && entry.get<int64_t>() >= 0))
      return fail("field items, entry " + decimal(i) +
                  ": expected an integer from 0 to 18446744073709551615, found " +
                  (entry.is_number() ? entry.dump() : std::string(kind_of(entry))));
    data.items[i++] = entry.get<uint64_t>();
  }
  return data;
}

} // namespace

// ==== Seed ======================================================================

zun::Result<Seed> seed_from_hex(std::string_view text) {
  if (text.size() != 64)
    return fail("a seed is 64 hexadecimal digits, found " + decimal(text.size()) + " characters");
  Seed seed{};
  // All 64 characters are checked first, so the combining loop below never shifts a -1.
  for (size_t k = 0; k < 64; ++k) {
    if (hex_digit(text[k]) < 0)
      return fail("a seed is 64 hexadecimal digits, found a character that is not one at position " + decimal(k));
  }
  // The first digit of a pair is the high half of the byte: "a3" becomes 10 * 16 + 3 = 163.
  for (size_t b = 0; b < 32; ++b)
    seed[b] = static_cast<uint8_t>(hex_digit(text[2 * b]) << 4 | hex_digit(text[2 * b + 1]));
  return seed;
}

// Writes lower-case digits, high half first, so seed_from_hex gives back the same bytes.
std::string seed_to_hex(const Seed &seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : seed) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// ==== Track =====================================================================

zun::Result<Track> track_from_text(std::string_view text) {
  Track track;
  bool has_count = false, has_percent = false;
  std::string fault;
  size_t start = 0;
  // entry counts from 1 and serves only the messages. Empty text, or a comma at the end, yields an
  // empty piece that is refused for having no '='.
  for (size_t entry = 1;; ++entry) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // The first '=' divides key from number. In "item_count=1=2" the number is "1=2", which then
    // fails as not decimal.
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos)
      return fail(std::string("a Track is ") + kTrackForm + ", but entry " + decimal(entry) + " (\"" +
                  std::string(item) + "\") has no '='");
    const std::string_view key = trim_blanks(item.substr(0, equals));
    const std::string_view number = trim_blanks(item.substr(equals + 1));
    if (key == "item_count") {
      if (has_count)
        return fail("the Track gives item_count twice");
      has_count = true;
      if (!parse_decimal(key, number, UINT64_MAX, track.item_count, fault))
        return fail("the Track's " + fault);
    } else if (key == "nonzero_percent") {
      if (has_percent)
        return fail("the Track gives nonzero_percent twice");
      has_percent = true;
      uint64_t percent = 0;
      if (!parse_decimal(key, number, 100, percent, fault))
        return fail("the Track's " + fault);
      // The limit of 100 checked above makes this narrowing lossless.
      track.nonzero_percent = static_cast<uint32_t>(percent);
    } else {
      return fail("unknown Track key \"" + std::string(key) + "\"; the keys are item_count and nonzero_percent");
    }
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  if (!has_count)
    return fail("the Track lacks item_count");
  if (!has_percent)
    return fail("the Track lacks nonzero_percent");
  return track;
}

zun::Result<Track> track_from_json(const nlohmann::json &value) {
  if (!value.is_string())
    return fail(std::string("expected ") + kTrackForm + ", found " + kind_of(value));
  return track_from_text(value.get_ref<const std::string &>());
}

std::string track_to_text(const Track &track) {
  return "item_count=" + decimal(track.item_count) + ",nonzero_percent=" + decimal(track.nonzero_percent);
}

// ==== Challenge =================================================================

zun::Result<Challenge> challenge_from_json(const nlohmann::json &value) {
  ChallengeReader reader;
  if (!replay(value, reader))
    return fail(reader.fault);
  // A member is not moved implicitly on return, and a copy would double the memory of a large
  // instance.
  return std::move(reader.challenge);
}

zun::Result<Challenge> challenge_from_json_text(std::string_view text) {
  ChallengeReader reader;
  // Parsing goes on past the closing brace, so trailing text other than whitespace is an error
  // too. The fallback message keeps the error from being blank if no fault was recorded.
  if (!json::sax_parse(text.begin(), text.end(), &reader))
    return fail(reader.fault.empty() ? std::string("Challenge JSON is malformed") : reader.fault);
  return std::move(reader.challenge);
}

// Goes through the text form, so it holds the text and the whole document tree at once; for large
// instances use challenge_to_json_text.
nlohmann::json challenge_to_json(const Challenge &challenge) {
  return json::parse(challenge_to_json_text(challenge));
}

std::string challenge_to_json_text(const Challenge &challenge) {
  const uint64_t n = challenge.pair_values.size();
  std::string out;
  // Only an estimate to limit regrowth: about 8 characters per weight or value and 4 per pair
  // value. Longer numbers simply make the string grow.
  out.reserve(256 + 8 * (challenge.weights.size() + challenge.values.size()) + 4 * n * n);
  out += "{\n  \"seed\": \"" + seed_to_hex(challenge.seed) + "\",\n";
  out += "  \"item_count\": " + decimal(challenge.item_count) + ",\n";
  out += "  \"weights\": ";
  append_list(out, challenge.weights.data(), challenge.weights.size());
  out += ",\n  \"values\": ";
  append_list(out, challenge.values.data(), challenge.values.size());
  out += ",\n  \"pair_values\": [";
  // Rows are written as they stand, one to a line, without comparing their number or length with
  // item_count. The reader makes that comparison.
  for (uint64_t i = 0; i < n; ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    append_list(out, challenge.pair_values[i].data(), challenge.pair_values[i].size());
  }
  out += n == 0 ? "],\n" : "\n  ],\n";
  out += "  \"max_weight\": " + decimal(challenge.max_weight) + "\n}\n";
  return out;
}

// ==== Solution ==================================================================

zun::Result<Solution> solution_from_text(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  std::string compressed, fault;
  if (!text::base64_decode(text, compressed, fault))
    return solution_fault("the base64 text is malformed: " + fault);
  std::string bytes;
  if (!inflate_serialisation(compressed, bytes, fault))
    return solution_fault(fault);
  // A valid stream can hold zero bytes, and the version byte is read next.
  if (bytes.empty())
    return solution_fault("the serialisation is empty");
  // Checked before the length, so a short serialisation of another version is reported by its
  // version.
  if (static_cast<uint8_t>(bytes[0]) != kSolutionFormatVersion)
    return solution_fault("its format version is " + decimal(static_cast<uint8_t>(bytes[0])) +
                          ", and this build reads version " + decimal(kSolutionFormatVersion));
  if (bytes.size() < kSolutionHeader)
    return solution_fault("the serialisation ends inside its item count");
  const uint64_t count = load_le64(bytes.data() + 1);
  const uint64_t present = (bytes.size() - kSolutionHeader) / 8;
  // Inflation has already refused surplus data and counts that would overflow, so this catches a
  // shortfall. A count of 3 needs 33 bytes; with 29 there are 20 after the header, giving 2 items
  // "and a fraction".
  if (bytes.size() != kSolutionHeader + 8 * count)
    return solution_fault("its item count says " + decimal(count) + " items, but the data holds " +
                          decimal(present) + (bytes.size() - kSolutionHeader == 8 * present ? "" : " and a fraction"));
  Solution solution;
  // Memory is asked for only once the data is known to hold that many items, so a false count
  // alone cannot cause a large allocation.
  if (!solution.selected_items.try_resize_exact(count))
    return solution_fault("memory for " + decimal(count) + " items cannot be had");
  for (uint64_t i = 0; i < count; ++i)
    solution.selected_items[i] = load_le64(bytes.data() + kSolutionHeader + 8 * i);
  return solution;
}

zun::Result<Solution> solution_from_json(const nlohmann::json &value) {
  if (!value.is_string())
    return fail(std::string(kSolutionExpected) + ", found " + kind_of(value));
  return solution_from_text(value.get_ref<const std::string &>());
}

zun::Result<std::string> solution_to_text(const Solution &solution) {
  const auto &items = solution.selected_items;
  std::string bytes;
  bytes.reserve(kSolutionHeader + 8 * items.size());
  bytes.push_back(static_cast<char>(kSolutionFormatVersion));
  store_le64(bytes, items.size());
  for (uint64_t item : items)
    store_le64(bytes, item);
  // Keeps the size within a uLong even where that type has 32 bits, as on Windows.
  if (bytes.size() > UINT32_MAX)
    return fail("a Solution of " + decimal(items.size()) + " items is too large for its text form");
  // compressBound gives the worst case, so compress2 cannot run out of room. compress2 then
  // replaces compressed_size with the real length, to which the buffer is cut below.
  uLongf compressed_size = compressBound(static_cast<uLong>(bytes.size()));
  std::string compressed(compressed_size, '\0');
  const int status = compress2(reinterpret_cast<Bytef *>(compressed.data()), &compressed_size,
                               reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uLong>(bytes.size()),
                               Z_BEST_COMPRESSION);
  if (status != Z_OK)
    return fail("compressing the Solution failed (zlib status " + std::to_string(status) + ")");
  compressed.resize(compressed_size);
  return text::base64_encode(compressed);
}

// ==== SolutionData ==============================================================

zun::Result<SolutionData> solution_data_from_json(const nlohmann::json &value) { return read_solution_data(value); }

zun::Result<SolutionData> solution_data_from_json_text(std::string_view text) {
  json value;
  // json::parse throws on malformed text; catching it here keeps errors in the Result.
  try {
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception &error) {
    return fail("SolutionData JSON: " + parse_fault(error));
  }
  return read_solution_data(value);
}

nlohmann::json solution_data_to_json(const SolutionData &data) {
  // Starting from an explicit array makes empty data come out as [] and not null.
  json items = json::array();
  for (uint64_t item : data.items)
    items.push_back(item);
  // The doubled braces make an object with one member; a single pair would make a two-element
  // array.
  return json{{"items", std::move(items)}};
}

std::string solution_data_to_json_text(const SolutionData &data) { return solution_data_to_json(data).dump(); }

// Copies the items in order and leaves the source intact. The numbers are not checked against any
// challenge.
zun::Result<Solution> solution_from_data(const SolutionData &data) {
  Solution solution;
  if (!copy_entries(data.items, solution.selected_items))
    return fail("cannot obtain memory for a Solution of " + decimal(data.items.size()) + " items");
  return solution;
}

zun::Result<SolutionData> solution_data_from_solution(const Solution &solution) {
  SolutionData data;
  if (!copy_entries(solution.selected_items, data.items))
    return fail("cannot obtain memory for the SolutionData of " + decimal(solution.selected_items.size()) + " items");
  return data;
}

} // namespace zun_challenges::knapsack
