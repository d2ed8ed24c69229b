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

namespace {

// Which thread owns the process exit, by the address of its own accumulator.
int64_t *exiting_thread = nullptr;

} // namespace

extern "C" {
ZUN_ACCUMULATOR int64_t thread_fuel_used asm(ZUN_METERING_FUEL_USED);
ZUN_ACCUMULATOR uint64_t thread_signature_part asm(ZUN_METERING_SIGNATURE_PART);

[[gnu::visibility("hidden")]] void commit_tls() asm(ZUN_METERING_COMMIT);
// Inlined into the commit, its only caller, which then needs no call of its own.
[[gnu::visibility("hidden"), gnu::always_inline]] void check_fuel(int64_t amount)
    asm(ZUN_METERING_CHECK_FUEL);
}

void check_fuel(int64_t amount) {
  const uint64_t before =
      static_cast<uint64_t>(__atomic_fetch_sub(&__fuel_remaining, amount, __ATOMIC_RELAXED));
  if (static_cast<int64_t>(before - static_cast<uint64_t>(amount)) >= 0)
    return;
  // Concurrent calls of exit are undefined: the first thread to overdraw ends
  // the process, later ones wait for it to do so.
  int64_t *none = nullptr;
  if (__atomic_compare_exchange_n(&exiting_thread, &none, &thread_fuel_used, /*weak=*/false,
                                  __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    std::printf("\nRuntime signature: %lu\n",
                static_cast<unsigned long>(__atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED)));
    std::exit(ZUN_METERING_EXHAUSTED_STATUS);
  }
  // Metered code run by exit's own handlers on the exiting thread: let the
  // exit that is under way finish.
  if (none == &thread_fuel_used)
    return;
  for (;;)
    ::pause();
}

void commit_tls() {
  const int64_t fuel = thread_fuel_used;
  if (fuel >= 1) {
    check_fuel(fuel);
    thread_fuel_used = 0;
  }
  const uint64_t part = thread_signature_part;
  if (part != 0) {
    __atomic_fetch_xor(&__runtime_signature, part, __ATOMIC_RELAXED);
    thread_signature_part = 0;
  }
}
