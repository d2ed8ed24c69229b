// --shard K/N and --shard auto.
#include "shard.hpp"

#include <cstdlib>
#include <tuple>

#include "tool.hpp"

namespace zun_tool {
namespace {

// Works out which share of a batch this process runs, as an index K and a count N with K below N.
// parse_shard splits K/N itself and hands "auto" to this function, which reads the Slurm variables
// through the Environment callable. Shard::holds deals runs out in turn, so shard 3/16 holds runs
// 3, 19, 35 and so on; the processes sharing a batch must agree on N, or runs are repeated or left
// out.
Expected<Shard> shard_of_array(const Environment &environment) {
  const auto id = environment("SLURM_ARRAY_TASK_ID");
  if (!id)
    return Error{"--shard auto takes the shard from a Slurm job array (SLURM_ARRAY_TASK_ID), and this process is "
                 "not a task of one; give --shard K/N"};
  std::string seen;
  std::optional<uint64_t> values[4];
  const char *names[4] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                          "SLURM_ARRAY_TASK_COUNT"};
  // An unset or unparsable variable leaves its entry empty but still shows up in seen, so the
  // refusal can quote it.
  for (int i = 0; i < 4; ++i) {
    const auto text = environment(names[i]);
    seen += std::string(seen.empty() ? "" : ", ") + names[i] + "=" + text.value_or("(unset)");
    if (text)
      if (auto value = parse_unsigned(*text, names[i]))
        values[i] = *value;
  }
  const auto step = environment("SLURM_ARRAY_TASK_STEP");
  // With --array=0-15, task 3 sees min 0, max 15 and count 16 and becomes 3/16; submitted alone as
  // --array=3 it sees min 3 and is refused.
  const auto [task, min, max, count] = std::tie(values[0], values[1], values[2], values[3]);
  // The shards are the array's tasks only when its indices are exactly 0 to N-1.
  if (!task || !min || !max || !count || *count == 0 || *min != 0 || *max != *count - 1 || *task > *max ||
      (step && *step != "1"))
    return Error{"--shard auto needs a job array numbered 0 to N-1 without gaps (e.g. --array=0-15), but this "
                 "task sees " +
                 seen +
                 "; to run one task of the array again, requeue it (scontrol requeue JOBID_TASK), or give --shard "
                 "K/N"};
  return Shard{*task, *count};
}

} // namespace

std::optional<std::string> process_environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

Expected<Shard> parse_shard(const std::string &text, const Environment &environment) {
  if (text == "auto")
    return shard_of_array(environment);
  const Error bad{"--shard takes K/N with 0 <= K < N, or auto, not '" + text + "'"};
  const size_t slash = text.find('/');
  if (slash == std::string::npos)
    return bad;
  auto k = parse_unsigned(text.substr(0, slash), "--shard");
  auto n = parse_unsigned(text.substr(slash + 1), "--shard");
  // For N = 4 the last shard is 3/4, and 4/4 is refused.
  if (!k || !n || *n == 0 || *k >= *n)
    return bad;
  // No batch has more runs, and so no more shards that hold one.
  if (*n > zun_host::kMostRuns)
    return Error{"--shard K/N takes N up to " + std::to_string(zun_host::kMostRuns) +
                 " (the most runs of a batch), not " + std::to_string(*n)};
  return Shard{*k, *n};
}

} // namespace zun_tool
