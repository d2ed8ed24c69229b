// Benchmarks of generation and evaluation, each beside its floor: generation
// against drawing the same generator steps alone, evaluation against a plain
// loop over the same matrix entries. Ratios and peak memory are printed at the end.
//   knapsack_bench [--benchmark_filter=...]
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "knapsack/mod.hpp"
#include "zun_host/checking_allocator.hpp"

extern "C" int64_t __curr_memory_usage;

namespace {

namespace knapsack = zun_challenges::knapsack;
using knapsack::SeededRandom;

std::array<uint8_t, 32> bench_seed() {
  std::array<uint8_t, 32> seed{};
  for (int k = 0; k < 32; ++k)
    seed[k] = static_cast<uint8_t>(3 * k + 1);
  return seed;
}

void BM_generate(benchmark::State &state) {
  const knapsack::Track track{static_cast<uint64_t>(state.range(0)), static_cast<uint32_t>(state.range(1))};
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = __atomic_load_n(&__curr_memory_usage, __ATOMIC_RELAXED);
    auto challenge = knapsack::generate_instance(bench_seed(), track);
    // Generation obtains every block up front and releases none, so what the
    // instance holds at the end is its peak.
    held = __atomic_load_n(&__curr_memory_usage, __ATOMIC_RELAXED) - before;
    benchmark::DoNotOptimize(challenge.value().max_weight);
  }
  const double matrix = 4.0 * static_cast<double>(track.item_count) * static_cast<double>(track.item_count);
  state.counters["peak_bytes"] = static_cast<double>(held);
  state.counters["peak_over_n2x4"] = matrix == 0 ? 0 : static_cast<double>(held) / matrix;
}

// The same draws in the same order, into a checksum instead of a matrix.
void BM_generate_stream_only(benchmark::State &state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const double p = static_cast<double>(state.range(1)) / 100.0;
  const uint64_t threshold = SeededRandom::chance_threshold(p).value();
  constexpr auto weights = SeededRandom::range_of(1, 50);
  constexpr auto values = SeededRandom::range_of(1, 100);
  for (auto _ : state) {
    SeededRandom random = SeededRandom::from_seed_bytes(bench_seed());
    uint32_t sum = 0;
    for (uint64_t i = 0; i < n; ++i)
      sum += random.draw_in(weights);
    for (uint64_t i = 0; i < n; ++i)
      sum += random.draw_below(threshold) ? random.draw_in(values) : 0;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = i + 1; j < n; ++j)
        sum += random.draw_below(threshold) ? random.draw_in(values) : 0;
    benchmark::DoNotOptimize(sum);
  }
}

void generation_grid(benchmark::internal::Benchmark *b) {
  b->ArgsProduct({{1000, 5000, 10000}, {0, 50, 100}})->Unit(benchmark::kMillisecond)->MinTime(0.3);
}
BENCHMARK(BM_generate)->Apply(generation_grid);
BENCHMARK(BM_generate_stream_only)->Apply(generation_grid);

// One dense instance and sorted random selections of it, made once.
constexpr uint64_t kEvaluationItems = 5000;
const knapsack::Challenge &evaluation_instance() {
  static knapsack::Challenge instance = [] {
    auto generated = knapsack::generate_instance(bench_seed(), {kEvaluationItems, 100});
    auto challenge = generated.take_value();
    challenge.max_weight = UINT32_MAX;
    return challenge;
  }();
  return instance;
}
std::vector<uint64_t> selection_of(uint64_t count) {
  std::vector<uint64_t> all(kEvaluationItems);
  for (uint64_t k = 0; k < kEvaluationItems; ++k)
    all[k] = k;
  std::mt19937_64 shuffle(count);
  std::shuffle(all.begin(), all.end(), shuffle);
  all.resize(count);
  return all;
}

void BM_evaluate(benchmark::State &state) {
  const auto &challenge = evaluation_instance();
  knapsack::Solution solution;
  for (uint64_t item : selection_of(static_cast<uint64_t>(state.range(0))))
    solution.selected_items.push_back(item);
  for (auto _ : state)
    benchmark::DoNotOptimize(knapsack::evaluate_total_value(challenge, solution).value());
}

// Values and upper-triangle entries of an already sorted selection: the reads
// evaluation cannot avoid.
void BM_evaluate_plain_loop(benchmark::State &state) {
  const auto &challenge = evaluation_instance();
  auto items = selection_of(static_cast<uint64_t>(state.range(0)));
  std::sort(items.begin(), items.end());
  for (auto _ : state) {
    uint32_t total = 0;
    for (uint64_t item : items)
      total += challenge.values[item];
    for (size_t p = 0; p + 1 < items.size(); ++p) {
      const int32_t *row = challenge.pair_values[items[p]].data();
      for (size_t q = p + 1; q < items.size(); ++q)
        total += static_cast<uint32_t>(row[items[q]]);
    }
    benchmark::DoNotOptimize(total);
  }
}

void evaluation_grid(benchmark::internal::Benchmark *b) {
  b->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
}
BENCHMARK(BM_evaluate)->Apply(evaluation_grid);
BENCHMARK(BM_evaluate_plain_loop)->Apply(evaluation_grid);

// Keeps every run's time by name, so the pairs can be set side by side.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto peak = run.counters.find("peak_over_n2x4");
      if (peak != run.counters.end())
        peaks_[run.benchmark_name()] = peak->second.value;
    }
  }
  void print_ratios() const {
    std::printf("\n%-34s %10s\n", "pair", "ratio");
    print_pairs("BM_generate/", "BM_generate_stream_only/");
    print_pairs("BM_evaluate/", "BM_evaluate_plain_loop/");
    std::printf("\n%-34s %10s\n", "generation peak memory", "/ (n*n*4)");
    for (const auto &[name, peak] : peaks_)
      std::printf("%-34s %10.4f\n", name.c_str(), peak);
  }

private:
  void print_pairs(const std::string &subject, const std::string &floor) const {
    for (const auto &[name, time] : times_) {
      if (name.rfind(subject, 0) != 0)
        continue;
      auto base = times_.find(floor + name.substr(subject.size()));
      if (base != times_.end() && base->second > 0)
        std::printf("%-34s %10.3f\n", (name + " vs floor").c_str(), time / base->second);
    }
  }
  std::map<std::string, double> times_, peaks_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
