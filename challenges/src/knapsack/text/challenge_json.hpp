// The JSON form of a Challenge:
//   {"seed": "<64 hex digits>", "item_count": n, "weights": [...], "values": [...],
//    "pair_values": [[...], ...], "max_weight": m}
// Every field present, none twice (in text; a JSON value has already kept one
// of them), no other field; integers only, each within its field's type;
// weights, values and every row of pair_values have item_count entries, and
// pair_values has item_count rows. Nothing else (symmetry, ranges of
// generation) is required. Memory grows with the entries actually read, never
// with item_count.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack {

zun::Result<Challenge> challenge_from_json(const nlohmann::json &value);
zun::Result<Challenge> challenge_from_json_text(std::string_view text);
nlohmann::json challenge_to_json(const Challenge &challenge);
std::string challenge_to_json_text(const Challenge &challenge);

} // namespace zun_challenges::knapsack
