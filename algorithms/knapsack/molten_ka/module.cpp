// The molten_ka module: its algorithm hooks are molten_ka's own.
#include "molten_ka.hpp"

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn, uint64_t save_context,
                       const Hyperparameters &hyperparameters) {
  return zun_algorithms::knapsack::molten_ka::solve_challenge(challenge, save_fn, save_context, hyperparameters);
}

void help() { zun_algorithms::knapsack::molten_ka::help(); }

} // namespace zun::module_algorithm
