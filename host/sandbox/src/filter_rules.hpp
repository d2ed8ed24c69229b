// The system-call allowlist of a sandboxed run, written with libseccomp. Only
// the build-time generator uses it: the runner installs the compiled program.
#pragma once

#include <cstdint>

#include <seccomp.h>

namespace zun_sandbox {

// Stands for the runner's process id in the compiled program; the runner
// writes its own id over it (tgkill may signal only the runner itself).
inline constexpr uint32_t kOwnPidPlaceholder = 0x7a5b3c1d;

// The filter context with every rule; nullptr when libseccomp refuses one.
// `sanitized`: for the runner built with AddressSanitizer and UBSan, whose
// runtime makes a few calls more.
scmp_filter_ctx build_filter_rules(bool sanitized);

// The rules on memory (memory_rules.cpp), added to `ctx`; false when
// libseccomp refuses one.
bool add_memory_rules(scmp_filter_ctx ctx, bool sanitized);

} // namespace zun_sandbox
