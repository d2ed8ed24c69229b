// Starting a runner, draining it, and reading how it ended.
#include "zun_host/run.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "knapsack/mod.hpp"
#include "knapsack/text_forms.hpp"
#include "zun_host/checking_allocator.hpp"
#include "zun_host/protocol.hpp"

namespace zun_host {
namespace {

namespace event = protocol::event;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOutcomeNames[] = {"success", "error", "exhausted", "crashed", "timeout", "memory_limit"};
constexpr uint64_t kTailBytes = 256;

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(std::exchange(fd_, -1));
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec and numbered above the child's 0 to 3, so that each
// dup2 in the child really copies (a dup2 onto itself would keep the flag).
Expected<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return Error{std::string("cannot create a pipe: ") + std::strerror(errno)};
  Pipe pipe;
  for (int i = 0; i < 2; ++i) {
    const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 10);
    ::close(ends[i]);
    if (moved < 0)
      return Error{std::string("cannot create a pipe: ") + std::strerror(errno)};
    (i == 0 ? pipe.read : pipe.write) = Fd(moved);
  }
  return pipe;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A runner that dies early must not take zun with it through SIGPIPE.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

Expected<std::string> locate_runner(const RunSettings &settings) {
  std::string path = settings.runner_path;
  if (path.empty()) {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
      return Error{"cannot locate the zun executable to find zun_runner beside it"};
    std::string directory(self, static_cast<size_t>(length));
    directory.erase(directory.rfind('/') + 1);
    path = directory + "zun_runner";
  }
  if (::access(path.c_str(), X_OK) != 0)
    return Error{"the runner " + path + " is missing or not executable (it is built and installed beside zun)"};
  return path;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

// The line that an exhausted budget prints last: "\nRuntime signature: N\n".
std::optional<uint64_t> exhaustion_signature(const std::string &tail) {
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

// Everything the runner said, gathered while it runs.
struct Events {
  std::optional<std::string> load_error;
  std::optional<int64_t> fuel_budget;
  std::optional<nlohmann::json> answer;
  bool released = false;
  std::optional<nlohmann::json> exit_globals;
  std::optional<nlohmann::json> allocation_failure;
  std::vector<std::string> allocator_faults;
  std::optional<uint64_t> leaked_blocks;
  std::optional<int64_t> leaked_bytes;
  std::optional<int> stop_signal; // the runner's report of a stop signal
  int64_t stop_signal_sender = 0;
  bool channel_broken = false;
};

// Scores each saved solution as it arrives and keeps only the best, so that
// an algorithm saving many costs no memory here.
class SolutionTally {
public:
  explicit SolutionTally(const zun_challenges::knapsack::Challenge *challenge) : challenge_(challenge) {}

  void add(const std::vector<uint64_t> &items) {
    ++saved_;
    if (challenge_ == nullptr)
      return;
    zun_challenges::knapsack::Solution solution;
    if (!solution.selected_items.try_resize_exact(items.size())) {
      reject("not enough memory to evaluate a saved solution");
      return;
    }
    std::copy(items.begin(), items.end(), solution.selected_items.begin());
    auto value = zun_challenges::knapsack::evaluate_total_value(*challenge_, solution);
    if (!value) {
      reject(std::string(value.error().message()));
      return;
    }
    if (!best_value_ || value.value() > *best_value_) {
      best_value_ = value.value();
      best_items_ = items;
    }
  }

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
  void reject(std::string message) {
    ++rejected_;
    if (!first_error_)
      first_error_ = std::move(message);
  }

  const zun_challenges::knapsack::Challenge *challenge_;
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
    else if (name == event::loaded)
      events.fuel_budget = parsed.at("fuel_budget").get<int64_t>();
    else if (name == event::solution)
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
    else if (name == event::signalled) {
      events.stop_signal = parsed.at("signal").get<int>();
      events.stop_signal_sender = parsed.at("sender").get<int64_t>();
    }
    else
      events.channel_broken = true;
  } catch (const nlohmann::json::exception &) {
    events.channel_broken = true;
  }
}

void apply_globals(RunReport &report, const nlohmann::json &globals) {
  report.fuel_remaining = globals.at("fuel_remaining").get<int64_t>();
  report.runtime_signature = globals.at("runtime_signature").get<uint64_t>();
  report.curr_memory_usage = globals.at("curr_memory_usage").get<int64_t>();
  report.total_memory_usage = globals.at("total_memory_usage").get<int64_t>();
  report.max_memory_usage = globals.at("max_memory_usage").get<int64_t>();
}

struct Finished {
  Events events;
  pid_t pid = 0;
  int wait_status = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool killed = false; // by zun
  double wall_seconds = 0;
  CapturedOutput stdout_output;
  CapturedOutput stderr_output;
};

// Spawns the runner, feeds it the request and drains all it writes until it
// has ended; kills it on the timeout or a cancellation.
Expected<Finished> drive_runner(const RunSettings &settings, const std::string &request,
                                const std::vector<std::string> &environment, SolutionTally &tally) {
  ignore_sigpipe_once();
  auto runner = locate_runner(settings);
  if (!runner)
    return runner.take_error();
  auto input = make_pipe(), output = make_pipe(), errors = make_pipe(), channel = make_pipe();
  for (auto *pipe : {&input, &output, &errors, &channel})
    if (!*pipe)
      return pipe->take_error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input->read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errors->write.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, channel->write.get(), protocol::kChannelFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, stop;
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Held until the runner can report them: see protocol::kStopSignals.
  sigemptyset(&stop);
  for (int number : protocol::kStopSignals)
    sigaddset(&stop, number);
  posix_spawnattr_setsigmask(&attributes, &stop);
  // Its own process group: a Ctrl-C reaches zun, which decides what to keep.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  const std::string parent = std::to_string(::getpid());
  std::vector<char *> argv = {const_cast<char *>(runner->c_str()), const_cast<char *>(parent.c_str()), nullptr};
  std::vector<char *> envp;
  for (const auto &entry : environment)
    envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);

  Finished finished;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, runner->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0)
    return Error{"cannot start the runner " + *runner + ": " + std::strerror(spawned)};
  finished.pid = pid;
  input->read.reset();
  output->write.reset();
  errors->write.reset();
  channel->write.reset();

  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (auto *pipe : {&output, &errors, &channel})
    set_nonblocking(pipe->value().read.get());
  set_nonblocking(input->write.get());

  size_t written = 0;
  std::string pending_line;
  auto consume = [&](int which, std::string_view data) {
    if (which == 0)
      finished.stdout_output.append(data, settings.output_cap);
    else if (which == 1)
      finished.stderr_output.append(data, settings.output_cap);
    else {
      pending_line.append(data);
      size_t begin = 0;
      for (size_t end; (end = pending_line.find('\n', begin)) != std::string::npos; begin = end + 1)
        handle_event(std::string_view(pending_line).substr(begin, end - begin), finished.events, tally);
      pending_line.erase(0, begin);
    }
  };
  Fd *sources[3] = {&output->read, &errors->read, &channel->read};
  // Reads what is there now; false when the source reached its end.
  auto drain = [&](int which) {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(sources[which]->get(), buffer, sizeof buffer);
      if (got > 0) {
        consume(which, std::string_view(buffer, static_cast<size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0 && errno == EAGAIN)
        return true;
      sources[which]->reset();
      return false;
    }
  };

  const auto deadline = settings.timeout_seconds
                            ? std::optional(start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(*settings.timeout_seconds)))
                            : std::nullopt;
  bool exited = false, killed = false;
  auto kill_runner = [&] {
    if (!killed)
      ::kill(pid, SIGKILL);
    killed = true;
  };
  while (!exited) {
    std::vector<pollfd> polled;
    if (input->write.open())
      polled.push_back({input->write.get(), POLLOUT, 0});
    for (auto *source : sources)
      if (source->open())
        polled.push_back({source->get(), POLLIN, 0});
    if (process.open())
      polled.push_back({process.get(), POLLIN, 0});
    if (settings.cancel_fd >= 0 && !killed)
      polled.push_back({settings.cancel_fd, POLLIN, 0});
    int wait_ms = process.open() ? -1 : 20; // without a pidfd, look for the exit now and then
    if (deadline && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = wait_ms < 0 ? static_cast<int>(std::max<long>(left, 0)) : std::min<int>(wait_ms, std::max<long>(left, 0));
    }
    const int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      kill_runner();
      ::waitpid(pid, &finished.wait_status, 0);
      return Error{std::string("cannot watch the runner: ") + std::strerror(errno)};
    }
    for (const auto &entry : polled) {
      if (entry.revents == 0)
        continue;
      if (entry.fd == input->write.get()) {
        const ssize_t sent = ::write(entry.fd, request.data() + written, request.size() - written);
        if (sent > 0)
          written += static_cast<size_t>(sent);
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == request.size())
          input->write.reset();
      } else if (entry.fd == settings.cancel_fd) {
        finished.cancelled = true;
        kill_runner();
      } else if (process.open() && entry.fd == process.get()) {
        exited = true;
      } else {
        for (int which = 0; which < 3; ++which)
          if (sources[which]->open() && entry.fd == sources[which]->get())
            drain(which);
      }
    }
    if (!process.open() && ::waitpid(pid, &finished.wait_status, WNOHANG) == pid)
      break;
    if (deadline && !killed && Clock::now() >= *deadline) {
      finished.timed_out = true;
      kill_runner();
    }
  }
  if (process.open())
    ::waitpid(pid, &finished.wait_status, 0);
  finished.killed = killed;
  finished.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // All it wrote is in the pipes now; a descendant holding them open must not
  // keep us waiting.
  for (int which = 0; which < 3; ++which)
    if (sources[which]->open())
      drain(which);
  if (!pending_line.empty())
    handle_event(pending_line, finished.events, tally);
  return finished;
}

RunReport assemble(const RunSettings &settings, Finished &finished, const SolutionTally &tally,
                   std::vector<std::string> environment) {
  RunReport report;
  Events &events = finished.events;
  report.fuel_budget = events.fuel_budget;
  report.wall_seconds = finished.wall_seconds;
  report.environment = std::move(environment);
  report.allocator_faults = events.allocator_faults;
  report.leaked_blocks = events.leaked_blocks;
  report.leaked_bytes = events.leaked_bytes;
  report.stdout_output = std::move(finished.stdout_output);
  report.stderr_output = std::move(finished.stderr_output);
  tally.fill(report);

  const int status = finished.wait_status;
  if (WIFEXITED(status))
    report.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    report.signal = WTERMSIG(status);

  try {
    if (events.answer) {
      apply_globals(report, events.answer->at("globals"));
      if (events.answer->contains("message"))
        report.message = events.answer->at("message").get<std::string>();
      if (events.answer->contains("backtrace"))
        report.backtrace = events.answer->at("backtrace").get<std::string>();
    }
    // Whatever ran after the answer (the report's release) counts too.
    if (events.exit_globals)
      apply_globals(report, *events.exit_globals);
    else if (events.allocation_failure)
      apply_globals(report, events.allocation_failure->at("globals"));
  } catch (const nlohmann::json::exception &) {
    events.channel_broken = true;
  }

  if (finished.timed_out) {
    report.outcome = Outcome::timeout;
    report.message = "no answer within " + format_seconds(*settings.timeout_seconds) + " s";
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
    report.message = "memory allocation of " + std::to_string(size) + " bytes failed" +
                     (settings.memory_limit != 0
                          ? " (the limit is " + std::to_string(settings.memory_limit) + " bytes)"
                          : "");
  } else if (events.channel_broken) {
    report.outcome = Outcome::crashed;
    report.message = "the runner's report was corrupted (did the module write to descriptor 3?)";
  } else if (report.exit_status == 0 && events.answer && events.released) {
    report.outcome = events.answer->value("success", false) ? Outcome::success : Outcome::error;
  } else {
    report.outcome = Outcome::crashed;
    report.message = "the process ended with exit status " + std::to_string(report.exit_status.value_or(-1)) +
                     (events.answer ? " while releasing the error report" : " before the module answered");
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
  if (!WIFSIGNALED(finished.wait_status))
    return std::nullopt;
  const int number = WTERMSIG(finished.wait_status);
  const Events &events = finished.events;
  if (events.stop_signal == number && events.stop_signal_sender != finished.pid &&
      events.stop_signal_sender != ::getpid())
    return "ended by " + signal_name(number) +
           (events.stop_signal_sender != 0 ? " from process " + std::to_string(events.stop_signal_sender)
                                           : " from the kernel") +
           ", not by zun";
  if (number == SIGKILL && !finished.killed)
    return std::string("killed by SIGKILL, which zun did not send (a scheduler, or the out-of-memory killer?)");
  return std::nullopt;
}

// A runner stopped from outside or by a cancellation leaves no report; one
// that never got as far as loading the module is the tool's failure.
Expected<void> loaded_or_error(const RunSettings &settings, const Finished &finished) {
  if (finished.cancelled)
    return Error{"cancelled", /*interruption=*/true};
  if (auto outside = stopped_from_outside(finished))
    return Error{"the runner was " + *outside + "; the run has no result", /*interruption=*/true};
  if (finished.events.load_error)
    return Error{*finished.events.load_error};
  if (!finished.events.fuel_budget) {
    std::string detail = finished.stderr_output.text.substr(0, finished.stderr_output.text.find('\n'));
    const int status = finished.wait_status;
    std::string how = WIFSIGNALED(status) ? describe_signal(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    return Error{"module " + settings.module_path + " ended its process while loading (" + how + ")" +
                 (detail.empty() ? "" : ": " + detail)};
  }
  return {};
}

// One call in a runner, from the request to the report.
Expected<RunReport> run_request(const RunSettings &settings, const protocol::Request &request,
                                const zun_challenges::knapsack::Challenge *challenge) {
  auto environment = runner_environment(settings);
  SolutionTally tally(challenge);
  auto finished = drive_runner(settings, protocol::encode_request(request, challenge), environment, tally);
  if (!finished)
    return finished.take_error();
  if (auto loaded = loaded_or_error(settings, *finished); !loaded)
    return loaded.take_error();
  return assemble(settings, *finished, tally, std::move(environment));
}

} // namespace

std::string_view outcome_name(Outcome outcome) { return kOutcomeNames[static_cast<int>(outcome)]; }

std::optional<Outcome> outcome_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kOutcomeNames); ++i)
    if (kOutcomeNames[i] == name)
      return static_cast<Outcome>(i);
  return std::nullopt;
}

void CapturedOutput::append(std::string_view data, uint64_t cap) {
  bytes += data.size();
  if (text.size() < cap)
    text.append(data.substr(0, cap - text.size()));
  tail.append(data.size() > kTailBytes ? data.substr(data.size() - kTailBytes) : data);
  if (tail.size() > kTailBytes)
    tail.erase(0, tail.size() - kTailBytes);
}

std::vector<std::string> runner_environment(const RunSettings &settings) {
  std::vector<std::string> environment = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  if (settings.backtrace)
    environment.emplace_back("ZUN_BACKTRACE=1");
  return environment;
}

Expected<RunReport> run_module(const RunSettings &settings, const zun_challenges::knapsack::Challenge &challenge) {
  protocol::Request request;
  request.command = protocol::Command::run;
  request.module_path = settings.module_path;
  request.fuel = settings.fuel;
  request.memory_limit = settings.memory_limit;
  request.hyperparameters = settings.hyperparameters;
  return run_request(settings, request, &challenge);
}

Expected<RunReport> run_help(const RunSettings &settings) {
  protocol::Request request;
  request.command = protocol::Command::help;
  request.module_path = settings.module_path;
  request.fuel = settings.fuel;
  return run_request(settings, request, nullptr);
}

Expected<void> check_module(const RunSettings &settings) {
  protocol::Request request;
  request.command = protocol::Command::check;
  request.module_path = settings.module_path;
  SolutionTally tally(nullptr);
  auto finished =
      drive_runner(settings, protocol::encode_request(request, nullptr), runner_environment(settings), tally);
  if (!finished)
    return finished.take_error();
  return loaded_or_error(settings, *finished);
}

} // namespace zun_host
