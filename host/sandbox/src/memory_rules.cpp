// What a run may ask of the kernel for memory during the call: nothing new.
// The host allocator's arena, the C library's heap and the module are in
// place before the call, so every byte a module holds is one the host handed
// out and counted; mmap, mremap and brk trap like any refused call.
#include "filter_rules.hpp"

#include <sys/mman.h>

namespace zun_sandbox {

bool add_memory_rules(scmp_filter_ctx ctx, bool sanitized) {
  auto allow = [&](int call, auto... conditions) {
    return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...) == 0;
  };
  // Giving memory back, and changing it, never executable.
  bool ok = allow(SCMP_SYS(munmap)) && allow(SCMP_SYS(madvise)) &&
            allow(SCMP_SYS(mprotect), scmp_arg_cmp{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0});
  // The sanitizers' runtime maps its own memory for every allocation.
  if (sanitized)
    ok = ok && allow(SCMP_SYS(brk)) && allow(SCMP_SYS(mremap)) &&
         allow(SCMP_SYS(mmap), scmp_arg_cmp{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0},
               scmp_arg_cmp{3, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS});
  return ok;
}

} // namespace zun_sandbox
