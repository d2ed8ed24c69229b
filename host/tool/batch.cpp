// zun batch: many seeds, J runs at a time, one JSON line per run as it
// finishes, resumable from the records an interrupted batch left.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "batch_output.hpp"
#include "cancellation.hpp"
#include "default_jobs.hpp"
#include "pipelined_runs.hpp"
#include "progress.hpp"
#include "shard.hpp"
#include "summary.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

using zun_host::RunDescription;

// Every record of a batch holds its hyperparameters text: a larger one would
// be copied into each of them.
constexpr uint64_t kMostBatchHyperparameters = 64 * 1024;

// The runs of one shard that its output file already records: a bit per run
// of the shard up to the last one recorded, so that resuming a file of
// millions of runs holds a few bits for each.
class RecordedRuns {
public:
  explicit RecordedRuns(const Shard &part) : part_(part) {}
  // False when the run was recorded already. `index` is one of the shard's runs.
  bool insert(uint64_t index) {
    const uint64_t slot = index / part_.count;
    if (slot >= bits_.size())
      bits_.resize(slot + 1);
    if (bits_[slot])
      return false;
    bits_[slot] = true;
    ++size_;
    return true;
  }
  bool contains(uint64_t index) const {
    const uint64_t slot = index / part_.count;
    return slot < bits_.size() && bits_[slot];
  }
  uint64_t size() const { return size_; }

private:
  Shard part_;
  std::vector<bool> bits_; // by the run's place among the shard's runs
  uint64_t size_ = 0;
};

struct BatchCommand {
  RunOptions run;
  std::string track = zun_challenges::knapsack::track_to_text(zun_host::kDefaultTrack);
  std::string seeds, base_seed, jobs, out, shard;
  CLI::Option *base_seed_option = nullptr, *jobs_option = nullptr, *out_option = nullptr, *shard_option = nullptr;
  bool json = false;

  // What the options ask for, checked.
  struct Plan {
    RunDescription runs; // the settings every run shares
    uint64_t count = 0;
    zun_host::Seed base{};
    unsigned jobs = 1;
    Shard part;
    std::shared_ptr<const zun_host::ModuleImage> module;
    zun_host::RunInstance instance; // its seed is each run's own
    unsigned ahead = 1; // runs each worker prepares ahead (runs_ahead), fewer when their instances do not fit

    RunDescription description_of(uint64_t index) const {
      RunDescription d = runs;
      d.index = index;
      d.batch_seeds = count;
      d.base_seed = base;
      d.seed = zun_host::derive_seed(base, index);
      return d;
    }
  };

  Expected<Plan> plan(const Cancellation &cancellation) const {
    Plan plan;
    if (auto applied = run.apply(plan.runs); !applied)
      return applied.take_error();
    if (plan.runs.hyperparameters && plan.runs.hyperparameters->size() > kMostBatchHyperparameters)
      return Error{"--hyperparameters is " + std::to_string(plan.runs.hyperparameters->size()) +
                   " bytes; a batch copies it into every run's record, so it takes at most " +
                   std::to_string(kMostBatchHyperparameters) + " bytes (zun run takes more)"};
    auto parsed_track = zun_host::parse_track(track);
    if (!parsed_track)
      return parsed_track.take_error();
    plan.runs.track = *parsed_track;
    auto count = parse_unsigned(seeds, "--seeds", zun_host::kMostRuns);
    if (!count)
      return count.take_error();
    plan.count = *count;
    if (base_seed_option->count() > 0) {
      auto parsed = zun_host::parse_seed(base_seed);
      if (!parsed)
        return parsed.take_error();
      plan.base = *parsed;
    }
    auto job_count = parse_jobs(jobs_option, jobs);
    if (!job_count)
      return job_count.take_error();
    plan.jobs = *job_count;
    if (shard_option->count() > 0) {
      auto parsed = parse_shard(shard);
      if (!parsed)
        return parsed.take_error();
      plan.part = *parsed;
    }
    // Each worker holds a run and those it prepares, or only the run.
    plan.ahead = runs_ahead(plan.jobs, choose_jobs(current_cpu_allowance()).jobs);
    if (!plan.runs.instance_path)
      plan.ahead = ahead_that_fits(plan.runs.track.value_or(zun_host::kDefaultTrack), plan.runs.memory_limit, plan.jobs,
                                   plan.ahead);
    auto instance = plan.runs.run_instance(plan.jobs, (plan.ahead + 1) * uint64_t{plan.jobs});
    if (!instance)
      return instance.take_error();
    // Each prepared run has its own copy of a loaded instance: one ahead as
    // ever, more only while they fit.
    if (instance->loaded)
      plan.ahead = std::max(std::min(plan.ahead, 1u), ahead_that_fits(zun_host::Track{instance->loaded->item_count, 0},
                                                                      plan.runs.memory_limit, plan.jobs, plan.ahead));
    plan.instance = instance.take();
    auto module = zun_host::ModuleImage::open(plan.runs.module_path);
    if (!module)
      return module.take_error();
    plan.module = *module;
    zun_host::RunSettings settings = plan.runs.settings();
    settings.module = plan.module;
    settings.cancel_fd = cancellation.fd();
    if (auto checked = zun_host::check_module(settings); !checked)
      return checked.take_error();
    plan.runs.module_sha256 = plan.module->sha256();
    return plan;
  }

  // Takes in the records an earlier, interrupted batch left in the output, a
  // line at a time.
  Expected<void> resume(const Plan &plan, BatchOutput &output, RecordedRuns &recorded, Summary &summary) const {
    return output.each_line([&](uint64_t line, std::string_view text) -> Expected<void> {
      if (text.find_first_not_of(" \t\r") == std::string_view::npos)
        return {};
      const std::string where = out + " line " + std::to_string(line);
      auto parsed = zun_host::parse_record_line(text);
      if (!parsed)
        return Error{where + ": " + parsed.error()};
      const nlohmann::json &record = *parsed;
      auto read = zun_host::read_record(record);
      if (!read)
        return Error{where + ": " + read.error()};
      if (!read->description.index)
        return Error{where + " is not a run record of zun batch (it has no index)"};
      const uint64_t index = *read->description.index;
      if (index >= plan.count || !plan.part.holds(index))
        return Error{where + " records run " + std::to_string(index) + ", which is not in this batch" +
                     (plan.part.count > 1 ? " shard" : "") + "; use another output file"};
      const nlohmann::json expected = zun_host::record_to_json(plan.description_of(index), zun_host::RunReport{});
      if (auto field = zun_host::batch_difference(record, expected, /*same_index=*/true))
        return Error{where + " was written by another batch: its " + *field + " is " +
                     zun_host::json_text(record.value(*field, nlohmann::json())) + ", this batch's " +
                     zun_host::json_text(expected[*field]) + "; use another output file"};
      if (!recorded.insert(index))
        return Error{where + " records run " + std::to_string(index) + " a second time"};
      summary.add(record);
      return {};
    });
  }

  int execute() const {
    return interruptible("interrupted; run the same command again to resume",
                         [&](Cancellation &cancellation) { return run_batch(cancellation); });
  }

  int run_batch(Cancellation &cancellation) const {
    auto planned = plan(cancellation);
    if (!planned)
      return planned.interrupted() ? kInterrupted : fail(planned.error());
    const Plan &plan = *planned;

    BatchOutput output;
    RecordedRuns recorded(plan.part);
    Summary summary;
    if (auto opened = open_output(plan, output, recorded, summary); !opened)
      return fail(opened.error());
    Schedule schedule(plan, recorded);

    std::optional<std::string> failure, interruption;
    run_all(plan, schedule, cancellation, output, summary, Progress(schedule.shard_runs, recorded.size()), failure,
            interruption);
    if (auto status = stopped_early(cancellation, output, summary, schedule.shard_runs, failure, interruption))
      return *status;
    print_summary(output, summary);
    return kDone;
  }

  // With --out: opens and locks the file, checks it, and takes in the runs
  // that an earlier batch recorded there.
  Expected<void> open_output(const Plan &plan, BatchOutput &output, RecordedRuns &recorded, Summary &summary) const {
    if (out_option->count() == 0)
      return {};
    if (auto opened = output.open_file(out); !opened)
      return opened.take_error();
    return resume(plan, output, recorded, summary);
  }

  // This shard's runs, taken one by one as workers need them (a shard of a
  // huge batch is never listed), those already recorded skipped.
  class Schedule {
  public:
    Schedule(const Plan &plan, const RecordedRuns &recorded)
        : recorded_(recorded), next_(plan.part.index), end_(plan.count), step_(plan.part.count) {
      shard_runs = next_ < end_ ? (end_ - 1 - next_) / step_ + 1 : 0;
    }
    uint64_t shard_runs = 0;

    std::optional<uint64_t> next() {
      while (next_ < end_) {
        const uint64_t index = next_;
        next_ = end_ - next_ > step_ ? next_ + step_ : end_; // never past the end, never wrapped
        if (!recorded_.contains(index))
          return index;
      }
      return std::nullopt;
    }

  private:
    const RecordedRuns &recorded_;
    uint64_t next_, end_, step_;
  };

  // The exit status of a batch that a failure or an interruption ended, after
  // saying so on standard error; nothing when every run was recorded.
  std::optional<int> stopped_early(const Cancellation &cancellation, const BatchOutput &output, const Summary &summary,
                                   uint64_t shard_runs, const std::optional<std::string> &failure,
                                   const std::optional<std::string> &interruption) const {
    if (failure)
      fail(*failure);
    if (interruption)
      std::fprintf(stderr, "zun: %s\n", interruption->c_str());
    if (cancellation.interrupted() || interruption) {
      std::fprintf(stderr, "zun: interrupted: %llu of %llu runs recorded%s; run the same command again to resume\n",
                   static_cast<unsigned long long>(summary.runs()), static_cast<unsigned long long>(shard_runs),
                   output.to_file() ? (" in " + out).c_str() : "");
      return kInterrupted;
    }
    if (failure)
      return kBadInput;
    return std::nullopt;
  }

  // The summary table (or JSON): on standard output when the records went to a file.
  void print_summary(const BatchOutput &output, const Summary &summary) const {
    std::FILE *report_to = output.to_file() ? stdout : stderr;
    if (json)
      summary.print_json(report_to);
    else
      std::fputs(summary.table().c_str(), report_to);
  }

  // Runs what `schedule` gives and records each run as it finishes; the first failure stops
  // the batch and is left in `failure`, and so does the first run stopped from
  // outside (its runner signalled by someone else), left in `interruption`.
  void run_all(const Plan &plan, Schedule &schedule, Cancellation &cancellation, BatchOutput &output, Summary &summary,
               Progress progress, std::optional<std::string> &failure, std::optional<std::string> &interruption) const {
    std::atomic<bool> stop{false};
    std::mutex lock;
    // `lock` is held.
    auto stop_with = [&](std::string message) {
      if (!failure)
        failure = std::move(message);
      stop = true;
      cancellation.cancel();
    };
    auto prepare = [&](const uint64_t &index) -> Prepared {
      zun_host::RunSettings settings = plan.runs.settings();
      settings.module = plan.module;
      settings.cancel_fd = cancellation.fd();
      settings.output_cap = kBatchOutputCap;
      zun_host::RunInstance instance = plan.instance;
      instance.seed = zun_host::derive_seed(plan.base, index);
      return zun_host::prepare_run(settings, instance);
    };
    auto finish = [&](const uint64_t &index, Prepared prepared) {
      if (cancellation.interrupted()) {
        stop = true;
        return;
      }
      auto report =
          prepared ? zun_host::finish_run(prepared.take()) : Expected<zun_host::RunReport>(prepared.take_error());
      if (!report && report.interrupted()) {
        std::lock_guard guard(lock);
        if (!interruption && !stop && !cancellation.interrupted())
          interruption = "run " + std::to_string(index) + ": " + report.error();
        stop = true;
        cancellation.cancel();
        return;
      }
      if (!report) {
        std::lock_guard guard(lock);
        if (!cancellation.interrupted())
          stop_with("run " + std::to_string(index) + ": " + report.error());
        return;
      }
      const auto record = zun_host::record_to_json(plan.description_of(index), *report);
      const std::string line = zun_host::json_text(record) + "\n";
      std::lock_guard guard(lock);
      if (stop && failure)
        return;
      if (auto written = output.write(line); !written)
        return stop_with(written.error());
      summary.add(record);
      progress.advance();
    };
    pipelined_for<uint64_t>([&] { return schedule.next(); }, plan.jobs, plan.ahead, stop, prepare, finish);
    progress.finish();
  }
};

} // namespace

void add_batch_command(CLI::App &app, int &status) {
  auto batch = std::make_shared<BatchCommand>();
  CLI::App *batch_command = app.add_subcommand(
      "batch", "Run the module on N seeds derived from a base seed, J runs at a time, one JSON line per run as it "
               "finishes; rerun with the same --out to resume. Ends with a summary table.");
  batch->run.add_to(*batch_command);
  batch_command->add_option("--track", batch->track, "instance track (default: item_count=100,nonzero_percent=50)")
      ->type_name("item_count=N,nonzero_percent=P");
  batch_command->add_option("--seeds", batch->seeds, "number of runs (seeds)")->required()->type_name("N");
  batch->base_seed_option =
      batch_command->add_option("--base-seed", batch->base_seed, "seed the runs' seeds derive from (default: zero)")
          ->type_name("HEX64");
  batch->jobs_option = batch_command->add_option("--jobs", batch->jobs, kJobsHelp)->type_name("J");
  batch->out_option =
      batch_command
          ->add_option("--out", batch->out,
                       "JSON Lines file to append to; runs it already records are skipped (default: standard output)")
          ->type_name("FILE.jsonl");
  batch->shard_option =
      batch_command
          ->add_option("--shard", batch->shard,
                       "run only the indices i with i mod N = K (K from 0); auto: K and N from the Slurm job array "
                       "(SLURM_ARRAY_TASK_ID of an array numbered 0 to N-1)")
          ->type_name("K/N|auto");
  batch_command->add_flag("--json", batch->json, "print the summary as JSON");
  batch_command->callback([batch, &status] { status = batch->execute(); });
}

} // namespace zun_tool
