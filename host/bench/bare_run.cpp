// The cheapest process that does what one zun run does: load the module,
// generate the instance, call entry_point once. zun_host_bench measures
// `zun run` against starting this.
//   zun_bench_bare_run MODULE ITEM_COUNT
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include "knapsack/mod.hpp"
#include "zun/abi.h"

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  void *module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto *entry =
      module != nullptr ? reinterpret_cast<decltype(&::entry_point)>(::dlsym(module, "entry_point")) : nullptr;
  if (entry == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  const zun_challenges::knapsack::Track track{std::strtoull(argv[2], nullptr, 10), 50};
  auto challenge = zun_challenges::knapsack::generate_instance({}, track);
  if (!challenge)
    return 1;
  zun_text absent{ZUN_TEXT_ABSENT, nullptr, 0};
  // The report is left unreleased: the process ends here.
  (void)entry(&challenge.value().abi(), 0, 0, &absent);
  return 0;
}
