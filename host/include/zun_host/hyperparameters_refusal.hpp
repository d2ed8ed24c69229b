// The reader's refusal of a hyperparameters text, as the module's boundary
// reports it on standard error before its panic: the host names the cause
// that the result string ("Panic occurred calling solve_challenge") hides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zun_host {

struct HyperparametersRefusal {
  std::string message; // the reader's own words, without the position
  uint64_t line = 0;   // 1-based
  uint64_t column = 0; // 1-based, in bytes

  // "MESSAGE (line L, column C)"
  std::string text() const;
};

// From the first line of the module's standard error that reports it.
std::optional<HyperparametersRefusal> find_hyperparameters_refusal(std::string_view module_stderr);

} // namespace zun_host
