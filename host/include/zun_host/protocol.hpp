// What zun and its runner exchange: the request on the runner's standard input
// (binary, length-prefixed, then one byte that starts the call), a socket that
// carries with the request's first bytes the files it names (the module's
// bytes, a loaded instance as a sealed memory file, a profile, namespaces),
// which the runner puts on descriptors of their own; and one JSON event per
// line back on descriptor 3, written as each thing happens so that nothing is
// lost when the process ends abruptly.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knapsack/records.hpp"
#include "zun_host/expected.hpp"
#include "zun_sandbox/sandbox.hpp"

namespace zun_host::protocol {

inline constexpr int kChannelFd = 3;
// The module's bytes, which zun hashed: every runner loads exactly these.
inline constexpr int kModuleFd = 4;
// A loaded instance's arrays (InstanceSource::shared).
inline constexpr int kInstanceFd = 5;
// Sent after the request when the runner may call the module: a prepared
// runner waits for it (and ends quietly when its input ends instead).
inline constexpr char kGo = 'g';
// The request's first bytes: the tag and then its length.
inline constexpr size_t kHeaderBytes = 16;
// The most a request may say it holds: the hyperparameters text and a path.
inline constexpr uint64_t kRequestLimit = uint64_t{1} << 30;
// Where a profiling run's module writes its profile (zun profile).
inline constexpr int kProfileFd = 6;

// The signals by which a user or a scheduler stops work. zun starts the runner
// with every signal blocked; the runner unblocks these once it can report each one
// (event::signalled) before it ends by it, so that zun can tell a signal from
// outside, which leaves the run without a result, from the module's own.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU};

enum class Command : uint32_t {
  check = 1, // load the module and check its exports, nothing more
  run = 2,   // call entry_point once on the instance
  help = 3,  // call help
};

enum class InstanceSource : uint32_t {
  none = 0,     // check and help
  generate = 1, // the runner generates it from seed and track (generation is bit-exact)
  shared = 2,   // its arrays are in the memory file on kInstanceFd
};

struct Request {
  Command command = Command::run;
  std::string module_path;     // as the user named it, for messages and the backtrace
  std::optional<int64_t> fuel; // absent: the module's own initial budget
  uint64_t memory_limit = 0;   // bytes the module may hold at once; 0: no limit
  std::optional<std::string> hyperparameters;
  InstanceSource instance = InstanceSource::none;
  std::array<uint8_t, 32> seed{}; // with InstanceSource::generate
  uint64_t item_count = 0;
  uint32_t nonzero_percent = 0;
  bool profile = false;                                // the module profiles the call onto kProfileFd
  std::vector<std::string> allowed_imports;            // accepted beyond the module import list
  zun_sandbox::Mode sandbox = zun_sandbox::Mode::none; // what to enter before calling the module
  bool namespaces_passed = false;                      // the namespace descriptors are open in the runner
  bool user_namespace_passed = false;                  // and the user namespace's among them
  // They come later instead, once made, before the go
  // (zun_sandbox::kNamespacesFollow): the runner loads meanwhile.
  bool namespaces_follow = false;
  std::optional<double> timeout_seconds; // for the CPU time limit
  // The folder of the code check's verdicts, zun's own cache's; empty: the
  // runner's user's (the runner's environment is fixed and does not say).
  std::string check_cache;
  std::string module_sha256; // of the module's bytes, which name its verdict there; empty: not known
};

std::string encode_request(const Request &request);
// The length of the request that follows the header, or nothing when the
// header is not one.
std::optional<uint64_t> request_length(std::string_view header);
// `bytes` is the whole request, header included.
Expected<void> decode_request(std::string_view bytes, Request &request);
// The descriptors at which the runner puts the files that come with a request,
// in the order they are sent: the module, then the instance, the profile and
// the namespaces that the request says are there.
std::vector<int> request_descriptors(const Request &request);

// A loaded instance in a sealed memory file, sized once: item count, weight
// limit, seed, then the weights, the values and the rows of pair values.
// Returns the file's descriptor (close-on-exec).
Expected<int> share_instance(const zun_challenges::knapsack::Challenge &challenge);

// The runner's read-only view of a shared instance: the record that the module
// is lent points into the mapping. Both lie at fixed addresses where they are
// free, so that a module sees the same addresses in every run.
class SharedInstance {
public:
  static Expected<SharedInstance> map(int fd);
  // A generated instance, lent in place: only its record moves to the fixed
  // address (its arrays lie on the host heap, whose placement is fixed too).
  // `generated` must outlive the result.
  static Expected<SharedInstance> lend(const zun_challenges::knapsack::Challenge &generated);
  SharedInstance(SharedInstance &&other) noexcept;
  SharedInstance &operator=(SharedInstance &&) = delete;
  ~SharedInstance();
  const zun_challenge &abi() const { return *static_cast<const zun_challenge *>(record_); }
  // Whether the record and the arrays lie at their fixed addresses (else
  // where the kernel chose: something was mapped there).
  bool fixed() const { return fixed_; }

private:
  SharedInstance() = default;
  // The record and its rows, for the bytes in mapping_.
  Expected<void> describe(bool bytes_placed);
  void *mapping_ = nullptr;
  uint64_t size_ = 0;
  void *record_ = nullptr; // the zun_challenge and its rows
  uint64_t record_size_ = 0;
  bool fixed_ = false;
};

// Event names on the channel ("event" member of each line).
namespace event {
inline constexpr std::string_view load_error = "load_error"; // message
inline constexpr std::string_view loaded = "loaded";         // fuel_budget
inline constexpr std::string_view solution = "solution";     // items
inline constexpr std::string_view answer = "answer";         // success, message, backtrace, globals
inline constexpr std::string_view released = "released";     // allocator_faults, leaked_blocks, leaked_bytes
inline constexpr std::string_view exit = "exit";             // globals, from the exit handler
inline constexpr std::string_view allocation_failure = "allocation_failure"; // size, align, globals
inline constexpr std::string_view sandboxed = "sandboxed"; // sandbox: the mode in force, before the call
inline constexpr std::string_view sandbox_violation = "sandbox_violation"; // number, arch, globals
inline constexpr std::string_view signalled = "signalled"; // signal, sender (its process id; 0: the kernel)
// The runner's last word, after released: it ends at once with exit_status,
// running nothing more (no exit handlers, no module code), and all it wrote
// is in the pipes. zun settles the run on it without waiting for the process
// to be torn down.
inline constexpr std::string_view ended = "ended"; // exit_status
} // namespace event

} // namespace zun_host::protocol
