// Entering the sandbox in the runner, in two steps around loading the module:
// before it, the network namespace, the limits that loading does not need and
// the filter's loading stage; after it, the rest and the running stage.
#include "zun_sandbox/sandbox.hpp"

#include <unistd.h>

#include "sandbox_parts.hpp"

namespace zun_sandbox {
namespace {

constexpr std::string_view kModeNames[] = {"none", "filter", "filter+namespaces"};

// Whether the network namespace is joined (the mount namespace follows only
// then), and the mount namespace's descriptor.
bool network_joined = false;
int mount_fd = kMountNamespaceFd;

} // namespace

std::string_view mode_name(Mode mode) { return kModeNames[static_cast<uint32_t>(mode)]; }

std::optional<Mode> mode_from_name(std::string_view name) {
  for (uint32_t i = 0; i < std::size(kModeNames); ++i)
    if (kModeNames[i] == name)
      return static_cast<Mode>(i);
  return std::nullopt;
}

Expected<void> enter_before_load(const RunnerRequest &request, ViolationHandler on_violation) {
  if (request.mode == Mode::none)
    return {};
  if (request.mode == Mode::filter_and_namespaces && request.namespaces_passed)
    network_joined = join_network_namespace(request.user_namespace_passed ? kUserNamespaceFd : -1, kNetworkNamespaceFd);
  if (auto limited = apply_load_limits(request.limits); !limited)
    return limited.take_error();
  return install_loading_filter(on_violation);
}

Expected<Mode> enter(const RunnerRequest &request) {
  if (request.mode == Mode::none)
    return Mode::none;
  // Before the descriptor limit, which leaves no room for them.
  if (request.mode == Mode::filter_and_namespaces && request.namespaces_follow) {
    Namespaces ns;
    if (!receive_namespaces(ns))
      return Error{"cannot receive the namespaces from zun"};
    mount_fd = ns.mount_fd;
    network_joined = ns.network_fd >= 0 && join_network_namespace(ns.user_fd, ns.network_fd);
  }
  // The limits read /proc, which the mount namespace does not show.
  if (auto limited = apply_call_limits(request.limits); !limited)
    return limited.take_error();
  bool isolated = false;
  if (network_joined)
    isolated = join_mount_namespace(mount_fd);
  else if (request.namespaces_follow && mount_fd >= 0)
    ::close(mount_fd);
  if (auto filtered = install_running_filter(); !filtered)
    return filtered.take_error();
  return isolated ? Mode::filter_and_namespaces : Mode::filter;
}

} // namespace zun_sandbox
