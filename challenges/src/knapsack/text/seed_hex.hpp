// The text form of a seed: 64 hexadecimal digits, two per byte, byte 0 first;
// either case is read, lower case is written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack {

using Seed = std::array<uint8_t, 32>;

zun::Result<Seed> seed_from_hex(std::string_view text);
std::string seed_to_hex(const Seed &seed);

} // namespace zun_challenges::knapsack
