// --shard: which indices of a batch this process runs, given as K/N or taken
// from the Slurm job array the process belongs to (--shard auto).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zun_host/expected.hpp"

namespace zun_tool {

struct Shard {
  uint64_t index = 0, count = 1;
  bool holds(uint64_t run) const { return run % count == index; }
  std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

// Reads an environment variable; absent when unset.
using Environment = std::function<std::optional<std::string>(const char *name)>;
std::optional<std::string> process_environment(const char *name);

// "K/N", or "auto": K is SLURM_ARRAY_TASK_ID and N the array's size, for an
// array numbered 0 to N-1 (anything else, a task resubmitted alone among
// them, would silently run the wrong indices, and is refused).
zun_host::Expected<Shard> parse_shard(const std::string &text, const Environment &environment = process_environment);

} // namespace zun_tool
