// What zun and its runner exchange: the request on the runner's standard input
// (binary, the instance's arrays raw), and one JSON event per line back on
// descriptor 3, written as each thing happens so that nothing is lost when the
// process ends abruptly.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knapsack/records.hpp"
#include "zun_host/expected.hpp"

namespace zun_host::protocol {

inline constexpr int kChannelFd = 3;

// The signals by which a user or a scheduler stops work. zun starts the runner
// with them blocked; the runner unblocks them once it can report each one
// (event::signalled) before it ends by it, so that zun can tell a signal from
// outside, which leaves the run without a result, from the module's own.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU};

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
inline constexpr std::string_view signalled = "signalled"; // signal, sender (its process id; 0: the kernel)
} // namespace event

} // namespace zun_host::protocol
