// zun merge OUT SHARD...: the shard files of one batch streamed into one file
// and checked on the way (one batch, every index exactly once), ending with
// the batch's summary table. Memory grows with the batch's size (a bit per
// index and the summary's figures), never with the records' text.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <numeric>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "default_jobs.hpp"
#include "knapsack/text_forms.hpp"
#include "merge_chunks.hpp"
#include "summary.hpp"
#include "tool.hpp"
#include "zun_host/instance.hpp"
#include "zun_host/output_file.hpp"

namespace zun_tool {
namespace {

// A batch larger than this (its bit per index alone 2 GiB) is not one that
// shard files of zun batch describe.
constexpr uint64_t kMostRuns = uint64_t{1} << 34;
constexpr size_t kIndicesShown = 10;
// Records are parsed on several threads (merge_chunks.hpp).
constexpr unsigned kMostThreads = 16;

// The fields of a record that merging looks at, the whole record checked
// first; why not when the text is not a run record of zun batch. Parsing is
// most of a merge's work.
Expected<nlohmann::json> merge_fields(std::string_view line) {
  auto record = zun_host::parse_record_line(line);
  if (!record)
    return record.take_error();
  if (auto read = zun_host::read_record(*record); !read)
    return read.take_error();
  for (const char *key : {"index", "seeds", "base_seed", "seed"})
    if (!record->contains(key) || (*record)[key].is_null())
      return Error{"not a run record of zun batch (index, seeds, base_seed and seed are needed)"};
  nlohmann::json fields = nlohmann::json::object();
  auto keep = [&](const char *key) {
    if (auto found = record->find(key); found != record->end())
      fields[key] = std::move(*found);
  };
  for (const char *key :
       {"index", "seed", "outcome", "message", "hyperparameters_error", "fuel_used", "best_value", "runtime_signature"})
    keep(key);
  for (const char *key : zun_host::kBatchFields)
    keep(key);
  return fields;
}

// What is kept of one file's indices instead of the indices themselves. Indices 2, 5 and 11 give
// first 2 and step gcd(3, 9) = 3. A file with one record keeps step 0, which is divisible by any
// count and so rules none out.
struct FileIndices {
  uint64_t records = 0;
  uint64_t first = 0;
  uint64_t step = 0; // the gcd of the distances from the first index: a multiple of the shard count
};

// The shard count that the files' indices show: each file's indices fall in
// one residue class, a different one per file. The number of files given is
// tried first (every shard given), then what the distances say (some missing).
std::optional<uint64_t> shard_layout(const std::vector<FileIndices> &files) {
  // A step divisible by n means that all the file's indices share one residue, and the set refuses
  // a residue that another file already has. Files without records say nothing and are passed
  // over. n must not be 0; the list is not empty here, since report_missing() runs only once a
  // record has been taken.
  auto fits = [&](uint64_t n) {
    std::set<uint64_t> residues;
    for (const auto &file : files)
      if (file.records > 0 && (file.step % n != 0 || !residues.insert(file.first % n).second))
        return false;
    return true;
  };
  if (fits(files.size()))
    return files.size();
  // gcd(0, x) is x, so the start value and files of step 0 leave the result alone. For files {0,
  // 3, 6} and {1, 4}, a count of 2 fails as 3 % 2 is 1. The common step 3 then fits with residues
  // 0 and 1, so the answer is 3 and shard 2 is the one not given.
  uint64_t step = 0;
  for (const auto &file : files)
    step = std::gcd(step, file.step);
  if (step > 0 && fits(step))
    return step;
  return std::nullopt;
}

// Drops the result of fclose, which is fine for input files. finish() takes the output file back
// from its owner to check that result itself.
struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class Merge {
public:
  Merge(const std::string &out, const std::vector<std::string> &shards, bool json)
      : out_(out), shards_(shards), json_(json) {}

  int execute() {
    if (auto opened = open_files(); !opened)
      return fail(opened.error());
    files_.resize(shards_.size());
    chunks_.emplace(std::clamp(choose_jobs(current_cpu_allowance()).jobs, 1u, kMostThreads), merge_fields);
    for (size_t f = 0; f < shards_.size(); ++f)
      if (auto read = read_shard(f); !read)
        return fail(read.error());
    while (chunks_->in_flight() > 0)
      if (auto taken = take_chunk(); !taken)
        return fail(taken.error());
    chunks_.reset(); // its threads and chunks are done with
    progress(true);
    if (!reference_)
      return fail("the files given hold no run records of zun batch");

    const uint64_t missing = report_missing();
    if (missing == 0) {
      if (auto finished = finish(); !finished)
        return fail(finished.error());
    }
    if (json_)
      summary_.print_json(stdout);
    else
      std::fputs(summary_.table().c_str(), stdout);
    return missing == 0 ? kDone : kRejected;
  }

private:
  Expected<void> open_files() {
    struct stat out_info {};
    const bool out_exists = ::stat(out_.c_str(), &out_info) == 0;
    for (const auto &path : shards_) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0)
        return Error{"cannot read " + path + ": " + std::strerror(errno)};
      if (!S_ISREG(info.st_mode))
        return Error{path + " is not a regular file"};
      if (out_exists && info.st_dev == out_info.st_dev && info.st_ino == out_info.st_ino)
        return Error{out_ + " is one of the shard files; write the merged batch to another file"};
    }
    auto output = zun_host::OutputFile::create(out_);
    if (!output)
      return output.take_error();
    output_.emplace(output.take());
    const int fd = ::dup(output_->fd());
    writer_.reset(fd < 0 ? nullptr : ::fdopen(fd, "w"));
    if (!writer_) {
      if (fd >= 0)
        ::close(fd);
      return Error{"cannot write " + out_ + ": " + std::strerror(errno)};
    }
    std::setvbuf(writer_.get(), nullptr, _IOFBF, 1 << 20);
    return {};
  }

  Expected<void> read_shard(size_t f) {
    const std::string &path = shards_[f];
    File input(std::fopen(path.c_str(), "re"));
    if (!input)
      return Error{"cannot read " + path + ": " + std::strerror(errno)};
    std::setvbuf(input.get(), nullptr, _IOFBF, 1 << 20);
    struct LineBuffer {
      char *data = nullptr;
      size_t capacity = 0;
      ~LineBuffer() { std::free(data); }
    } buffer;
    uint64_t line_number = 0;
    auto chunk = chunks_->blank(f);
    for (ssize_t length; (length = ::getline(&buffer.data, &buffer.capacity, input.get())) >= 0;) {
      ++line_number;
      std::string_view line(buffer.data, static_cast<size_t>(length));
      if (line.back() != '\n') {
        // What a batch killed in the middle of a write leaves; its run is done again on resume.
        std::fprintf(stderr, "zun: note: the unfinished last line of %s is skipped\n", path.c_str());
        break;
      }
      line.remove_suffix(1);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos)
        continue;
      chunk->add(line, line_number);
      if (chunk->full()) {
        if (auto sent = send(std::exchange(chunk, chunks_->blank(f))); !sent)
          return sent;
      }
    }
    if (std::ferror(input.get()))
      return Error{"cannot read " + path + ": " + std::strerror(errno)};
    if (chunk->lines() == 0) {
      chunks_->recycle(std::move(chunk));
      return {};
    }
    return send(std::move(chunk));
  }

  // Sends the chunk to be parsed; takes the oldest in flight when enough are.
  Expected<void> send(std::unique_ptr<MergeChunk> chunk) {
    chunks_->send(std::move(chunk));
    return chunks_->should_take() ? take_chunk() : Expected<void>();
  }

  Expected<void> take_chunk() {
    auto chunk = chunks_->take();
    for (size_t i = 0; i < chunk->lines(); ++i) {
      if (auto taken = take_record(*chunk, i); !taken)
        return taken;
      progress(false);
    }
    chunks_->recycle(std::move(chunk));
    return {};
  }

  // Line `i` of the chunk: checked, counted and written.
  Expected<void> take_record(MergeChunk &chunk, size_t i) {
    const size_t f = chunk.file;
    const std::string_view line = chunk.line(i);
    Expected<nlohmann::json> &fields = chunk.fields[i];
    // Named only when refused, not for every record.
    const auto where = [&] { return shards_[f] + " line " + std::to_string(chunk.numbers[i]); };
    if (!fields)
      return Error{where() + ": " + fields.error()};
    nlohmann::json &record = *fields;
    if (!reference_) {
      if (auto started = start_batch(record, where()); !started)
        return started;
    } else if (auto field = zun_host::batch_difference(record, *reference_, /*same_index=*/false)) {
      return Error{where() + " is a run of another batch than " + reference_where_ + ": its " + *field + " is " +
                   zun_host::json_text(record.value(*field, nlohmann::json())) + ", not " +
                   zun_host::json_text(reference_->value(*field, nlohmann::json()))};
    }
    const uint64_t index = record["index"].get<uint64_t>();
    if (index >= present_.size())
      return Error{where() + " records run " + std::to_string(index) + ", beyond the batch's " +
                   std::to_string(present_.size()) + " runs"};
    if (record["seed"].get<std::string>() !=
        zun_challenges::knapsack::seed_to_hex(zun_host::derive_seed(base_seed_, index)))
      return Error{where() + ": its seed is not the one that run " + std::to_string(index) +
                   " of its batch derives from"};
    if (present_[index])
      return Error{where() + " records run " + std::to_string(index) + " a second time"};
    present_[index] = true;

    FileIndices &file = files_[f];
    if (file.records++ == 0)
      file.first = index;
    else
      file.step = std::gcd(file.step, index > file.first ? index - file.first : file.first - index);
    summary_.add(record);
    if (std::fwrite(line.data(), 1, line.size(), writer_.get()) != line.size() ||
        std::fputc('\n', writer_.get()) == EOF)
      return Error{"cannot write " + out_ + ": " + std::strerror(errno)};
    return {};
  }

  Expected<void> start_batch(const nlohmann::json &record, const std::string &where) {
    const uint64_t runs = record["seeds"].get<uint64_t>();
    auto base = zun_host::parse_seed(record["base_seed"].get<std::string>());
    if (!base)
      return Error{where + ": " + base.error()};
    // Checked before anything is allocated, since the count comes straight from the file.
    if (runs == 0 || runs > kMostRuns)
      return Error{where + ": a batch of " + std::to_string(runs) + " runs is not one to merge"};
    base_seed_ = *base;
    // Even a permitted count can be more than the machine has memory for; that becomes an ordinary
    // error naming the record.
    try {
      present_.assign(runs, false);
    } catch (const std::bad_alloc &) {
      return Error{where + ": not enough memory to check a batch of " + std::to_string(runs) + " runs"};
    }
    nlohmann::json reference = nlohmann::json::object();
    // A field the first record lacks is stored as null, so the reference holds an entry for each
    // batch field.
    for (const char *field : zun_host::kBatchFields)
      reference[field] = record.value(field, nlohmann::json());
    reference_ = std::move(reference);
    reference_where_ = where;
    return {};
  }

  // Names each missing run and the shard that should hold it; gives how many.
  uint64_t report_missing() const {
    const auto shards = shard_layout(files_);
    // One list per shard, or a single list for everything when the layout is unknown.
    std::vector<std::vector<uint64_t>> by_shard(shards.value_or(1));
    std::vector<uint64_t> missing_in(by_shard.size(), 0);
    uint64_t missing = 0;
    for (uint64_t index = 0; index < present_.size(); ++index)
      if (!present_[index]) {
        ++missing;
        // Run i belongs to shard i % count: with 3 shards, missing runs 4 and 7 both go to shard
        // 1.
        const uint64_t shard = shards ? index % *shards : 0;
        // Counts all of them, while the list next to it stops at kIndicesShown.
        ++missing_in[shard];
        if (by_shard[shard].size() < kIndicesShown)
          by_shard[shard].push_back(index);
      }
    if (missing == 0)
      return 0;
    std::fprintf(stderr, "zun: %llu of the batch's %llu runs are missing; %s is not written\n",
                 static_cast<unsigned long long>(missing), static_cast<unsigned long long>(present_.size()),
                 out_.c_str());
    for (size_t shard = 0; shard < by_shard.size(); ++shard) {
      if (missing_in[shard] == 0)
        continue;
      std::string holder = "the shard layout cannot be told from the files given";
      if (shards) {
        std::string file = "no file given holds it";
        // A file without records has first 0 and would pass for the holder of shard 0, hence the
        // test on records.
        for (size_t f = 0; f < files_.size(); ++f)
          if (files_[f].records > 0 && files_[f].first % *shards == shard)
            file = shards_[f];
        holder = "shard " + std::to_string(shard) + "/" + std::to_string(*shards) + " (" + file + ")";
      }
      std::string list;
      for (uint64_t index : by_shard[shard])
        list += (list.empty() ? "" : ", ") + std::to_string(index);
      if (missing_in[shard] > by_shard[shard].size())
        list += " and " + std::to_string(missing_in[shard] - by_shard[shard].size()) + " more";
      std::fprintf(stderr, "  %s: run%s %s\n", holder.c_str(), missing_in[shard] == 1 ? "" : "s", list.c_str());
    }
    std::fputs("zun: run the batch of each shard named again to complete it (it resumes its file), then merge again\n",
               stderr);
    return missing;
  }

  Expected<void> finish() {
    const bool written = std::fflush(writer_.get()) == 0;
    const int error = errno;
    const bool closed = std::fclose(writer_.release()) == 0;
    if (!written || !closed)
      return Error{"cannot write " + out_ + ": " + std::strerror(written ? errno : error)};
    return output_->commit();
  }

  // On a terminal: runs merged so far.
  void progress(bool last) {
    if (!on_terminal_)
      return;
    const auto now = std::chrono::steady_clock::now();
    // Wipes the line whatever the time since the last drawing, so that the messages that follow
    // start on a clean one.
    if (last) {
      std::fputs("\r\033[K", stderr);
      return;
    }
    // Called for each record, but draws at most ten times a second.
    if (now - drawn_ < std::chrono::milliseconds(100))
      return;
    drawn_ = now;
    std::fprintf(stderr, "\r\033[K%llu runs merged", static_cast<unsigned long long>(summary_.runs()));
    std::fflush(stderr);
  }

  const std::string &out_;
  const std::vector<std::string> &shards_;
  const bool json_;
  std::optional<zun_host::OutputFile> output_; // removed unless committed
  File writer_;                                // a buffer on output_, closed before it is removed

  std::optional<nlohmann::json> reference_; // the batch's fields, from its first record
  std::string reference_where_;
  zun_host::Seed base_seed_{};
  std::vector<bool> present_;
  std::vector<FileIndices> files_;
  std::optional<MergeChunks> chunks_;
  Summary summary_;
  const bool on_terminal_ = ::isatty(2) != 0;
  std::chrono::steady_clock::time_point drawn_{};
};

// Holds the parsed options. The Merge made in execute() refers to these strings and is gone again
// before execute() returns, its temporary file with it.
struct MergeCommand {
  std::string out;
  std::vector<std::string> shards;
  bool json = false;
  int execute() const { return Merge(out, shards, json).execute(); }
};

} // namespace

void add_merge_command(CLI::App &app, int &status) {
  auto merge = std::make_shared<MergeCommand>();
  CLI::App *command = app.add_subcommand(
      "merge", "Stream the shard files of one batch into one file, checking that they are of one batch and hold "
               "every index exactly once; names missing runs and the shard that should hold them (exit status 1, "
               "nothing written). Ends with the batch's summary table.");
  command->add_option("OUT", merge->out, "the merged file (replaced when complete)")
      ->required()
      ->type_name("FILE.jsonl");
  command->add_option("SHARD", merge->shards, "the shard files, as zun batch --shard wrote them")
      ->required()
      ->type_name("FILE.jsonl");
  command->add_flag("--json", merge->json, "print the summary as JSON");
  // The callback shares ownership of the options, which keeps them alive after this function
  // returns. status is held by reference and must last until the command line has been parsed.
  command->callback([merge, &status] { status = merge->execute(); });
}

} // namespace zun_tool
