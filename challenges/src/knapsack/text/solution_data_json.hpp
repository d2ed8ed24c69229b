// The JSON form of SolutionData, {"items": [...]}: the selected items, unsigned
// 64-bit integers; the field required, no other field allowed. Also the copies
// between SolutionData and Solution, which hold the same items.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack {

zun::Result<SolutionData> solution_data_from_json(const nlohmann::json &value);
zun::Result<SolutionData> solution_data_from_json_text(std::string_view text);
nlohmann::json solution_data_to_json(const SolutionData &data);
std::string solution_data_to_json_text(const SolutionData &data);

zun::Result<Solution> solution_from_data(const SolutionData &data);
zun::Result<SolutionData> solution_data_from_solution(const Solution &solution);

} // namespace zun_challenges::knapsack
