// PLACEHOLDER until the reader lands.
#pragma once
#include <string_view>
#include <variant>
#include "zun/host_allocator.hpp"
namespace zun::json {
class Object {};
struct ParseError { host_string message; uint64_t line = 0, column = 0; };
// Holds exactly one alternative, so callers test for ParseError before they take the Object.
std::variant<Object, ParseError> parse_object(std::string_view text);
}
