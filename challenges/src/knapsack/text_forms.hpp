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

// "item_count=N,nonzero_percent=P": comma-separated key=value entries, keys in
// any order. Refused, each with its own message: a missing, repeated or unknown
// key; an empty entry or one without '=' (so no trailing comma); a value that
// is not plain decimal digits (no sign, no spaces inside; leading zeros are
// fine); item_count above 2^64 - 1 or nonzero_percent above 100. Spaces and
// tabs around keys and values are ignored. The writer gives the form above.
zun::Result<Track> track_from_text(std::string_view text);
// A JSON value holding that string; any other kind of value is refused.
zun::Result<Track> track_from_json(const nlohmann::json &value);
std::string track_to_text(const Track &track);

// {"seed": "<64 hex digits>", "item_count": n, "weights": [...], "values": [...],
//  "pair_values": [[...], ...], "max_weight": m}: every field present, none
// twice (in text; a JSON value has already kept one of them), no other field; integers only, each within its field's type; weights, values and
// every row of pair_values have item_count entries, and pair_values has
// item_count rows. Nothing else (symmetry, ranges of generation) is required.
// Memory grows with the entries actually read, never with item_count.
zun::Result<Challenge> challenge_from_json(const nlohmann::json &value);
zun::Result<Challenge> challenge_from_json_text(std::string_view text);
nlohmann::json challenge_to_json(const Challenge &challenge);
std::string challenge_to_json_text(const Challenge &challenge);

// Base64 (standard alphabet, '=' padded, canonical) of a zlib stream of the
// serialisation, format version 1:
//   byte 0        the format version (1); a reader refuses versions it does not know
//   bytes 1-8     n, the number of selected items, little-endian
//   then n times  one selected item, 8 bytes little-endian, in the record's order
// Whitespace before and after the text is ignored; inside it is refused. The
// serialisation must be exactly 9 + 8n bytes, and the stream must end with it.
inline constexpr uint8_t kSolutionFormatVersion = 1;
zun::Result<Solution> solution_from_text(std::string_view text);
// A JSON string holding that text; any other kind of value is refused.
zun::Result<Solution> solution_from_json(const nlohmann::json &value);
zun::Result<std::string> solution_to_text(const Solution &solution);

// {"items": [...]}: the selected items, unsigned 64-bit integers; the field
// required, no other field allowed.
zun::Result<SolutionData> solution_data_from_json(const nlohmann::json &value);
zun::Result<SolutionData> solution_data_from_json_text(std::string_view text);
nlohmann::json solution_data_to_json(const SolutionData &data);
std::string solution_data_to_json_text(const SolutionData &data);

zun::Result<Solution> solution_from_data(const SolutionData &data);
zun::Result<SolutionData> solution_data_from_solution(const Solution &solution);

} // namespace zun_challenges::knapsack
