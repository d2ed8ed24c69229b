// The runner's side of a deterministic address space: what the runner does so
// that a module sees the same addresses in every run, whatever the paths,
// environment or command, and reports where it could not.
#include "address_space.hpp"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include "zun_host/checking_allocator.hpp"
#include "zun_host/module.hpp"

extern "C" void *__tls_get_addr(void *index);
extern char **environ;

namespace zun_runner {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUN_RUNNER_SANITIZED 1
#endif
#endif
#ifndef ZUN_RUNNER_SANITIZED
#define ZUN_RUNNER_SANITIZED 0
#endif

// The top of the main thread's stack when the layout is not randomised.
constexpr uintptr_t kStackTop = 0x7ffffffff000;
// The call's stack pointer: deep enough below the top for the runner's own
// frames, at the page offset the call always had.
constexpr uintptr_t kPinnedStackPointer = kStackTop - 0x8000 + 0x830;
// What the runner and the C library may allocate during the call, kept on
// the C library's heap from before it: saved solutions, the stdout buffer,
// thread-local destructor lists, the answer and the module's message.
constexpr size_t kCHeapRoom = size_t{24} << 20;

struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

} // namespace

bool reserve_call_memory(uint64_t memory_limit, AddressSpace &space) {
  space.randomised = (static_cast<unsigned>(::personality(0xffffffff)) & ADDR_NO_RANDOMIZE) == 0;
  auto &allocator = zun_host::CheckingAllocator::instance();
  if (!allocator.reserve(memory_limit != 0 ? zun_host::arena_bytes_for_limit(memory_limit)
                                           : zun_host::default_arena_bytes()))
    return false;
  space.heap_fixed = allocator.placement().fixed;
#if !ZUN_RUNNER_SANITIZED
  // Blocks up to 32 MiB come from the heap, not from mappings of their own,
  // and what is freed stays there: giving it back would call brk, and growing
  // the heap again too. The sanitizers' allocator maps its own memory.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
  // (Through a volatile, or the compiler drops the pair.)
  void *volatile room = std::malloc(kCHeapRoom);
  std::free(room);
#endif
  return true;
}

// A module's thread-locals lie in the static area beside the thread pointer
// when the module uses the initial-exec model (the kit's runtime does, for
// its fuel counter, which puts the module's whole block there): at a fixed
// offset from a thread pointer that is fixed once the layout is. A block the
// C library allocates on first use would lie on its heap instead, wherever
// the runner's own allocations left room: that is reported.
void check_thread_locals(void *module_handle, AddressSpace &space) {
  size_t module = 0;
  if (::dlinfo(module_handle, RTLD_DI_TLS_MODID, &module) != 0 || module == 0) {
    space.thread_local_fixed = true; // nothing thread-local
    return;
  }
  TlsIndex index{module, 0};
  const auto block = reinterpret_cast<uintptr_t>(__tls_get_addr(&index));
  uintptr_t thread = 0;
  asm("mov %%fs:0, %0" : "=r"(thread));
  space.thread_local_fixed = !space.randomised && block < thread && thread - block < (uintptr_t{1} << 20);
}

void pin_call_stack(AddressSpace &space) {
  if (space.randomised || environ == nullptr || environ[0] == nullptr)
    return;
  const auto strings = reinterpret_cast<uintptr_t>(environ[0]);
  uintptr_t stack = 0;
  asm volatile("mov %%rsp, %0" : "=r"(stack));
  if (strings >= kStackTop || kStackTop - strings > (uintptr_t{1} << 20) || stack <= kPinnedStackPointer + 4096)
    return;
  zun_host::pin_call_stack_pointer(kPinnedStackPointer);
  space.stack_fixed = true;
}

std::string describe(const AddressSpace &space) {
  std::string varying;
  auto add = [&](bool fixed, const char *what) {
    if (!fixed)
      varying += (varying.empty() ? "" : ", ") + std::string(what);
  };
  add(!space.randomised, "module code (address randomisation is on)");
  add(space.heap_fixed, "heap");
  add(space.instance_fixed, "instance");
  add(space.thread_local_fixed, "thread-locals");
  add(space.stack_fixed, "stack");
  return varying.empty() ? "fixed" : "varies: " + varying;
}

} // namespace zun_runner
