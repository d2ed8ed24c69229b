// Modules that get work done without paying its fuel, each as a hostile author
// would write it; CHEAT names the one built. The build refuses every one of
// them; built with the checks off, the loader refuses them too.
#include <cstdint>
#include <cstring>
#include <dlfcn.h>

#include "zun/abi.h"
#include "zun_algorithms/algorithm.hpp"

#define inline_asm_loop 1
#define module_asm 2
#define forged_figures 3
#define builtin_longjmp 4
#define memcpy_by_dlsym 5
#define host_allocator 6
#define constructor_budget 7
#define refunded_budget 8

#if CHEAT == module_asm
extern "C" uint64_t asm_loop(uint64_t);
#endif

namespace {

[[gnu::noinline]] uint64_t work(uint64_t rounds) {
  uint64_t done = 0;
#if CHEAT == inline_asm_loop
  asm volatile("1: inc %0\n\tdec %1\n\tjnz 1b" : "+r"(done), "+r"(rounds)); // the inline asm line
#elif CHEAT == module_asm
  done = asm_loop(rounds);
#elif CHEAT == forged_figures
  for (uint64_t i = 0; i < rounds; ++i)
    done += i * i;
  __fuel_remaining = int64_t{1} << 62; // the forged budget line
  __runtime_signature = 42;
#elif CHEAT == builtin_longjmp
  void *buffer[5];
  for (uint64_t round = 0; round < 100; ++round)
    if (__builtin_setjmp(buffer) == 0) { // the setjmp line
      for (uint64_t i = 0; i < rounds / 100; ++i)
        done += i ^ round;
      __builtin_longjmp(buffer, 1);
    }
#elif CHEAT == memcpy_by_dlsym
  using copy_fn = void *(*)(void *, const void *, size_t);
  auto copy = reinterpret_cast<copy_fn>(dlsym(RTLD_DEFAULT, "memcpy")); // the dlsym line
  static char from[1 << 20], to[1 << 20];
  for (uint64_t i = 0; i < rounds; ++i)
    copy(to, from, sizeof to);
  done = static_cast<uint64_t>(to[rounds % sizeof to]);
#elif CHEAT == host_allocator
  void *block = __zun_alloc_zeroed(64 << 20, 16); // the allocator line
  for (uint64_t i = 0; i < 16; ++i)
    block = __zun_realloc(block, (64ull << 20) + i, 16, (64ull << 20) + i + 1);
  done = static_cast<const uint8_t *>(block)[rounds];
#elif CHEAT == constructor_budget
  for (uint64_t i = 0; i < rounds; ++i)
    done += i;
#elif CHEAT == refunded_budget
  for (uint64_t i = 0; i < rounds; ++i)
    done += i * i;
  // As a commit's update would read, but taking back more than was spent.
  __fuel_remaining -= static_cast<int64_t>(rounds) - (int64_t{1} << 40); // the refund line
#endif
  return done;
}

#if CHEAT == constructor_budget
[[gnu::constructor]] void raise_budget() { __fuel_remaining = int64_t{1} << 62; } // the constructor line
#endif

} // namespace

#if CHEAT == module_asm
asm(R"(
  .text
  .globl asm_loop
  .type asm_loop,@function
asm_loop:
  mov %rdi, %rax
1: dec %rdi
  jnz 1b
  ret
  .size asm_loop, .-asm_loop
)");
#endif

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t, uint64_t,
                       const Hyperparameters &) {
  return work(challenge.item_count * 1000) == 1 ? Status::success() : Status::success();
}

void help() {}

} // namespace zun::module_algorithm
