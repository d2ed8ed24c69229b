// zun batch (many seeds, J runs at a time, one JSON line per run, resumable)
// and zun verify (re-run recorded runs and report every difference).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "default_jobs.hpp"
#include "shard.hpp"
#include "summary.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

using zun_host::RunDescription;

constexpr const char *kJobsHelp =
    "runs at a time (default: SLURM_CPUS_PER_TASK when set, else the CPUs this process may use: its cgroup's CPU "
    "quota and its CPU affinity)";

// Batch records keep less of the module's own output than a single run.
constexpr uint64_t kBatchOutputCap = 64 * 1024;

// SIGINT, SIGTERM and SIGHUP make this pipe readable; every run in flight watches it
// and is abandoned at once, unrecorded, so a rerun does it again.
int cancel_pipe[2] = {-1, -1};
volatile sig_atomic_t interrupted_flag = 0;

void on_signal(int) {
  interrupted_flag = 1;
  const char byte = 0;
  (void)!::write(cancel_pipe[1], &byte, 1);
}

class Cancellation {
public:
  Cancellation() {
    if (::pipe2(cancel_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      cancel_pipe[0] = cancel_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals)
      ::sigaction(number, &action, nullptr);
  }
  // The command has settled its exit status by now (130 when interrupted): a
  // stop signal in the moments left until the process exits changes nothing.
  ~Cancellation() {
    for (int number : kSignals)
      ::signal(number, SIG_IGN);
    ::close(cancel_pipe[0]);
    ::close(cancel_pipe[1]);
  }
  int fd() const { return cancel_pipe[0]; }
  void cancel() {
    const char byte = 0;
    (void)!::write(cancel_pipe[1], &byte, 1);
  }
  bool interrupted() const { return interrupted_flag != 0; }

private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
};

// Runs a command with the stop signals caught from its start, so that one at
// any point, even before the first run, ends it as interrupted.
int interruptible(const char *note, const std::function<int(Cancellation &)> &command) {
  Cancellation cancellation;
  const int status = command(cancellation);
  if (status != kInterrupted && cancellation.interrupted()) {
    std::fprintf(stderr, "zun: %s\n", note);
    return kInterrupted;
  }
  return status;
}

Expected<unsigned> parse_jobs(const CLI::Option *option, const std::string &text) {
  if (option->count() == 0)
    return choose_jobs(current_cpu_allowance()).jobs;
  auto jobs = parse_unsigned(text, "--jobs", 4096);
  if (!jobs || *jobs < 1)
    return Error{"--jobs takes 1 to 4096, not " + text};
  return static_cast<unsigned>(*jobs);
}

using Prepared = zun_host::Expected<zun_host::PreparedRun>;

// The most runs ahead, up to `ahead`, at which the instances of `track` that
// all workers hold at once fit in memory beside the runs' own.
unsigned ahead_that_fits(const zun_host::Track &track, uint64_t memory_limit, unsigned jobs, unsigned ahead) {
  while (ahead > 0 && !zun_host::check_instance_fits(track, memory_limit, jobs, (ahead + 1) * uint64_t{jobs}))
    --ahead;
  return ahead;
}

// Runs every item, `jobs` at a time, until done or stopped. Each worker
// starts the runners of its next `ahead` runs before it lets the current one
// call the module, so that their preparation overlaps the runs before (none
// with `ahead` 0); prepared runs left when the batch stops end unused.
void pipelined_for(const std::vector<uint64_t> &items, unsigned jobs, unsigned ahead, const std::atomic<bool> &stop,
                   const std::function<Prepared(uint64_t)> &prepare,
                   const std::function<void(uint64_t, Prepared)> &finish) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned count = static_cast<unsigned>(std::min<size_t>(jobs, items.size()));
  for (unsigned w = 0; w < count; ++w)
    workers.emplace_back([&] {
      std::deque<std::pair<uint64_t, Prepared>> prepared;
      auto claim = [&] {
        size_t i = 0;
        if (stop.load() || (i = next.fetch_add(1)) >= items.size())
          return false;
        prepared.emplace_back(items[i], prepare(items[i]));
        return true;
      };
      claim();
      while (!prepared.empty() && !stop.load()) {
        auto current = std::move(prepared.front());
        prepared.pop_front();
        while (prepared.size() < ahead && claim()) {
        }
        finish(current.first, std::move(current.second));
        if (ahead == 0)
          claim();
      }
    });
  for (auto &worker : workers)
    worker.join();
}

// A progress line on standard error when it is a terminal: done, rate, time left.
class Progress {
public:
  Progress(uint64_t total, uint64_t done)
      : enabled_(::isatty(2) != 0), total_(total), done_(done), first_(done),
        start_(std::chrono::steady_clock::now()) {}

  void advance() {
    ++done_;
    const auto now = std::chrono::steady_clock::now();
    if (enabled_ && (now - drawn_ > std::chrono::milliseconds(100) || done_ == total_)) {
      drawn_ = now;
      draw(now);
    }
  }
  void finish() {
    if (enabled_ && total_ > 0)
      std::fputs("\r\033[K", stderr);
  }

private:
  void draw(std::chrono::steady_clock::time_point now) {
    constexpr int kWidth = 30;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_ - first_) / seconds : 0;
    const int filled = total_ == 0 ? kWidth : static_cast<int>(kWidth * done_ / total_);
    char eta[32] = "--:--";
    if (rate > 0) {
      const auto left = static_cast<uint64_t>(static_cast<double>(total_ - done_) / rate);
      std::snprintf(eta, sizeof eta, "%llu:%02llu", static_cast<unsigned long long>(left / 60),
                    static_cast<unsigned long long>(left % 60));
    }
    std::fprintf(stderr, "\r\033[K[%s%s] %llu/%llu  %.1f runs/s  %s left", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), static_cast<unsigned long long>(done_),
                 static_cast<unsigned long long>(total_), rate, eta);
    std::fflush(stderr);
  }

  bool enabled_;
  uint64_t total_, done_, first_;
  std::chrono::steady_clock::time_point start_, drawn_{};
};

// The output of a batch: standard output, or a file that an earlier batch may
// have begun. A write that fails cuts the file back to its last complete
// record, so that no half line is left for a resume or a concatenation.
class BatchOutput {
public:
  BatchOutput() = default;
  BatchOutput(const BatchOutput &) = delete;
  ~BatchOutput() {
    if (fd_ > 1)
      ::close(fd_);
  }

  // Opens, locks and reads the file; `contents` is what it held, its
  // unfinished last line (what an interruption leaves) already dropped.
  Expected<void> open_file(const std::string &path, std::string &contents) {
    where_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
      return Error{"cannot open " + path + ": " + std::strerror(errno)};
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))
      return Error{"--out " + path + " is not a regular file (leave --out out to write to standard output)"};
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      return Error{path + " is being written by another batch"};
    auto read = zun_host::read_file(path, "batch output", zun_host::kRecordFileLimit);
    if (!read)
      return read.take_error();
    contents = read.take();
    const size_t last_newline = contents.rfind('\n');
    const size_t complete = last_newline == std::string::npos ? 0 : last_newline + 1;
    if (complete != contents.size() && ::ftruncate(fd_, static_cast<off_t>(complete)) != 0)
      return Error{"cannot drop the unfinished last line of " + path + ": " + std::strerror(errno)};
    contents.resize(complete);
    committed_ = static_cast<off_t>(complete);
    ::lseek(fd_, committed_, SEEK_SET);
    return {};
  }

  bool to_file() const { return fd_ > 1; }
  const std::string &where() const { return where_; }

  Expected<void> write(std::string_view line) {
    auto written = zun_host::write_all(fd_, line, where_);
    if (written) {
      committed_ += static_cast<off_t>(line.size());
      return {};
    }
    if (to_file() && (::ftruncate(fd_, committed_) != 0 || ::lseek(fd_, committed_, SEEK_SET) < 0))
      return Error{written.error() + "; and cannot cut " + where_ + " back to its last complete record: " +
                   std::strerror(errno)};
    return written;
  }

private:
  int fd_ = 1;
  std::string where_ = "standard output";
  off_t committed_ = 0;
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
    unsigned ahead = 1;             // runs each worker prepares ahead (runs_ahead), fewer when their instances do not fit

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
    auto parsed_track = zun_host::parse_track(track);
    if (!parsed_track)
      return parsed_track.take_error();
    plan.runs.track = *parsed_track;
    auto count = parse_unsigned(seeds, "--seeds");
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
      plan.ahead = ahead_that_fits(plan.runs.track.value_or(zun_host::kDefaultTrack), plan.runs.memory_limit,
                                   plan.jobs, plan.ahead);
    auto instance = plan.runs.run_instance(plan.jobs, (plan.ahead + 1) * uint64_t{plan.jobs});
    if (!instance)
      return instance.take_error();
    // Each prepared run has its own copy of a loaded instance: one ahead as
    // ever, more only while they fit.
    if (instance->loaded)
      plan.ahead = std::max(std::min(plan.ahead, 1u),
                            ahead_that_fits(zun_host::Track{instance->loaded->item_count, 0}, plan.runs.memory_limit,
                                            plan.jobs, plan.ahead));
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

  // Takes in the records an earlier, interrupted batch left in the output.
  Expected<void> resume(const Plan &plan, const std::string &contents, std::set<uint64_t> &recorded,
                        Summary &summary) const {
    size_t begin = 0;
    for (uint64_t line = 1; begin < contents.size(); ++line) {
      const size_t end = contents.find('\n', begin);
      const std::string_view text(contents.data() + begin, end - begin);
      begin = end + 1;
      if (text.find_first_not_of(" \t\r") == std::string_view::npos)
        continue;
      const std::string where = out + " line " + std::to_string(line);
      auto record = nlohmann::json::parse(text, nullptr, false);
      if (!record.is_object() || !record.contains("index") || !record["index"].is_number_unsigned())
        return Error{where + " is not a run record of zun batch"};
      const uint64_t index = record["index"].get<uint64_t>();
      if (index >= plan.count || !plan.part.holds(index))
        return Error{where + " records run " + std::to_string(index) + ", which is not in this batch" +
                     (plan.part.count > 1 ? " shard" : "") + "; use another output file"};
      const nlohmann::json expected = zun_host::record_to_json(plan.description_of(index), zun_host::RunReport{});
      if (auto field = zun_host::batch_difference(record, expected, /*same_index=*/true))
        return Error{where + " was written by another batch: its " + *field + " is " +
                     zun_host::json_text(record.value(*field, nlohmann::json())) + ", this batch's " +
                     zun_host::json_text(expected[*field]) + "; use another output file"};
      if (!recorded.insert(index).second)
        return Error{where + " records run " + std::to_string(index) + " a second time"};
      summary.add(record);
    }
    return {};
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
    std::set<uint64_t> recorded;
    Summary summary;
    if (auto opened = open_output(plan, output, recorded, summary); !opened)
      return fail(opened.error());
    const Schedule schedule = schedule_runs(plan, recorded);

    std::optional<std::string> failure, interruption;
    run_all(plan, schedule.todo, cancellation, output, summary, Progress(schedule.shard_runs, recorded.size()),
            failure, interruption);
    if (auto status = stopped_early(cancellation, output, summary, schedule.shard_runs, failure, interruption))
      return *status;
    print_summary(output, summary);
    return kDone;
  }

  // With --out: opens and locks the file, checks it, and takes in the runs
  // that an earlier batch recorded there.
  Expected<void> open_output(const Plan &plan, BatchOutput &output, std::set<uint64_t> &recorded,
                             Summary &summary) const {
    if (out_option->count() == 0)
      return {};
    std::string contents;
    if (auto opened = output.open_file(out, contents); !opened)
      return opened.take_error();
    return resume(plan, contents, recorded, summary);
  }

  // This shard's runs, and which of them are still to do.
  struct Schedule {
    uint64_t shard_runs = 0;
    std::vector<uint64_t> todo;
  };

  static Schedule schedule_runs(const Plan &plan, const std::set<uint64_t> &recorded) {
    Schedule schedule;
    for (uint64_t index = plan.part.index; index < plan.count; index += plan.part.count) {
      ++schedule.shard_runs;
      if (!recorded.count(index))
        schedule.todo.push_back(index);
    }
    return schedule;
  }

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
      std::fprintf(report_to, "%s\n", summary.json().dump().c_str());
    else
      std::fputs(summary.table().c_str(), report_to);
  }

  // Runs `todo` and records each run as it finishes; the first failure stops
  // the batch and is left in `failure`, and so does the first run stopped from
  // outside (its runner signalled by someone else), left in `interruption`.
  void run_all(const Plan &plan, const std::vector<uint64_t> &todo, Cancellation &cancellation, BatchOutput &output,
               Summary &summary, Progress progress, std::optional<std::string> &failure,
               std::optional<std::string> &interruption) const {
    std::atomic<bool> stop{false};
    std::mutex lock;
    // `lock` is held.
    auto stop_with = [&](std::string message) {
      if (!failure)
        failure = std::move(message);
      stop = true;
      cancellation.cancel();
    };
    auto prepare = [&](uint64_t index) -> Prepared {
      zun_host::RunSettings settings = plan.runs.settings();
      settings.module = plan.module;
      settings.cancel_fd = cancellation.fd();
      settings.output_cap = kBatchOutputCap;
      zun_host::RunInstance instance = plan.instance;
      instance.seed = zun_host::derive_seed(plan.base, index);
      return zun_host::prepare_run(settings, instance);
    };
    auto finish = [&](uint64_t index, Prepared prepared) {
      if (cancellation.interrupted()) {
        stop = true;
        return;
      }
      auto report = prepared ? zun_host::finish_run(prepared.take()) : Expected<zun_host::RunReport>(prepared.take_error());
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
    pipelined_for(todo, plan.jobs, plan.ahead, stop, prepare, finish);
    progress.finish();
  }
};

struct VerifyCommand {
  std::string module, record_file, jobs;
  std::vector<std::string> allowed_imports;
  CLI::Option *jobs_option = nullptr;
  bool json = false;
  bool no_sandbox = false;

  struct Entry {
    std::string label;
    nlohmann::json recorded;
    RunDescription description;
  };

  // The records of the file, each with the run it describes.
  Expected<std::vector<Entry>> read_entries() const {
    auto contents = zun_host::read_file(record_file, "record", zun_host::kRecordFileLimit);
    if (!contents)
      return contents.take_error();
    std::vector<Entry> entries;
    size_t begin = 0;
    for (uint64_t line = 1; begin < contents->size(); ++line) {
      size_t end = contents->find('\n', begin);
      if (end == std::string::npos) {
        // What an interrupted batch leaves: a last line never finished.
        if (!nlohmann::json::accept(std::string_view(*contents).substr(begin))) {
          std::fprintf(stderr, "zun: note: the unfinished last line of %s is skipped\n", record_file.c_str());
          break;
        }
        end = contents->size();
      }
      const std::string_view text(contents->data() + begin, end - begin);
      begin = end + 1;
      if (text.find_first_not_of(" \t\r") == std::string_view::npos)
        continue;
      const std::string where = record_file + " line " + std::to_string(line);
      auto record = nlohmann::json::parse(text, nullptr, false);
      auto description = zun_host::description_from_json(record);
      if (!description)
        return Error{where + ": " + description.error()};
      if (auto report = zun_host::report_from_json(record); !report)
        return Error{where + ": " + report.error()};
      description->module_path = module;
      std::string label = description->index ? "run " + std::to_string(*description->index) : "line " + std::to_string(line);
      if (description->seed)
        label += " (seed " + zun_challenges::knapsack::seed_to_hex(*description->seed) + ")";
      entries.push_back({std::move(label), std::move(record), description.take()});
    }
    if (entries.empty())
      return Error{record_file + " holds no run records"};
    // Each run again under the strongest sandbox the machine allows, never a
    // weaker one than its record names: a record cannot weaken the sandbox
    // (it may come from anyone), only --no-sandbox can.
    uint64_t raised = 0, strengthened = 0;
    for (auto &entry : entries) {
      if (no_sandbox) {
        entry.description.sandbox = zun_sandbox::Mode::none;
        continue;
      }
      raised += entry.description.sandbox == zun_sandbox::Mode::none;
      strengthened += entry.description.sandbox == zun_sandbox::Mode::filter;
      entry.description.sandbox = zun_sandbox::Mode::filter_and_namespaces;
    }
    if (raised > 0)
      std::fprintf(stderr,
                   "zun: note: %llu record(s) ran without the sandbox; they run under it now (--no-sandbox runs "
                   "them as recorded)\n",
                   static_cast<unsigned long long>(raised));
    if (strengthened > 0)
      std::fprintf(stderr,
                   "zun: note: %llu record(s) ran under the filter alone; they run in the namespaces too now, where "
                   "this machine allows them\n",
                   static_cast<unsigned long long>(strengthened));
    return entries;
  }

  // The module, checked, and a note when it is not the one recorded.
  Expected<std::shared_ptr<const zun_host::ModuleImage>> open_module(const std::vector<Entry> &entries,
                                                                     const Cancellation &cancellation) const {
    auto image = zun_host::ModuleImage::open(module);
    if (!image)
      return image.take_error();
    zun_host::RunSettings probe;
    probe.module_path = module;
    probe.module = *image;
    probe.allowed_imports = allowed_imports;
    probe.cancel_fd = cancellation.fd();
    if (auto checked = zun_host::check_module(probe); !checked)
      return checked.take_error();
    for (const auto &entry : entries)
      if (entry.recorded.value("module_sha256", "") != (*image)->sha256()) {
        std::fprintf(stderr, "zun: note: %s is not the module recorded (its SHA-256 differs)\n", module.c_str());
        break;
      }
    return image;
  }

  int execute() const {
    return interruptible("interrupted: verify stopped before every run was checked",
                         [&](Cancellation &cancellation) { return run_verify(cancellation); });
  }

  int run_verify(Cancellation &cancellation) const {
    auto job_count = parse_jobs(jobs_option, jobs);
    if (!job_count)
      return fail(job_count.error());
    auto read = read_entries();
    if (!read)
      return fail(read.error());
    const std::vector<Entry> &entries = *read;
    auto image = open_module(entries, cancellation);
    if (!image)
      return image.interrupted() ? kInterrupted : fail(image.error());

    const Rerun rerun = rerun_all(entries, *image, *job_count, cancellation);
    if (rerun.failure)
      fail(*rerun.failure);
    if (rerun.interruption)
      std::fprintf(stderr, "zun: %s\n", rerun.interruption->c_str());
    if (cancellation.interrupted() || rerun.interruption) {
      std::fputs("zun: interrupted: verify stopped before every run was checked\n", stderr);
      return kInterrupted;
    }
    if (rerun.failure)
      return kBadInput;
    return report_differences(entries, rerun.differences);
  }

  // What running the records again found: each record's differences, or the
  // first failure, or the first run stopped from outside.
  struct Rerun {
    std::vector<std::vector<nlohmann::ordered_json>> differences;
    std::optional<std::string> failure, interruption;
  };

  Rerun rerun_all(const std::vector<Entry> &entries, const std::shared_ptr<const zun_host::ModuleImage> &image,
                  unsigned job_count, Cancellation &cancellation) const {
    Rerun rerun;
    rerun.differences.resize(entries.size());
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<uint64_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    Progress progress(entries.size(), 0);
    const unsigned ahead = prepare_ahead(entries, job_count);
    const uint64_t instances_at_once = (ahead + 1) * uint64_t{job_count};
    auto prepare = [&](uint64_t i) -> Prepared {
      auto instance = entries[i].description.run_instance(job_count, instances_at_once);
      if (!instance)
        return instance.take_error();
      zun_host::RunSettings settings = entries[i].description.settings();
      settings.module = image;
      settings.allowed_imports = allowed_imports;
      settings.cancel_fd = cancellation.fd();
      settings.output_cap = kBatchOutputCap;
      return zun_host::prepare_run(settings, *instance);
    };
    auto finish = [&](uint64_t i, Prepared prepared) {
      const Entry &entry = entries[i];
      auto report = prepared ? zun_host::finish_run(prepared.take()) : Expected<zun_host::RunReport>(prepared.take_error());
      if (!report) {
        std::lock_guard guard(lock);
        auto &first = report.interrupted() ? rerun.interruption : rerun.failure;
        if (!first && !stop && !cancellation.interrupted())
          first = entry.label + ": " + report.error();
        stop = true;
        cancellation.cancel();
        return;
      }
      rerun.differences[i] = differences_of(entry, *report);
      std::lock_guard guard(lock);
      progress.advance();
    };
    pipelined_for(order, job_count, ahead, stop, prepare, finish);
    progress.finish();
    return rerun;
  }

  // How many runs each worker prepares ahead (runs_ahead), fewer while the
  // instances of that many would not fit.
  static unsigned prepare_ahead(const std::vector<Entry> &entries, unsigned job_count) {
    unsigned ahead = runs_ahead(job_count, choose_jobs(current_cpu_allowance()).jobs);
    for (const Entry &entry : entries) {
      const RunDescription &d = entry.description;
      if (!d.instance_path)
        ahead = ahead_that_fits(d.track.value_or(zun_host::kDefaultTrack), d.memory_limit, job_count, ahead);
    }
    return ahead;
  }

  // The verified fields in which the run now differs from its record.
  static std::vector<nlohmann::ordered_json> differences_of(const Entry &entry, const zun_host::RunReport &report) {
    std::vector<nlohmann::ordered_json> differences;
    const auto now = nlohmann::json::parse(zun_host::json_text(zun_host::record_to_json(entry.description, report)));
    for (const char *field : zun_host::kVerifiedFields) {
      const auto was = entry.recorded.value(field, nlohmann::json());
      if (was != now[field])
        differences.push_back({{"record", entry.label}, {"field", field}, {"recorded", was}, {"now", now[field]}});
    }
    return differences;
  }

  // One line per difference and a closing count, or one JSON object; kRejected on any difference.
  int report_differences(const std::vector<Entry> &entries,
                         const std::vector<std::vector<nlohmann::ordered_json>> &differences) const {
    uint64_t differing = 0;
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (size_t i = 0; i < entries.size(); ++i) {
      differing += differences[i].empty() ? 0 : 1;
      for (const auto &difference : differences[i]) {
        if (!json)
          std::printf("%s: %s recorded %s, now %s\n", entries[i].label.c_str(),
                      difference["field"].get<std::string>().c_str(), zun_host::json_text(difference["recorded"]).c_str(),
                      zun_host::json_text(difference["now"]).c_str());
        listed.push_back(difference);
      }
    }
    if (json)
      std::printf("%s\n", zun_host::json_text(nlohmann::ordered_json{
                               {"runs", entries.size()}, {"differing_runs", differing}, {"differences", listed}})
                               .c_str());
    else if (differing == 0)
      std::printf("verified %zu runs: all match\n", entries.size());
    else
      std::printf("verified %zu runs: %llu differ\n", entries.size(), static_cast<unsigned long long>(differing));
    return differing == 0 ? kDone : kRejected;
  }
};

} // namespace

void add_batch_commands(CLI::App &app, int &status) {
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

  auto verify = std::make_shared<VerifyCommand>();
  CLI::App *verify_command = app.add_subcommand(
      "verify", "Re-run recorded runs (zun batch lines or zun run --json output) and report every difference in "
                "outcome, message, fuel, runtime signature, memory counters or saved solutions; exit status 1 on "
                "any.");
  verify_command->add_option("--module", verify->module, "the module to check")->required()->type_name("PATH");
  verify_command->add_option("--record", verify->record_file, "recorded runs, one JSON object per line")
      ->required()
      ->type_name("FILE.jsonl");
  verify->jobs_option = verify_command->add_option("--jobs", verify->jobs, kJobsHelp)->type_name("J");
  verify_command->add_flag("--json", verify->json, "print the differences as one JSON object");
  add_allow_import(*verify_command, verify->allowed_imports);
  verify_command->add_flag("--no-sandbox", verify->no_sandbox, "re-run every record without the sandbox");
  verify_command->callback([verify, &status] { status = verify->execute(); });
}

} // namespace zun_tool
