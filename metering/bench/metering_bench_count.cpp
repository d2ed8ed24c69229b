// Prepares one kernel's input and runs it once in one variant, printing its
// result: the process that callgrind counts, and the check that every variant
// computes the same.
//   metering_bench_count LIBRARY KERNEL_ID SIZE
#include <cstdio>
#include <cstdlib>

#include "bench_kernels.hpp"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: metering_bench_count LIBRARY KERNEL_ID SIZE\n");
    return 2;
  }
  const auto variant = zun_metering_bench::load_variant("", argv[1]);
  const int kernel = std::atoi(argv[2]);
  const uint64_t size = std::strtoull(argv[3], nullptr, 10);
  variant.prepare(kernel, size);
  const uint64_t result = variant.run(kernel, size);
  std::printf("%lu\n", static_cast<unsigned long>(result));
  return 0;
}
