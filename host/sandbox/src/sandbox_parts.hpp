// The runner-side steps of entering the sandbox, each in its own file.
#pragma once

#include "zun_sandbox/sandbox.hpp"

namespace zun_sandbox {

using zun_host::Error;

Expected<void> apply_limits(const RunnerLimits &limits);
// False when a namespace could not be entered (the run goes on with the filter).
bool enter_namespaces(bool user_namespace_passed);
Expected<void> install_filter(ViolationHandler on_violation);

} // namespace zun_sandbox
