// The text form of a Solution: base64 (standard alphabet, '=' padded,
// canonical) of a zlib stream of the serialisation, format version 1:
//   byte 0        the format version (1); a reader refuses versions it does not know
//   bytes 1-8     n, the number of selected items, little-endian
//   then n times  one selected item, 8 bytes little-endian, in the record's order
// Whitespace before and after the text is ignored; inside it is refused. The
// serialisation must be exactly 9 + 8n bytes, and the stream must end with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack {

inline constexpr uint8_t kSolutionFormatVersion = 1;
zun::Result<Solution> solution_from_text(std::string_view text);
// A JSON string holding that text; any other kind of value is refused.
zun::Result<Solution> solution_from_json(const nlohmann::json &value);
zun::Result<std::string> solution_to_text(const Solution &solution);

} // namespace zun_challenges::knapsack
