// Shared by the JSON reader's tests: a fixture that checks the host heap after
// every test, a compact rendering of parsed values, and reading case files.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "zun_foundation/json.hpp"
#include "zun_host/checking_allocator.hpp"

namespace zun_json_test {

inline zun_host::CheckingAllocator &heap() { return zun_host::CheckingAllocator::instance(); }

// Nothing left allocated and no release of the wrong size, after each case.
inline void expect_heap_clean() {
  EXPECT_EQ(heap().stats().blocks_live, 0u) << testing::PrintToString(heap().live_blocks());
  EXPECT_TRUE(heap().faults().empty()) << testing::PrintToString(heap().faults());
}

class JsonReader : public testing::Test {
protected:
  void SetUp() override { heap().reset(); }
  void TearDown() override { expect_heap_clean(); }
};

inline void render_string(std::string &out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// JSON-like, with floating values always showing a point or an exponent so the
// two number kinds stay apart, and non-ASCII bytes as \xHH.
inline void render(std::string &out, const zun::json::Value &v) {
  using zun::json::Kind;
  switch (v.kind()) {
  case Kind::null:
    out += "null";
    break;
  case Kind::boolean:
    out += *v.as_bool() ? "true" : "false";
    break;
  case Kind::integer:
    out += v.as_int64() ? std::to_string(*v.as_int64()) : std::to_string(*v.as_uint64());
    break;
  case Kind::floating: {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, *v.as_double()).ptr;
    std::string text(digits, end);
    if (text.find_first_of(".e") == std::string::npos)
      text += ".0";
    out += text;
    break;
  }
  case Kind::string:
    render_string(out, *v.as_string());
    break;
  case Kind::array: {
    out += '[';
    const char *sep = "";
    for (const auto &item : *v.as_array()) {
      out += sep;
      render(out, item);
      sep = ",";
    }
    out += ']';
    break;
  }
  case Kind::object: {
    out += '{';
    const char *sep = "";
    for (const auto &member : *v.as_object()) {
      out += sep;
      render_string(out, member.key());
      out += ':';
      render(out, member.value());
      sep = ",";
    }
    out += '}';
    break;
  }
  }
}

// The rendering of an accepted text, or "error: <message>".
inline std::string parse_and_render(std::string_view text) {
  auto parsed = zun::json::parse_object(text);
  if (auto *error = std::get_if<zun::json::ParseError>(&parsed))
    return "error: " + std::string(error->message);
  std::string out;
  render(out, zun::json::Value::object(std::move(*std::get_if<zun::json::Object>(&parsed))));
  return out;
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace zun_json_test
