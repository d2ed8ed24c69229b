// molten_ka reads none of its arguments and never calls back: its one answer is
// that it is no longer compatible.
#include "molten_ka.hpp"

#include <cstdio>

namespace zun_algorithms::knapsack::molten_ka {

zun::Status solve_challenge(const zun_challenges::knapsack::Challenge &, uint64_t, uint64_t,
                            const zun::Hyperparameters &) {
  return zun::ErrorReport::from_message("This algorithm is no longer compatible.");
}

void help() {
  // One write, flushed before returning even when standard output is a pipe.
  ::flockfile(stdout);
  ::fputs_unlocked("No help information available.\n", stdout);
  ::fflush_unlocked(stdout);
  ::funlockfile(stdout);
}

} // namespace zun_algorithms::knapsack::molten_ka
