// Building messages in host memory, without locale or iostream.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include "zun_memory/host_allocator.hpp"

namespace zun {

// Unsigned digits in `base`: no sign, leading zeros or grouping.
inline void append_digits(host_string &out, uint64_t number, int base) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, number, base).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Plain unsigned decimal, as every message prints numbers.
inline void append_decimal(host_string &out, uint64_t number) { append_digits(out, number, 10); }

// Lower-case hexadecimal after "0x", for addresses.
inline void append_hex(host_string &out, uint64_t number) {
  out.append("0x");
  append_digits(out, number, 16);
}

// The value of one hexadecimal digit of either case, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace zun
