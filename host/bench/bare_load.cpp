// The cheapest process that loads a module: dlopen, find entry_point, return.
// zun_host_bench measures `zun run` against starting this.
//   zun_bench_bare_load MODULE
#include <cstdio>
#include <dlfcn.h>

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  void *module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr || ::dlsym(module, "entry_point") == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  return 0;
}
