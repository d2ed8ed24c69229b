// What every text form's reader shares: an ErrorReport from a message, decimal
// numbers in messages, and how a JSON value or parse error is named in one.
// Internal to zun_challenges_text.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "zun/error_report.hpp"

namespace zun_challenges::knapsack::text {

inline zun::ErrorReport fail(const std::string &message) { return zun::ErrorReport::from_message(message); }

inline std::string decimal(uint64_t number) { return std::to_string(number); }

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
