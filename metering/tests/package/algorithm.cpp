// A one-file algorithm as an author outside the project writes it: it declines
// every instance with a message of its own and prints a line of help.
#include <cstdio>

#include "zun_algorithms/algorithm.hpp"

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t, uint64_t,
                       const Hyperparameters &) {
  if (challenge.item_count == 0)
    return ErrorReport::from_message("No items to choose from.");
  return Status::success();
}

void help() {
  std::fputs("One-file algorithm.\n", stdout);
  std::fflush(stdout);
}

} // namespace zun::module_algorithm
