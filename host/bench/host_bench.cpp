// The cost of a run: one `zun run` against a bare process start that loads the
// module and returns, the runner alone through the host library, and batch
// throughput (runs per second) at J = 1 and J = cores, each with the sandbox
// (argument 1) and without it (0), with ratios printed side by side at the end.
//   build/host/bench/zun_host_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zun_host/instance.hpp"
#include "zun_host/run.hpp"

extern char **environ;

namespace {

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Runs a command with its output discarded; aborts the benchmark on failure.
void spawn_and_wait(benchmark::State &state, const std::vector<std::string> &args) {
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
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError(("failed: " + args[0]).c_str());
}

void BM_bare_process_start(benchmark::State &state) {
  for (auto _ : state)
    spawn_and_wait(state, {BARE_LOAD_PATH, MOLTEN_KA_PATH});
}
BENCHMARK(BM_bare_process_start)->Unit(benchmark::kMillisecond)->UseRealTime();

// zun's own arguments: the sandbox's state.range(index) says on (1) or off (0).
std::vector<std::string> with_sandbox(const benchmark::State &state, int index, std::vector<std::string> args) {
  if (state.range(index) == 0)
    args.push_back("--no-sandbox");
  return args;
}

void BM_zun_run(benchmark::State &state) {
  const auto args = with_sandbox(state, 0, {ZUN_PATH, "run", "--module", MOLTEN_KA_PATH, "--json"});
  for (auto _ : state)
    spawn_and_wait(state, args);
}
BENCHMARK(BM_zun_run)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// One runner process driven by the host library, without zun's own start.
void BM_runner_only(benchmark::State &state) {
  auto challenge = zun_host::generate(zun_host::Seed{}, zun_host::kDefaultTrack);
  zun_host::RunSettings settings;
  settings.module_path = MOLTEN_KA_PATH;
  settings.runner_path = RUNNER_PATH;
  if (state.range(0) == 0)
    settings.sandbox = zun_sandbox::Mode::none;
  for (auto _ : state) {
    auto report = zun_host::run_module(settings, *challenge);
    if (!report)
      state.SkipWithError(report.error().c_str());
  }
}
BENCHMARK(BM_runner_only)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_batch_throughput(benchmark::State &state) {
  const int jobs = static_cast<int>(state.range(0));
  const int seeds = 64 * jobs;
  const std::string out = "/tmp/zun_host_bench_" + std::to_string(::getpid()) + ".jsonl";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(out.c_str());
    state.ResumeTiming();
    spawn_and_wait(state, with_sandbox(state, 1,
                                       {ZUN_PATH, "batch", "--module", MOLTEN_KA_PATH, "--seeds", std::to_string(seeds),
                                        "--jobs", std::to_string(jobs), "--out", out}));
  }
  ::unlink(out.c_str());
  state.counters["runs_per_second"] =
      benchmark::Counter(static_cast<double>(seeds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["jobs"] = jobs;
}
BENCHMARK(BM_batch_throughput)
    ->ArgsProduct({{1, cores()}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char *what, const std::string &a, const std::string &b, const auto &table) {
      if (table.count(a) && table.count(b) && table.at(b) > 0)
        std::printf("%-48s %6.2fx\n", what, table.at(a) / table.at(b));
    };
    std::printf("\n");
    ratio("zun run / bare process start (time)", "BM_zun_run/1/real_time", "BM_bare_process_start/real_time",
          seconds_);
    ratio("runner only / bare process start (time)", "BM_runner_only/1/real_time",
          "BM_bare_process_start/real_time", seconds_);
    const std::string wide = "BM_batch_throughput/" + std::to_string(cores());
    ratio(("batch J=" + std::to_string(cores()) + " / J=1 (runs per second)").c_str(), wide + "/1/real_time",
          "BM_batch_throughput/1/1/real_time", rates_);
    std::printf("\nthe sandbox's cost, with / without:\n");
    ratio("zun run (time)", "BM_zun_run/1/real_time", "BM_zun_run/0/real_time", seconds_);
    ratio("runner only (time)", "BM_runner_only/1/real_time", "BM_runner_only/0/real_time", seconds_);
    ratio("batch J=1 (runs per second)", "BM_batch_throughput/1/1/real_time", "BM_batch_throughput/1/0/real_time",
          rates_);
    ratio(("batch J=" + std::to_string(cores()) + " (runs per second)").c_str(), wide + "/1/real_time",
          wide + "/0/real_time", rates_);
  }

private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
