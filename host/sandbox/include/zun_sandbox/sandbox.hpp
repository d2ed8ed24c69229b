// The runner's sandbox: a system-call filter, resource limits and, where the
// machine allows it, empty network and mount namespaces. zun prepares the
// namespaces once and hands them to each runner; the runner enters the sandbox
// after loading the module and before calling into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zun_host/expected.hpp"

namespace zun_sandbox {

using zun_host::Expected;

enum class Mode : uint32_t {
  none = 0,                  // --no-sandbox
  filter = 1,                // the filter and the limits
  filter_and_namespaces = 2, // and the runner's network and mount namespaces are empty
};
std::string_view mode_name(Mode mode); // "none", "filter", "filter+namespaces"
std::optional<Mode> mode_from_name(std::string_view name);

// The runner's event channel (zun_host::protocol::kChannelFd): with the
// standard streams, the only descriptor a module may write to.
inline constexpr int kEventChannelFd = 3;
// A profiling run's profile, written when the call ends (zun_host::protocol::kProfileFd);
// nothing is open there in any other run.
inline constexpr int kProfileFd = 6;
// Descriptors at which zun hands the prepared namespaces to the runner (after
// the module's and the instance's, zun_host::protocol::kModuleFd and kInstanceFd).
inline constexpr int kUserNamespaceFd = 7; // only when zun is not root
inline constexpr int kMountNamespaceFd = 8;
inline constexpr int kNetworkNamespaceFd = 9;
// Or zun sends them after the request, as this one byte with the descriptors
// attached (none when it has none to give; else the user namespace's when it
// has one, the mount's and the network's).
inline constexpr char kNamespacesFollow = 'n';

// Exit status of a runner that the filter stopped (after its event was sent).
inline constexpr int kViolationExitStatus = 88;

// zun's side: an empty network namespace and a mount namespace whose root is
// an empty read-only directory, made once per process and shared by all its
// runners. nullptr when the machine allows neither root nor user namespaces.
struct Namespaces {
  int user_fd = -1; // -1 when zun is root and needs no user namespace
  int mount_fd = -1;
  int network_fd = -1;
};
// Making them costs a millisecond or two (the kernel's work for a network
// namespace, and detaching the old root), once per process.
const Namespaces *shared_namespaces();
// Starts making them on a thread of its own, so that a later
// shared_namespaces() finds them made (or waits only for the rest). Safe to
// call before main and more than once.
void start_making_shared_namespaces();
// Once the last runner has them: zun lets go of its own descriptors, so that
// the kernel's teardown of the mount namespace (a wait of milliseconds for
// readers of the old mount tree) comes with that runner's end, which zun
// does not wait for, rather than with zun's exit. No runner may ask for
// them after this.
void hand_over_shared_namespaces();

// The runner's side.
struct RunnerLimits {
  uint64_t memory_limit = 0;             // bytes the module may hold on the heap; 0: none
  std::optional<double> timeout_seconds; // the CPU time backstop follows it
  uint64_t file_size_limit = 0;          // how far a file may grow: only a profiling run's profile does
  int64_t fuel_budget = 0;               // without a timeout, the CPU time limit follows it
};

// Called from the SIGSYS handler with the refused call's number and audit
// architecture; it reports and ends the process (it must not return).
using ViolationHandler = void (*)(int64_t number, uint32_t arch);

struct RunnerRequest {
  Mode mode = Mode::none;
  bool namespaces_passed = false;     // zun sent the descriptors above
  bool user_namespace_passed = false; // the user namespace's among them
  bool namespaces_follow = false;     // zun sends them before the go (kNamespacesFollow)
  RunnerLimits limits;
};

// Before the module is loaded, what loading does not need: the network
// namespace, the limits on file size and cores, and the filter's loading
// stage (with `on_violation` as the handler of every refused call from here
// on): reading and mapping the module from the descriptor the runner holds,
// and what the runner does up to enter(). No thread or process may be
// started from here on.
Expected<void> enter_before_load(const RunnerRequest &request, ViolationHandler on_violation);
// After loading, before any call: the namespaces when they follow the
// request (received now, and the network's joined now: no code of the
// module has run, and the loading stage refuses every socket), the empty mount view, the CPU time,
// address-space and descriptor limits, and the filter's running stage (no new
// executable memory from here on). Returns what is in force: namespaces only
// when zun passed them and joining both worked. Fails only when the filter or
// a limit could not be set up, so that a run never goes ahead with less than
// the filter unless asked to.
Expected<Mode> enter(const RunnerRequest &request);

// zun's side: "openat" for 257 on x86-64; "unknown" when nothing matches.
std::string system_call_name(int64_t number, uint32_t arch);
// The calling convention: "x86_64", "x32" or "i386" (int 0x80); "unknown" otherwise.
std::string system_call_convention(int64_t number, uint32_t arch);

} // namespace zun_sandbox
