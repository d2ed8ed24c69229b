// What zun and its runner exchange: the request on the runner's standard input
// (binary, the instance's arrays raw), and one JSON event per line back on
// descriptor 3, written as each thing happens so that nothing is lost when the
// process ends abruptly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knapsack/records.hpp"
#include "zun_host/expected.hpp"
#include "zun_sandbox/sandbox.hpp"

namespace zun_host::protocol {

inline constexpr int kChannelFd = 3;

enum class Command : uint32_t {
  check = 1, // load the module and check its exports, nothing more
  run = 2,   // call entry_point once on the instance
  help = 3,  // call help
};

struct Request {
  Command command = Command::run;
  std::string module_path;
  std::optional<int64_t> fuel;     // absent: the module's own initial budget
  uint64_t memory_limit = 0;       // bytes the module may hold at once; 0: no limit
  std::optional<std::string> hyperparameters;
  zun_sandbox::Mode sandbox = zun_sandbox::Mode::none; // what to enter before calling the module
  bool namespaces_passed = false;      // the namespace descriptors are open in the runner
  bool user_namespace_passed = false;  // and the user namespace's among them
  std::optional<double> timeout_seconds; // for the CPU time limit
};

// The challenge travels only with Command::run.
std::string encode_request(const Request &request, const zun_challenges::knapsack::Challenge *challenge);
Expected<void> decode_request(std::string_view bytes, Request &request,
                              zun_challenges::knapsack::Challenge &challenge);

// Event names on the channel ("event" member of each line).
namespace event {
inline constexpr std::string_view load_error = "load_error";         // message
inline constexpr std::string_view loaded = "loaded";                 // fuel_budget
inline constexpr std::string_view solution = "solution";             // items
inline constexpr std::string_view answer = "answer";                 // success, message, backtrace, globals
inline constexpr std::string_view released = "released"; // allocator_faults, leaked_blocks, leaked_bytes
inline constexpr std::string_view exit = "exit";                     // globals, from the exit handler
inline constexpr std::string_view allocation_failure = "allocation_failure"; // size, align, globals
inline constexpr std::string_view sandboxed = "sandboxed"; // sandbox: the mode in force, before the call
inline constexpr std::string_view sandbox_violation = "sandbox_violation"; // number, arch, globals
} // namespace event

} // namespace zun_host::protocol
