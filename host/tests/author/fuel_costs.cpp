// What typical work costs in fuel, for the authors' guide: one case per call,
// chosen by {"case": NAME, "n": N}; a cost per unit is the difference of two
// sizes' fuel over the difference of the sizes.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zun_algorithms/kit.hpp"

namespace zun::module_algorithm {
namespace {

std::vector<uint32_t> shuffled(uint64_t n) {
  std::vector<uint32_t> values(n);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (uint32_t &v : values) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<uint32_t>(state >> 33);
  }
  return values;
}

} // namespace

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn, uint64_t save_context,
                       const Hyperparameters &hyperparameters) {
  Params params(hyperparameters);
  const std::string_view which = params.get<std::string_view>("case", "nothing");
  const uint64_t n = params.get<uint64_t>("n", 0);
  if (Status bad = params.finish(); !bad)
    return bad;
  if (which == "loop") {
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < n; ++i)
      sink = sink + i;
  } else if (which == "push_back") {
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < n; ++i)
      values.push_back(i);
  } else if (which == "shuffled") {
    (void)shuffled(n);
  } else if (which == "sort") {
    std::vector<uint32_t> values = shuffled(n);
    std::sort(values.begin(), values.end());
  } else if (which == "unordered_map") {
    std::unordered_map<uint64_t, uint64_t> map;
    for (uint64_t i = 0; i < n; ++i)
      map[i * 7919] = i;
  } else if (which == "save") {
    zun_challenges::knapsack::Solution solution;
    for (uint64_t i = 0; i < n && i < challenge.item_count; ++i)
      solution.selected_items.push_back(i);
    return save_solution(save_fn, save_context, solution);
  } else if (which == "throw") {
    for (uint64_t i = 0; i < n; ++i) {
      try {
        throw std::runtime_error("measured");
      } catch (const std::exception &) {
      }
    }
  } else if (which == "fuel_left") {
    volatile int64_t sink = 0;
    for (uint64_t i = 0; i < n; ++i)
      sink = sink + fuel_left();
  }
  return Status::success();
}

void help() { print_help("fuel_costs: {\"case\": NAME, \"n\": N} runs one measured case.\n"); }

} // namespace zun::module_algorithm
