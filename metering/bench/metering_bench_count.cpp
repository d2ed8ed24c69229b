// Runs one kernel once in one variant and prints its result: the process that
// callgrind counts, and the check that every variant computes the same.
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
  const uint64_t result = variant.run(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
  std::printf("%lu\n", static_cast<unsigned long>(result));
  return 0;
}
