// Option parsing shared by the subcommands, and the human form of a run report.
#include <charconv>
#include <cmath>

#include <CLI/CLI.hpp>

#include "tool.hpp"

namespace zun_tool {
namespace {

// Turns option text into checked values, and a finished run into aligned lines for a person to
// read. A RunOptions object goes through three steps in order: add_to binds its fields to the
// parser, the parser fills them, and apply converts them into a RunDescription. Numbers stay text
// until apply, so that the parse functions decide what is accepted and word the refusal.
// print_report then sets that description beside the RunReport, with absent counters shown as
// unknown. Errors travel back as Expected values, and fail and stopped turn a message into an exit
// status.
std::string or_unknown(const std::optional<int64_t> &value) { return value ? std::to_string(*value) : "unknown"; }

std::string format_duration(double seconds) {
  char text[32];
  if (seconds < 1)
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  else
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

void print_output(std::FILE *out, const char *name, const zun_host::CapturedOutput &output) {
  if (output.bytes == 0)
    return;
  std::fprintf(out, "module %s (%llu bytes%s):\n", name, static_cast<unsigned long long>(output.bytes),
               output.bytes > output.text.size() ? ", the first part kept" : "");
  // fwrite takes the length from the string, so captured NUL bytes and percent signs come out
  // unchanged. A newline is added when the text lacks one, so that what follows starts on its own
  // line.
  std::fwrite(output.text.data(), 1, output.text.size(), out);
  if (!output.text.empty() && output.text.back() != '\n')
    std::fputc('\n', out);
}

} // namespace

// Returns the status so that a caller can report and leave in one step, as in return fail(...).
int fail(const std::string &message) {
  std::fprintf(stderr, "zun: %s\n", message.c_str());
  return kBadInput;
}

int stopped(const std::string &message) {
  std::fprintf(stderr, "zun: %s\n", message.c_str());
  return kInterrupted;
}

// Accepts decimal digits alone: from_chars on an unsigned type takes no sign, blank or 0x prefix,
// and the end check refuses leftovers, as in "12k".
Expected<uint64_t> parse_unsigned(const std::string &text, const std::string &option, uint64_t most) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is kept apart from bad syntax so that 99999999999999999999 gets the "is at most"
  // message. from_chars then moves end past the digits but leaves value at 0, so the range test
  // below has to look at too_large as well.
  const bool too_large = error == std::errc::result_out_of_range;
  if (text.empty() || (error != std::errc() && !too_large) || end != text.data() + text.size())
    return Error{option + " takes a whole number of digits, not '" + text + "'"};
  if (too_large || value > most)
    return Error{option + " is at most " + std::to_string(most) + ", not " + text};
  return value;
}

Expected<int64_t> parse_fuel(const std::string &text) {
  // The INT64_MAX limit is what keeps the cast below lossless; a budget of 0 passes.
  auto value = parse_unsigned(text, "--fuel", INT64_MAX);
  if (!value)
    return value.take_error();
  return static_cast<int64_t>(*value);
}

Expected<double> parse_seconds(const std::string &text, const std::string &option) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars for double also reads "inf", "nan" and a leading minus, hence the isfinite and sign
  // tests. Exponents such as 1e3 are accepted, while 1e999 is out of range for a double and is
  // refused here, before the upper limit is looked at.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
    return Error{option + " takes a positive number of seconds, not '" + text + "'"};
  if (value < zun_host::kLeastTimeoutSeconds)
    return Error{option + " is at least 0.1 s, the time a runner needs to start and load the module, not " + text};
  if (value > zun_host::kMostTimeoutSeconds)
    return Error{option + " is at most 1e9 s (about 31 years; the run's clock counts nanoseconds in 64 bits), not " +
                 text};
  return value;
}

// The parser keeps references to these fields, so the object must stay in place until parsing is
// done. Options whose absence matters also keep their CLI::Option pointer, which apply asks for
// its count.
void RunOptions::add_to(CLI::App &command) {
  command.add_option("--module", module, "the module to run (a shared library built for zun)")
      ->required()
      ->type_name("PATH");
  fuel_option = command.add_option("--fuel", fuel, "fuel budget written before the call (default: the module's own)")
                    ->type_name("N");
  hyperparameters_option =
      command.add_option("--hyperparameters", hyperparameters, "hyperparameters JSON object, or @FILE to read it")
          ->type_name("TEXT|@FILE");
  timeout_option =
      command.add_option("--timeout", timeout, "kill the run after this many seconds, 0.1 to 1e9 (outcome timeout)")
          ->type_name("S");
  memory_limit_option =
      command
          .add_option("--memory-limit", memory_limit,
                      "most bytes the module may hold at once on the host heap (its hyperparameters text "
                      "included); a request beyond it fails (outcome memory_limit when that ends the run)")
          ->type_name("BYTES");
  command.add_flag("--backtrace", backtrace, "set ZUN_BACKTRACE=1 for the module, so its error reports carry one");
  add_allow_import(command, allowed_imports);
  command.add_flag("--no-sandbox", no_sandbox,
                   "run the module without the sandbox (for debugging a module you trust; the record says so)");
}

void add_allow_import(CLI::App &command, std::vector<std::string> &names) {
  command
      .add_option("--allow-import", names,
                  "load the module although it imports NAME, which the module import list does not allow "
                  "(repeatable)")
      ->type_name("NAME");
}

// Needs add_to and a finished parse first, since it dereferences the option pointers. An option
// that was not given leaves its field of the description as it was. On an error the fields handled
// earlier are already written, so the description is then only partly filled.
Expected<void> RunOptions::apply(zun_host::RunDescription &description) const {
  description.module_path = module;
  if (fuel_option->count() > 0) {
    auto value = parse_fuel(fuel);
    if (!value)
      return value.take_error();
    description.fuel = *value;
  }
  if (hyperparameters_option->count() > 0) {
    auto text = zun_host::text_or_file(hyperparameters, "hyperparameters", zun_host::kTextFileLimit);
    if (!text)
      return text.take_error();
    description.hyperparameters = text.take();
  }
  if (timeout_option->count() > 0) {
    auto seconds = parse_seconds(timeout, "--timeout");
    if (!seconds)
      return seconds.take_error();
    description.timeout_seconds = *seconds;
  }
  if (memory_limit_option->count() > 0) {
    auto bytes = parse_unsigned(memory_limit, "--memory-limit");
    if (!bytes)
      return bytes.take_error();
    // parse_unsigned lets 0 through, so the lower bound is checked here.
    if (*bytes == 0)
      return Error{"--memory-limit must be at least 1 byte"};
    description.memory_limit = *bytes;
  }
  description.backtrace = backtrace;
  description.allowed_imports = allowed_imports;
  description.sandbox = no_sandbox ? zun_sandbox::Mode::none : zun_sandbox::Mode::filter_and_namespaces;
  return {};
}

// d tells what was asked for and r what was observed. The c_str() pointers taken from temporaries
// last until their fprintf statement ends, so they must not be stored in a variable first.
void print_report(std::FILE *out, const zun_host::RunDescription &d, const zun_host::RunReport &r) {
  std::fprintf(out, "module             %s\n", d.module_path.c_str());
  // An instance path takes precedence; seed and track, with their defaults, are printed only
  // without one.
  if (d.instance_path)
    std::fprintf(out, "instance           %s\n", d.instance_path->c_str());
  else
    std::fprintf(out, "instance           seed %s, %s\n",
                 zun_challenges::knapsack::seed_to_hex(d.seed.value_or(zun_host::Seed{})).c_str(),
                 zun_challenges::knapsack::track_to_text(d.track.value_or(zun_host::kDefaultTrack)).c_str());
  std::fprintf(out, "outcome            %s\n", std::string(zun_host::outcome_name(r.outcome)).c_str());
  if (r.message)
    std::fprintf(out, "message            %s\n", r.message->c_str());
  // The hint is for a run that used the module's own budget; with a fuel value in the description
  // it is left out.
  if (r.outcome == zun_host::Outcome::exhausted && !d.fuel)
    std::fprintf(out,
                 "budget             the module's own %s at load: give one with --fuel N (docs/authoring.md, "
                 "choosing a budget)\n",
                 or_unknown(r.fuel_budget).c_str());
  if (r.hyperparameters_error)
    std::fprintf(out, "hyperparameters    refused by the reader: %s%s\n", r.hyperparameters_error->text().c_str(),
                 r.outcome == zun_host::Outcome::exhausted ? "; the panic that follows spent the budget" : "");
  std::fprintf(out, "sandbox            %s\n",
               r.sandbox ? std::string(zun_sandbox::mode_name(*r.sandbox)).c_str() : "unknown");
  std::fprintf(out, "fuel               budget %s, used %s, remaining %s\n", or_unknown(r.fuel_budget).c_str(),
               or_unknown(r.fuel_used).c_str(), or_unknown(r.fuel_remaining).c_str());
  std::fprintf(out, "runtime signature  %s\n",
               r.runtime_signature ? std::to_string(*r.runtime_signature).c_str() : "unknown");
  // The note appears when current exceeds peak, as with current 4096 and peak 1024. An absent peak
  // counts as INT64_MAX, which no current value can exceed.
  std::fprintf(out, "memory (bytes)     current %s, total %s, peak %s%s\n", or_unknown(r.curr_memory_usage).c_str(),
               or_unknown(r.total_memory_usage).c_str(), or_unknown(r.max_memory_usage).c_str(),
               r.curr_memory_usage.value_or(0) > r.max_memory_usage.value_or(INT64_MAX)
                   ? " (the peak is offered the level held before each allocation, so it can be below current)"
                   : "");
  if (r.solutions_saved == 0) {
    std::fprintf(out, "solutions          none saved\n");
  } else {
    std::fprintf(out, "solutions          %llu saved, %llu rejected\n",
                 static_cast<unsigned long long>(r.solutions_saved),
                 static_cast<unsigned long long>(r.solutions_rejected));
    if (r.best_value)
      std::fprintf(out, "best value         %u\nbest solution      %s\n", *r.best_value,
                   r.best_solution.value_or("").c_str());
    if (r.evaluation_error)
      std::fprintf(out, "evaluation error   %s\n", r.evaluation_error->c_str());
  }
  // A count above 0 implies that leaked_blocks is present, so it can be dereferenced below.
  if (r.leaked_blocks.value_or(0) > 0)
    std::fprintf(out, "left allocated     %llu blocks, %lld bytes, never released\n",
                 static_cast<unsigned long long>(*r.leaked_blocks), static_cast<long long>(r.leaked_bytes.value_or(0)));
  for (const auto &fault : r.allocator_faults)
    std::fprintf(out, "allocator fault    %s\n", fault.c_str());
  // An exit status wins over a signal, and with neither the line is left out.
  if (r.exit_status)
    std::fprintf(out, "exit status        %d\n", *r.exit_status);
  else if (r.signal)
    std::fprintf(out, "signal             %d\n", *r.signal);
  std::fprintf(out, "wall time          %s\n", format_duration(r.wall_seconds).c_str());
  if (r.backtrace)
    std::fprintf(out, "backtrace:\n%s", r.backtrace->c_str());
  print_output(out, "stdout", r.stdout_output);
  print_output(out, "stderr", r.stderr_output);
}

} // namespace zun_tool
