// Entering the sandbox in the runner, in two steps around loading the module:
// before it, the network namespace, the limits that loading does not need and
// the filter's loading stage; after it, the rest and the running stage.
#include "zun_sandbox/sandbox.hpp"

#include "sandbox_parts.hpp"

namespace zun_sandbox {
namespace {

constexpr std::string_view kModeNames[] = {"none", "filter", "filter+namespaces"};

// Whether enter_before_load joined the network namespace (the mount namespace
// follows only then).
bool network_joined = false;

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
    network_joined = join_network_namespace(request.user_namespace_passed);
  if (auto limited = apply_load_limits(request.limits); !limited)
    return limited.take_error();
  return install_loading_filter(on_violation);
}

Expected<Mode> enter(const RunnerRequest &request) {
  if (request.mode == Mode::none)
    return Mode::none;
  // The limits read /proc, which the mount namespace does not show.
  if (auto limited = apply_call_limits(request.limits); !limited)
    return limited.take_error();
  const bool isolated = network_joined && join_mount_namespace();
  if (auto filtered = install_running_filter(); !filtered)
    return filtered.take_error();
  return isolated ? Mode::filter_and_namespaces : Mode::filter;
}

} // namespace zun_sandbox
