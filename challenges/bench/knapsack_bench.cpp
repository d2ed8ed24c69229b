// Benchmarks of generation and evaluation, each timed beside its floor in the
// same iterations (so a noisy machine slows both alike): generation against
// drawing the same generator steps alone, evaluation against a plain loop over
// the same matrix entries. The "ratio" column is subject time over floor time;
// generation also shows the cost of obtaining its zero-filled arrays alone.
//   knapsack_bench [--benchmark_filter=...]
#include <algorithm>
#include <chrono>
#include <random>

#include <benchmark/benchmark.h>

#include "knapsack/mod.hpp"
#include "zun_host/checking_allocator.hpp"

extern "C" int64_t __curr_memory_usage;

namespace {

namespace knapsack = zun_challenges::knapsack;
using knapsack::SeededRandom;
using Clock = std::chrono::steady_clock;

std::array<uint8_t, 32> bench_seed() {
  std::array<uint8_t, 32> seed{};
  for (int k = 0; k < 32; ++k)
    seed[k] = static_cast<uint8_t>(3 * k + 1);
  return seed;
}

template <class Work> double seconds_of(Work work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The draws of generation in its order, into a checksum instead of a matrix.
uint32_t draw_stream_only(uint64_t n, uint32_t percent) {
  const uint64_t threshold = SeededRandom::chance_threshold(percent / 100.0).value();
  constexpr auto weights = SeededRandom::range_of(1, 50);
  constexpr auto values = SeededRandom::range_of(1, 100);
  SeededRandom random = SeededRandom::from_seed_bytes(bench_seed());
  uint32_t sum = 0;
  for (uint64_t i = 0; i < n; ++i)
    sum += random.draw_in(weights);
  for (uint64_t i = 0; i < n; ++i)
    sum += random.draw_below(threshold) ? random.draw_in(values) : 0;
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = i + 1; j < n; ++j)
      sum += random.draw_below(threshold) ? random.draw_in(values) : 0;
  return sum;
}

// Obtaining the zero-filled arrays alone and giving them back: the share of
// generation that belongs to the host's heap and the page faults.
void arrays_only(uint64_t n) {
  knapsack::Challenge challenge;
  bool ok = challenge.weights.try_resize_exact(n) && challenge.values.try_resize_exact(n) &&
            challenge.pair_values.try_resize_exact(n);
  for (auto &row : challenge.pair_values)
    ok = ok && row.try_resize_exact(n);
  benchmark::DoNotOptimize(ok);
}

void BM_generate(benchmark::State &state) {
  const knapsack::Track track{static_cast<uint64_t>(state.range(0)), static_cast<uint32_t>(state.range(1))};
  double generation = 0, stream = 0, arrays = 0;
  int64_t held = 0;
  for (auto _ : state) {
    const double once = seconds_of([&] {
      const int64_t before = __atomic_load_n(&__curr_memory_usage, __ATOMIC_RELAXED);
      auto challenge = knapsack::generate_instance(bench_seed(), track);
      // Every block is obtained up front and none released before the end, so
      // what the instance holds is generation's peak.
      held = __atomic_load_n(&__curr_memory_usage, __ATOMIC_RELAXED) - before;
      benchmark::DoNotOptimize(challenge.value().max_weight);
    });
    generation += once;
    state.SetIterationTime(once);
    stream += seconds_of([&] { benchmark::DoNotOptimize(draw_stream_only(track.item_count, track.nonzero_percent)); });
    arrays += seconds_of([&] { arrays_only(track.item_count); });
  }
  const double matrix = 4.0 * static_cast<double>(track.item_count) * static_cast<double>(track.item_count);
  state.counters["floor_ms"] = 1e3 * stream / static_cast<double>(state.iterations());
  state.counters["ratio"] = generation / stream;
  state.counters["arrays_ms"] = 1e3 * arrays / static_cast<double>(state.iterations());
  // Against the stream and the zero-filled arrays together.
  state.counters["ratio_with_arrays"] = generation / (stream + arrays);
  state.counters["peak_bytes"] = static_cast<double>(held);
  state.counters["peak_per_n2x4"] = static_cast<double>(held) / matrix;
}
BENCHMARK(BM_generate)
    ->ArgsProduct({{1000, 5000, 10000}, {0, 50, 100}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// One dense instance, made once, and random selections of it.
constexpr uint64_t kEvaluationItems = 5000;
const knapsack::Challenge &evaluation_instance() {
  static knapsack::Challenge instance = [] {
    auto challenge = knapsack::generate_instance(bench_seed(), {kEvaluationItems, 100}).take_value();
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

// Values and upper-triangle entries of an already sorted selection: the reads
// evaluation cannot avoid.
uint32_t plain_sum(const knapsack::Challenge &challenge, const std::vector<uint64_t> &sorted) {
  uint32_t total = 0;
  for (uint64_t item : sorted)
    total += challenge.values[item];
  for (size_t p = 0; p + 1 < sorted.size(); ++p) {
    const int32_t *row = challenge.pair_values[sorted[p]].data();
    for (size_t q = p + 1; q < sorted.size(); ++q)
      total += static_cast<uint32_t>(row[sorted[q]]);
  }
  return total;
}

void BM_evaluate(benchmark::State &state) {
  const auto &challenge = evaluation_instance();
  auto items = selection_of(static_cast<uint64_t>(state.range(0)));
  knapsack::Solution solution;
  for (uint64_t item : items)
    solution.selected_items.push_back(item);
  std::sort(items.begin(), items.end());
  if (knapsack::evaluate_total_value(challenge, solution).value() != std::max<int32_t>(plain_sum(challenge, items), 0))
    state.SkipWithError("evaluation and the plain loop disagree");
  double evaluation = 0, plain = 0;
  for (auto _ : state) {
    const double once =
        seconds_of([&] { benchmark::DoNotOptimize(knapsack::evaluate_total_value(challenge, solution).value()); });
    evaluation += once;
    state.SetIterationTime(once);
    plain += seconds_of([&] { benchmark::DoNotOptimize(plain_sum(challenge, items)); });
  }
  state.counters["floor_us"] = 1e6 * plain / static_cast<double>(state.iterations());
  state.counters["ratio"] = evaluation / plain;
}
BENCHMARK(BM_evaluate)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
