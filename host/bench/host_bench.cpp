// The cost of a run: `zun run` against a bare process that loads the module,
// generates the same instance and calls entry_point once, at several instance
// sizes (each alone, and both started in turn); and `zun batch` throughput
// against the bare process started as often (J at a time), at J = 1 and
// J = cores; and the sandbox's cost: the runner alone, zun run and zun batch
// each with and without it, in turn. The ratios are printed at the end.
//   build/host/bench/zun_host_bench [--benchmark_filter=against]  (the in-turn ratios only)
//   build/host/bench/zun_host_bench --benchmark_filter=sandbox     (the sandbox's cost only)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zun_host/run.hpp"

extern char **environ;

namespace {

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

std::string track_of(int64_t items) { return "item_count=" + std::to_string(items) + ",nonzero_percent=50"; }

// Runs a command with its output discarded; false on failure.
bool spawn_and_wait(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &arg : args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_or_skip(benchmark::State &state, const std::vector<std::string> &args) {
  if (!spawn_and_wait(args))
    state.SkipWithError(("failed: " + args[0]).c_str());
}

void BM_bare_run(benchmark::State &state) {
  for (auto _ : state)
    run_or_skip(state, {BARE_RUN_PATH, MOLTEN_KA_PATH, std::to_string(state.range(0))});
}
BENCHMARK(BM_bare_run)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_zun_run(benchmark::State &state) {
  for (auto _ : state)
    run_or_skip(state, {ZUN_PATH, "run", "--module", MOLTEN_KA_PATH, "--track", track_of(state.range(0)), "--json"});
}
BENCHMARK(BM_zun_run)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both processes started in turn, so that the load that other work puts on the
// machine falls on both alike; the ratio is of the medians.
void BM_zun_run_against_bare(benchmark::State &state) {
  const std::string items = std::to_string(state.range(0));
  std::vector<double> bare, zun;
  auto timed = [&](const std::vector<std::string> &args, std::vector<double> &into) {
    const auto start = std::chrono::steady_clock::now();
    run_or_skip(state, args);
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  for (auto _ : state) {
    timed({BARE_RUN_PATH, MOLTEN_KA_PATH, items}, bare);
    timed({ZUN_PATH, "run", "--module", MOLTEN_KA_PATH, "--track", track_of(state.range(0)), "--json"}, zun);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["bare_ms"] = median(bare);
  state.counters["zun_ms"] = median(zun);
  state.counters["ratio"] = median(bare) > 0 ? median(zun) / median(bare) : 0;
}
BENCHMARK(BM_zun_run_against_bare)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kRunsPerJob = 64;

void count_runs(benchmark::State &state, int runs) {
  state.counters["runs_per_second"] = benchmark::Counter(
      static_cast<double>(runs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare process started kRunsPerJob times by each of J starters at once.
bool bare_runs(int jobs) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> starters;
  for (int j = 0; j < jobs; ++j)
    starters.emplace_back([&] {
      for (int i = 0; i < kRunsPerJob; ++i)
        if (!spawn_and_wait({BARE_RUN_PATH, MOLTEN_KA_PATH, "100"}))
          failed = true;
    });
  for (auto &starter : starters)
    starter.join();
  return !failed;
}

void BM_bare_throughput(benchmark::State &state) {
  const int jobs = static_cast<int>(state.range(0));
  for (auto _ : state)
    if (!bare_runs(jobs))
      state.SkipWithError("the bare process failed");
  count_runs(state, kRunsPerJob * jobs);
}
BENCHMARK(BM_bare_throughput)->Arg(1)->Arg(cores())->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> batch_command(int jobs, const std::string &out) {
  return {ZUN_PATH,   "batch",
          "--module", MOLTEN_KA_PATH,
          "--seeds",  std::to_string(kRunsPerJob * jobs),
          "--jobs",   std::to_string(jobs),
          "--out",    out};
}

void BM_batch_throughput(benchmark::State &state) {
  const int jobs = static_cast<int>(state.range(0));
  const std::string out = "/tmp/zun_host_bench_" + std::to_string(::getpid()) + ".jsonl";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(out.c_str());
    state.ResumeTiming();
    run_or_skip(state, batch_command(jobs, out));
  }
  ::unlink(out.c_str());
  count_runs(state, kRunsPerJob * jobs);
}
BENCHMARK(BM_batch_throughput)->Arg(1)->Arg(cores())->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare runs and the batch in turn; the ratio is of the median rates.
void BM_batch_against_bare(benchmark::State &state) {
  const int jobs = static_cast<int>(state.range(0));
  const std::string out = "/tmp/zun_host_bench_" + std::to_string(::getpid()) + ".jsonl";
  std::vector<double> bare, batch;
  auto seconds_of = [](auto &&work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    ::unlink(out.c_str());
    bare.push_back(seconds_of([&] {
      if (!bare_runs(jobs))
        state.SkipWithError("the bare process failed");
    }));
    batch.push_back(seconds_of([&] { run_or_skip(state, batch_command(jobs, out)); }));
  }
  ::unlink(out.c_str());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // Both did kRunsPerJob * jobs runs: the ratio of rates is that of times, inverted.
  state.counters["ratio"] = median(batch) > 0 ? median(bare) / median(batch) : 0;
}
BENCHMARK(BM_batch_against_bare)->Arg(1)->Arg(cores())->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
// The same command with and without the sandbox, alternately (the order
// flips every iteration), so that the machine's drift weighs on both alike.
// `clean` runs before each command, untimed. Reports the mean time of each and
// their ratio, the median of the ratios of each pair, and the ratio of the
// fastest of each, which a busy machine disturbs least.
template <class Clean>
void with_and_without_sandbox(benchmark::State &state, const std::vector<std::string> &args, Clean clean) {
  std::vector<std::string> without = args;
  without.push_back("--no-sandbox");
  double seconds[2] = {0, 0}; // with, without
  double fastest[2] = {1e9, 1e9};
  std::vector<double> pair_ratios; // each iteration's with over without
  bool flip = false;
  for (auto _ : state) {
    double took_in_turn[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int which = (k == 0) == flip ? 1 : 0;
      clean();
      const auto start = std::chrono::steady_clock::now();
      if (!spawn_and_wait(which == 0 ? args : without))
        state.SkipWithError(("failed: " + args[0]).c_str());
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds[which] += took;
      took_in_turn[which] = took;
      fastest[which] = std::min(fastest[which], took);
    }
    if (took_in_turn[1] > 0)
      pair_ratios.push_back(took_in_turn[0] / took_in_turn[1]);
    flip = !flip;
  }
  std::sort(pair_ratios.begin(), pair_ratios.end());
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["sandbox_ms"] = seconds[0] / n * 1e3;
  state.counters["no_sandbox_ms"] = seconds[1] / n * 1e3;
  state.counters["sandbox_ratio"] = seconds[1] > 0 ? seconds[0] / seconds[1] : 0;
  state.counters["fastest_ratio"] = fastest[0] / fastest[1];
  // The median of the two taken one after the other: a burst of other load
  // on the machine moves one pair, not the figure.
  state.counters["median_pair_ratio"] = pair_ratios.empty() ? 0 : pair_ratios[pair_ratios.size() / 2];
}

void BM_zun_run_sandbox(benchmark::State &state) {
  with_and_without_sandbox(
      state, {ZUN_PATH, "run", "--module", MOLTEN_KA_PATH, "--track", track_of(state.range(0)), "--json"}, [] {});
}
BENCHMARK(BM_zun_run_sandbox)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_batch_sandbox(benchmark::State &state) {
  const int jobs = static_cast<int>(state.range(0));
  const std::string out = "/tmp/zun_host_bench_sandbox_" + std::to_string(::getpid()) + ".jsonl";
  with_and_without_sandbox(state,
                           {ZUN_PATH, "batch", "--module", MOLTEN_KA_PATH, "--seeds",
                            std::to_string(kRunsPerJob * jobs), "--jobs", std::to_string(jobs), "--out", out},
                           [&] { ::unlink(out.c_str()); });
  ::unlink(out.c_str());
}
BENCHMARK(BM_batch_sandbox)->Arg(1)->Arg(cores())->Unit(benchmark::kMillisecond)->UseRealTime();

// The runner alone, driven by the host library (no zun start, the namespaces
// made once): each iteration one run without the sandbox, with the filter,
// and with the filter and the namespaces, in rotating order.
void BM_runner_sandbox(benchmark::State &state) {
  zun_host::RunSettings settings;
  settings.module_path = MOLTEN_KA_PATH;
  settings.runner_path = RUNNER_PATH;
  auto image = zun_host::ModuleImage::open(settings.module_path);
  if (!image) {
    state.SkipWithError(image.error().c_str());
    return;
  }
  settings.module = *image;
  zun_host::RunInstance instance;
  instance.track.item_count = static_cast<uint64_t>(state.range(0));
  const bool isolated = zun_sandbox::shared_namespaces() != nullptr;
  double seconds[3] = {0, 0, 0}; // none, filter, filter and namespaces
  double fastest[3] = {1e9, 1e9, 1e9};
  uint64_t turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const auto mode = static_cast<zun_sandbox::Mode>((k + turn) % 3);
      settings.sandbox = mode;
      const auto start = std::chrono::steady_clock::now();
      auto report = zun_host::run_module(settings, instance);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds[static_cast<int>(mode)] += took;
      fastest[static_cast<int>(mode)] = std::min(fastest[static_cast<int>(mode)], took);
      if (!report ||
          report->sandbox !=
              (mode == zun_sandbox::Mode::filter_and_namespaces && !isolated ? zun_sandbox::Mode::filter : mode))
        state.SkipWithError("the runner did not run under the sandbox asked for");
    }
    ++turn;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["no_sandbox_ms"] = seconds[0] / n * 1e3;
  state.counters["filter_ms"] = seconds[1] / n * 1e3;
  state.counters["namespaces_ms"] = seconds[2] / n * 1e3;
  state.counters["sandbox_ratio"] = seconds[0] > 0 ? seconds[2] / seconds[0] : 0;
  state.counters["filter_ratio"] = seconds[0] > 0 ? seconds[1] / seconds[0] : 0;
  state.counters["fastest_ratio"] = fastest[2] / fastest[0];
  state.counters["fastest_filter_ratio"] = fastest[1] / fastest[0];
}
BENCHMARK(BM_runner_sandbox)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps what the console shows and adds the ratios that matter.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred)
        continue;
      seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (auto rate = run.counters.find("runs_per_second"); rate != run.counters.end())
        rates_[run.benchmark_name()] = rate->second.value;
      if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end())
        interleaved_[run.benchmark_name()] = ratio->second.value;
      if (auto cost = run.counters.find("sandbox_ratio"); cost != run.counters.end())
        sandbox_[run.benchmark_name()] = cost->second.value;
      if (auto cost = run.counters.find("filter_ratio"); cost != run.counters.end())
        sandbox_[run.benchmark_name() + ", filter alone"] = cost->second.value;
      if (auto cost = run.counters.find("median_pair_ratio"); cost != run.counters.end())
        sandbox_[run.benchmark_name() + ", median in turn"] = cost->second.value;
      if (auto cost = run.counters.find("fastest_ratio"); cost != run.counters.end())
        sandbox_[run.benchmark_name() + ", fastest"] = cost->second.value;
      if (auto cost = run.counters.find("fastest_filter_ratio"); cost != run.counters.end())
        sandbox_[run.benchmark_name() + ", filter alone, fastest"] = cost->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const std::string &what, const std::string &a, const std::string &b, const auto &table) {
      if (table.count(a) && table.count(b) && table.at(b) > 0)
        std::printf("%-52s %6.2fx\n", what.c_str(), table.at(a) / table.at(b));
    };
    std::printf("\n");
    for (const char *items : {"100", "1000", "5000"})
      ratio(std::string("zun run / bare run, ") + items + " items (time)",
            std::string("BM_zun_run/") + items + "/real_time", std::string("BM_bare_run/") + items + "/real_time",
            seconds_);
    for (const auto &[name, value] : interleaved_) {
      // NAME/ARG/...
      const size_t from = name.find('/') + 1;
      const std::string arg = name.substr(from, name.find('/', from) - from);
      const bool run = name.rfind("BM_zun_run", 0) == 0;
      std::printf("%-60s %6.2fx\n",
                  (run ? "zun run / bare run, " + arg + " items, in turn (time)"
                       : "zun batch / bare runs, J=" + arg + ", in turn (runs per second)")
                      .c_str(),
                  value);
    }
    for (const std::string &jobs : {std::string("1"), std::to_string(cores())})
      ratio("zun batch / bare runs, J=" + jobs + " (runs per second)", "BM_batch_throughput/" + jobs + "/real_time",
            "BM_bare_throughput/" + jobs + "/real_time", rates_);
    for (const auto &[name, cost] : sandbox_)
      std::printf("%-52s %6.3fx\n", ("with / without the sandbox, " + name + " (time)").c_str(), cost);
  }

private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> rates_;
  std::map<std::string, double> interleaved_;
  std::map<std::string, double> sandbox_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
