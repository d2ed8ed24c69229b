// How many runs zun batch and zun verify run at a time and prepare ahead.
#include "pipelined_runs.hpp"

#include <CLI/CLI.hpp>

#include "default_jobs.hpp"

namespace zun_tool {

Expected<unsigned> parse_jobs(const CLI::Option *option, const std::string &text) {
  if (option->count() == 0)
    return choose_jobs(current_cpu_allowance()).jobs;
  auto jobs = parse_unsigned(text, "--jobs", 4096);
  if (!jobs || *jobs < 1)
    return Error{"--jobs takes 1 to 4096, not " + text};
  return static_cast<unsigned>(*jobs);
}

unsigned ahead_that_fits(const zun_host::Track &track, uint64_t memory_limit, unsigned jobs, unsigned ahead) {
  while (ahead > 0 && !zun_host::check_instance_fits(track, memory_limit, jobs, (ahead + 1) * uint64_t{jobs}))
    --ahead;
  return ahead;
}

} // namespace zun_tool
