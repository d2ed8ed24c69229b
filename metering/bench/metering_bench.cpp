// Metered against plain: each kernel at each size in every variant, then the
// ratios side by side. Variants interleave at random over several repetitions
// and each figure is the fastest repetition, so machine noise weighs little.
//   metering_bench [google benchmark flags]
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_kernels.hpp"

namespace {

using namespace zun_metering_bench;

// Fastest time per benchmark name, in nanoseconds per kernel run.
class best_times : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0)
        continue;
      const double ns = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond   ? 1e3
                                                     : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                                : 1.0);
      auto [entry, fresh] = best.try_emplace(run.run_name.function_name, ns);
      if (!fresh)
        entry->second = std::min(entry->second, ns);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

std::string benchmark_name(const kernel &k, const std::string &variant, uint64_t size) {
  return "BM_" + std::string(k.name) + "/" + variant + "/" + std::to_string(size);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<variant> variants = {load_variant("plain", ZUN_BENCH_PLAIN), load_variant("metered", ZUN_BENCH_METERED),
                                   load_variant("commit_floor", ZUN_BENCH_FLOOR)};
  for (const kernel &k : kernels())
    for (uint64_t size : k.sizes)
      for (const variant &v : variants) {
        // The floor differs from plain only in the recursion.
        if (v.name == "commit_floor" && k.id != 2)
          continue;
        v.prepare(k.id, size);
        benchmark::RegisterBenchmark(benchmark_name(k, v.name, size).c_str(), [run = v.run, id = k.id,
                                                                               size](benchmark::State &state) {
          for (auto _ : state)
            benchmark::DoNotOptimize(run(id, size));
        })->Unit(benchmark::kMicrosecond);
      }

  std::vector<char *> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  best_times reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The kernels in microseconds, metered over plain; then the memory kernels in
  // nanoseconds: the module's function without the pass (plain) and with it.
  std::printf("\n%-22s %10s %12s %12s %8s %12s %12s\n", "kernel", "size", "plain us", "metered us", "ratio", "floor us",
              "floor ratio");
  for (const kernel &k : kernels())
    for (uint64_t size : k.sizes) {
      if (k.id >= kFirstMemoryKernel)
        continue;
      const auto find = [&](const char *variant) {
        const auto it = reporter.best.find(benchmark_name(k, variant, size));
        return it == reporter.best.end() ? 0.0 : it->second / 1e3;
      };
      const double plain = find("plain"), metered = find("metered"), floor = find("commit_floor");
      if (plain == 0 || metered == 0)
        continue;
      std::printf("%-22s %10lu %12.1f %12.1f %7.3fx", k.name, static_cast<unsigned long>(size), plain, metered,
                  metered / plain);
      if (floor > 0)
        std::printf(" %12.1f %11.3fx", floor, floor / plain);
      std::printf("\n");
    }
  std::printf("\n%-22s %10s %14s %12s %8s\n", "function", "bytes", "plain ns", "metered ns", "ratio");
  for (const kernel &k : kernels())
    for (uint64_t size : k.sizes) {
      if (k.id < kFirstMemoryKernel)
        continue;
      const auto find = [&](const char *variant) {
        const auto it = reporter.best.find(benchmark_name(k, variant, size));
        return it == reporter.best.end() ? 0.0 : it->second;
      };
      const double plain = find("plain"), metered = find("metered");
      if (plain > 0 && metered > 0)
        std::printf("%-22s %10lu %14.1f %12.1f %7.3fx\n", k.name, static_cast<unsigned long>(size), plain, metered,
                    metered / plain);
    }
  return 0;
}
