// zun_runner: one call of a module in a fresh process, for zun. zun starts it
// as `zun_runner PARENT_PID` with the request on standard input and descriptor 3
// open for the events it reports; it is not meant to be run by hand.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "knapsack/records.hpp"
#include "zun/abi.h"
#include "zun/error_report.hpp"
#include "zun_host/checking_allocator.hpp"
#include "zun_host/module.hpp"
#include "zun_host/protocol.hpp"

#include "stop_signals.hpp"

namespace {

using zun_host::protocol::kChannelFd;
namespace event = zun_host::protocol::event;

// Exit status when the module could not be loaded (the event says why).
constexpr int kLoadFailureExitStatus = 3;

// Read by the exit handler and the allocation-failure hook, which have no
// other way in.
zun_host::GlobalAddresses module_globals;
bool module_loaded = false;
bool call_finished = false;

void write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return; // zun is gone; nothing is left to tell
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void send(const nlohmann::json &line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  write_all(kChannelFd, text.data(), text.size());
}

nlohmann::json globals_json(const zun_host::Globals &globals) {
  return {{"fuel_remaining", globals.fuel_remaining},
          {"runtime_signature", globals.runtime_signature},
          {"curr_memory_usage", globals.curr_memory_usage},
          {"total_memory_usage", globals.total_memory_usage},
          {"max_memory_usage", globals.max_memory_usage}};
}

// Formatted without allocating: these run while the process is ending, the
// second one right after an allocation failed. `fields` come before the
// globals, each followed by a comma.
void send_globals_event(std::string_view name, const char *fields) {
  const zun_host::Globals g = module_globals.read();
  char line[512];
  const int length = std::snprintf(
      line, sizeof line,
      "{\"event\":\"%.*s\",%s\"globals\":{\"fuel_remaining\":%" PRId64 ",\"runtime_signature\":%" PRIu64
      ",\"curr_memory_usage\":%" PRId64 ",\"total_memory_usage\":%" PRId64 ",\"max_memory_usage\":%" PRId64 "}}\n",
      static_cast<int>(name.size()), name.data(), fields, g.fuel_remaining, g.runtime_signature, g.curr_memory_usage,
      g.total_memory_usage, g.max_memory_usage);
  if (length > 0 && static_cast<size_t>(length) < sizeof line)
    write_all(kChannelFd, line, static_cast<size_t>(length));
}

// An exhausted budget ends the process through exit(87) inside the module;
// this handler is how its globals still reach zun.
void report_at_exit() {
  if (module_loaded && !call_finished)
    send_globals_event(event::exit, "");
}

void report_allocation_failure(uint64_t size, uint64_t align) {
  if (!module_loaded)
    return;
  char fields[96];
  std::snprintf(fields, sizeof fields, "\"size\":%" PRIu64 ",\"align\":%" PRIu64 ",", size, align);
  send_globals_event(event::allocation_failure, fields);
}

// SaveSolutionFn: copies the solution to zun at once, so it survives whatever
// ends the process later.
uint64_t save_solution(void *, const zun_solution *solution) {
  if (solution == nullptr || solution->selected_items.len > solution->selected_items.capacity ||
      (solution->selected_items.len > 0 && solution->selected_items.ptr == nullptr))
    return zun::ErrorReport::from_message("The solution record is malformed: its length exceeds its capacity.")
        .into_word();
  const uint64_t *items = solution->selected_items.ptr;
  send({{"event", event::solution},
        {"items", std::vector<uint64_t>(items, items + solution->selected_items.len)}});
  return 0;
}

bool read_all(int fd, std::string &out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0)
      return true;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

int fail(const std::string &message) {
  send({{"event", event::load_error}, {"message", message}});
  return kLoadFailureExitStatus;
}

} // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// In a sanitized build a module must still end the runner as it does in every
// other build: a crash by its signal, and what it leaves allocated (which the
// runner reports itself) never turning an exit status into the leak checker's.
extern "C" const char *__asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}
#endif
#endif

int main(int argc, char **argv) {
  if (argc != 2 || ::fcntl(kChannelFd, F_GETFD) < 0) {
    std::fputs("zun_runner is started by zun (zun run, zun batch); it is not meant to be run by hand\n", stderr);
    return 2;
  }
  zun_runner::report_stop_signals();
  // Ends with zun, even when zun is killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[1])
    return 2;

  std::string bytes;
  if (!read_all(0, bytes))
    return fail("cannot read the request from zun");
  if (const int null_input = ::open("/dev/null", O_RDONLY); null_input >= 0) {
    ::dup2(null_input, 0);
    ::close(null_input);
  }

  zun_host::protocol::Request request;
  zun_challenges::knapsack::Challenge challenge;
  if (auto decoded = zun_host::protocol::decode_request(bytes, request, challenge); !decoded)
    return fail(decoded.error());
  bytes = std::string();

  auto loaded = zun_host::Module::load(request.module_path);
  if (!loaded)
    return fail(loaded.error());
  zun_host::Module module = loaded.take();
  if (request.fuel)
    module.set_fuel(*request.fuel);
  send({{"event", event::loaded}, {"fuel_budget", module.globals().fuel_remaining}});
  if (request.command == zun_host::protocol::Command::check)
    return 0;

  module_globals = module.global_addresses();
  module_loaded = true;
  std::atexit(report_at_exit);
  zun_host::set_allocation_failure_hook(report_allocation_failure);

  if (request.command == zun_host::protocol::Command::help) {
    module.call_help();
    std::fflush(stdout);
    send({{"event", event::answer}, {"success", true}, {"globals", globals_json(module.globals())}});
    call_finished = true;
    send({{"event", event::released}});
    return 0;
  }

  auto &allocator = zun_host::CheckingAllocator::instance();
  // The text buffer passes to the module: it counts against the module's limit.
  const zun_host::AllocatorStats host_heap = allocator.stats();
  const uint64_t host_bytes = static_cast<uint64_t>(host_heap.bytes_live);
  zun_text text{ZUN_TEXT_ABSENT, nullptr, 0};
  if (request.hyperparameters) {
    const std::string &source = *request.hyperparameters;
    text = {source.size(), reinterpret_cast<uint8_t *>(1), source.size()};
    if (!source.empty()) {
      text.ptr = static_cast<uint8_t *>(allocator.allocate_for_handover(source.size()));
      if (text.ptr == nullptr)
        return fail("cannot allocate the hyperparameters text");
      std::memcpy(text.ptr, source.data(), source.size());
    }
  }
  if (request.memory_limit != 0)
    allocator.set_limit(host_bytes + request.memory_limit);

  const zun_host::Answer answer = module.call_entry_point(challenge.abi(), save_solution, nullptr, &text);
  nlohmann::json line = {{"event", event::answer},
                         {"success", answer.success},
                         {"globals", globals_json(answer.globals)}};
  if (!answer.success) {
    line["message"] = answer.message;
    if (!answer.backtrace.empty())
      line["backtrace"] = answer.backtrace;
  }
  send(line);
  module.release_report();
  call_finished = true;
  allocator.set_limit(0);
  // What the module still holds now was never released: it keeps no state
  // between calls.
  const zun_host::AllocatorStats left = allocator.stats();
  send({{"event", event::released},
        {"allocator_faults", allocator.faults()},
        {"leaked_blocks", left.blocks_live - host_heap.blocks_live},
        {"leaked_bytes", left.bytes_live - host_heap.bytes_live}});
  return 0;
}
