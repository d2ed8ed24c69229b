// The benchmark kernels and their variants, as the benchmark and the counting
// driver load them: one shared library per variant, each exporting
// zun_bench_prepare (a kernel's input, built before it is measured) and zun_bench_run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zun_metering_bench {

struct kernel {
  int id;
  const char *name;
  std::vector<uint64_t> sizes;
};

inline constexpr int kFirstMemoryKernel = 8;

inline const std::vector<kernel> &kernels() {
  static const std::vector<kernel> all = {
      {0, "tight_loop", {1'000'000, 10'000'000}},
      {1, "branchy_loop", {100'000, 1'000'000}},
      {2, "call_heavy_recursion", {20, 25}},
      {3, "vector_and_map", {10'000, 100'000}},
      {4, "std_sort", {1'000'000}},
      {5, "knapsack_dp", {300, 1'000}},
      {6, "unordered_map", {100'000, 1'000'000}},
      {7, "grasp_tabu", {500}},
      // The module's memory and string functions, metered and plain, at
      // 64 B, 4 KiB and 1 MiB: ids from kFirstMemoryKernel on.
      {8, "memcpy", {64, 4096, 1 << 20}},
      {9, "memmove", {64, 4096, 1 << 20}},
      {10, "memset", {64, 4096, 1 << 20}},
      {11, "memcmp", {64, 4096, 1 << 20}},
      {12, "strlen", {64, 4096, 1 << 20}},
  };
  return all;
}

using prepare_fn = void (*)(int kernel, uint64_t size);
using run_fn = uint64_t (*)(int kernel, uint64_t size);

struct variant {
  std::string name; // plain, metered, commit_floor
  prepare_fn prepare = nullptr;
  run_fn run = nullptr;
};

// Loads the library; a metered one gets a budget no run exhausts.
variant load_variant(const std::string &name, const std::string &path);

} // namespace zun_metering_bench
