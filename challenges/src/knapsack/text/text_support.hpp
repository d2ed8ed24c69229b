// What every text form's reader shares: an ErrorReport from a message, and
// decimal numbers in messages. Internal to zun_challenges_text.
#pragma once

#include <cstdint>
#include <string>

#include "zun_foundation/error_report.hpp"

namespace zun_challenges::knapsack::text {

inline zun::ErrorReport fail(const std::string &message) { return zun::ErrorReport::from_message(message); }

inline std::string decimal(uint64_t number) { return std::to_string(number); }

} // namespace zun_challenges::knapsack::text
