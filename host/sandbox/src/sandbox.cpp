// Entering the sandbox in the runner: limits, then the namespaces, then the
// filter, which is last because it refuses what the steps before it need.
#include "zun_sandbox/sandbox.hpp"

#include "sandbox_parts.hpp"

namespace zun_sandbox {
namespace {

constexpr std::string_view kModeNames[] = {"none", "filter", "filter+namespaces"};

} // namespace

std::string_view mode_name(Mode mode) { return kModeNames[static_cast<uint32_t>(mode)]; }

std::optional<Mode> mode_from_name(std::string_view name) {
  for (uint32_t i = 0; i < std::size(kModeNames); ++i)
    if (kModeNames[i] == name)
      return static_cast<Mode>(i);
  return std::nullopt;
}

Expected<Mode> enter(Mode mode, bool namespaces_passed, bool user_namespace_passed, const RunnerLimits &limits,
                     ViolationHandler on_violation) {
  if (mode == Mode::none)
    return Mode::none;
  if (auto limited = apply_limits(limits); !limited)
    return limited.take_error();
  const bool isolated =
      mode == Mode::filter_and_namespaces && namespaces_passed && enter_namespaces(user_namespace_passed);
  if (auto filtered = install_filter(on_violation); !filtered)
    return filtered.take_error();
  return isolated ? Mode::filter_and_namespaces : Mode::filter;
}

} // namespace zun_sandbox
