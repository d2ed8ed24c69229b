// Building messages in host memory, without locale or iostream.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include "zun/host_allocator.hpp"

namespace zun {

// Plain unsigned decimal: no sign, leading zeros or grouping.
inline void append_decimal(host_string &out, uint64_t number) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

} // namespace zun
