// Reading batch files for compare and report.
#include "batch_files.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace zun_tool {
namespace {

// Gives nothing for a missing key, a null, a string or a number written with a fraction or
// exponent: 100 is read, 100.0 is not.
template <class T> std::optional<T> optional_number(const nlohmann::json &record, const char *key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number_integer())
    return std::nullopt;
  return found->get<T>();
}

} // namespace

// The first bad line ends the read with an error, so a caller gets the whole file or nothing. The
// batch's `letter` stays empty here.
zun_host::Expected<BatchFile> read_batch_file(const std::string &path) {
  std::ifstream in(path);
  if (!in)
    return zun_host::Error{"cannot read " + path};
  BatchFile batch;
  batch.path = path;
  std::string text;
  for (uint64_t number = 1; std::getline(in, text); ++number) {
    // Blank lines are skipped but still counted, so the numbers in messages match the file.
    if (text.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    const std::string where = path + ":" + std::to_string(number);
    // With exceptions off, malformed JSON comes back as a discarded value that is not an object,
    // so the next test catches it too. That test must come first: value() throws on anything but
    // an object.
    const auto record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object() || !record.value("outcome", nlohmann::json()).is_string())
      return zun_host::Error{where + ": not a run record (zun batch --out writes one per line)"};
    RunLine run;
    run.line = number;
    run.index = optional_number<uint64_t>(record, "index");
    // Seed and track win over an instance path when a record has both. A missing field reads as
    // null, which is not a string, and so falls through to the next case.
    if (record.value("seed", nlohmann::json()).is_string() && record.value("track", nlohmann::json()).is_string())
      run.key = "seed " + record["seed"].get<std::string>() + ", " + record["track"].get<std::string>();
    else if (record.value("instance", nlohmann::json()).is_string())
      run.key = "instance " + record["instance"].get<std::string>();
    else
      return zun_host::Error{where + ": the record names no seed and track, nor an instance file"};
    run.outcome = record["outcome"].get<std::string>();
    run.best_value = optional_number<int64_t>(record, "best_value");
    run.fuel_used = optional_number<int64_t>(record, "fuel_used");
    run.fuel_budget = optional_number<int64_t>(record, "fuel_budget");
    if (record.value("hyperparameters", nlohmann::json()).is_string())
      run.hyperparameters = record["hyperparameters"].get<std::string>();
    const std::string module = record.value("module", nlohmann::json()).is_string()
                                   ? record["module"].get<std::string>()
                                   : std::string("unknown");
    // Once set, "several" stays. A record without a module counts as "unknown", so mixing it with
    // a named one also gives "several".
    if (batch.runs.empty())
      batch.module = module;
    else if (batch.module != module)
      batch.module = "several";
    // Must run before the push: the current size is the position this run will take, and the push
    // moves the key away. On a duplicate, emplace keeps the earlier entry, which leads to the
    // first run's line.
    if (const auto [at, added] = batch.by_key.emplace(run.key, batch.runs.size()); !added)
      return zun_host::Error{where + ": a second run of " + run.key + " (the first is on line " +
                             std::to_string(batch.runs[at->second].line) + "): a batch runs each instance once"};
    batch.runs.push_back(std::move(run));
  }
  // getline stops alike at the end of the file and on a read error; only the latter sets bad().
  if (in.bad())
    return zun_host::Error{"cannot read " + path};
  if (batch.runs.empty())
    return zun_host::Error{path + " holds no runs"};
  return batch;
}

// Compares keys only, so line order and outcomes do not matter.
std::optional<std::string> pairing_fault(const BatchFile &a, const BatchFile &b) {
  auto first_missing = [](const BatchFile &from, const BatchFile &in, uint64_t &count) {
    const RunLine *first = nullptr;
    for (const RunLine &run : from.runs)
      if (!in.by_key.contains(run.key)) {
        ++count;
        first = first == nullptr ? &run : first;
      }
    return first;
  };
  // Both directions are needed, as equal sizes prove nothing: seeds 1, 2, 3 against 2, 3, 4 leave
  // one run unmatched on each side.
  uint64_t only_a = 0, only_b = 0;
  const RunLine *a_first = first_missing(a, b, only_a);
  const RunLine *b_first = first_missing(b, a, only_b);
  if (only_a == 0 && only_b == 0)
    return std::nullopt;
  std::string why = a.path + " and " + b.path +
                    " do not pair run for run (same seeds and track: the same "
                    "--seeds, --base-seed and --track):";
  // `a_first` is set exactly when `only_a` is above zero, so this test also guards the pointer.
  if (only_a > 0)
    why += " " + std::to_string(only_a) + " run(s) of " + a.path + " are not in " + b.path + ", the first " +
           a_first->key + " (line " + std::to_string(a_first->line) + ")" + (only_b > 0 ? ";" : "");
  if (only_b > 0)
    why += " " + std::to_string(only_b) + " run(s) of " + b.path + " are not in " + a.path + ", the first " +
           b_first->key + " (line " + std::to_string(b_first->line) + ")";
  return why;
}

} // namespace zun_tool
