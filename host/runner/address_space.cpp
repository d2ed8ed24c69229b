// The runner's side of a deterministic address space: what the runner does so
// that a module sees the same addresses in every run, whatever the paths,
// environment or command, and reports where it could not.
#include "address_space.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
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

// Where the module's thread-local block is moved (see place_thread_locals).
constexpr uintptr_t kThreadLocalBase = 0x1d0000000000;
// The top of the main thread's stack when the layout is not randomised.
constexpr uintptr_t kStackTop = 0x7ffffffff000;
// The call's stack pointer: deep enough below the top for the runner's own
// frames, at the page offset the call always had.
constexpr uintptr_t kPinnedStackPointer = kStackTop - 0x40000 + 0x830;
// What the runner and the C library may allocate during the call, kept on
// the C library's heap from before it: saved solutions, the stdout buffer,
// thread-local destructor lists, the answer and the module's message.
constexpr size_t kCHeapRoom = size_t{24} << 20;

// The C library's thread control block and its table of thread-local blocks.
struct DtvEntry {
  void *block;
  void *to_free;
};
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

struct TlsSegment {
  size_t module = 0;
  uint64_t bytes = 0;
};

int find_tls_segment(dl_phdr_info *info, size_t, void *data) {
  auto *segment = static_cast<TlsSegment *>(data);
  if (info->dlpi_tls_modid != segment->module)
    return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_TLS)
      segment->bytes = info->dlpi_phdr[i].p_memsz;
  return 1;
}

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

// The C library allocates a dlopened module's thread-local block on its first
// use, on its own heap, whose layout follows everything the runner allocated
// before (path lengths included). The block is allocated now and copied to
// a fixed address, and the thread's table of blocks points there: the module
// has no threads, so the main thread's table is the only one.
void place_thread_locals(void *module_handle, AddressSpace &space) {
  size_t module = 0;
  if (::dlinfo(module_handle, RTLD_DI_TLS_MODID, &module) != 0 || module == 0) {
    space.thread_local_fixed = true; // nothing thread-local
    return;
  }
#if !ZUN_RUNNER_SANITIZED
  TlsIndex index{module, 0};
  void *block = __tls_get_addr(&index);
  TlsSegment segment{module, 0};
  ::dl_iterate_phdr(find_tls_segment, &segment);
  uintptr_t thread = 0;
  asm("mov %%fs:0, %0" : "=r"(thread));
  // A block in the static area (an initial-exec module) is already at a fixed
  // offset from the thread pointer.
  const auto at = reinterpret_cast<uintptr_t>(block);
  if (at < thread && thread - at < (uintptr_t{1} << 20)) {
    space.thread_local_fixed = !space.randomised;
    return;
  }
  if (block == nullptr || segment.bytes == 0)
    return;
  DtvEntry *dtv = nullptr;
  asm("mov %%fs:8, %0" : "=r"(dtv));
  if (dtv == nullptr || dtv[module].block != block)
    return; // not the table layout this was written for
  const uint64_t bytes = (segment.bytes + 4095) & ~uint64_t{4095};
  void *fixed = ::mmap(reinterpret_cast<void *>(kThreadLocalBase), bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (fixed != reinterpret_cast<void *>(kThreadLocalBase)) {
    if (fixed != MAP_FAILED)
      ::munmap(fixed, bytes);
    return;
  }
  std::memcpy(fixed, block, segment.bytes);
  dtv[module].block = fixed;
  if (__tls_get_addr(&index) != fixed) {
    dtv[module].block = block;
    ::munmap(fixed, bytes);
    return;
  }
  space.thread_local_fixed = true;
#endif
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
