// The system-call allowlists of a sandboxed run, written with libseccomp. Only
// the build-time generator uses them: the runner installs the compiled programs.
#pragma once

#include <cstdint>

#include <seccomp.h>

namespace zun_sandbox {

// Stands for the runner's process id in the compiled programs; the runner
// writes its own id over it (tgkill may signal only the runner itself).
inline constexpr uint32_t kOwnPidPlaceholder = 0x7a5b3c1d;

// The loading stage is in force from before the module is mapped, the running
// stage from before its first call. Filters stack, so the running stage only
// narrows what the loading stage allows.
enum class Stage { loading, running };

// The filter context with every rule of the stage (its allowlist: what a
// call must pass while the stage is in force); nullptr when libseccomp
// refuses one. `sanitized`: for the runner built with AddressSanitizer and
// UBSan, whose runtime makes a few calls more.
scmp_filter_ctx build_filter_rules(Stage stage, bool sanitized);

// The running stage as the runner installs it, on top of the loading stage:
// it refuses what the loading stage allows beyond the running allowlist and
// leaves every other call to the loading stage, so that the two together
// decide as the running allowlist does, with a far shorter program.
scmp_filter_ctx build_running_stage_on_loading(bool sanitized);

// The rules on memory (memory_rules.cpp), added to `ctx`; false when
// libseccomp refuses one.
bool add_memory_rules(scmp_filter_ctx ctx, bool sanitized);

} // namespace zun_sandbox
