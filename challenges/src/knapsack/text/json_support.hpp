// What the JSON text forms share besides text_support.hpp: how a JSON value or
// a parse error is named in a message. Apart from it because the JSON header
// costs more to compile than a small text form. Internal to zun_challenges_text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "knapsack/text/text_support.hpp"

namespace zun_challenges::knapsack::text {

inline const char *kind_of(const nlohmann::json &value) {
  using nlohmann::json;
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
inline std::string parse_fault(const nlohmann::json::exception &error) {
  std::string what = error.what();
  const auto end_of_code = what.find("] ");
  return end_of_code == std::string::npos ? what : what.substr(end_of_code + 2);
}

} // namespace zun_challenges::knapsack::text
