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
// Descriptors at which zun hands the prepared namespaces to the runner.
inline constexpr int kUserNamespaceFd = 4; // only when zun is not root
inline constexpr int kMountNamespaceFd = 5;
inline constexpr int kNetworkNamespaceFd = 6;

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
const Namespaces *shared_namespaces();

// The runner's side.
struct RunnerLimits {
  uint64_t memory_limit = 0;            // bytes the module may hold on the heap; 0: none
  std::optional<double> timeout_seconds; // the CPU time backstop follows it
};

// Called from the SIGSYS handler with the refused call's number and audit
// architecture; it reports and ends the process (it must not return).
using ViolationHandler = void (*)(int64_t number, uint32_t arch);

// Enters what `mode` asks for and returns what is in force: namespaces only
// when `namespaces_passed` (zun sent the descriptors above) and entering them
// worked. Fails only when the filter or the limits could not be set up, so a
// run never goes ahead with less than the filter unless asked to.
Expected<Mode> enter(Mode mode, bool namespaces_passed, bool user_namespace_passed, const RunnerLimits &limits,
                     ViolationHandler on_violation);

// zun's side: "openat" for 257 on x86-64; "unknown" when nothing matches.
std::string system_call_name(int64_t number, uint32_t arch);

} // namespace zun_sandbox
