// zun verify: re-runs recorded runs, J at a time, and reports every
// difference from their records, in index order.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cancellation.hpp"
#include "default_jobs.hpp"
#include "pipelined_runs.hpp"
#include "progress.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

using zun_host::RunDescription;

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
        std::printf("%s\n",
                    zun_host::json_text(nlohmann::ordered_json{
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
      auto run =
          prepared ? zun_host::finish_run(prepared.take()) : Expected<zun_host::RunReport>(prepared.take_error());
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

void add_verify_command(CLI::App &app, int &status) {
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
