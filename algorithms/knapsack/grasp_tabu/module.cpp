// The grasp_tabu module: its algorithm hooks are grasp_tabu's own.
#include "grasp_tabu/grasp_tabu.hpp"

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn, uint64_t save_context,
                       const Hyperparameters &hyperparameters) {
  return zun_algorithms::knapsack::grasp_tabu::solve_challenge(challenge, save_fn, save_context, hyperparameters);
}

void help() { zun_algorithms::knapsack::grasp_tabu::help(); }

} // namespace zun::module_algorithm
