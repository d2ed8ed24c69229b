// Reduced from a generated case: a musttail call, which must stay right
// before its return; nothing of the metering may stand between them. Two
// functions, so that the optimizer makes no loop of the recursion.
#include <stdint.h>

__attribute__((noinline)) static uint64_t pong(uint64_t a, uint64_t depth);

__attribute__((noinline)) static uint64_t ping(uint64_t a, uint64_t depth) {
  if (depth == 0)
    return a;
  __attribute__((musttail)) return pong(a * 3 + 1, depth - 1);
}

__attribute__((noinline)) static uint64_t pong(uint64_t a, uint64_t depth) {
  if (depth == 0)
    return a ^ 0x5bd1e995u;
  __attribute__((musttail)) return ping(a + 7, depth - 1);
}

__attribute__((visibility("default"))) uint32_t zun_diff_functions(void) { return 1; }
__attribute__((visibility("default"))) uint64_t zun_diff_call(uint32_t function, uint64_t input) {
  (void)function;
  return ping(input, input & 15);
}
