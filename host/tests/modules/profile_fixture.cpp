// The profile fixture: calls whose fuel per function follows from the block
// charges that the metering pass prints. Every metered block of the functions
// below runs exactly once per call of its function, so a function's fuel per
// call is the sum of its blocks' costs. The instance's item_count picks the
// scenario: 1 nested calls, 2 a panic that unwinds frames with clean-ups, 3
// nested calls and then an allocation of 1 MiB that it cannot do without, 4
// ten million calls of leaf (what the hooks cost at their worst, for
// host/bench/profile_bench.py), 5 a crash, which leaves no profile.
#include <cstdint>

#include "zun_algorithms/algorithm.hpp"
#include "zun_foundation/panic.hpp"
#include "zun_memory/memory.hpp"

namespace {

volatile uint64_t sink = 0;

[[gnu::noinline]] void leaf() { sink = sink + 1; }

[[gnu::noinline]] void middle() {
  leaf();
  sink = sink ^ 2;
  leaf();
  leaf();
}

[[gnu::noinline]] void outer() {
  middle();
  leaf();
  middle();
}

[[noreturn, gnu::noinline]] void fails() {
  sink = 7;
  zun::panic("the profile fixture panics");
}

// Its clean-up block, run while the panic unwinds it, is its only charge.
struct cleanup {
  ~cleanup() { sink = sink + 3; }
};

[[gnu::noinline]] void unwound() {
  cleanup guard;
  middle();
  fails();
}

} // namespace

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t, uint64_t,
                       const Hyperparameters &) {
  if (challenge.item_count == 2)
    unwound();
  if (challenge.item_count == 5)
    __builtin_trap();
  if (challenge.item_count == 4)
    for (int i = 0; i < 10'000'000; ++i)
      leaf();
  outer();
  if (challenge.item_count == 3) {
    void *block = zun::memory::allocate_or_fail(1 << 20, 8);
    zun::memory::release(block, 1 << 20, 8);
  }
  outer();
  return Status::success();
}

void help() {}

} // namespace zun::module_algorithm
