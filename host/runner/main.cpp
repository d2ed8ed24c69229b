// zun_runner: one call of a module in a fresh process, for zun. zun starts it
// as `zun_runner PARENT_PID` with descriptor 3 open for the events it reports
// and a socket on standard input, which brings the request and with it the
// module's bytes (put on descriptor 4) and the other files the request names;
// it loads the module and builds the instance, then calls the module when zun
// says go. It is not meant to be run by hand.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "knapsack/mod.hpp"
#include "zun/abi.h"
#include "zun_foundation/error_report.hpp"
#include "zun_host/checking_allocator.hpp"
#include "zun_host/module.hpp"
#include "zun_host/module_code_check.hpp"
#include "zun_host/protocol.hpp"
#include "zun_metering/profile_names.h"
#include "zun_sandbox/sandbox.hpp"

#include "address_space.hpp"
#include "stop_signals.hpp"

namespace {

using zun_host::protocol::kChannelFd;
namespace event = zun_host::protocol::event;

// Exit status when the module could not be loaded (the event says why).
constexpr int kLoadFailureExitStatus = 3;
// The fuel that the report's release (metered module code) may spend once the
// run's figures are taken: a budget of its own, so that clean-up never turns a
// call that returned within its budget into an exhausted one.
constexpr int64_t kCleanupBudget = 1'000'000'000;
static_assert(zun_sandbox::kEventChannelFd == kChannelFd);
static_assert(zun_sandbox::kProfileFd == zun_host::protocol::kProfileFd);
// How large a profile may grow under the sandbox (a tree of millions of paths).
constexpr uint64_t kProfileFileLimit = uint64_t{1} << 32;
static_assert(zun_sandbox::kUserNamespaceFd > zun_host::protocol::kProfileFd);

// Read by the exit handler and the allocation-failure hook, which have no
// other way in.
zun_host::GlobalAddresses module_globals;
bool module_loaded = false;
bool call_finished = false;
// A profiling run's __zun_profile_end: the allocation-failure exit runs no
// exit handlers, so the module's own cannot write the profile then.
void (*profile_end)() = nullptr;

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

std::string line_text(const nlohmann::json &line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

void send(const nlohmann::json &line) {
  const std::string text = line_text(line);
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
  const int length = std::snprintf(line, sizeof line,
                                   "{\"event\":\"%.*s\",%s\"globals\":{\"fuel_remaining\":%" PRId64
                                   ",\"runtime_signature\":%" PRIu64 ",\"curr_memory_usage\":%" PRId64
                                   ",\"total_memory_usage\":%" PRId64 ",\"max_memory_usage\":%" PRId64 "}}\n",
                                   static_cast<int>(name.size()), name.data(), fields, g.fuel_remaining,
                                   g.runtime_signature, g.curr_memory_usage, g.total_memory_usage, g.max_memory_usage);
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
  if (profile_end != nullptr)
    profile_end();
}

// From the SIGSYS handler: the call the filter refused, with the globals as
// the module last committed them; nothing the module does after it counts.
// Before the module's globals are known (while it is loaded) no module code
// has run: the refusal is of the runner's own loading, and said so.
void report_violation(int64_t number, uint32_t arch) {
  if (module_globals.fuel_remaining == nullptr) {
    char line[160];
    const int length =
        std::snprintf(line, sizeof line,
                      "{\"event\":\"%.*s\",\"message\":\"the sandbox's loading stage refused system "
                      "call %" PRId64 " (audit architecture 0x%" PRIx32 ") while loading the module\"}\n",
                      static_cast<int>(event::load_error.size()), event::load_error.data(), number, arch);
    if (length > 0 && static_cast<size_t>(length) < sizeof line)
      write_all(kChannelFd, line, static_cast<size_t>(length));
    ::_exit(kLoadFailureExitStatus);
  }
  char fields[96];
  std::snprintf(fields, sizeof fields, "\"number\":%" PRId64 ",\"arch\":%" PRIu32 ",", number, arch);
  send_globals_event(event::sandbox_violation, fields);
  ::_exit(zun_sandbox::kViolationExitStatus);
}

// SaveSolutionFn: copies the solution to zun at once, so it survives whatever
// ends the process later.
uint64_t save_solution(void *, const zun_solution *solution) {
  if (solution == nullptr || solution->selected_items.len > solution->selected_items.capacity ||
      (solution->selected_items.len > 0 && solution->selected_items.ptr == nullptr))
    return zun::ErrorReport::from_message("The solution record is malformed: its length exceeds its capacity.")
        .into_word();
  const uint64_t *items = solution->selected_items.ptr;
  send({{"event", event::solution}, {"items", std::vector<uint64_t>(items, items + solution->selected_items.len)}});
  return 0;
}

bool read_exact(int fd, char *out, size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The files that came with the request's first bytes (close-on-exec until
// placed); false when more came than a request names.
bool receive_header(char *out, size_t size, std::vector<int> &files) {
  constexpr size_t kMostFiles = 8;
  while (size > 0) {
    iovec chunk{out, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostFiles)];
    msghdr message{};
    message.msg_iov = &chunk;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(0, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
          files.push_back(fd);
        }
      }
    if ((message.msg_flags & MSG_CTRUNC) != 0)
      return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool read_request(std::string &bytes, std::vector<int> &files) {
  bytes.resize(zun_host::protocol::kHeaderBytes);
  if (!receive_header(bytes.data(), bytes.size(), files))
    return false;
  const auto length = zun_host::protocol::request_length(bytes);
  if (!length)
    return false;
  bytes.resize(bytes.size() + *length);
  return read_exact(0, bytes.data() + zun_host::protocol::kHeaderBytes, *length);
}

// Puts each file that came with the request on its descriptor. They arrive on
// the lowest free numbers, which may be another's place: all move out of the
// way first.
bool place_files(const std::vector<int> &files, const std::vector<int> &places) {
  if (files.size() != places.size())
    return false;
  std::vector<int> moved;
  for (int fd : files) {
    moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 16));
    ::close(fd);
  }
  bool placed = true;
  for (size_t i = 0; i < moved.size(); ++i) {
    placed = placed && moved[i] >= 0 && ::dup2(moved[i], places[i]) == places[i];
    if (moved[i] >= 0)
      ::close(moved[i]);
  }
  return placed;
}

// A prepared runner waits here; an input that ends instead means the run was
// given up before it started.
bool wait_for_go(zun_sandbox::Mode sandbox) {
  char byte = 0;
  if (!read_exact(0, &byte, 1) || byte != zun_host::protocol::kGo)
    return false;
  // The module reads nothing of zun's: under the sandbox it may read only
  // this input, where nothing follows the go.
  if (sandbox == zun_sandbox::Mode::none)
    if (const int null_input = ::open("/dev/null", O_RDONLY); null_input >= 0) {
      ::dup2(null_input, 0);
      ::close(null_input);
    }
  return true;
}

// The module is loaded through /proc/self/fd; its frames in a backtrace are
// named after its file instead, since a backtrace must not depend on how or
// from where the module was loaded.
void name_loaded_module(const char *loaded_as, const std::string &path) {
  static std::string name;
  name = path.substr(path.rfind('/') + 1);
  void *handle = ::dlopen(loaded_as, RTLD_NOW | RTLD_NOLOAD);
  link_map *map = nullptr;
  if (handle != nullptr && ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr)
    map->l_name = name.data();
}

// From here on an exit inside the module still reports its globals (the
// exit handler is registered once the module is loaded, before any of the
// module's own: it runs after them).
void arm_exit_reports(const zun_host::Module &module) {
  module_globals = module.global_addresses();
  module_loaded = true;
  zun_host::set_allocation_failure_hook(report_allocation_failure);
}

// Once the run is reported in full: zun ends this process's group as soon as
// it reads event::ended, without waiting for its memory to be torn down (a
// tenth of a small run). So nothing may run after it, exit handlers and the
// module's destructors included, and nothing may wait in a buffer.
// The release's report goes with it, in one write: zun wakes once for both.
[[noreturn]] void end_after_last_word(const nlohmann::json &released, int status) {
  std::fflush(nullptr);
  const std::string text = line_text(released) + line_text({{"event", event::ended}, {"exit_status", status}});
  write_all(kChannelFd, text.data(), text.size());
  ::_exit(status);
}

int fail(const std::string &message) {
  send({{"event", event::load_error}, {"message", message}});
  return kLoadFailureExitStatus;
}

// Enters the rest of the sandbox, before the go (so that a prepared runner
// pays for it while zun waits on another run) and before any call into the
// module; tells zun which sandbox is in force.
std::optional<int> enter_sandbox(zun_sandbox::RunnerRequest request, const zun_host::Module &module) {
  // A violation reports the globals, whenever it comes.
  module_globals = module.global_addresses();
  request.limits.fuel_budget = module.globals().fuel_remaining;
  auto sandbox = zun_sandbox::enter(request);
  if (!sandbox)
    return fail(sandbox.error() + " (--no-sandbox runs without it)");
  send({{"event", event::sandboxed}, {"sandbox", zun_sandbox::mode_name(*sandbox)}});
  return std::nullopt;
}

using zun_host::protocol::Command;
using zun_host::protocol::Request;

// The runner's first steps, before it reads anything: an exit status when it
// was not started by zun.
std::optional<int> take_over_from_zun(int argc, char **argv) {
  // zun starts the runner with every signal blocked (so that none reaches a
  // handler of zun's before the runner exists); the module runs with none.
  // A stop signal that came meanwhile is reported as soon as it can be.
  zun_runner::report_stop_signals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (argc != 2 || ::fcntl(kChannelFd, F_GETFD) < 0) {
    std::fputs("zun_runner is started by zun (zun run, zun batch); it is not meant to be run by hand\n", stderr);
    return 2;
  }
  // Ends with zun, even when zun is killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[1])
    return 2;
  // The input is a socket, which could carry bytes and files back to zun:
  // only zun writes on it, as on a pipe.
  ::shutdown(0, SHUT_WR);
  return std::nullopt;
}

// The request, with the files it names on their descriptors.
std::optional<int> receive_request(Request &request) {
  std::string bytes;
  std::vector<int> files;
  if (!read_request(bytes, files))
    return fail("cannot read the request from zun");
  if (auto decoded = zun_host::protocol::decode_request(bytes, request); !decoded)
    return fail(decoded.error());
  bytes = std::string();
  if (!place_files(files, zun_host::protocol::request_descriptors(request)))
    return fail("the files that came with the request from zun are not those it names");
  return std::nullopt;
}

// The module's machine code is checked before the filter and the limits (the
// check runs in a process of its own, and its verdict's cache is a file), and
// its verdict reported once loading is reached. The filter's loading stage is
// in force before a byte of the module is mapped, and the loader refuses a
// module whose load would run code of its own.
zun_host::Expected<zun_host::Module> check_and_load(const Request &request,
                                                    const zun_sandbox::RunnerRequest &sandbox_request,
                                                    const std::string &loaded_as) {
#ifndef ZUN_RUNNER_WITHOUT_CODE_CHECK
  zun_host::Expected<void> checked_code =
      zun_host::check_module_code(loaded_as, request.check_cache, request.module_sha256);
#else
  zun_host::Expected<void> checked_code;
#endif
  if (auto prepared = zun_sandbox::enter_before_load(sandbox_request, report_violation); !prepared)
    return zun_host::Error{prepared.error() + " (--no-sandbox runs without it)"};
  auto loaded = [&]() -> zun_host::Expected<zun_host::Module> {
    if (!checked_code)
      return checked_code.take_error();
    return zun_host::Module::load(loaded_as, request.allowed_imports);
  }();
  if (!loaded) {
    // Named as zun named it, not by the descriptor it came on.
    std::string message = loaded.error();
    for (size_t at = 0; (at = message.find(loaded_as, at)) != std::string::npos; at += request.module_path.size())
      message.replace(at, loaded_as.size(), request.module_path);
    return zun_host::Error{message};
  }
  return loaded;
}

// A generated instance is lent where it was made, on the host heap (its
// placement follows from the seed and track alone); a shared one is mapped.
// The record lies at a fixed address either way.
zun_host::Expected<zun_host::protocol::SharedInstance>
place_instance(const Request &request, std::optional<zun_challenges::knapsack::Challenge> &generated) {
  if (request.instance != zun_host::protocol::InstanceSource::generate)
    return zun_host::protocol::SharedInstance::map(zun_host::protocol::kInstanceFd);
  auto made = zun_challenges::knapsack::generate_instance(
      request.seed, zun_challenges::knapsack::Track{request.item_count, request.nonzero_percent});
  if (!made)
    return zun_host::Error{"cannot generate the instance: " + std::string(made.error().message())};
  generated = made.take_value();
  return zun_host::protocol::SharedInstance::lend(*generated);
}

// The hyperparameters text, on the host heap, which passes to the module:
// it counts against the module's limit. Null when it cannot be allocated.
const zun_text *hand_over_hyperparameters(const Request &request) {
  // Static: the module is handed its address, which on a frame would move
  // with the length of the runner's arguments.
  static zun_text text;
  text = {ZUN_TEXT_ABSENT, nullptr, 0};
  if (request.hyperparameters) {
    const std::string &source = *request.hyperparameters;
    text = {source.size(), reinterpret_cast<uint8_t *>(1), source.size()};
    if (!source.empty()) {
      text.ptr = static_cast<uint8_t *>(zun_host::CheckingAllocator::instance().allocate_for_handover(source.size()));
      if (text.ptr == nullptr)
        return nullptr;
      std::memcpy(text.ptr, source.data(), source.size());
    }
  }
  return &text;
}

// A profiling build records entry_point's call alone; a process ending
// inside it writes the profile from the module's exit handler. The profile
// reserves its memory as it begins: before the sandbox, which refuses that.
std::optional<int> begin_profile(const Request &request, const zun_host::Module &module) {
  if (!request.profile)
    return std::nullopt;
  auto profile_begin = reinterpret_cast<void (*)(int)>(module.optional_export(ZUN_PROFILE_BEGIN));
  profile_end = reinterpret_cast<void (*)()>(module.optional_export(ZUN_PROFILE_END));
  if (profile_begin == nullptr || profile_end == nullptr)
    return fail("module " + request.module_path +
                " is not a profiling build (build it with zun_add_metered_module(NAME PROFILE ...) and "
                "profile libNAME_profiled.so)");
  profile_begin(zun_host::protocol::kProfileFd);
  return std::nullopt;
}

// One loaded module's way to its call: help, or entry_point on the instance.
struct LoadedRun {
  const Request &request;
  const zun_sandbox::RunnerRequest &sandbox_request;
  zun_runner::AddressSpace &address_space;
  zun_host::Module &module;

  void send_loaded() const {
    nlohmann::json line = {{"event", event::loaded}, {"fuel_budget", module.globals().fuel_remaining}};
    if (request.command != Command::check)
      line["address_space"] = zun_runner::describe(address_space);
    send(line);
  }

  // Into the sandbox, then loaded and waiting for the go: an exit status when
  // the runner is to end before calling the module.
  std::optional<int> ready_to_call() {
    zun_runner::pin_call_stack(address_space);
    if (auto failed = enter_sandbox(sandbox_request, module))
      return *failed;
    send_loaded();
    if (!wait_for_go(request.sandbox))
      return 0;
    arm_exit_reports(module);
    return std::nullopt;
  }

  int help() {
    address_space.instance_fixed = true; // there is none
    if (auto ended = ready_to_call())
      return *ended;
    module.call_help();
    std::fflush(stdout);
    send({{"event", event::answer}, {"success", true}, {"globals", globals_json(module.globals())}});
    call_finished = true;
    end_after_last_word({{"event", event::released}}, 0);
  }

  // Everything before the go is preparation, done while zun may still be
  // busy with another run.
  int call_entry_point() {
    std::optional<zun_challenges::knapsack::Challenge> generated;
    auto placed = place_instance(request, generated);
    if (!placed)
      return fail(placed.error());
    const zun_host::protocol::SharedInstance shared = placed.take();
    address_space.instance_fixed = shared.fixed() && address_space.heap_fixed;
    auto &allocator = zun_host::CheckingAllocator::instance();
    const zun_host::AllocatorStats host_heap = allocator.stats();
    const uint64_t host_bytes = static_cast<uint64_t>(host_heap.bytes_live);
    const zun_text *text = hand_over_hyperparameters(request);
    if (text == nullptr)
      return fail("cannot allocate the hyperparameters text");
    if (auto failed = begin_profile(request, module))
      return *failed;
    if (auto ended = ready_to_call())
      return *ended;
    if (request.memory_limit != 0)
      allocator.set_limit(host_bytes + request.memory_limit);
    report_call(module.call_entry_point(shared.abi(), save_solution, nullptr, text), host_heap);
  }

  [[noreturn]] void report_call(const zun_host::Answer &answer, const zun_host::AllocatorStats &host_heap) {
    if (profile_end != nullptr)
      std::exchange(profile_end, nullptr)();
    nlohmann::json line = {
        {"event", event::answer}, {"success", answer.success}, {"globals", globals_json(answer.globals)}};
    if (!answer.success) {
      line["message"] = answer.message;
      if (!answer.backtrace.empty())
        line["backtrace"] = answer.backtrace;
    }
    send(line);
    // The run's figures are taken; what follows is clean-up.
    call_finished = true;
    module.set_fuel(kCleanupBudget);
    module.release_report();
    auto &allocator = zun_host::CheckingAllocator::instance();
    allocator.set_limit(0);
    // What the module still holds now was never released: it keeps no state
    // between calls.
    const zun_host::AllocatorStats left = allocator.stats();
    end_after_last_word({{"event", event::released},
                         {"allocator_faults", allocator.faults()},
                         {"leaked_blocks", left.blocks_live - host_heap.blocks_live},
                         {"leaked_bytes", left.bytes_live - host_heap.bytes_live}},
                        0);
  }
};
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
  if (auto ended = take_over_from_zun(argc, argv))
    return *ended;
  Request request;
  if (auto failed = receive_request(request))
    return *failed;
  const zun_sandbox::RunnerRequest sandbox_request{
      request.sandbox,
      request.namespaces_passed,
      request.user_namespace_passed,
      request.namespaces_follow,
      {request.memory_limit, request.timeout_seconds, request.profile ? kProfileFileLimit : 0}};
  // The module's heap is reserved now: nothing may map memory during the call.
  zun_runner::AddressSpace address_space;
  if (!zun_runner::reserve_call_memory(request.memory_limit, address_space))
    return fail("cannot reserve address space for the module's heap");
  const std::string loaded_as = "/proc/self/fd/" + std::to_string(zun_host::protocol::kModuleFd);
  auto loaded = check_and_load(request, sandbox_request, loaded_as);
  if (!loaded)
    return fail(loaded.error());
  zun_host::Module module = loaded.take();
  name_loaded_module(loaded_as.c_str(), request.module_path);
  zun_runner::check_thread_locals(module.handle(), address_space);
  std::atexit(report_at_exit);
  if (request.fuel)
    module.set_fuel(*request.fuel);
  LoadedRun run{request, sandbox_request, address_space, module};
  if (request.command == Command::check) {
    run.send_loaded();
    return 0;
  }
  if (request.command == Command::help)
    return run.help();
  return run.call_entry_point();
}
