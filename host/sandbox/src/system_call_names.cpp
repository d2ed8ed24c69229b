// Names of refused system calls for run records, from libseccomp's tables
// (zun's side: the runner reports only the number and the architecture).
#include <cstdlib>
#include <linux/audit.h>
#include <seccomp.h>

#include "zun_sandbox/sandbox.hpp"

namespace zun_sandbox {
namespace {

// The x32 convention shares x86-64's architecture and marks its numbers.
uint32_t convention(int64_t number, uint32_t arch) {
  constexpr int64_t kX32Bit = 0x40000000;
  return arch == AUDIT_ARCH_X86_64 && (number & kX32Bit) != 0 ? SCMP_ARCH_X32 : arch;
}

} // namespace

std::string system_call_convention(int64_t number, uint32_t arch) {
  switch (convention(number, arch)) {
  case SCMP_ARCH_X86_64:
    return "x86_64";
  case SCMP_ARCH_X32:
    return "x32";
  case SCMP_ARCH_X86:
    return "i386";
  default:
    return "unknown";
  }
}

std::string system_call_name(int64_t number, uint32_t arch) {
  if (number < 0 || number > INT32_MAX)
    return "unknown";
  char *name = seccomp_syscall_resolve_num_arch(convention(number, arch), static_cast<int>(number));
  if (name == nullptr)
    return "unknown";
  std::string text = name;
  std::free(name);
  return text;
}

} // namespace zun_sandbox
