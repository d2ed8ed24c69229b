// The text forms: what each reader accepts and the message for each fault,
// round trips, and stored Solution texts that must keep reading.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "knapsack/mod.hpp"
#include "knapsack/text/base64.hpp"
#include "knapsack/text_forms.hpp"
#include "test_support.hpp"

namespace knapsack_test {
namespace {

using namespace zun_challenges::knapsack;
using nlohmann::json;
using testing::HasSubstr;

// Each test here starts from a reset allocator and ends with a check that no blocks are live, so
// the challenges, solutions and reports made in a test body must be destroyed by the time it
// returns. A result kept in a static would fail TearDown. The tests turn what a reader returns
// into one string and compare that with a table, then cover round trips and failing allocations
// separately.
class TextForms : public AllocatorChecked {};

// "ok: <what was read>" or the message.
template <class T, class Show> std::string outcome(zun::Result<T> &result, Show show) {
  // `show` runs only on success, because value() on a failed Result would dereference a null
  // pointer, and so would error() on a good one. The parameter is a non-const reference, so
  // callers keep the Result in a named variable first.
  return result.ok() ? "ok: " + show(result.value()) : message_of(result.error());
}

// The rows pin both ends of each range: 18446744073709551615 (2^64 - 1) is read and one more is
// refused, and 100 percent is read while 101 is refused. Spaces and tabs around keys and values
// are accepted, but not inside a number, as "1 2" shows. Entries are numbered from 1 in the
// messages, and an empty entry still counts, so a trailing comma after two entries makes a faulty
// entry 3.
TEST_F(TextForms, TrackText) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"item_count=5,nonzero_percent=50", "ok: 5/50"},
      {"nonzero_percent=0,item_count=18446744073709551615", "ok: 18446744073709551615/0"},
      {" item_count = 7 ,\tnonzero_percent=100 ", "ok: 7/100"},
      {"item_count=007,nonzero_percent=09", "ok: 7/9"},
      {"item_count=5", "the Track lacks nonzero_percent"},
      {"nonzero_percent=5", "the Track lacks item_count"},
      {"item_count=1,item_count=2,nonzero_percent=5", "the Track gives item_count twice"},
      {"item_count=1,nonzero_percent=5,nonzero_percent=5", "the Track gives nonzero_percent twice"},
      {"item_count=1,nonzero_percent=5,seed=3",
       "unknown Track key \"seed\"; the keys are item_count and nonzero_percent"},
      {"item_count=1,,nonzero_percent=5", "entry 2 (\"\") has no '='"},
      {"", "entry 1 (\"\") has no '='"},
      {"item_count=1,nonzero_percent=5,", "entry 3 (\"\") has no '='"},
      {"item_count 5,nonzero_percent=5", "a string of the form 'key=value,key=value', but entry 1"},
      {"item_count=-1,nonzero_percent=5", "item_count must be a decimal number, found \"-1\""},
      {"item_count=+1,nonzero_percent=5", "item_count must be a decimal number, found \"+1\""},
      {"item_count=1 2,nonzero_percent=5", "item_count must be a decimal number, found \"1 2\""},
      {"item_count=,nonzero_percent=5", "item_count must be a decimal number, found \"\""},
      {"item_count=0x10,nonzero_percent=5", "item_count must be a decimal number, found \"0x10\""},
      {"item_count=18446744073709551616,nonzero_percent=5",
       "item_count must be at most 18446744073709551615, found 18446744073709551616"},
      {"item_count=1,nonzero_percent=101", "nonzero_percent must be at most 100, found 101"},
      {"item_count=1,nonzero_percent=99999999999", "nonzero_percent must be at most 100, found 99999999999"},
      {"item_count=1,nonzero_percent=5=5", "nonzero_percent must be a decimal number, found \"5=5\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto track = track_from_text(c.text);
    // The match is by substring, so a row may give just the telling part of a long message, as the
    // row without '=' in its first entry does.
    EXPECT_THAT(
        outcome(track,
                [](const Track &t) { return std::to_string(t.item_count) + "/" + std::to_string(t.nonzero_percent); }),
        HasSubstr(c.expected));
  }
  // The Track is text even inside JSON. An object with the right key is refused like a number or
  // null, and the message names the text form that was wanted.
  for (const json &value : {json(5), json::object({{"item_count", 5}}), json::array(), json(nullptr), json(true)}) {
    SCOPED_TRACE(value.dump());
    auto track = track_from_json(value);
    // This must be an ASSERT: error() may be called only on a failed Result, so the test has to
    // stop here if the value was read.
    ASSERT_FALSE(track.ok());
    EXPECT_THAT(message_of(track.error()), HasSubstr("a string of the form 'key=value,key=value'"));
  }
  EXPECT_EQ(track_from_json(json("item_count=3,nonzero_percent=4")).value(), (Track{3, 4}));
  // The tracks include zero and the largest item count. The writer puts no spaces in its text
  // although the reader accepts them, so reading is wider than writing, and the round trip is
  // promised from Track to text and back, not from arbitrary text.
  for (const Track &track : {Track{0, 0}, Track{12345, 100}, Track{UINT64_MAX, 7}}) {
    EXPECT_EQ(track_to_text(track).find(' '), std::string::npos);
    EXPECT_EQ(track_from_text(track_to_text(track)).value(), track);
  }
  EXPECT_EQ(track_to_text({5, 50}), "item_count=5,nonzero_percent=50");
}

TEST_F(TextForms, SeedHex) {
  // Byte k holds the value k, so no two bytes are alike and a swapped order or swapped digits
  // would show: byte 0 gives "00", byte 16 gives "10" and byte 31 gives "1f".
  Seed counting{};
  for (int k = 0; k < 32; ++k)
    counting[k] = static_cast<uint8_t>(k);
  EXPECT_EQ(seed_to_hex(counting), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Upper-case digits are read as well, though the writer gives lower case, so two different texts
  // can name the same seed.
  EXPECT_EQ(seed_from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F").value(), counting);
  EXPECT_EQ(message_of(seed_from_hex("00").error()), "a seed is 64 hexadecimal digits, found 2 characters");
  // 63 zeros and a 'g' make the right length, so the length check passes and the fault is the
  // character itself. Positions count from 0, which puts the last one at 63.
  EXPECT_EQ(message_of(seed_from_hex(std::string(63, '0') + "g").error()),
            "a seed is 64 hexadecimal digits, found a character that is not one at position 63");
}

TEST_F(TextForms, ChallengeRoundTrip) {
  // The sizes include zero items, where the arrays are empty, and a single item, which has no
  // partner to pair with.
  for (Track track : {Track{0, 50}, Track{1, 100}, Track{4, 50}, Track{37, 20}}) {
    SCOPED_TRACE(track_to_text(track));
    Seed seed{};
    seed[0] = 0xAB;
    // Setting the first and last bytes makes a reversed or shortened seed visible after the round
    // trip. The last byte is the item count, so the four tracks use different seeds; 37 items
    // gives 0x25.
    seed[31] = static_cast<uint8_t>(track.item_count);
    auto generated = generate_instance(seed, track);
    ASSERT_TRUE(generated.ok());
    const std::string text = challenge_to_json_text(generated.value());
    auto from_text = challenge_from_json_text(text);
    ASSERT_TRUE(from_text.ok()) << message_of(from_text.error());
    EXPECT_TRUE(from_text.value() == generated.value());
    // Equality alone would not notice spare capacity. A vector grown by doubling from 1 would end
    // at 64 for 37 items, whereas here the capacity must be 37.
    EXPECT_EQ(from_text.value().weights.capacity(), track.item_count) << "read at exact size";
    auto from_json = challenge_from_json(challenge_to_json(generated.value()));
    ASSERT_TRUE(from_json.ok()) << message_of(from_json.error());
    EXPECT_TRUE(from_json.value() == generated.value());
    // The text is parsed here by the JSON library rather than by the challenge reader, so a seed
    // that writer and reader both mangled in matching ways would still be caught.
    EXPECT_EQ(json::parse(text)["seed"], seed_to_hex(seed));
  }
  // Values generation never makes, but a file may hold.
  Challenge extreme = challenge_of({UINT32_MAX, 0}, {0, UINT32_MAX}, {{INT32_MIN, INT32_MAX}, {-1, 0}}, UINT32_MAX);
  // The matrix is neither symmetric (INT32_MAX against -1) nor zero on its diagonal (INT32_MIN),
  // and the reader must take it as it stands: it checks shapes and integer ranges, not whether
  // generation could have produced the values.
  auto back = challenge_from_json_text(challenge_to_json_text(extreme));
  ASSERT_TRUE(back.ok()) << message_of(back.error());
  EXPECT_TRUE(back.value() == extreme);
}

// The text reader and the reader of a parsed JSON value must give the same message for the same
// fault, so a change to the wording in one has to be made in the other too.
TEST_F(TextForms, ChallengeFaults) {
  // The quotes are part of the string, because the rows below paste it straight into JSON text.
  const std::string seed = "\"" + std::string(64, '0') + "\"";
  // A valid two-item challenge with one field replaced.
  auto with = [&](const std::string &field, const std::string &value) {
    json base = json::parse(R"({"item_count": 2, "weights": [1, 2], "values": [3, 4],
                                "pair_values": [[0, 5], [5, 0]], "max_weight": 1})");
    base["seed"] = std::string(64, '0');
    // dump() without an indent writes no spaces, which is what lets the search below look for a
    // quoted name followed directly by a colon.
    std::string text = base.dump();
    if (field.empty())
      return text;
    // The opening quote matters: without it a search for values would stop inside "pair_values",
    // which comes earlier because the library writes object keys in sorted order.
    const std::string key = "\"" + field + "\":";
    const size_t at = text.find(key) + key.size();
    size_t end = at;
    // Finds where the old value ends: at a comma outside brackets, or at the brace that closes the
    // whole object. For [[0,5],[5,0]] the inner commas are seen at depth 2 or 1 and passed over.
    // The last field, weights, has no comma after it, so the closing brace takes the depth to -1
    // and ends the scan. Brackets inside strings are not told apart, which is harmless because the
    // only string in the base is a run of zeros.
    for (int depth = 0; end < text.size(); ++end) {
      const char c = text[end];
      depth += (c == '[' || c == '{') - (c == ']' || c == '}');
      if (depth < 0 || (depth == 0 && c == ','))
        break;
    }
    // The new value is spliced in as raw text rather than set on the tree, so it keeps its exact
    // spelling and may be a number that the tree could not hold as an integer, such as
    // 18446744073709551616.
    return text.substr(0, at) + value + text.substr(end);
  };
  // Two rows are marked text_only. A tree keeps one of two equal keys, so the repeated seed would
  // vanish, and 18446744073709551616 would become a floating value and be shown differently in the
  // message.
  struct Case {
    std::string text, expected;
    bool text_only = false; // a document tree cannot hold it, or shows it otherwise
  } cases[] = {
      {with("", ""), "ok"},
      {"[]", "expected struct Challenge, found an array"},
      {"5", "expected struct Challenge, found a number"},
      {"\"x\"", "expected struct Challenge, found a string"},
      {"null", "expected struct Challenge, found null"},
      {R"({"seed": )" + seed + R"(, "colour": 1})", "unknown field identifier \"colour\" in struct Challenge"},
      {R"({"seed": )" + seed + R"(})", "struct Challenge lacks field item_count"},
      {R"({"seed": )" + seed + R"(, "seed": )" + seed + "}", "struct Challenge has field seed twice", true},
      {with("seed", "\"00\""), "field seed: a seed is 64 hexadecimal digits, found 2 characters"},
      {with("seed", "7"), "field seed: expected a string of 64 hexadecimal digits, found a number"},
      {with("item_count", "3"), "weights holds 2 entries but item_count is 3"},
      {with("item_count", "-1"), "field item_count: expected an integer from 0 to 18446744073709551615, found -1"},
      {with("item_count", "18446744073709551616"),
       "field item_count: expected an integer from 0 to 18446744073709551615, found 18446744073709551616", true},
      {with("item_count", "2.0"), "field item_count: expected an integer from 0 to 18446744073709551615, found 2.0"},
      {with("item_count", "\"2\""),
       "field item_count: expected an integer from 0 to 18446744073709551615, found a string"},
      {with("weights", "[1]"), "weights holds 1 entries but item_count is 2"},
      {with("weights", "[1, 4294967296]"),
       "field weights, entry 1: expected an integer from 0 to 4294967295, found 4294967296"},
      {with("weights", "[1, -2]"), "field weights, entry 1: expected an integer from 0 to 4294967295, found -2"},
      {with("weights", "[1, [2]]"), "field weights, entry 1: expected an integer from 0 to 4294967295, found an array"},
      {with("weights", "{}"), "field weights: expected an array of integers, found an object"},
      {with("values", "[1, 2, 3]"), "values holds 3 entries but item_count is 2"},
      {with("pair_values", "[[0, 5]]"), "pair_values holds 1 rows but item_count is 2"},
      {with("pair_values", "[[0, 5], [5]]"), "row 1 of pair_values holds 1 entries but item_count is 2"},
      {with("pair_values", "[[0, 5], 5]"),
       "field pair_values, row 1: expected a row (an array of integers), found a number"},
      {with("pair_values", "[[0, 2147483648], [5, 0]]"),
       "field pair_values, row 0, entry 1: expected an integer from -2147483648 to 2147483647, found 2147483648"},
      {with("pair_values", "[[0, 5], [-2147483649, 0]]"),
       "field pair_values, row 1, entry 0: expected an integer from -2147483648 to 2147483647, found -2147483649"},
      {with("pair_values", "[[0, [5]], [5, 0]]"), "field pair_values, row 0, entry 1: expected an integer"},
      {with("max_weight", "4294967296"),
       "field max_weight: expected an integer from 0 to 4294967295, found 4294967296"},
      {with("max_weight", "null"), "field max_weight: expected an integer from 0 to 4294967295, found null"},
      {"{\"seed\": ", "Challenge JSON: parse error"},
      {with("", "") + " x", "Challenge JSON: parse error"},
      {"", "Challenge JSON: parse error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto challenge = challenge_from_json_text(c.text);
    EXPECT_THAT(outcome(challenge, [](const Challenge &) { return std::string(); }), HasSubstr(c.expected));
    // json::parse throws on malformed text, so the rows that expect a parse error must stop before
    // it. They have no tree form to test.
    if (c.text_only || c.text.empty() || c.expected.starts_with("Challenge JSON"))
      continue;
    SCOPED_TRACE("from a JSON value");
    auto from_value = challenge_from_json(json::parse(c.text));
    EXPECT_THAT(outcome(from_value, [](const Challenge &) { return std::string(); }), HasSubstr(c.expected));
  }
}

// --- Solution text ---------------------------------------------------------------

std::string le64(uint64_t word) {
  std::string bytes;
  // Lowest byte first, whatever the byte order of the machine: le64(7) is 07 followed by seven
  // zero bytes, and 258 gives 02 01 and six zeros. The cast keeps the low eight bits of each
  // shifted word.
  for (int k = 0; k < 8; ++k)
    bytes.push_back(static_cast<char>(word >> (8 * k)));
  return bytes;
}

std::string zlib(const std::string &bytes) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
  // overwrites `size` with the length actually used.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  // An EXPECT rather than an ASSERT, because ASSERT returns without a value and cannot be used in
  // a function that returns a string.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(bytes.data()),
                      bytes.size(), 6),
            Z_OK);
  // Cuts off the unused tail. Left in place, its zero bytes would follow the stream, and the
  // reader refuses bytes after the end of the compressed data.
  out.resize(size);
  return out;
}

// Applies the outer two layers of the Solution text, zlib and then base64, to bytes the test
// chooses, so a fault can be planted in the serialisation while the layers around it stay valid.
std::string solution_text_of(const std::string &serialised) { return text::base64_encode(zlib(serialised)); }

// Items appear in their stored order, joined by commas without spaces. No items give an empty
// string, so outcome() then shows just "ok: ". The stored fixtures use this same spelling.
std::string show_items(const Solution &s) {
  std::string out;
  for (uint64_t item : s.selected_items)
    out += (out.empty() ? "" : ",") + std::to_string(item);
  return out;
}

TEST_F(TextForms, SolutionRoundTrip) {
  // The text form keeps order and repeats, as {3, 1, 2} and {5, 5} require, and does not judge
  // whether an item number is plausible: UINT64_MAX passes. Such checks cannot be left to this
  // reader.
  std::vector<std::vector<uint64_t>> lists = {{}, {0}, {3, 1, 2}, {UINT64_MAX, 0, 1ull << 40}, {5, 5}};
  std::vector<uint64_t> many;
  // A long list that is not in order: k = 12 gives 95028, and k = 13 gives 102947 - 100003 = 2944.
  // Its serialisation takes 1 + 8 + 20000 * 8 = 160009 bytes, far more than the short lists need.
  for (uint64_t k = 0; k < 20000; ++k)
    many.push_back(k * 7919 % 100003);
  lists.push_back(many);
  for (const auto &items : lists) {
    SCOPED_TRACE(items.size());
    Solution solution;
    for (uint64_t item : items)
      solution.selected_items.push_back(item);
    auto text = solution_to_text(solution);
    ASSERT_TRUE(text.ok());
    auto back = solution_from_text(text.value());
    ASSERT_TRUE(back.ok()) << message_of(back.error());
    EXPECT_TRUE(back.value() == solution);
    EXPECT_TRUE(solution_from_json(json(text.value())).value() == solution);
  }
}

// Texts written by earlier builds: each line holds the items and the text.
TEST_F(TextForms, StoredSolutionTextsStillRead) {
  // The path is joined by literal concatenation, so the build must define ZUN_KNAPSACK_TEST_DATA
  // as a quoted string.
  std::ifstream fixtures(ZUN_KNAPSACK_TEST_DATA "/solution_texts_v1.tsv");
  ASSERT_TRUE(fixtures.good());
  int lines = 0;
  for (std::string line; std::getline(fixtures, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    ++lines;
    // A line is the item list, one tab, then the text. The list must be spelled as show_items
    // writes it, for instance 7,9 with no space, because the two are compared as strings.
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    SCOPED_TRACE(line.substr(0, tab));
    auto solution = solution_from_text(line.substr(tab + 1));
    ASSERT_TRUE(solution.ok()) << message_of(solution.error());
    EXPECT_EQ(show_items(solution.value()), line.substr(0, tab));
  }
  // Without this floor, a fixture file holding nothing but comments would pass, since the loop
  // would have checked nothing.
  EXPECT_GE(lines, 3);
}

TEST_F(TextForms, SolutionFaults) {
  // The layout is a version byte, an item count and then the items, each number in eight bytes:
  // here 1 + 8 + 2 * 8 = 25 bytes for items 7 and 9.
  const std::string good = std::string(1, '\1') + le64(2) + le64(7) + le64(9);
  const std::string good_text = solution_text_of(good);
  std::string corrupt = zlib(good);
  // Index 4 lies past the two-byte zlib header, so the damage is in the compressed data and not in
  // the format marker. XOR with a nonzero value is certain to change the byte.
  corrupt[4] = static_cast<char>(corrupt[4] ^ 0x5A);
  // The rows work inwards through the layers: base64, then the compressed stream, then the
  // serialisation. For the two huge counts, 2^60 items would need 2^63 bytes, a size that still
  // fits in 64 bits, while UINT64_MAX items would need more than 64 bits can express, and the
  // expected messages differ.
  struct Case {
    const char *name;
    std::string text, expected;
  } cases[] = {
      {"a good text", good_text, "ok: 7,9"},
      {"surrounding whitespace", "\n " + good_text + "\r\n", "ok: 7,9"},
      {"no items", solution_text_of(std::string(1, '\1') + le64(0)), "ok: "},
      {"not base64", "!!!!", "the base64 text is malformed: '!' at position 0 is not a base64 character"},
      {"inner whitespace", good_text.substr(0, 4) + " " + good_text.substr(4), "the base64 text is malformed"},
      {"length not a multiple of 4", good_text.substr(1), "is not a multiple of 4"},
      {"padding in the middle", "AA==AAAA", "'=' at position 2 is not a base64 character"},
      {"non-canonical padding bits", "AB==", "the unused bits before its padding are not zero"},
      {"empty", "", "the compressed data ends early"},
      {"not zlib", text::base64_encode("hello world!"), "the compressed data is corrupt"},
      {"corrupt stream", text::base64_encode(corrupt), "the compressed data is corrupt"},
      {"truncated stream", text::base64_encode(zlib(good).substr(0, 10)), "the compressed data ends early"},
      {"bytes after the stream", text::base64_encode(zlib(good) + "x"), "bytes follow the end of the compressed data"},
      {"empty serialisation", solution_text_of(""), "the serialisation is empty"},
      {"unknown version", solution_text_of(std::string(1, '\2') + le64(0)),
       "its format version is 2, and this build reads version 1"},
      {"count cut short", solution_text_of(std::string(1, '\1') + "\3\0\0"),
       "the serialisation ends inside its item count"},
      {"count beyond the data", solution_text_of(std::string(1, '\1') + le64(3) + le64(7)),
       "its item count says 3 items, but the data holds 1"},
      {"a huge count and no data", solution_text_of(std::string(1, '\1') + le64(1ull << 60)),
       "its item count says 1152921504606846976 items, but the data holds 0"},
      {"an impossible count", solution_text_of(std::string(1, '\1') + le64(UINT64_MAX)),
       "its item count, 18446744073709551615, is impossibly large"},
      {"a partial item", solution_text_of(std::string(1, '\1') + le64(1) + "\7\0\0"),
       "its item count says 1 items, but the data holds 0 and a fraction"},
      {"more data than the count", solution_text_of(std::string(1, '\1') + le64(1) + le64(7) + le64(9)),
       "it holds more data than its item count says"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto solution = solution_from_text(c.text);
    const std::string seen = outcome(solution, show_items);
    EXPECT_THAT(seen, HasSubstr(c.expected));
    // A failure at any layer opens with the same sentence, and the detail follows its colon. The
    // substring check above covers the detail, this one the opening.
    if (!solution.ok())
      EXPECT_THAT(seen, testing::StartsWith("expected a base64 encoded, compressed, binary serialised Solution: "));
  }
  // A value that is not a string never reaches the base64 step, so its message goes on with ",
  // found " and not with a colon and a detail.
  for (const json &value : {json(5), json::array({1, 2}), json::object(), json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    auto solution = solution_from_json(value);
    ASSERT_FALSE(solution.ok());
    EXPECT_THAT(message_of(solution.error()),
                testing::StartsWith("expected a base64 encoded, compressed, binary serialised Solution, found "));
  }
}

TEST_F(TextForms, DecompressionIsBoundedByTheData) {
  // A megabyte of zeros after a count of one compresses to about a kilobyte;
  // the reader stops once the output passes the count's claim.
  const std::string bomb = std::string(1, '\1') + le64(1) + std::string(1 << 20, '\0');
  // The data expands to 1 + 8 + 1048576 = 1048585 bytes, while a count of one accounts for only 1
  // + 8 + 8 = 17. The fault must be reported as surplus data, not as a failure to obtain memory.
  auto solution = solution_from_text(solution_text_of(bomb));
  ASSERT_FALSE(solution.ok());
  EXPECT_THAT(message_of(solution.error()), HasSubstr("it holds more data than its item count says"));
  // SetUp reset the allocator, so the figure belongs to this test alone. A reader that buffered
  // the whole expanded megabyte through this allocator would go far over the limit.
  EXPECT_LT(zun_host::CheckingAllocator::instance().stats().bytes_requested, 4096u)
      << "nothing sized by the claim reaches the host heap";
}

// --- SolutionData ------------------------------------------------------------------

TEST_F(TextForms, SolutionData) {
  // Items use the full unsigned 64-bit range: 18446744073709551615 is read and the next integer is
  // refused. Both missing and unknown fields are errors, and entries are counted from 0 in the
  // messages.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"items": [4, 0, 18446744073709551615]})", "ok: 4,0,18446744073709551615"},
      {R"({"items": []})", "ok: "},
      {R"([1, 2])", "expected struct SolutionData, found an array"},
      {R"("x")", "expected struct SolutionData, found a string"},
      {R"({})", "struct SolutionData lacks field items"},
      {R"({"items": [], "extra": 1})", "unknown field identifier \"extra\" in struct SolutionData"},
      {R"({"items": 3})", "field items: expected an array of integers, found a number"},
      {R"({"items": [1, -1]})", "field items, entry 1: expected an integer from 0 to 18446744073709551615, found -1"},
      {R"({"items": [1.5]})", "field items, entry 0: expected an integer from 0 to 18446744073709551615, found 1.5"},
      {R"({"items": [18446744073709551616]})", "field items, entry 0: expected an integer"},
      {R"({"items": ["1"]})",
       "field items, entry 0: expected an integer from 0 to 18446744073709551615, found a string"},
      {R"({"items": [)", "SolutionData JSON: parse error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto data = solution_data_from_json_text(c.text);
    EXPECT_THAT(outcome(data,
                        [](const SolutionData &d) {
                          // Copies the items into a Solution so that show_items can print them;
                          // SolutionData holds its list under another name.
                          Solution s;
                          for (uint64_t item : d.items)
                            s.selected_items.push_back(item);
                          return show_items(s);
                        }),
                HasSubstr(c.expected));
  }

  SolutionData data;
  // Unsorted on purpose, so a conversion that sorted the items would fail the comparisons below. 1
  // << 50 is 1125899906842624, the last number in the expected string.
  for (uint64_t item : {9ull, 1ull, 1ull << 50})
    data.items.push_back(item);
  auto back = solution_data_from_json_text(solution_data_to_json_text(data));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value() == data);
  auto solution = solution_from_data(data);
  ASSERT_TRUE(solution.ok());
  EXPECT_EQ(show_items(solution.value()), "9,1,1125899906842624");
  // Closes the loop: data to JSON and back, then to a Solution and back to data, with the list
  // unchanged at the end.
  EXPECT_TRUE(solution_data_from_solution(solution.value()).value() == data);
}

} // namespace
} // namespace knapsack_test

namespace knapsack_test {
namespace {

// Every allocation of the readers may fail: each failure is a clear error, and
// nothing obtained before it is kept.
TEST_F(TextForms, ReadersWhenMemoryCannotBeHad) {
  // The instance and its text are made before any failure is set up, so the failing requests fall
  // in the reader and not in the preparation.
  auto generated = generate_instance({}, {6, 50});
  ASSERT_TRUE(generated.ok());
  const std::string challenge_text = challenge_to_json_text(generated.value());
  auto &allocator = zun_host::CheckingAllocator::instance();
  // The callback runs once for each attempt and must accept both outcomes, returning whether the
  // read succeeded. Its challenge is destroyed on return, so one attempt leaves nothing behind for
  // the next.
  const auto failures = zun_host::fail_each_request_in_turn(allocator, [&] {
    auto challenge = challenge_from_json_text(challenge_text);
    if (!challenge.ok())
      EXPECT_EQ(message_of(challenge.error()), "cannot obtain memory for the challenge");
    else
      EXPECT_TRUE(challenge.value() == generated.value());
    return challenge.ok();
  });
  // The count is dereferenced on the next line, so an empty optional has to stop the test here.
  ASSERT_TRUE(failures.has_value());
  // A six-item challenge alone holds nine vectors: weights, values, the outer pair_values and its
  // six rows. The floor shows that failures were tried deep into the read and not just at its
  // first request.
  EXPECT_GT(*failures, 10u);

  const auto solution = solution_of({4, 1, 3});
  // Written before the failure is armed; otherwise the writer could use up the failing request.
  const std::string solution_text = solution_to_text(solution).value();
  allocator.fail_nth_request(1);
  auto read = solution_from_text(solution_text);
  // Set back directly after the read and before the checks, so that the read alone runs under the
  // armed failure.
  allocator.fail_nth_request(0);
  ASSERT_FALSE(read.ok());
  // The message can name 3 items only if the text was decoded and its count read before the
  // request failed, so the first request the allocator sees is the one for the item list.
  EXPECT_EQ(message_of(read.error()),
            "expected a base64 encoded, compressed, binary serialised Solution: memory for 3 items cannot be had");
}

} // namespace
} // namespace knapsack_test
