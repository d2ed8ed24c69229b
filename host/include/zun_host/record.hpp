// A run as JSON: what was run (module, instance, settings) and what came of
// it. `zun run --json` prints one; `zun batch` writes one per line; `zun verify`
// reads them back and runs them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Declarations only: the sources that build or read records include nlohmann/json.hpp.
#include <nlohmann/json_fwd.hpp>

#include "zun_host/expected.hpp"
#include "zun_host/instance.hpp"
#include "zun_host/run.hpp"

namespace zun_host {

struct RunDescription {
  std::optional<uint64_t> index; // the run's place in its batch
  // The batch's size and base seed: its records can then be checked and
  // merged without the command that wrote them.
  std::optional<uint64_t> batch_seeds;
  std::optional<Seed> base_seed;
  std::string module_path;
  std::string module_sha256;
  // The instance: generated from seed and track, or read from a file.
  std::optional<Seed> seed;
  std::optional<Track> track;
  std::optional<std::string> instance_path;
  std::optional<int64_t> fuel; // as asked for; the report has the budget set
  std::optional<std::string> hyperparameters;
  std::optional<double> timeout_seconds;
  uint64_t memory_limit = 0;
  bool backtrace = false;
  std::vector<std::string> allowed_imports; // given on the command line, not recorded
  // Asked for; a record names the sandbox that was in force (none when it
  // predates the sandbox), and verify asks for that one again.
  zun_sandbox::Mode sandbox = zun_sandbox::Mode::filter_and_namespaces;

  RunSettings settings() const;
  // The instance itself (generated here, or read from its file).
  Expected<Challenge> instance() const;
  // What the runner is given: the seed and track, or the file's instance. A
  // generated one is first checked to fit in memory (check_instance_fits).
  Expected<RunInstance> run_instance(uint64_t runs_at_once, uint64_t instances_at_once) const;
};

// One line of JSON. A module's output and messages need not be UTF-8: invalid
// bytes become U+FFFD instead of failing the whole record.
template <class Json> std::string json_text(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

nlohmann::ordered_json record_to_json(const RunDescription &description, const RunReport &report);

// Bounds that a record shares with the command line: a value read from a
// record becomes an option of its re-run, so it is held to the same limits.
// A batch larger than this (its merge's bit per index alone 2 GiB) is refused.
inline constexpr uint64_t kMostRuns = uint64_t{1} << 34;
// The runner must be able to start and load the module within the timeout.
inline constexpr double kLeastTimeoutSeconds = 0.1;
// Deadlines are nanoseconds on a 64-bit clock (292 years from its start);
// this keeps well within it.
inline constexpr double kMostTimeoutSeconds = 1e9;

// A record read back: every field's type and range checked, in one place for
// every reader (verify, merge, resume). Fields absent from older records are
// absent here; only what describes the run (outcome, and seed and track
// unless an instance file is named) is required.
struct Record {
  RunDescription description;
  RunReport report;
};
// Fails with one line naming the field and its value ("field "fuel" is -1: ...").
Expected<Record> read_record(const nlohmann::json &record);
// A line of a records file as a JSON object, or why not (the parser's words
// for malformed JSON, such as 1e400 or NaN).
Expected<nlohmann::json> parse_record_line(std::string_view line);

// Reads what record_to_json wrote; fails with the first missing or mistyped field.
Expected<RunDescription> description_from_json(const nlohmann::json &record);
Expected<RunReport> report_from_json(const nlohmann::json &record);

// The fields that every run of one batch shares (a run's seed derives from
// base_seed and its index).
inline constexpr const char *kBatchFields[] = {"seeds",           "base_seed",    "track",
                                               "module_sha256",   "fuel",         "hyperparameters",
                                               "timeout_seconds", "memory_limit", "zun_backtrace"};

// The first of kBatchFields (with the seed, when `same_index`) in which the
// two records differ; none when they are runs of one batch.
std::optional<std::string> batch_difference(const nlohmann::json &record, const nlohmann::json &other, bool same_index);

// The fields that a re-run need not reproduce: how long it took, where the
// module file lies and which build it is (noted once instead), the runner's
// environment, the sandbox that the machine could give, and whether the
// machine could give the fixed addresses (a figure that moved with them
// differs in its own field). Verify compares every other field of the two records.
inline constexpr const char *kUnverifiedFields[] = {"wall_seconds", "module",  "module_sha256",
                                                    "environment",  "sandbox", "address_space"};

// JSON equality without rounding between number kinds: integers compare as
// exact integers (so 2^63 is not -2^63), and a float equals an integer only
// when it is exactly that integer (5.0 and 5, never 1.3204915094877958e19 and
// an integer that rounds to it).
bool exactly_equal(const nlohmann::json &a, const nlohmann::json &b);

} // namespace zun_host
