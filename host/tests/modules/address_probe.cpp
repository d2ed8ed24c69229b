// A test module whose work depends on every address it can see: a heap block,
// the instance's record and arrays, the hyperparameters, a stack local, a
// function and a thread-local. It prints them, then spends fuel that follows
// from them, so a run's figures repeat only where its addresses do. Built
// with ADDRESS_PROBE_MAPS, it maps 512 MiB by a raw system call instead and
// touches every page.
#include <cstdint>
#include <cstdio>

#include "zun/abi.h"
#include "zun_algorithms/algorithm.hpp"
#include "zun_memory/memory.hpp"

namespace {

thread_local uint64_t thread_word = 7;

[[gnu::noinline]] uint64_t step(uint64_t x) { return x * 6364136223846793005ull + 1442695040888963407ull; }

long raw_mmap(uint64_t bytes) {
  long result;
  register long flags asm("r10") = 0x22; // MAP_PRIVATE | MAP_ANONYMOUS
  register long fd asm("r8") = -1;
  register long offset asm("r9") = 0;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(9L), "D"(0L), "S"(bytes), "d"(3L /* PROT_READ | PROT_WRITE */), "r"(flags), "r"(fd), "r"(offset)
               : "rcx", "r11", "memory");
  return result;
}

} // namespace

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t, uint64_t,
                       const Hyperparameters &hyperparameters) {
#ifdef ADDRESS_PROBE_MAPS
  constexpr uint64_t kBytes = uint64_t{512} << 20;
  const long mapped = raw_mmap(kBytes);
  if (mapped < 0)
    return ErrorReport::from_message("mmap failed");
  for (uint64_t at = 0; at < kBytes; at += 4096)
    reinterpret_cast<volatile char *>(mapped)[at] = 1;
  return Status::success();
#else
  void *block = zun::memory::allocate_or_fail(40, 8);
  volatile int local = 0;
  const void *seen[] = {
      block,
      &challenge,
      challenge.weights.data(),
      challenge.values.data(),
      challenge.pair_values.data(),
      challenge.item_count > 0 ? challenge.pair_values[0].data() : nullptr,
      hyperparameters ? static_cast<const void *>(&*hyperparameters) : nullptr,
      const_cast<int *>(&local),
      reinterpret_cast<const void *>(&step),
      &thread_word,
  };
  static const char *const kNames[] = {"heap",  "record",          "weights", "values", "rows",
                                       "row 0", "hyperparameters", "stack",   "code",   "thread-local"};
  uint64_t folded = 0;
  for (size_t i = 0; i < sizeof seen / sizeof seen[0]; ++i) {
    std::printf("%s %p\n", kNames[i], seen[i]);
    folded = folded * 1000003 + reinterpret_cast<uintptr_t>(seen[i]);
  }
  zun::memory::release(block, 40, 8);
  uint64_t x = folded;
  for (uint64_t i = 0, rounds = 1000 + (folded ^ (folded >> 29)) % 4096; i < rounds; ++i)
    x = step(x);
  std::printf("folded %llu\n", static_cast<unsigned long long>(x));
  return Status::success();
#endif
}

void help() {}

} // namespace zun::module_algorithm
