// The text forms of the knapsack records, for host-side tools only (library
// zun_challenges_text; never linked into a module): Track as
// "item_count=N,nonzero_percent=P", Challenge and SolutionData as JSON objects of
// named fields, Solution as base64 of a zlib-compressed binary serialisation.
// Readers never trust a size the input claims; every fault is an ErrorReport
// whose message names it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "knapsack/records.hpp"
#include "zun/error_report.hpp"

namespace zun_challenges::knapsack {

using Seed = std::array<uint8_t, 32>;

// 64 hexadecimal digits, two per byte, byte 0 first; either case is read,
// lower case is written.
zun::Result<Seed> seed_from_hex(std::string_view text);
std::string seed_to_hex(const Seed &seed);

// "item_count=N,nonzero_percent=P": keys in any order, each exactly once;
// spaces and tabs around keys and values are ignored; numbers are plain
// decimal digits; nonzero_percent lies in 0 to 100.
zun::Result<Track> track_from_text(std::string_view text);
// A JSON value holding that string; any other kind of value is refused.
zun::Result<Track> track_from_json(const nlohmann::json &value);
std::string track_to_text(const Track &track);

// {"seed": "<64 hex digits>", "item_count": n, "weights": [...], "values": [...],
//  "pair_values": [[...], ...], "max_weight": m}: every field required, no other
// field allowed; weights, values and every row of pair_values have item_count
// entries, and pair_values has item_count rows.
zun::Result<Challenge> challenge_from_json(const nlohmann::json &value);
zun::Result<Challenge> challenge_from_json_text(std::string_view text);
nlohmann::json challenge_to_json(const Challenge &challenge);
std::string challenge_to_json_text(const Challenge &challenge);

// Base64 (standard alphabet, padded) of a zlib stream of: one format version
// byte (1), the item count as 8 bytes little-endian, then each selected item as
// 8 bytes little-endian.
inline constexpr uint8_t kSolutionFormatVersion = 1;
zun::Result<Solution> solution_from_text(std::string_view text);
// A JSON string holding that text; any other kind of value is refused.
zun::Result<Solution> solution_from_json(const nlohmann::json &value);
zun::Result<std::string> solution_to_text(const Solution &solution);

// {"items": [...]}: the field required, no other field allowed.
zun::Result<SolutionData> solution_data_from_json(const nlohmann::json &value);
zun::Result<SolutionData> solution_data_from_json_text(std::string_view text);
nlohmann::json solution_data_to_json(const SolutionData &data);
std::string solution_data_to_json_text(const SolutionData &data);

zun::Result<Solution> solution_from_data(const SolutionData &data);
zun::Result<SolutionData> solution_data_from_solution(const Solution &solution);

} // namespace zun_challenges::knapsack
