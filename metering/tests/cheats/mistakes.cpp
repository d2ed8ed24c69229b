// A new author's mistakes that build fine but a module cannot run; MISTAKE
// names the one built. The build step names each in the author's terms.
#include <chrono>
#include <cstdint>
#include <pthread.h>
#include <vector>

#include "zun_algorithms/algorithm.hpp"

#define misspelt_hook 1
#define global_with_destructor 2
#define starts_a_thread 3
#define reads_a_clock 4

namespace {
#if MISTAKE == global_with_destructor
std::vector<int> table(10);
#endif
} // namespace

namespace zun::module_algorithm {

#if MISTAKE == misspelt_hook
Status solve_chalenge(const zun_challenges::knapsack::Challenge &, uint64_t, uint64_t, const Hyperparameters &) {
  return Status::success();
}
#else
Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t, uint64_t,
                       const Hyperparameters &) {
#if MISTAKE == global_with_destructor
  table[0] = static_cast<int>(challenge.item_count);
#elif MISTAKE == starts_a_thread
  // (<thread> itself is refused by the kit's header; the C interface is not.)
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0)
    pthread_join(thread, nullptr);
#elif MISTAKE == reads_a_clock
  if (std::chrono::steady_clock::now().time_since_epoch().count() == 0)
    return Status::success();
#endif
  (void)challenge;
  return Status::success();
}
#endif

void help() {}

} // namespace zun::module_algorithm
