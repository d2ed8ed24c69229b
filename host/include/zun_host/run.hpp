// One module call in a fresh runner process, seen from zun: the runner is
// started with posix_spawn, its output drained while it runs, its solutions
// evaluated as they arrive, and how it ended turned into an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knapsack/records.hpp"
#include "zun_host/expected.hpp"
#include "zun_sandbox/sandbox.hpp"

namespace zun_host {

enum class Outcome { success, error, exhausted, crashed, timeout, memory_limit, sandbox_violation };
std::string_view outcome_name(Outcome outcome);
std::optional<Outcome> outcome_from_name(std::string_view name);

// Exit statuses of the runner process that zun reads as outcomes.
inline constexpr int kFuelExhaustedExitStatus = 87;

struct RunSettings {
  std::string module_path;
  std::optional<int64_t> fuel;               // absent: the module's initial budget
  std::optional<std::string> hyperparameters; // absent: no text
  std::optional<double> timeout_seconds;
  uint64_t memory_limit = 0; // 0: none
  bool backtrace = false;    // sets ZUN_BACKTRACE=1 for the module
  uint64_t output_cap = 1 << 20; // bytes kept of each of the module's stdout and stderr
  int cancel_fd = -1;            // when it turns readable the run is abandoned
  std::string runner_path;       // empty: zun_runner beside this executable
  // The strongest sandbox to run under: filter_and_namespaces falls back to
  // the filter alone where the machine has no namespaces to give.
  zun_sandbox::Mode sandbox = zun_sandbox::Mode::filter_and_namespaces;
};

// The fixed environment of every runner process.
std::vector<std::string> runner_environment(const RunSettings &settings);

struct CapturedOutput {
  std::string text;   // the first output_cap bytes
  uint64_t bytes = 0; // all that was written
  std::string tail;   // the last bytes written, for the exhaustion line
  void append(std::string_view data, uint64_t cap);
};

// The call the sandbox refused (outcome sandbox_violation).
struct SystemCall {
  int64_t number = 0;
  std::string name;
  std::string convention; // x86_64, or i386 for int 0x80
};

struct RunReport {
  Outcome outcome = Outcome::crashed;
  std::optional<zun_sandbox::Mode> sandbox; // in force for the call; absent when the runner never said
  std::optional<SystemCall> system_call;    // absent when none was refused, or the runner could not name it
  std::optional<std::string> message;
  std::optional<std::string> backtrace;
  std::optional<int64_t> fuel_budget;
  std::optional<int64_t> fuel_remaining;
  std::optional<int64_t> fuel_used;
  std::optional<uint64_t> runtime_signature;
  std::optional<int64_t> curr_memory_usage;
  std::optional<int64_t> total_memory_usage;
  std::optional<int64_t> max_memory_usage;
  std::optional<int> exit_status; // absent when a signal ended the process
  std::optional<int> signal;
  double wall_seconds = 0;
  uint64_t solutions_saved = 0;
  uint64_t solutions_rejected = 0;
  std::optional<uint32_t> best_value;
  std::optional<std::string> best_solution;    // the Solution text form
  std::optional<std::string> evaluation_error; // of the first rejected solution
  std::vector<std::string> allocator_faults;
  // Module blocks still live on the host heap after the report was released.
  std::optional<uint64_t> leaked_blocks;
  std::optional<int64_t> leaked_bytes;
  CapturedOutput stdout_output;
  CapturedOutput stderr_output;
  std::vector<std::string> environment;
};

// Fails (a tool-level error: bad module, runner missing, cancelled) with one
// line; every way the module itself can end is an outcome in the report.
Expected<RunReport> run_module(const RunSettings &settings, const zun_challenges::knapsack::Challenge &challenge);
// The module's help text on the report's stdout.
Expected<RunReport> run_help(const RunSettings &settings);
// Loads the module in a runner and checks its exports, nothing more.
Expected<void> check_module(const RunSettings &settings);

} // namespace zun_host
