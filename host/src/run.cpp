// A run from zun's side: the request, the runner's events, the scoring of
// saved solutions, and how the runner ended turned into a report.
#include "zun_host/run.hpp"
#include "zun_host/time_limits.hpp"

#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "cache_entries.hpp"
#include "knapsack/mod.hpp"
#include "knapsack/text_forms.hpp"
#include "runner_process.hpp"
#include "zun_host/checking_allocator.hpp"
#include "zun_host/protocol.hpp"
#include "zun_host/runner_launch.hpp"

namespace zun_host {
namespace {

namespace event = protocol::event;

// The position in this table is the numeric value of the Outcome, in both directions: index 2 is
// "exhausted". A new outcome must be added at the same place in the enum and here.
constexpr std::string_view kOutcomeNames[] = {"success", "error",        "exhausted",        "crashed",
                                              "timeout", "memory_limit", "sandbox_violation"};
// It has to hold the whole line exhaustion_signature looks for: a 20-byte marker, up to 20 digits
// and a newline make 41 bytes.
constexpr uint64_t kTailBytes = 256;

// zun_runner beside this executable, looked up once; empty when unknown.
const std::string &runner_beside_this_executable() {
  static const std::string path = [] {
    char self[PATH_MAX];
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
      return std::string();
    std::string directory(self, static_cast<size_t>(length));
    // Cuts after the last slash: "/opt/bin/zun" becomes "/opt/bin/" and then
    // "/opt/bin/zun_runner".
    return directory.erase(directory.rfind('/') + 1) + "zun_runner";
  }();
  return path;
}

// A path from the settings wins over the one beside the executable. Checking for execute
// permission here gives a clear message before any process is started.
Expected<std::string> locate_runner(const RunSettings &settings) {
  std::string path = settings.runner_path.empty() ? runner_beside_this_executable() : settings.runner_path;
  if (path.empty())
    return Error{"cannot locate the zun executable to find zun_runner beside it"};
  if (::access(path.c_str(), X_OK) != 0)
    return Error{"the runner " + path + " is missing or not executable (it is built and installed beside zun)"};
  return path;
}

// The whole text must be one number: "12a" is refused because parsing stops early, and an empty
// text, a sign or a value beyond 64 bits is refused as well.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

// The line that an exhausted budget prints last: "\nRuntime signature: N\n".
std::optional<uint64_t> exhaustion_signature(const std::string &tail) {
  // The last marker counts, and its line must end the output exactly. "\nRuntime signature: 42\n"
  // at the end gives 42; with one more byte after it there is no signature.
  constexpr std::string_view marker = "\nRuntime signature: ";
  const size_t at = tail.rfind(marker);
  if (at == std::string::npos)
    return std::nullopt;
  const size_t digits = at + marker.size();
  const size_t end = tail.find('\n', digits);
  if (end == std::string::npos || end + 1 != tail.size())
    return std::nullopt;
  return parse_u64(std::string_view(tail).substr(digits, end - digits));
}

// For 11 the text is "signal 11 (SIGSEGV: Segmentation fault)". A number without an abbreviation
// gives null and leaves just "signal N".
std::string signal_name(int number) {
  const char *name = ::sigabbrev_np(number);
  const char *description = ::sigdescr_np(number);
  std::string text = "signal " + std::to_string(number);
  if (name != nullptr)
    text += std::string(" (SIG") + name + (description != nullptr ? std::string(": ") + description : "") + ")";
  return text;
}

std::string describe_signal(int number) { return "killed by " + signal_name(number); }

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Fuel alone cannot stop a loop that calls nothing: its blocks are charged
// when its function returns.
constexpr std::string_view kUnchargedLoopNote =
    "; a loop that calls no function is only charged when its function returns, so the fuel budget alone does not "
    "end it";

std::string describe_timeout(const RunSettings &settings, int64_t fuel_budget, bool by_the_clock) {
  std::string message;
  if (settings.timeout_seconds && by_the_clock)
    message = "no answer within " + format_seconds(*settings.timeout_seconds) + " s";
  else if (settings.timeout_seconds)
    message = "the CPU time limit behind the " + format_seconds(*settings.timeout_seconds) +
              " s timeout was reached (" + describe_signal(SIGXCPU) + ")";
  else if (by_the_clock)
    message = "no answer within the default wall-clock limit of " + format_seconds(default_wall_seconds(fuel_budget)) +
              " s for a fuel budget of " + std::to_string(fuel_budget) + " (--timeout sets another)";
  else
    message = "the default CPU time limit of " + format_seconds(default_cpu_seconds(fuel_budget)) +
              " s for a fuel budget of " + std::to_string(fuel_budget) + " was reached (" + describe_signal(SIGXCPU) +
              "; --timeout sets another)";
  return message + std::string(kUnchargedLoopNote);
}

// Everything the runner said, gathered while it runs.
struct Events {
  std::optional<std::string> load_error;
  std::optional<int64_t> fuel_budget;
  std::optional<nlohmann::json> answer;
  bool released = false;
  std::optional<nlohmann::json> exit_globals;
  std::optional<nlohmann::json> allocation_failure;
  std::optional<zun_sandbox::Mode> sandbox;
  std::optional<std::string> address_space;
  std::optional<nlohmann::json> violation;
  std::vector<std::string> allocator_faults;
  std::optional<uint64_t> leaked_blocks;
  std::optional<int64_t> leaked_bytes;
  std::optional<int> stop_signal; // the runner's report of a stop signal
  // Read together with stop_signal; 0 stands for the kernel, otherwise it is the sending process.
  int64_t stop_signal_sender = 0;
  std::optional<int> last_word; // the exit status the runner said it ends with
  // Once set it stays set: assemble then reports a crash, whatever else was received.
  bool channel_broken = false;
};

// Scores each saved solution as it arrives and keeps only the best, so that
// an algorithm saving many costs no memory here. A generated instance is
// generated here too, when the first solution arrives.
class SolutionTally {
public:
  // Without an instance, as for help and check, solutions are counted but not scored.
  explicit SolutionTally(std::optional<RunInstance> instance) : instance_(std::move(instance)) {}

  // Every call counts as saved, including one that is rejected afterwards, so the rejected
  // solutions are a part of the saved ones.
  void add(const std::vector<uint64_t> &items) {
    ++saved_;
    if (!instance_)
      return;
    const Challenge *challenge = this->challenge();
    if (challenge == nullptr)
      return;
    zun_challenges::knapsack::Solution solution;
    // Running out of memory here becomes a rejection with its message, so zun carries on and still
    // reports the run.
    if (!solution.selected_items.try_resize_exact(items.size())) {
      reject("not enough memory to evaluate a saved solution");
      return;
    }
    std::copy(items.begin(), items.end(), solution.selected_items.begin());
    auto value = zun_challenges::knapsack::evaluate_total_value(*challenge, solution);
    if (!value) {
      reject(std::string(value.error().message()));
      return;
    }
    // Strictly greater, so the first of equal solutions stays: after values 10, 12 and 12 the
    // second is kept.
    if (!best_value_ || value.value() > *best_value_) {
      best_value_ = value.value();
      best_items_ = items;
    }
  }

  // The value is reported even when the solution's text cannot be made; best_solution then stays
  // empty.
  void fill(RunReport &report) const {
    report.solutions_saved = saved_;
    report.solutions_rejected = rejected_;
    report.evaluation_error = first_error_;
    report.best_value = best_value_;
    if (best_value_) {
      zun_challenges::knapsack::Solution solution;
      if (solution.selected_items.try_resize_exact(best_items_.size())) {
        std::copy(best_items_.begin(), best_items_.end(), solution.selected_items.begin());
        if (auto text = zun_challenges::knapsack::solution_to_text(solution))
          report.best_solution = text.take_value();
      }
    }
  }

private:
  // Call it just when instance_ is set, as add checks. The pointer leads into the tally or the
  // loaded instance it holds, so it must not outlive the tally.
  const Challenge *challenge() {
    if (instance_->loaded)
      return instance_->loaded.get();
    if (!generated_) {
      auto made = generate(instance_->seed, instance_->track);
      if (!made) {
        // The rejection is recorded here, so add returns without rejecting again. Nothing is kept
        // after a failure, so the next solution tries to generate once more.
        reject(made.error());
        return nullptr;
      }
      generated_ = made.take();
    }
    return &*generated_;
  }

  // The count covers every rejection but the message is the first one's, which becomes the
  // report's evaluation_error.
  void reject(std::string message) {
    ++rejected_;
    if (!first_error_)
      first_error_ = std::move(message);
  }

  std::optional<RunInstance> instance_;
  std::optional<Challenge> generated_;
  uint64_t saved_ = 0;
  uint64_t rejected_ = 0;
  std::optional<std::string> first_error_;
  std::optional<uint32_t> best_value_;
  std::vector<uint64_t> best_items_;
};

void handle_event(std::string_view line, Events &events, SolutionTally &tally) {
  auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("event") || !parsed["event"].is_string()) {
    events.channel_broken = true;
    return;
  }
  const std::string name = parsed["event"];
  try {
    if (name == event::load_error)
      events.load_error = parsed.at("message").get<std::string>();
    else if (name == event::loaded) {
      events.fuel_budget = parsed.at("fuel_budget").get<int64_t>();
      if (parsed.contains("address_space"))
        events.address_space = parsed["address_space"].get<std::string>();
    } else if (name == event::solution)
      tally.add(parsed.at("items").get<std::vector<uint64_t>>());
    else if (name == event::answer)
      events.answer = std::move(parsed);
    else if (name == event::released) {
      events.released = true;
      if (parsed.contains("allocator_faults"))
        events.allocator_faults = parsed["allocator_faults"].get<std::vector<std::string>>();
      if (parsed.contains("leaked_blocks"))
        events.leaked_blocks = parsed["leaked_blocks"].get<uint64_t>();
      if (parsed.contains("leaked_bytes"))
        events.leaked_bytes = parsed["leaked_bytes"].get<int64_t>();
    } else if (name == event::exit)
      events.exit_globals = parsed.at("globals");
    else if (name == event::allocation_failure)
      events.allocation_failure = std::move(parsed);
    else if (name == event::sandboxed) {
      events.sandbox = zun_sandbox::mode_from_name(parsed.at("sandbox").get<std::string>());
      events.channel_broken |= !events.sandbox;
    } else if (name == event::sandbox_violation)
      events.violation = std::move(parsed);
    else if (name == event::signalled) {
      events.stop_signal = parsed.at("signal").get<int>();
      events.stop_signal_sender = parsed.at("sender").get<int64_t>();
    } else if (name == event::ended)
      events.last_word = parsed.at("exit_status").get<int>();
    else
      events.channel_broken = true;
  } catch (const nlohmann::json::exception &) {
    events.channel_broken = true;
  }
}

// A missing or mistyped figure throws after earlier ones may already be set. The caller has to
// catch it and treat the channel as broken.
void apply_globals(RunReport &report, const nlohmann::json &globals) {
  report.fuel_remaining = globals.at("fuel_remaining").get<int64_t>();
  report.runtime_signature = globals.at("runtime_signature").get<uint64_t>();
  report.curr_memory_usage = globals.at("curr_memory_usage").get<int64_t>();
  report.total_memory_usage = globals.at("total_memory_usage").get<int64_t>();
  report.max_memory_usage = globals.at("max_memory_usage").get<int64_t>();
}

struct Finished {
  Events events;
  RunnerProcess::Ended ended;
  CapturedOutput stdout_output;
  CapturedOutput stderr_output;
};

// "the sandbox refused system call 257 (openat)", naming the call in `named`.
std::string describe_violation(const nlohmann::json &violation, std::optional<SystemCall> &named) {
  // The number and arch are both read before `named` is assigned, so a malformed report leaves it
  // empty while the outcome remains a sandbox violation. A convention other than x86_64 is added
  // after the call's name, since the same number means another call there.
  try {
    const int64_t number = violation.at("number").get<int64_t>();
    const uint32_t arch = violation.at("arch").get<uint32_t>();
    named = SystemCall{number, zun_sandbox::system_call_name(number, arch),
                       zun_sandbox::system_call_convention(number, arch)};
    return "the sandbox refused system call " + std::to_string(number) + " (" + named->name +
           (named->convention == "x86_64" ? "" : ", " + named->convention) + ")";
  } catch (const nlohmann::json::exception &) {
    return "the sandbox refused a system call (the runner's report of it is malformed)";
  }
}

RunReport assemble(const RunSettings &settings, Finished &finished, const SolutionTally &tally,
                   std::vector<std::string> environment) {
  RunReport report;
  Events &events = finished.events;
  report.fuel_budget = events.fuel_budget;
  report.wall_seconds = finished.ended.wall_seconds;
  report.environment = std::move(environment);
  report.sandbox = events.sandbox;
  report.address_space = events.address_space;
  report.allocator_faults = events.allocator_faults;
  report.leaked_blocks = events.leaked_blocks;
  report.leaked_bytes = events.leaked_bytes;
  report.stdout_output = std::move(finished.stdout_output);
  report.stderr_output = std::move(finished.stderr_output);
  tally.fill(report);

  const int status = finished.ended.wait_status;
  if (WIFEXITED(status))
    report.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    report.signal = WTERMSIG(status);

  try {
    // The figures are those read when entry_point returned; what ran after
    // (the report's release) is clean-up and changes none of them.
    if (events.answer) {
      apply_globals(report, events.answer->at("globals"));
      if (events.answer->contains("message"))
        report.message = events.answer->at("message").get<std::string>();
      if (events.answer->contains("backtrace"))
        report.backtrace = events.answer->at("backtrace").get<std::string>();
    } else if (events.violation)
      apply_globals(report, events.violation->at("globals"));
    else if (events.exit_globals)
      apply_globals(report, *events.exit_globals);
    else if (events.allocation_failure)
      apply_globals(report, events.allocation_failure->at("globals"));
  } catch (const nlohmann::json::exception &) {
    events.channel_broken = true;
  }

  if (settings.hyperparameters)
    report.hyperparameters_error = find_hyperparameters_refusal(report.stderr_output.text);

  if (events.channel_broken) {
    report.outcome = Outcome::crashed;
    report.message = "the runner's report was corrupted (did the module write to descriptor 3?)";
  } else if (events.violation && report.exit_status == zun_sandbox::kViolationExitStatus) {
    // Even in the clean-up after an answer: a refused call is never hidden.
    report.outcome = Outcome::sandbox_violation;
    report.message = describe_violation(*events.violation, report.system_call);
  } else if (report.signal == SIGSYS && events.sandbox.value_or(zun_sandbox::Mode::none) != zun_sandbox::Mode::none) {
    // The kernel ends the process itself when the module blocked SIGSYS.
    report.outcome = Outcome::sandbox_violation;
    report.message = "the sandbox refused a system call made with SIGSYS blocked (" + describe_signal(SIGSYS) +
                     "; the call is not named)";
  } else if (events.answer) {
    // Answered: how the clean-up after it ended does not change the outcome.
    report.outcome = events.answer->value("success", false) ? Outcome::success : Outcome::error;
  } else if (finished.ended.timed_out || report.signal == SIGXCPU) {
    report.outcome = Outcome::timeout;
    report.message = describe_timeout(settings, finished.events.fuel_budget.value_or(0), finished.ended.timed_out);
  } else if (report.signal) {
    report.outcome = Outcome::crashed;
    report.message = describe_signal(*report.signal);
  } else if (report.exit_status == kFuelExhaustedExitStatus) {
    report.outcome = Outcome::exhausted;
    if (auto printed = exhaustion_signature(report.stdout_output.tail))
      report.runtime_signature = printed;
  } else if (events.allocation_failure && report.exit_status == kAllocationFailureExitStatus) {
    const uint64_t size = events.allocation_failure->value("size", uint64_t{0});
    report.outcome = settings.memory_limit != 0 ? Outcome::memory_limit : Outcome::crashed;
    report.message =
        "memory allocation of " + std::to_string(size) + " bytes failed" +
        (settings.memory_limit != 0 ? " (the limit is " + std::to_string(settings.memory_limit) + " bytes)" : "");
  } else {
    report.outcome = Outcome::crashed;
    report.message = "the process ended with exit status " + std::to_string(report.exit_status.value_or(-1)) +
                     " before the module answered";
  }
  if (report.fuel_budget && report.fuel_remaining)
    report.fuel_used = static_cast<int64_t>(static_cast<uint64_t>(*report.fuel_budget) -
                                            static_cast<uint64_t>(*report.fuel_remaining));
  return report;
}

// A signal that neither zun nor the module sent (a scheduler's cancel, a
// kill by hand, the out-of-memory killer) says nothing about the module: the
// run has no result and must be done again.
std::optional<std::string> stopped_from_outside(const Finished &finished) {
  const int status = finished.ended.wait_status;
  if (!WIFSIGNALED(status))
    return std::nullopt;
  const int number = WTERMSIG(status);
  const Events &events = finished.events;
  // SIGXCPU from the kernel is the runner's own CPU-time backstop behind the
  // timeout, which the sandbox sets: an outcome, not an interruption.
  if (number == SIGXCPU && events.stop_signal_sender == 0)
    return std::nullopt;
  // The report must name the very signal that killed the process. A sender equal to the runner's
  // own pid is the module signalling itself, and one equal to this process is zun; neither is an
  // outside stop. Signal 15 from process 4321 gives "ended by signal 15 (SIGTERM: Terminated) from
  // process 4321, not by zun".
  if (events.stop_signal == number && events.stop_signal_sender != finished.ended.pid &&
      events.stop_signal_sender != ::getpid())
    return "ended by " + signal_name(number) +
           (events.stop_signal_sender != 0 ? " from process " + std::to_string(events.stop_signal_sender)
                                           : " from the kernel") +
           ", not by zun";
  // SIGKILL cannot be caught, so the runner has no chance to report a sender. Whether zun itself
  // killed the process is the evidence left.
  if (number == SIGKILL && !finished.ended.killed)
    return std::string("killed by SIGKILL, which zun did not send (a scheduler, or the out-of-memory killer?)");
  return std::nullopt;
}

// A runner stopped from outside or by a cancellation leaves no report; one
// that never got as far as loading the module is the tool's failure.
Expected<void> loaded_or_error(const RunSettings &settings, const Finished &finished) {
  if (finished.ended.cancelled)
    return Error{"cancelled", /*interruption=*/true};
  if (auto outside = stopped_from_outside(finished))
    return Error{"the runner was " + *outside + "; the run has no result", /*interruption=*/true};
  if (finished.events.load_error)
    return Error{*finished.events.load_error};
  if (!finished.events.fuel_budget) {
    std::string detail = finished.stderr_output.text.substr(0, finished.stderr_output.text.find('\n'));
    const int status = finished.ended.wait_status;
    std::string how =
        WIFSIGNALED(status) ? describe_signal(WTERMSIG(status)) : "exit status " + std::to_string(WEXITSTATUS(status));
    return Error{"module " + settings.module_path + " ended its process while loading (" + how + ")" +
                 (detail.empty() ? "" : ": " + detail)};
  }
  return {};
}

// The module's bytes for a run: the settings' image, or the file read now.
Expected<std::shared_ptr<const ModuleImage>> module_of(const RunSettings &settings) {
  // A held image spares opening the file again and keeps all users of these settings on the same
  // one.
  if (settings.module)
    return settings.module;
  return ModuleImage::open(settings.module_path);
}

// The sandbox the settings ask for, with the namespaces to hand to the runner
// (nullptr when there are none to give).
const zun_sandbox::Namespaces *ask_for_sandbox(const RunSettings &settings, protocol::Request &request) {
  request.sandbox = settings.sandbox;
  request.timeout_seconds = settings.timeout_seconds;
  if (settings.sandbox == zun_sandbox::Mode::filter_and_namespaces && settings.namespaces_follow) {
    request.namespaces_follow = true;
    return nullptr;
  }
  const zun_sandbox::Namespaces *namespaces =
      settings.sandbox == zun_sandbox::Mode::filter_and_namespaces ? zun_sandbox::shared_namespaces() : nullptr;
  request.namespaces_passed = namespaces != nullptr;
  request.user_namespace_passed = namespaces != nullptr && namespaces->user_fd >= 0;
  return namespaces;
}

// A runner started before its run was known (start_runner_ahead), for the
// next run whose runner and environment are its own.
std::mutex ahead_mutex;
// Guarded by ahead_mutex. There is one place: storing another runner destroys the one waiting
// there.
std::unique_ptr<RunnerProcess> runner_ahead;

std::unique_ptr<RunnerProcess> take_runner_ahead(const std::string &path, const std::vector<std::string> &environment) {
  std::unique_ptr<RunnerProcess> taken;
  {
    // Moving the runner out under the lock means two threads cannot take the same one. The
    // comparison and the ending of a runner that does not match happen after the lock is released.
    std::lock_guard<std::mutex> lock(ahead_mutex);
    taken = std::move(runner_ahead);
  }
  if (taken && !taken->started_as(path, environment))
    taken.reset(); // ended here: it never had a request
  return taken;
}

// Starts a runner on a request; the instance file, when given, is the runner's
// to keep (closed here once handed over).
Expected<std::unique_ptr<RunnerProcess>> start_runner(const RunSettings &settings, const protocol::Request &request,
                                                      int instance_fd = -1) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0)
        ::close(fd);
    }
  } closer{instance_fd};
  auto runner = locate_runner(settings);
  if (!runner)
    return runner.take_error();
  auto module = module_of(settings);
  if (!module)
    return module.take_error();
  protocol::Request asked = request;
  // The runner finds the code check's verdict by the digest: one the module's
  // build step kept, before any run. (Hashed once per file; the digest cache
  // keeps it for a file that has settled.) Not once the file has been touched:
  // bytes written over those hashed, the modification time put back, would
  // run on the pass of the bytes they replaced; the runner checks them itself.
  if ((*module)->untouched())
    asked.module_sha256 = (*module)->sha256();
  const zun_sandbox::Namespaces *namespaces = ask_for_sandbox(settings, asked);
  // Only the files the request names go with it (protocol::request_descriptors).
  const RunnerProcess::Start start{*runner,
                                   runner_environment(settings),
                                   protocol::encode_request(asked),
                                   (*module)->fd(),
                                   asked.instance == protocol::InstanceSource::shared ? instance_fd : -1,
                                   asked.profile ? settings.profile_fd : -1,
                                   namespaces,
                                   asked.namespaces_follow};
  if (std::unique_ptr<RunnerProcess> ready = take_runner_ahead(start.runner_path, start.environment)) {
    if (auto sent = ready->send_request(start); !sent)
      return sent.take_error();
    return ready;
  }
  return RunnerProcess::start(start);
}

protocol::Request request_for(const RunSettings &settings, protocol::Command command) {
  protocol::Request request;
  request.command = command;
  request.module_path = settings.module_path;
  request.fuel = settings.fuel;
  request.allowed_imports = settings.allowed_imports;
  request.check_cache = cache::folder("module-checks");
  if (command == protocol::Command::run) {
    request.memory_limit = settings.memory_limit;
    request.hyperparameters = settings.hyperparameters;
    request.profile = settings.profile_fd >= 0;
  }
  return request;
}

// Lets the runner call the module and gathers all it says until it has ended.
Expected<Finished> watch(RunnerProcess &runner, const RunSettings &settings, SolutionTally &tally) {
  Finished finished;
  RunnerProcess::Watch what;
  what.timeout_seconds = settings.timeout_seconds;
  if (!settings.timeout_seconds)
    what.backstop_seconds = [&]() -> std::optional<double> {
      // (A budget so large that its limit is past any clock's reach has none.)
      if (!finished.events.fuel_budget || default_wall_seconds(*finished.events.fuel_budget) > 1e9)
        return std::nullopt;
      return default_wall_seconds(*finished.events.fuel_budget);
    };
  what.cancel_fd = settings.cancel_fd;
  what.output = [&](int stream, std::string_view bytes) {
    (stream == 1 ? finished.stdout_output : finished.stderr_output).append(bytes, settings.output_cap);
  };
  what.channel_line = [&](std::string_view line) { handle_event(line, finished.events, tally); };
  // The last word counts only after the whole report: the module (which could
  // write such a line itself) runs no more by then. A report found corrupted
  // is the runner's exit to end: its status may say more.
  what.last_word = [&]() -> std::optional<int> {
    const Events &events = finished.events;
    return events.answer && events.released && !events.channel_broken ? events.last_word : std::nullopt;
  };
  auto ended = runner.go_and_wait(what);
  if (!ended)
    return ended.take_error();
  finished.ended = *ended;
  return finished;
}

} // namespace

// The index is not checked, so the value must be one of the named outcomes.
std::string_view outcome_name(Outcome outcome) { return kOutcomeNames[static_cast<int>(outcome)]; }

std::optional<Outcome> outcome_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kOutcomeNames); ++i)
    if (kOutcomeNames[i] == name)
      return static_cast<Outcome>(i);
  return std::nullopt;
}

// Keeps three views of one stream. With a cap of 10, "hello " and then "world!!" give the text
// "hello worl" and 13 bytes, while the tail holds all 13.
void CapturedOutput::append(std::string_view data, uint64_t cap) {
  bytes += data.size();
  // The test also keeps cap - text.size() from wrapping around to a huge number.
  if (text.size() < cap)
    text.append(data.substr(0, cap - text.size()));
  // A long piece is cut before it is appended, so the tail stays below 513 bytes even for a
  // moment. With 256 bytes held and 100 new ones, the oldest 100 are erased.
  tail.append(data.size() > kTailBytes ? data.substr(data.size() - kTailBytes) : data);
  if (tail.size() > kTailBytes)
    tail.erase(0, tail.size() - kTailBytes);
}

std::vector<std::string> runner_environment(const RunSettings &settings) {
  const char *entries[runner_launch::kEnvironmentSlots];
  const int count = runner_launch::fill_environment(settings.backtrace, entries);
  return std::vector<std::string>(entries, entries + count);
}

// Members are destroyed in reverse order, so the runner goes first, while the module image it was
// given is still held.
struct PreparedRun::State {
  RunSettings settings;
  RunInstance instance;
  std::shared_ptr<const ModuleImage> module;
  std::unique_ptr<RunnerProcess> runner;
};

// The special members are defined here, after State, because a unique_ptr needs the complete type
// to delete it.
PreparedRun::PreparedRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedRun::PreparedRun(PreparedRun &&) noexcept = default;
PreparedRun &PreparedRun::operator=(PreparedRun &&) noexcept = default;
PreparedRun::~PreparedRun() = default;

Expected<PreparedRun> prepare_run(const RunSettings &settings, const RunInstance &instance) {
  protocol::Request request = request_for(settings, protocol::Command::run);
  int instance_fd = -1;
  if (instance.loaded) {
    // A loaded instance goes over as sealed shared memory, and start_runner takes over its
    // descriptor. Otherwise the seed and track are sent and the runner makes the instance itself.
    auto shared = protocol::share_instance(*instance.loaded);
    if (!shared)
      return shared.take_error();
    instance_fd = *shared;
    request.instance = protocol::InstanceSource::shared;
  } else {
    request.instance = protocol::InstanceSource::generate;
    request.seed = instance.seed;
    request.item_count = instance.track.item_count;
    request.nonzero_percent = instance.track.nonzero_percent;
  }
  auto module = module_of(settings);
  if (!module)
    return module.take_error();
  RunSettings with_module = settings;
  // With the image placed in the settings, start_runner uses this one instead of opening the path
  // a second time. finish_run later checks the same image.
  with_module.module = *module;
  auto runner = start_runner(with_module, request, instance_fd);
  if (!runner)
    return runner.take_error();
  return PreparedRun(
      std::make_unique<PreparedRun::State>(PreparedRun::State{with_module, instance, *module, runner.take()}));
}

Expected<void> pass_namespaces(PreparedRun &run) {
  PreparedRun::State &state = run.state();
  if (!state.runner->owes_namespaces())
    return {};
  return state.runner->send_namespaces(zun_sandbox::shared_namespaces());
}

Expected<RunReport> finish_run(PreparedRun run) {
  PreparedRun::State &state = run.state();
  SolutionTally tally(state.instance);
  auto finished = watch(*state.runner, state.settings, tally);
  // A rewrite in place can hand the runner torn bytes that fail the code check,
  // the load or the run: the rewrite, not the module, is then the cause to report.
  if (auto same = state.module->unchanged(); !same)
    return same.take_error();
  if (!finished)
    return finished.take_error();
  if (auto loaded = loaded_or_error(state.settings, *finished); !loaded)
    return loaded.take_error();
  return assemble(state.settings, *finished, tally, runner_environment(state.settings));
}

// A failure is silent because the run that follows starts its own runner when none is waiting.
// Call it with the settings of that run: another path or environment makes take_runner_ahead
// discard it.
void start_runner_ahead(const RunSettings &settings) {
  auto path = locate_runner(settings);
  if (!path)
    return; // the run itself says why
  auto runner = RunnerProcess::spawn(*path, runner_environment(settings));
  if (!runner)
    return;
  // Taken after spawn, so that other threads do not wait for a process to start.
  std::lock_guard<std::mutex> lock(ahead_mutex);
  runner_ahead = runner.take();
}

void adopt_runner_ahead(const RunSettings &settings, const StartedRunner &started) {
  const std::string path = settings.runner_path.empty() ? runner_beside_this_executable() : settings.runner_path;
  auto runner = RunnerProcess::adopt(path, runner_environment(settings), started.pid, started.input, started.sources);
  std::lock_guard<std::mutex> lock(ahead_mutex);
  runner_ahead = std::move(runner);
}

// Preparing and finishing in one go; a caller that wants the runner started early calls the two
// halves itself.
Expected<RunReport> run_module(const RunSettings &settings, const RunInstance &instance) {
  auto prepared = prepare_run(settings, instance);
  if (!prepared)
    return prepared.take_error();
  return finish_run(prepared.take());
}

// A call without an instance (help, or the check alone) and what it said.
Expected<Finished> run_without_instance(const RunSettings &settings, protocol::Command command) {
  auto runner = start_runner(settings, request_for(settings, command));
  if (!runner)
    return runner.take_error();
  // No instance means nothing can be scored, and the tally is dropped at the end, so run_help
  // passes a new empty one to assemble.
  SolutionTally tally(std::nullopt);
  auto finished = watch(**runner, settings, tally);
  if (!finished)
    return finished.take_error();
  if (auto loaded = loaded_or_error(settings, *finished); !loaded)
    return loaded.take_error();
  return finished;
}

Expected<RunReport> run_help(const RunSettings &settings) {
  auto finished = run_without_instance(settings, protocol::Command::help);
  if (!finished)
    return finished.take_error();
  return assemble(settings, *finished, SolutionTally(std::nullopt), runner_environment(settings));
}

// Success means that the runner reported the module as loaded and was not interrupted. No report
// is assembled, so an outcome such as a crash after loading is not looked at here.
Expected<void> check_module(const RunSettings &settings) {
  auto finished = run_without_instance(settings, protocol::Command::check);
  if (!finished)
    return finished.take_error();
  return {};
}

} // namespace zun_host
