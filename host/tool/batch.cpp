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
#include <map>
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
// Every record of a batch holds its hyperparameters text: a larger one would
// be copied into each of them.
constexpr uint64_t kMostBatchHyperparameters = 64 * 1024;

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

// Runs every item that `next` gives (none when there are no more; it is
// called under a lock, one item at a time), `jobs` at a time, until done or
// stopped. Items are taken as workers need them, so that only those in
// flight are held. Each worker starts the runners of its next `ahead` runs
// before it lets the current one call the module, so that their preparation
// overlaps the runs before (none with `ahead` 0); prepared runs left when the
// batch stops end unused.
template <class Item>
void pipelined_for(const std::function<std::optional<Item>()> &next, unsigned jobs, unsigned ahead,
                   const std::atomic<bool> &stop, const std::function<Prepared(const Item &)> &prepare,
                   const std::function<void(const Item &, Prepared)> &finish) {
  std::mutex taking;
  std::atomic<bool> exhausted{false};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < jobs; ++w)
    workers.emplace_back([&] {
      std::deque<std::pair<Item, Prepared>> prepared;
      auto claim = [&] {
        std::optional<Item> item;
        if (!stop.load() && !exhausted.load()) {
          std::lock_guard guard(taking);
          item = next();
          if (!item)
            exhausted = true;
        }
        if (!item)
          return false;
        Prepared run = prepare(*item);
        prepared.emplace_back(std::move(*item), std::move(run));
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

  // Opens and locks the file, and drops its unfinished last line (what an
  // interruption leaves).
  Expected<void> open_file(const std::string &path) {
    where_ = path;
    // Not through a symbolic link: the records would land in its target.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0 && errno != ELOOP)
      return Error{"cannot open " + path + ": " + std::strerror(errno)};
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))
      return Error{"--out " + path + " is not a regular file (leave --out out to write to standard output)"};
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      return Error{path + " is being written by another batch"};
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (size > zun_host::kRecordFileLimit)
      return zun_host::too_large(path, "batch output", size, zun_host::kRecordFileLimit);
    auto complete = end_of_last_line(size);
    if (!complete)
      return complete.take_error();
    if (*complete != size && ::ftruncate(fd_, static_cast<off_t>(*complete)) != 0)
      return Error{"cannot drop the unfinished last line of " + path + ": " + std::strerror(errno)};
    committed_ = static_cast<off_t>(*complete);
    ::lseek(fd_, committed_, SEEK_SET);
    return {};
  }

  // Each line the file holds, with its number, read a line at a time.
  Expected<void> each_line(const std::function<Expected<void>(uint64_t, std::string_view)> &take) {
    const int fd = ::dup(fd_);
    std::FILE *file = fd < 0 ? nullptr : ::fdopen(fd, "r");
    if (file == nullptr) {
      if (fd >= 0)
        ::close(fd);
      return Error{"cannot read " + where_ + ": " + std::strerror(errno)};
    }
    // The duplicate shares the offset: reading starts at 0 and writing resumes at the end.
    std::rewind(file);
    struct Reader {
      std::FILE *file;
      char *buffer = nullptr;
      size_t capacity = 0;
      ~Reader() {
        std::free(buffer);
        std::fclose(file);
      }
    } reader{file};
    Expected<void> result;
    uint64_t number = 0;
    for (ssize_t length; result && (length = ::getline(&reader.buffer, &reader.capacity, file)) >= 0;) {
      std::string_view line(reader.buffer, static_cast<size_t>(length));
      if (line.back() == '\n')
        line.remove_suffix(1);
      result = take(++number, line);
    }
    if (result && std::ferror(file))
      result = Error{"cannot read " + where_ + ": " + std::strerror(errno)};
    ::lseek(fd_, committed_, SEEK_SET);
    return result;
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
  // Where the last complete line ends, read back from the end of the file.
  Expected<uint64_t> end_of_last_line(uint64_t size) const {
    char block[1 << 16];
    for (uint64_t end = size; end > 0;) {
      const uint64_t begin = end > sizeof block ? end - sizeof block : 0;
      const ssize_t got = ::pread(fd_, block, end - begin, static_cast<off_t>(begin));
      if (got != static_cast<ssize_t>(end - begin))
        return Error{"cannot read " + where_ + ": " + (got < 0 ? std::strerror(errno) : "it shrank while read")};
      for (uint64_t at = end - begin; at > 0; --at)
        if (block[at - 1] == '\n')
          return begin + at;
      end = begin;
    }
    return uint64_t{0};
  }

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

  // Takes in the records an earlier, interrupted batch left in the output, a
  // line at a time.
  Expected<void> resume(const Plan &plan, BatchOutput &output, std::set<uint64_t> &recorded,
                        Summary &summary) const {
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
      if (!recorded.insert(index).second)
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
    std::set<uint64_t> recorded;
    Summary summary;
    if (auto opened = open_output(plan, output, recorded, summary); !opened)
      return fail(opened.error());
    Schedule schedule(plan, recorded);

    std::optional<std::string> failure, interruption;
    run_all(plan, schedule, cancellation, output, summary, Progress(schedule.shard_runs, recorded.size()),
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
    if (auto opened = output.open_file(out); !opened)
      return opened.take_error();
    return resume(plan, output, recorded, summary);
  }

  // This shard's runs, taken one by one as workers need them (a shard of a
  // huge batch is never listed), those already recorded skipped.
  class Schedule {
  public:
    Schedule(const Plan &plan, const std::set<uint64_t> &recorded)
        : recorded_(recorded), next_(plan.part.index), end_(plan.count), step_(plan.part.count) {
      shard_runs = next_ < end_ ? (end_ - 1 - next_) / step_ + 1 : 0;
    }
    uint64_t shard_runs = 0;

    std::optional<uint64_t> next() {
      while (next_ < end_) {
        const uint64_t index = next_;
        next_ = end_ - next_ > step_ ? next_ + step_ : end_; // never past the end, never wrapped
        if (!recorded_.count(index))
          return index;
      }
      return std::nullopt;
    }

  private:
    const std::set<uint64_t> &recorded_;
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
      std::fprintf(report_to, "%s\n", summary.json().dump().c_str());
    else
      std::fputs(summary.table().c_str(), report_to);
  }

  // Runs what `schedule` gives and records each run as it finishes; the first failure stops
  // the batch and is left in `failure`, and so does the first run stopped from
  // outside (its runner signalled by someone else), left in `interruption`.
  void run_all(const Plan &plan, Schedule &schedule, Cancellation &cancellation, BatchOutput &output,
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
    pipelined_for<uint64_t>([&] { return schedule.next(); }, plan.jobs, plan.ahead, stop, prepare, finish);
    progress.finish();
  }
};

// The lines of a records file, one at a time: what verify holds is the lines
// in flight, never the file.
class RecordLines {
public:
  explicit RecordLines(std::string path) : path_(std::move(path)) {}
  RecordLines(const RecordLines &) = delete;
  ~RecordLines() {
    if (file_)
      std::fclose(file_);
    std::free(buffer_);
  }

  Expected<void> open() {
    auto fd = zun_host::open_regular_file(path_, "record", zun_host::kRecordFileLimit);
    if (!fd)
      return fd.take_error();
    // Opened without blocking, for a FIFO's sake; read as any file.
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
    file_ = ::fdopen(*fd, "r");
    if (!file_) {
      ::close(*fd);
      return Error{"cannot read record file " + path_ + ": " + std::strerror(errno)};
    }
    return {};
  }

  // The next line that is not blank, with its number; none at the end. The
  // unfinished last line that an interrupted batch leaves is skipped (noted
  // when `note`), unless it is a whole record.
  Expected<std::optional<std::pair<uint64_t, std::string_view>>> next(bool note) {
    for (ssize_t length; (length = ::getline(&buffer_, &capacity_, file_)) >= 0;) {
      ++line_;
      std::string_view text(buffer_, static_cast<size_t>(length));
      if (text.back() == '\n')
        text.remove_suffix(1);
      else if (!nlohmann::json::accept(text)) {
        if (note)
          std::fprintf(stderr, "zun: note: the unfinished last line of %s is skipped\n", path_.c_str());
        break;
      }
      if (text.find_first_not_of(" \t\r") != std::string_view::npos)
        return std::optional(std::pair(line_, text));
    }
    if (std::ferror(file_))
      return Error{"cannot read record file " + path_ + ": " + std::strerror(errno)};
    return std::optional<std::pair<uint64_t, std::string_view>>();
  }

private:
  std::string path_;
  std::FILE *file_ = nullptr;
  char *buffer_ = nullptr;
  size_t capacity_ = 0;
  uint64_t line_ = 0;
};

struct VerifyCommand {
  std::string module, record_file, jobs;
  std::vector<std::string> allowed_imports;
  CLI::Option *jobs_option = nullptr;
  bool json = false;
  bool no_sandbox = false;

  struct Entry {
    uint64_t sequence = 0; // its place among the file's records
    std::string label;
    nlohmann::json recorded;
    RunDescription description;
    bool sandbox_raised = false, sandbox_strengthened = false;
  };
  using EntryPointer = std::shared_ptr<const Entry>;

  // A record of the file, checked, with the run it describes.
  Expected<Entry> read_entry(uint64_t line, std::string_view text) const {
    const std::string where = record_file + " line " + std::to_string(line);
    auto record = zun_host::parse_record_line(text);
    if (!record)
      return Error{where + ": " + record.error()};
    auto read = zun_host::read_record(*record);
    if (!read)
      return Error{where + ": " + read.error()};
    Entry entry;
    entry.description = std::move(read->description);
    entry.description.module_path = module;
    const RunDescription &d = entry.description;
    entry.label = d.index ? "run " + std::to_string(*d.index) : "line " + std::to_string(line);
    if (d.seed)
      entry.label += " (seed " + zun_challenges::knapsack::seed_to_hex(*d.seed) + ")";
    // Each run again under the strongest sandbox the machine allows, never a
    // weaker one than its record names: a record cannot weaken the sandbox
    // (it may come from anyone), only --no-sandbox can.
    if (no_sandbox)
      entry.description.sandbox = zun_sandbox::Mode::none;
    else {
      entry.sandbox_raised = entry.description.sandbox == zun_sandbox::Mode::none;
      entry.sandbox_strengthened = entry.description.sandbox == zun_sandbox::Mode::filter;
      entry.description.sandbox = zun_sandbox::Mode::filter_and_namespaces;
    }
    entry.recorded = record.take();
    return entry;
  }

  // What a first pass over the file finds, every record checked before any runs.
  struct Survey {
    uint64_t records = 0, raised = 0, strengthened = 0;
    std::set<std::string> module_digests; // a few at most: records name their module's build
    uint64_t largest_instance = 0, largest_memory_limit = 0;
    zun_host::Track largest_track = zun_host::kDefaultTrack;
  };

  Expected<Survey> survey() const {
    RecordLines lines(record_file);
    if (auto opened = lines.open(); !opened)
      return opened.take_error();
    Survey found;
    // On a terminal: records checked so far, for a file of millions.
    struct Line {
      const bool on_terminal = ::isatty(2) != 0;
      std::chrono::steady_clock::time_point drawn = std::chrono::steady_clock::now();
      ~Line() {
        if (on_terminal)
          std::fputs("\r\033[K", stderr);
      }
    } shown;
    for (;; ++found.records) {
      if (shown.on_terminal && found.records % 4096 == 0 &&
          std::chrono::steady_clock::now() - shown.drawn > std::chrono::milliseconds(100)) {
        shown.drawn = std::chrono::steady_clock::now();
        std::fprintf(stderr, "\r\033[Kchecking the records: %llu read", static_cast<unsigned long long>(found.records));
        std::fflush(stderr);
      }
      auto line = lines.next(/*note=*/true);
      if (!line)
        return line.take_error();
      if (!*line)
        break;
      auto entry = read_entry((*line)->first, (*line)->second);
      if (!entry)
        return entry.take_error();
      found.raised += entry->sandbox_raised ? 1 : 0;
      found.strengthened += entry->sandbox_strengthened ? 1 : 0;
      if (found.module_digests.size() < 2)
        found.module_digests.insert(entry->description.module_sha256);
      const RunDescription &d = entry->description;
      if (!d.instance_path && zun_host::instance_bytes(*d.track) > found.largest_instance) {
        found.largest_instance = zun_host::instance_bytes(*d.track);
        found.largest_track = *d.track;
      }
      found.largest_memory_limit = std::max(found.largest_memory_limit, d.memory_limit);
    }
    if (found.records == 0)
      return Error{record_file + " holds no run records"};
    if (found.raised > 0)
      std::fprintf(stderr,
                   "zun: note: %llu record(s) ran without the sandbox; they run under it now (--no-sandbox runs "
                   "them as recorded)\n",
                   static_cast<unsigned long long>(found.raised));
    if (found.strengthened > 0)
      std::fprintf(stderr,
                   "zun: note: %llu record(s) ran under the filter alone; they run in the namespaces too now, where "
                   "this machine allows them\n",
                   static_cast<unsigned long long>(found.strengthened));
    return found;
  }

  // The module, checked, and a note when it is not the one recorded.
  Expected<std::shared_ptr<const zun_host::ModuleImage>> open_module(const Survey &survey,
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
    if (survey.module_digests.size() != 1 || *survey.module_digests.begin() != (*image)->sha256())
      std::fprintf(stderr, "zun: note: %s is not the module recorded (its SHA-256 differs)\n", module.c_str());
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
    auto surveyed = survey();
    if (!surveyed)
      return fail(surveyed.error());
    auto image = open_module(*surveyed, cancellation);
    if (!image)
      return image.interrupted() ? kInterrupted : fail(image.error());

    Report report(json, surveyed->records);
    const Rerun rerun = rerun_all(*surveyed, *image, *job_count, cancellation, report);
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
    return report.finish();
  }

  // The differences found, printed in index order once every run has ended
  // (a batch file holds its runs as they finished): only the runs that
  // differ wait here, as their few words.
  class Report {
  public:
    Report(bool json, uint64_t runs) : json_(json), runs_(runs) {}

    void add(uint64_t sequence, std::optional<uint64_t> index, std::vector<nlohmann::ordered_json> differences) {
      if (!differences.empty())
        waiting_.emplace(std::pair{index.value_or(UINT64_MAX), sequence}, std::move(differences));
    }

    int finish() {
      for (const auto &[order, differences] : waiting_)
        print(differences);
      if (json_)
        std::printf("%s\n", zun_host::json_text(nlohmann::ordered_json{
                                 {"runs", runs_}, {"differing_runs", differing_}, {"differences", listed_}})
                                 .c_str());
      else if (differing_ == 0)
        std::printf("verified %llu run%s: all match\n", static_cast<unsigned long long>(runs_), runs_ == 1 ? "" : "s");
      else
        std::printf("verified %llu run%s: %llu differ\n", static_cast<unsigned long long>(runs_), runs_ == 1 ? "" : "s",
                    static_cast<unsigned long long>(differing_));
      return differing_ == 0 ? kDone : kRejected;
    }

  private:
    void print(const std::vector<nlohmann::ordered_json> &differences) {
      differing_ += differences.empty() ? 0 : 1;
      for (const auto &difference : differences) {
        if (json_)
          listed_.push_back(difference);
        else
          std::printf("%s: %s recorded %s, now %s\n", difference["record"].get<std::string>().c_str(),
                      difference["field"].get<std::string>().c_str(), shown(difference, "recorded").c_str(),
                      shown(difference, "now").c_str());
      }
    }
    // A field absent from one side is shown as such; a long text is cut
    // (its JSON form keeps it whole).
    static std::string shown(const nlohmann::ordered_json &difference, const char *side) {
      constexpr size_t kShown = 200;
      if (!difference.contains(side))
        return "(absent)";
      std::string text = zun_host::json_text(difference[side]);
      if (text.size() > kShown)
        text = text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
      return text;
    }

    const bool json_;
    const uint64_t runs_;
    uint64_t differing_ = 0;
    std::map<std::pair<uint64_t, uint64_t>, std::vector<nlohmann::ordered_json>> waiting_;
    nlohmann::ordered_json listed_ = nlohmann::ordered_json::array();
  };

  // What running the records again found: the first failure, or the first
  // run stopped from outside.
  struct Rerun {
    std::optional<std::string> failure, interruption;
  };

  Rerun rerun_all(const Survey &survey, const std::shared_ptr<const zun_host::ModuleImage> &image, unsigned job_count,
                  Cancellation &cancellation, Report &report) const {
    Rerun rerun;
    std::atomic<bool> stop{false};
    std::mutex lock;
    Progress progress(survey.records, 0);
    // Each worker holds a run and those it prepares, or only the run, while
    // the largest instance recorded fits that many times.
    unsigned ahead = runs_ahead(job_count, choose_jobs(current_cpu_allowance()).jobs);
    ahead = ahead_that_fits(survey.largest_track, survey.largest_memory_limit, job_count, ahead);
    const uint64_t instances_at_once = (ahead + 1) * uint64_t{job_count};

    RecordLines lines(record_file);
    uint64_t sequence = 0;
    auto first_failure = [&](std::string message) { // `lock` is held
      if (!rerun.failure && !rerun.interruption && !cancellation.interrupted())
        rerun.failure = std::move(message);
      stop = true;
      cancellation.cancel();
    };
    // The records checked first, and no more: a batch may still be adding to the file.
    auto next = [&]() -> std::optional<EntryPointer> {
      if (sequence == survey.records)
        return std::nullopt;
      auto line = lines.next(/*note=*/false);
      auto entry = line && *line ? read_entry((*line)->first, (*line)->second) : Expected<Entry>(Error{});
      if (line && *line && entry) {
        entry->sequence = sequence++;
        return std::make_shared<const Entry>(entry.take());
      }
      std::lock_guard guard(lock);
      if (!line)
        first_failure(line.error());
      else if (*line)
        first_failure(entry.error());
      else
        first_failure(record_file + " changed while it was verified: it holds fewer records than were read first");
      return std::nullopt;
    };
    auto prepare = [&](const EntryPointer &entry) -> Prepared {
      auto instance = entry->description.run_instance(job_count, instances_at_once);
      if (!instance)
        return instance.take_error();
      zun_host::RunSettings settings = entry->description.settings();
      settings.module = image;
      settings.allowed_imports = allowed_imports;
      settings.cancel_fd = cancellation.fd();
      // As the record was made: batch records keep less output than zun run's.
      settings.output_cap = entry->description.index ? kBatchOutputCap : zun_host::RunSettings{}.output_cap;
      return zun_host::prepare_run(settings, *instance);
    };
    auto finish = [&](const EntryPointer &entry, Prepared prepared) {
      auto run = prepared ? zun_host::finish_run(prepared.take()) : Expected<zun_host::RunReport>(prepared.take_error());
      if (!run) {
        std::lock_guard guard(lock);
        auto &first = run.interrupted() ? rerun.interruption : rerun.failure;
        if (!first && !stop && !cancellation.interrupted())
          first = entry->label + ": " + run.error();
        stop = true;
        cancellation.cancel();
        return;
      }
      auto differences = differences_of(*entry, *run);
      std::lock_guard guard(lock);
      report.add(entry->sequence, entry->description.index, std::move(differences));
      progress.advance();
    };
    if (auto opened = lines.open(); !opened)
      return Rerun{opened.error(), std::nullopt};
    pipelined_for<EntryPointer>(next, job_count, ahead, stop, prepare, finish);
    progress.finish();
    return rerun;
  }

  // Every field of the record that the run now gives otherwise (all but
  // kUnverifiedFields), numbers compared as exact integers.
  static std::vector<nlohmann::ordered_json> differences_of(const Entry &entry, const zun_host::RunReport &report) {
    std::vector<nlohmann::ordered_json> differences;
    const auto written = zun_host::record_to_json(entry.description, report);
    // Through text, as the recorded one was: an invalid byte of the module's
    // output is U+FFFD on both sides.
    const auto now = nlohmann::json::parse(zun_host::json_text(written));
    auto compare = [&](const std::string &field) {
      for (const char *unverified : zun_host::kUnverifiedFields)
        if (field == unverified)
          return;
      const auto was = entry.recorded.find(field);
      const auto is = now.find(field);
      const bool recorded = was != entry.recorded.end(), present = is != now.end();
      if (recorded && present && zun_host::exactly_equal(*was, *is))
        return;
      // A side without the field has no key in the difference.
      nlohmann::ordered_json difference{{"record", entry.label}, {"field", field}};
      if (recorded)
        difference["recorded"] = *was;
      if (present)
        difference["now"] = *is;
      differences.push_back(std::move(difference));
    };
    for (const auto &[field, value] : written.items())
      compare(field);
    for (const auto &[field, value] : entry.recorded.items())
      if (!written.contains(field))
        compare(field);
    return differences;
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
                "what the run produced (all fields but wall_seconds, module, module_sha256, environment and "
                "sandbox); exit status 1 on any.");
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
