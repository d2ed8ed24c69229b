// The metering runtime: the exported fuel budget and runtime signature, the
// per-thread accumulators that metered blocks charge, and the commit that every
// metered function makes before it returns. Nothing here is metered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "zun/abi.h"
#include "zun_metering/metering_names.h"

extern "C" {
[[gnu::visibility("default")]] int64_t __fuel_remaining = 10000;
[[gnu::visibility("default")]] uint64_t __runtime_signature = 0x5a554e2d4d455445ull;
// For a commit that metered code makes inline.
[[gnu::visibility("hidden"),
  gnu::alias("__fuel_remaining")]] extern int64_t fuel_remaining_here asm(ZUN_METERING_FUEL_REMAINING_HERE);
[[gnu::visibility("hidden"),
  gnu::alias("__runtime_signature")]] extern uint64_t runtime_signature_here asm(ZUN_METERING_RUNTIME_SIGNATURE_HERE);
}

// The module is loaded with dlopen, yet initial-exec keeps a charge to one
// %fs-relative instruction; glibc's static TLS surplus holds these 16 bytes.
#define ZUN_ACCUMULATOR [[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]] extern __thread

// Both accumulators in one 16-byte block, the signature part right after the
// fuel: metered code finds both from one thread-local address, and can set both
// with one 16-byte store. The compiler promises no order among variables, so
// the block is laid out here.
asm(R"(
  .section .tbss,"awT",@nobits
  .p2align 4
  .globl )" ZUN_METERING_FUEL_USED R"(
  .hidden )" ZUN_METERING_FUEL_USED R"(
  .type )" ZUN_METERING_FUEL_USED R"(,@object
  .size )" ZUN_METERING_FUEL_USED R"(,8
)" ZUN_METERING_FUEL_USED R"(:
  .zero 8
  .globl )" ZUN_METERING_SIGNATURE_PART R"(
  .hidden )" ZUN_METERING_SIGNATURE_PART R"(
  .type )" ZUN_METERING_SIGNATURE_PART R"(,@object
  .size )" ZUN_METERING_SIGNATURE_PART R"(,8
)" ZUN_METERING_SIGNATURE_PART R"(:
  .zero 8
  .previous
)");
static_assert(ZUN_METERING_SIGNATURE_OFFSET == 8, "the block above puts the signature part at 8");

// glibc's: true until the process first starts a thread, and false from then
// on. While it holds, no other thread can run module code, so a commit's
// updates of the globals need no lock: the same values, one plain add or xor
// in place of a locked one (about 0.2 ns against 4.5). A thread can only be
// started by the thread that is committing, so the flag cannot change between
// its read and the update.
extern "C" char single_threaded asm(ZUN_METERING_SINGLE_THREADED);

namespace {

// Which thread owns the process exit, by the address of its own accumulator.
int64_t *exiting_thread = nullptr;

} // namespace

extern "C" {
ZUN_ACCUMULATOR int64_t thread_fuel_used asm(ZUN_METERING_FUEL_USED);

[[gnu::visibility("hidden")]] void commit_tls() asm(ZUN_METERING_COMMIT);
// The commit's rest where the budget is overdrawn, out of line: the usual
// path then needs no frame, and runs nothing that only the exit needs. Not
// cold: a section of its own would move it ahead of the module's code, and the
// unwinder's metered search of the frame table would charge a panic otherwise.
[[gnu::visibility("hidden"), gnu::noinline]] void check_fuel() asm(ZUN_METERING_CHECK_FUEL);
[[gnu::visibility("hidden")]] void check_count(uint64_t derived, uint64_t plain, const char *function,
                                               const char *derivation) asm(ZUN_METERING_CHECK_COUNT);
}

namespace {

// The signature part, then both accumulators are zero (the fuel's already is,
// or the caller clears it).
[[gnu::always_inline]] inline void commit_signature(int64_t *block) {
  const uint64_t part = static_cast<uint64_t>(block[1]);
  if (part != 0) {
    if (single_threaded)
      __atomic_store_n(&__runtime_signature, __atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED) ^ part,
                       __ATOMIC_RELAXED);
    else
      __atomic_fetch_xor(&__runtime_signature, part, __ATOMIC_RELAXED);
    block[1] = 0;
  }
}

// The budget before the subtraction of fuel, which it now reflects.
[[gnu::always_inline]] inline uint64_t subtract_from_budget(int64_t fuel) {
  if (single_threaded) {
    const int64_t before = __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED);
    __atomic_store_n(&__fuel_remaining, static_cast<int64_t>(static_cast<uint64_t>(before) - fuel), __ATOMIC_RELAXED);
    return static_cast<uint64_t>(before);
  }
  return static_cast<uint64_t>(__atomic_fetch_sub(&__fuel_remaining, fuel, __ATOMIC_RELAXED));
}

// The signature part through the fuel's address, as metered code finds it:
// one thread-local offset instead of two. The empty asm hides from the
// optimizer that the block reaches past the fuel's own 8 bytes.
[[gnu::always_inline]] inline int64_t *accumulator_block() {
  int64_t *block = &thread_fuel_used;
  asm("" : "+r"(block));
  return block;
}

} // namespace

// "\nRuntime signature: %lu\n" on standard output, formatted here: the
// module's printf is metered code, which must not run from inside a commit.
[[gnu::always_inline]] inline void print_signature_line(uint64_t signature) {
  char line[48] = "\nRuntime signature: ";
  constexpr size_t kLead = sizeof("\nRuntime signature: ") - 1;
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + signature % 10);
    signature /= 10;
  } while (signature != 0);
  size_t length = kLead;
  while (count != 0)
    line[length++] = digits[--count];
  line[length++] = '\n';
  std::fwrite(line, 1, length, stdout);
}

// The rest of a commit whose subtraction overdrew the budget, the accumulators
// still holding what it committed. A commit made inline calls it too.
void check_fuel() {
  // Concurrent calls of exit are undefined: the first thread to overdraw ends
  // the process, later ones wait for it to do so.
  int64_t *none = nullptr;
  if (__atomic_compare_exchange_n(&exiting_thread, &none, &thread_fuel_used, /*weak=*/false, __ATOMIC_RELAXED,
                                  __ATOMIC_RELAXED)) {
    print_signature_line(__atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED));
    std::exit(ZUN_METERING_EXHAUSTED_STATUS);
  }
  // Metered code run by exit's own handlers on the exiting thread: let the
  // exit that is under way finish, the commit too.
  if (none != &thread_fuel_used)
    for (;;)
      ::pause();
  int64_t *block = accumulator_block();
  block[0] = 0;
  commit_signature(block);
}

void commit_tls() {
  int64_t *block = accumulator_block();
  const int64_t fuel = block[0];
  // Alone, the flag is read once, the globals are updated in place (the
  // subtraction's sign gives the overdraft) and a signature part of zero is
  // xored in as any other, the same value: 14 instructions at every return.
  if (single_threaded) [[likely]] {
    if (fuel >= 1) {
      fuel_remaining_here =
          static_cast<int64_t>(static_cast<uint64_t>(fuel_remaining_here) - static_cast<uint64_t>(fuel));
      if (fuel_remaining_here < 0) [[unlikely]]
        return check_fuel();
      block[0] = 0;
    }
    runtime_signature_here ^= static_cast<uint64_t>(block[1]);
    block[1] = 0;
    return;
  }
  if (fuel >= 1) {
    const uint64_t before = subtract_from_budget(fuel);
    // A tail call: the usual path keeps no frame.
    if (static_cast<int64_t>(before - static_cast<uint64_t>(fuel)) < 0) [[unlikely]]
      return check_fuel();
    block[0] = 0;
  }
  commit_signature(block);
}

// Called by code built in check mode wherever a derived count is read.
void check_count(uint64_t derived, uint64_t plain, const char *function, const char *derivation) {
  if (derived == plain) [[likely]]
    return;
  std::fprintf(stderr, "metering check: in %s, the derivation %s counts %lu where the plain counter has %lu\n",
               function, derivation, static_cast<unsigned long>(derived), static_cast<unsigned long>(plain));
  std::exit(ZUN_METERING_CHECK_FAILED_STATUS);
}
