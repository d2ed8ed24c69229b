// Record values compared without rounding: what verify and merge count as the
// same figure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zun_host/record.hpp"

namespace {

using nlohmann::json;

TEST(ExactlyEqual, NumbersAreEqualOnlyAsTheSameExactValue) {
  struct Case {
    const char *a, *b;
    bool equal;
  };
  const Case cases[] = {
      {"5", "5", true},
      {"5", "5.0", true}, // a float field written as an integer
      {"0", "-0.0", true},
      {"9223372036854775808", "-9223372036854775808", false}, // 2^63 against -2^63
      {"18446744073709551615", "-1", false},
      {"13204915094877958000", "1.3204915094877958e19", false}, // the float is 13204915094877958144
      {"13204915094877958144", "1.3204915094877958e19", true},
      {"18446744073709551615", "1.8446744073709552e19", false}, // 2^64 as a float
      {"1", "1.5", false},
      {"1", "true", false},
      {"null", "0", false},
      {"\"1\"", "1", false},
      {"[1, [2, {\"a\": 3}]]", "[1, [2, {\"a\": 3.0}]]", true},
      {"[1, [2, {\"a\": 3}]]", "[1, [2, {\"a\": -3}]]", false},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": null}", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zun_host::exactly_equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(zun_host::exactly_equal(json::parse(c.b), json::parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

} // namespace
