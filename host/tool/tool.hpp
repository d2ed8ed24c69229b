// Pieces shared by the zun subcommands: exit statuses, strict number parsing,
// the run settings every running command takes, and the human report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "zun_host/expected.hpp"
#include "zun_host/record.hpp"
#include "zun_host/run.hpp"

// Declared only: the sources that build commands include CLI/CLI.hpp.
namespace CLI {
class App;
class Option;
} // namespace CLI

namespace zun_tool {

using zun_host::Error;
using zun_host::Expected;

// 0: the work was carried out and reported, whatever the algorithm answered.
inline constexpr int kDone = 0;
// 1: evaluate rejected the solution; verify found a difference; merge found runs missing.
inline constexpr int kRejected = 1;
// 2: bad input, or a failure of the tool itself.
inline constexpr int kBadInput = 2;
// Stopped by a signal from outside: a batch or verify by SIGINT, SIGTERM or
// SIGHUP, or a runner by a signal that neither zun nor the module sent
// (128 + SIGINT).
inline constexpr int kInterrupted = 130;

// Prints "zun: MESSAGE" on standard error and gives kBadInput.
int fail(const std::string &message);
// Prints "zun: MESSAGE" on standard error and gives kInterrupted.
int stopped(const std::string &message);

// Digits only; a value above `most`, or beyond 64 bits, is refused as too large.
Expected<uint64_t> parse_unsigned(const std::string &text, const std::string &option, uint64_t most = UINT64_MAX);
Expected<int64_t> parse_fuel(const std::string &text);
Expected<double> parse_seconds(const std::string &text, const std::string &option);

// --allow-import NAME, repeatable, on every command that loads a module.
void add_allow_import(CLI::App &command, std::vector<std::string> &names);

// The options of the commands that run a module.
struct RunOptions {
  std::string module;
  std::string fuel;
  std::string hyperparameters;
  std::string timeout;
  std::string memory_limit;
  bool backtrace = false;
  std::vector<std::string> allowed_imports;
  bool no_sandbox = false;
  CLI::Option *fuel_option = nullptr;
  CLI::Option *hyperparameters_option = nullptr;
  CLI::Option *timeout_option = nullptr;
  CLI::Option *memory_limit_option = nullptr;

  void add_to(CLI::App &command);
  // Fills the run settings of `description`; fails on the first bad value.
  Expected<void> apply(zun_host::RunDescription &description) const;
};

// A terminal summary of one run.
void print_report(std::FILE *out, const zun_host::RunDescription &description, const zun_host::RunReport &report);

void add_single_run_commands(CLI::App &app, int &status);
void add_batch_command(CLI::App &app, int &status);
void add_verify_command(CLI::App &app, int &status);
void add_profile_command(CLI::App &app, int &status);
void add_merge_command(CLI::App &app, int &status);

} // namespace zun_tool
