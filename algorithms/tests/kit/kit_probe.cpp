// A module that spends fuel in a loop that calls nothing, then saves one
// solution: through the kit (KIT_PROBE_SAVE=kit) or by calling the host's
// callback directly (raw). Only the kit's save commits the loop's fuel first.
#include <cstdint>

#include "zun/abi.h"
#include "zun_algorithms/kit.hpp"

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn, uint64_t save_context,
                       const Hyperparameters &hyperparameters) {
  Params params(hyperparameters);
  const uint64_t spin = params.get<uint64_t>("spin", 0);
  if (Status bad = params.finish(); !bad)
    return bad;
  // Built first: a call into metered code that returns commits on its way out.
  zun_challenges::knapsack::Solution solution;
  if (challenge.item_count > 0)
    solution.selected_items.push_back(0);
  volatile uint64_t sink = 0;
  for (uint64_t i = 0; i < spin; ++i)
    sink = sink + i;
#if KIT_PROBE_RAW
  const auto fn = reinterpret_cast<zun_save_solution_fn>(save_fn);
  if (const uint64_t word = fn(reinterpret_cast<void *>(save_context), &solution.abi()); word != 0)
    return ErrorReport::adopt(word);
  return Status::success();
#else
  return save_solution(save_fn, save_context, solution);
#endif
}

void help() { print_help("kit_probe: spins {\"spin\": N} times, then saves item 0.\n"); }

} // namespace zun::module_algorithm
