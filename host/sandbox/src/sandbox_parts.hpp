// The runner-side steps of entering the sandbox, each in its own file.
#pragma once

#include "zun_sandbox/sandbox.hpp"

namespace zun_sandbox {

using zun_host::Error;

// File size and cores; then CPU time, the address space and descriptors.
Expected<void> apply_load_limits(const RunnerLimits &limits);
Expected<void> apply_call_limits(const RunnerLimits &limits);
// False when a namespace could not be joined (the run goes on with the filter).
// Each closes the descriptors it is given; user_fd -1: none.
bool join_network_namespace(int user_fd, int network_fd);
bool join_mount_namespace(int mount_fd);
// The namespaces that follow the request on the input: false when the
// message is not there or not one; `ns` holds -1 where none came.
bool receive_namespaces(Namespaces &ns);
// The loading stage, with the SIGSYS handler; then the running stage.
Expected<void> install_loading_filter(ViolationHandler on_violation);
Expected<void> install_running_filter();

} // namespace zun_sandbox
