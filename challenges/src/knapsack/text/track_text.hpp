// The text form of a Track, "item_count=N,nonzero_percent=P": comma-separated
// key=value entries, keys in any order. Refused, each with its own message: a
// missing, repeated or unknown key; an empty entry or one without '=' (so no
// trailing comma); a value that is not plain decimal digits (no sign, no spaces
// inside; leading zeros are fine); item_count above 2^64 - 1 or nonzero_percent
// above 100. Spaces and tabs around keys and values are ignored. The writer
// gives the form above.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack {

zun::Result<Track> track_from_text(std::string_view text);
// A JSON value holding that string; any other kind of value is refused.
zun::Result<Track> track_from_json(const nlohmann::json &value);
std::string track_to_text(const Track &track);

} // namespace zun_challenges::knapsack
