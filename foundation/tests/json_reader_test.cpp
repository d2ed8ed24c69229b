// The hyperparameters reader: its strictness cases (files under json_cases/,
// judged by folder), the map it builds, its error texts and positions, the
// typed accessors, and its memory, all on the checking allocator.
#include "json_test_support.hpp"

#include <map>
#include <string>
#include <vector>

#include "zun/abi.h"

namespace {

using zun_json_test::JsonReader;
using zun_json_test::parse_and_render;

namespace fs = std::filesystem;

// The folder name is the verdict. An entry under accept must parse to an Object and one under
// reject to a ParseError, so a new case needs a file and no code here.
TEST_F(JsonReader, CaseFilesAreJudgedByTheirFolder) {
  int seen = 0;
  for (const auto *outcome : {"accept", "reject"}) {
    const bool accept = std::string_view(outcome) == "accept";
    for (const auto &entry : fs::directory_iterator(fs::path(ZUN_JSON_CASES_DIR) / outcome)) {
      SCOPED_TRACE(entry.path().filename().string());
      const std::string text = zun_json_test::read_file(entry.path());
      {
        // `parsed` lives in a block of its own, so that its whole tree is released before the heap
        // check after the block. The message on the next check is built only when that check
        // fails, and with `accept` set a failure means a ParseError is held, so the pointer is not
        // null there.
        auto parsed = zun::json::parse_object(text);
        EXPECT_EQ(std::holds_alternative<zun::json::Object>(parsed), accept)
            << (accept ? std::string(std::get_if<zun::json::ParseError>(&parsed)->message) : "accepted");
      }
      zun_json_test::expect_heap_clean();
      ++seen;
    }
  }
  // With both folders empty the loops would check nothing and still pass; the count turns that
  // into a failure.
  EXPECT_GT(seen, 0);
}

TEST_F(JsonReader, BuildsTheOrderedMap) {
  struct Case {
    std::string_view text, rendered;
  };
  // In the last row `-0` has neither fraction nor exponent, so it takes the integer path, where
  // the sign is recorded as `v < 0` and is lost for zero. `-0.0` becomes a double and keeps its
  // sign, and `1E2` is a double because of its exponent alone. `0e+1` is a true zero, not an
  // underflow, since its digits are all zero.
  const Case cases[] = {
      {"{}", "{}"},
      {" \t\r\n{}\r\n\t ", "{}"},
      // The last duplicate wins, and keys come out ascending.
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"o":{"y":1,"x":[true,false,null],"y":"s"}})", R"({"o":{"x":[true,false,null],"y":"s"}})"},
      // Byte order: a key before every longer key it begins, high bytes after ASCII.
      {"{\"ab\":1,\"a\":2,\"\xC3\xA9\":3,\"B\":4,\"\":5,\"a\\u0000\":6}",
       R"({"":5,"B":4,"a":2,"a\x00":6,"ab":1,"\xC3\xA9":3})"},
      // Keys compare decoded: an escaped and a raw spelling are one key.
      {R"({"\u0041":1,"A":2})", R"({"A":2})"},
      {R"({"a":[],"b":{},"c":[[]],"d":[{}]})", R"({"a":[],"b":{},"c":[[]],"d":[{}]})"},
      {R"({"i":-0,"f":-0.0,"e":1E2,"g":2.5e-3,"z":0e+1})", R"({"e":100.0,"f":-0.0,"g":0.0025,"i":0,"z":0.0})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_and_render(c.text), c.rendered);
  }
}

TEST_F(JsonReader, ManyMembersInAnyOrderComeOutSortedWithTheLastDuplicate) {
  // Sizes around powers of two, keys in a scrambled order with repeats, checked
  // against a reference map.
  for (int n : {2, 3, 7, 8, 9, 31, 64, 65, 100, 1000}) {
    SCOPED_TRACE(n);
    std::map<std::string, int> reference;
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
      // 7919 is prime and larger than any modulus used here, so the first n/2+1 steps visit each
      // key once and the later ones repeat them. For n = 8 the modulus is 5 and the keys run 0, 4,
      // 3, 2, 1, 0, 4, 3, so k0 ends as 5 and k3 as 7.
      const std::string key = "k" + std::to_string((i * 7919) % (n / 2 + 1));
      reference[key] = i;
      text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
    }
    text += "}";
    std::string expected = "{";
    // The map orders its string keys bytewise, as the reader does: k10 comes before k2 on both
    // sides.
    for (const auto &[key, value] : reference)
      expected += (expected.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(value);
    expected += "}";
    EXPECT_EQ(parse_and_render(text), expected);
  }
}

TEST_F(JsonReader, RejectsWithTheFaultAndItsPosition) {
  struct Case {
    std::string_view text, fault;
    uint64_t line, column;
  };
  // The prefix appears only for the "expected" faults met at the end of the text. An unterminated
  // string also stops there but is reported without it.
  const std::string_view end_value = "unexpected end of input, expected a value";
  const std::string_view not_object = "expected `{` (the text must be one JSON object)";
  const std::string_view digit = "expected a digit";
  const std::string_view trailing_comma = "trailing comma before a closing bracket";
  const std::string_view surrogate = "unpaired surrogate in a `\\u` escape";
  const std::string_view literal = "invalid literal (expected true, false or null)";
  // Columns count bytes from 1. Some faults point at the byte that stopped the reading: in
  // `{"a":1,}` that is the brace at 8, not the comma. Others go back to the start of their token:
  // `01` is reported at its zero, column 6, and a lone surrogate at its backslash. A bad
  // hexadecimal digit is reported at the digit itself.
  const Case cases[] = {
      {"", end_value, 1, 1},
      {"   ", end_value, 1, 4},
      {"\t\r\n", end_value, 2, 1},
      {"null", not_object, 1, 1},
      {"[]", not_object, 1, 1},
      {"7", not_object, 1, 1},
      {" \"a\"", not_object, 1, 2},
      {"\f{}", not_object, 1, 1},
      {"\xEF\xBB\xBF{}", not_object, 1, 1},
      {"{} x", "unexpected bytes after the object", 1, 4},
      {"{}{}", "unexpected bytes after the object", 1, 3},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":1,})", trailing_comma, 1, 8},
      {R"({"a":[1,]})", trailing_comma, 1, 9},
      {R"({"a":1)", "unexpected end of input, expected `,` or `}`", 1, 7},
      {R"({"a":[1)", "unexpected end of input, expected `,` or `]`", 1, 8},
      {R"({"a":[1 2]})", "expected `,` or `]`", 1, 9},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{", "unexpected end of input, expected a string key", 1, 2},
      {"{1:2}", "expected a string key", 1, 2},
      {"{'a':2}", "expected a string key", 1, 2},
      {R"({"a":})", "expected a value", 1, 6},
      {R"({"a":)", end_value, 1, 6},
      {R"({"a":.5})", "expected a value", 1, 6},
      {R"({"a":+1})", "expected a value", 1, 6},
      // Lines end at a line feed only; a carriage return is one more column.
      {"{\n  \"a\": tru\n}", literal, 2, 8},
      {"{\r\n\"a\":\r\n nul}", literal, 3, 2},
      {R"({"a":True})", "expected a value", 1, 6},
      {R"({"a":01})", "leading zeros are not allowed", 1, 6},
      {R"({"a":-})", digit, 1, 7},
      {R"({"a":1.})", digit, 1, 8},
      {R"({"a":1e+})", digit, 1, 9},
      {R"({"a":1.5e)", "unexpected end of input, expected a digit", 1, 10},
      {R"({"a":18446744073709551616})", "integer outside the 64-bit range", 1, 6},
      {R"({"a":-9223372036854775809})", "integer outside the 64-bit range", 1, 6},
      {R"({"a":1e400})", "number outside the range of a double", 1, 6},
      {R"({"a":-1e-400})", "number outside the range of a double", 1, 6},
      {R"({"a":"x)", "unterminated string", 1, 8},
      {R"({"a":"x\)", "unterminated string", 1, 9},
      {"{\"a\":\"\x01\"}", "unescaped control character in a string", 1, 7},
      {R"({"a":"\q"})", "invalid escape sequence", 1, 7},
      {R"({"a":"\u12G4"})", "expected four hexadecimal digits after `\\u`", 1, 11},
      {R"({"a":"\u12)", "unexpected end of input, expected four hexadecimal digits after `\\u`", 1, 11},
      {R"({"a":"\ud800"})", surrogate, 1, 7},
      {R"({"a":"\ud800\u0041"})", surrogate, 1, 7},
      {R"({"a":"\udc00\ud800"})", surrogate, 1, 7},
      {R"({"\uD83Dx":1})", surrogate, 1, 3},
  };
  for (const auto &c : cases) {
    // PrintToString escapes control and non-ASCII bytes, so the trace stays readable for texts
    // such as a bare tab and line feed.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto parsed = zun::json::parse_object(c.text);
    const auto *error = std::get_if<zun::json::ParseError>(&parsed);
    // The checks below dereference `error`, so this one has to end the test instead of going on.
    ASSERT_NE(error, nullptr);
    const std::string expected =
        std::string(c.fault) + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column);
    EXPECT_EQ(std::string_view(error->message), expected);
    EXPECT_EQ(error->line, c.line);
    EXPECT_EQ(error->column, c.column);
  }
  // An empty record may carry no buffer at all.
  EXPECT_TRUE(std::holds_alternative<zun::json::ParseError>(zun::json::parse_object(std::string_view())));
}

// Repeats `open` and `close` around `inner`: "[", "", "]" and 2 give `[[]]`. An `inner` of `{}` is
// itself one more level, so 126 wrappers around it make 127 objects.
std::string nest(std::string_view open, std::string_view inner, std::string_view close, int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i)
    text += open;
  text += inner;
  for (int i = 0; i < levels; ++i)
    text += close;
  return text;
}

TEST_F(JsonReader, NestsAtMost127LevelsWithTheTopObjectFirst) {
  const std::string too_deep = "nesting deeper than 127 levels at line 1 column ";
  // The top object and 126 arrays, then one more.
  const std::string arrays = "{\"a\":" + nest("[", "", "]", 126) + "}";
  EXPECT_EQ(parse_and_render(arrays), arrays);
  // The key part takes 5 bytes, so the brackets start at column 6 and the 127th is at 132. The top
  // object is level 1 and that bracket would open level 128, so it is refused before any array is
  // built for it.
  EXPECT_EQ(parse_and_render("{\"a\":" + nest("[", "", "]", 127) + "}"), "error: " + too_deep + "132");
  // 127 objects, then one more.
  EXPECT_EQ(parse_and_render(nest("{\"a\":", "{}", "}", 126)), nest("{\"a\":", "{}", "}", 126));
  // Each of the 127 wrappers opens with 5 bytes, which puts the refused inner brace at column 636.
  EXPECT_EQ(parse_and_render(nest("{\"a\":", "{}", "}", 127)), "error: " + too_deep + std::to_string(5 * 127 + 1));
  // Far too deep and never closed: rejected at the 128th level, with no deep recursion.
  EXPECT_EQ(parse_and_render("{\"a\":" + std::string(1000000, '[')), "error: " + too_deep + "132");
}

TEST_F(JsonReader, DecodesStringsAndKeepsRawBytes) {
  const char text[] = R"({"s":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000|)"
                      "\xFF\xC0\x80\x7F"
                      R"("})";
  auto parsed = zun::json::parse_object(std::string_view(text, sizeof text - 1));
  const auto *object = std::get_if<zun::json::Object>(&parsed);
  ASSERT_NE(object, nullptr);
  const auto s = object->find("s")->as_string();
  ASSERT_TRUE(s.has_value());
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length, where a plain pointer would end at the embedded null. The
  // pair d83d, de00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the four bytes F0 9F 98 80.
  // The raw bytes after the bar are not valid UTF-8 and must come through unchanged.
  EXPECT_EQ(*s, "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0|\xFF\xC0\x80\x7F"sv);
}

TEST_F(JsonReader, TypedAccessorsAnswerOnlyForTheirKindAndExactValues) {
  auto parsed = zun::json::parse_object(R"({"min":-9223372036854775808,"max":18446744073709551615,
    "odd53":9007199254740993,"pow63":9223372036854775808,"one":1,"half":0.5,"t":true,"s":"x",
    "n":null,"arr":[1,2],"obj":{"k":false}})");
  const auto *object = std::get_if<zun::json::Object>(&parsed);
  ASSERT_NE(object, nullptr);
  // Dereferences the lookup unchecked, so it is only for keys present in the text; absent keys go
  // through `find` directly.
  const auto &at = [&](std::string_view key) -> const zun::json::Value & { return *object->find(key); };
  EXPECT_EQ(object->size(), 11u);
  // The binary search for "mi" lands on "min", and only the equality test after it turns that into
  // absent. "zzz" runs off the end instead.
  EXPECT_EQ(object->find("mi"), nullptr);
  EXPECT_EQ(object->find("zzz"), nullptr);

  EXPECT_EQ(at("min").as_int64(), INT64_MIN);
  EXPECT_EQ(at("min").as_uint64(), std::nullopt);
  // The magnitude is 2^63, which is 1 once its trailing zero bits are dropped, so the conversion
  // is exact.
  EXPECT_EQ(at("min").as_double(), -9223372036854775808.0);
  EXPECT_EQ(at("max").as_uint64(), UINT64_MAX);
  EXPECT_EQ(at("max").as_int64(), std::nullopt);
  EXPECT_EQ(at("max").as_double(), std::nullopt); // no double holds 2^64 - 1
  // 2^53 + 1 is odd, so no bits can be dropped and it needs 54 bits of significand.
  EXPECT_EQ(at("odd53").as_double(), std::nullopt);
  EXPECT_EQ(at("pow63").as_double(), 9223372036854775808.0);
  EXPECT_TRUE(at("one").is_integer());
  EXPECT_EQ(at("one").as_double(), 1.0);
  EXPECT_TRUE(at("half").is_floating() && at("half").is_number());
  EXPECT_EQ(at("half").as_double(), 0.5);
  // Only integers cross over to double, and only when exact; a floating value never answers as an
  // integer.
  EXPECT_EQ(at("half").as_int64(), std::nullopt);
  EXPECT_EQ(at("half").as_uint64(), std::nullopt);
  EXPECT_EQ(at("t").as_bool(), true);
  EXPECT_EQ(at("t").as_int64(), std::nullopt);
  EXPECT_EQ(at("s").as_string(), "x");
  EXPECT_EQ(at("s").as_bool(), std::nullopt);
  EXPECT_TRUE(at("n").is_null());
  EXPECT_EQ(at("n").as_string(), std::nullopt);
  ASSERT_NE(at("arr").as_array(), nullptr);
  EXPECT_EQ(at("arr").as_array()->size(), 2u);
  EXPECT_EQ(at("arr").as_object(), nullptr);
  ASSERT_NE(at("obj").as_object(), nullptr);
  EXPECT_EQ(at("obj").as_object()->find("k")->as_bool(), false);
  EXPECT_EQ(at("obj").as_array(), nullptr);
}

TEST_F(JsonReader, ReleasesAReplacedValueAtOnce) {
  // Ten duplicates of a 1000-byte value: at most two alive at a time.
  const std::string big(1000, 'x');
  std::string text = "{";
  for (int i = 0; i < 10; ++i)
    text += (i ? ",\"k\":\"" : "\"k\":\"") + big + "\"";
  text += "}";
  // Both counters restart here, after the input is built, so the peak covers the parsing alone.
  __max_memory_usage = __curr_memory_usage = 0;
  auto parsed = zun::json::parse_object(text);
  ASSERT_TRUE(std::holds_alternative<zun::json::Object>(parsed));
  // A new value is fully read before it replaces the old one, so two of them, some 2000 bytes,
  // must fit. A third held at the same time would break the limit.
  EXPECT_LT(__max_memory_usage, 3000);
}

TEST_F(JsonReader, ReleasesEverythingOnEveryRejection) {
  // Faults deep inside partly built values, after many allocations.
  const std::string prefix = R"({"a":[{"b":"long string beyond the short buffer","c":[1,2,3]},{"d":{"e":[)";
  // Each tail stops at a different point: at the end of the text, after a closed array, after a
  // comma, inside a string, in a literal, or in a number.
  for (std::string_view tail : {"", "]", "1,}", "\"\\x\"", "nul", "01", "1e400"}) {
    SCOPED_TRACE(std::string(tail));
    EXPECT_EQ(parse_and_render(prefix + std::string(tail)).substr(0, 7), "error: ");
    // Checked within the loop, so that a leak is traced to the tail that caused it.
    zun_json_test::expect_heap_clean();
  }
}

} // namespace
