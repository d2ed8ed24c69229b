// What the benchmark processes provide the kernels: the allocator symbols a
// module imports (plain malloc, so allocation costs both variants alike) and
// the loading of each variant's library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "bench_kernels.hpp"
#include "zun/abi.h"

extern "C" {
// Backs the allocator imports declared in abi.h with C library blocks, and opens a variant's
// library to fetch its two entry points.
uint8_t __zun_alloc_error_report_flag = 0;
uint8_t __zun_alloc_marker = 0;

void *__zun_alloc(uint64_t size, uint64_t align) {
  // aligned_alloc wants a multiple of the alignment: size 10 at alignment 8 becomes 16.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}
void *__zun_alloc_zeroed(uint64_t size, uint64_t align) {
  void *block = __zun_alloc(size, align);
  if (block != nullptr)
    std::memset(block, 0, size);
  return block;
}
// Always moves the block, since plain realloc would not keep a larger alignment. On failure the
// old block is left untouched and still belongs to the caller.
void *__zun_realloc(void *block, uint64_t old_size, uint64_t align, uint64_t new_size) {
  void *grown = __zun_alloc(new_size, align);
  if (grown != nullptr) {
    std::memcpy(grown, block, old_size < new_size ? old_size : new_size);
    std::free(block);
  }
  return grown;
}
void __zun_dealloc(void *block, uint64_t, uint64_t) { std::free(block); }
void __zun_alloc_error_handler(uint64_t size, uint64_t) {
  std::fprintf(stderr, "benchmark: allocation of %lu bytes failed\n", static_cast<unsigned long>(size));
  std::abort();
}
}

namespace zun_metering_bench {

variant load_variant(const std::string &name, const std::string &path) {
  // RTLD_NOW binds functions here rather than during a measured run; RTLD_LOCAL keeps the
  // variants' identical export names apart.
  void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::exit(2);
  }
  // Only a library that exports the counter has it raised, replacing its load-time value before
  // any kernel runs.
  if (auto *budget = static_cast<int64_t *>(::dlsym(handle, "__fuel_remaining")))
    *budget = INT64_MAX / 2;
  auto prepare = reinterpret_cast<prepare_fn>(::dlsym(handle, "zun_bench_prepare"));
  auto run = reinterpret_cast<run_fn>(::dlsym(handle, "zun_bench_run"));
  if (prepare == nullptr || run == nullptr) {
    std::fprintf(stderr, "%s does not export zun_bench_prepare and zun_bench_run\n", path.c_str());
    std::exit(2);
  }
  return {name, prepare, run};
}

} // namespace zun_metering_bench
