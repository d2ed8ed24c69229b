// Reduced from a generated case: a loop entered in its middle. The entry
// jumps to the loop's top or to the label inside its body, so the cycle has two
// entries and is no natural loop; each pass must still charge both blocks.
#include <stdint.h>

__attribute__((noinline)) static uint64_t goto_into_loop(uint64_t a) {
  uint64_t x = a ^ 0x6e74c4adb8365d89ull, acc = 0xc36086a3d7b650edull;
  int64_t steps = 3 + (int64_t)(a & 7);
  if (a % 3 != 0)
    goto middle;
top:
  acc = acc * 31 + (x & 0xaf3fc9e2babd1439ull);
middle:
  x = x * 0x9e3779b97f4a7c15ull + 1;
  if (--steps >= 0)
    goto top;
  return acc ^ x;
}

__attribute__((visibility("default"))) uint32_t zun_diff_functions(void) { return 1; }
__attribute__((visibility("default"))) uint64_t zun_diff_call(uint32_t function, uint64_t input) {
  (void)function;
  return goto_into_loop(input);
}
