// The short hyperparameters texts whose fuel a module must afford at the load
// budget, and a measurement of each (and of help) in a fresh process.
#pragma once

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
  std::string label;   // a text's label, or "help"
  int status = -1;     // of the child that made the one call
  int64_t fuel_spent = 0;
  uint64_t signature_part = 0;
  std::string message; // of the report; empty for success and for help
};

// One call per fresh child, from the load budget, ZUN_BACKTRACE unset.
std::vector<text_fuel> measure_short_texts(const std::string &module_path);

} // namespace zun_metering_test
