// The short hyperparameters texts of the fuel tests, and a measurement of each
// (and of help) in a fresh process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zun_metering_test {

struct short_text {
  const char *label;
  std::optional<std::string> text; // nullopt: absent
};

const std::vector<short_text> &short_texts();

struct text_fuel {
  std::string label; // a text's label, or "help"
  int status = -1;   // of the child that made the one call
  int64_t fuel_spent = 0;
  uint64_t signature_part = 0;
  std::string message; // of the report; empty for success and for help
};

// Raising and unwinding a panic are metered, and cost more than the load budget.
inline constexpr int64_t kShortTextBudget = 1000000;

// One call per fresh child, from a budget of kShortTextBudget, ZUN_BACKTRACE unset.
std::vector<text_fuel> measure_short_texts(const std::string &module_path);

} // namespace zun_metering_test
