// Batch files read for comparing and reporting: the few fields of each run
// that those use, keyed by the instance the run was given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zun_host/expected.hpp"

namespace zun_tool {

struct RunLine {
  uint64_t line = 0; // in its file, from 1
  std::optional<uint64_t> index;
  std::string key; // "seed HEX, TRACK" or "instance PATH": what pairs runs
  std::string outcome;
  std::optional<int64_t> best_value;
  std::optional<int64_t> fuel_used;
  std::optional<int64_t> fuel_budget;
  std::string hyperparameters; // as given, or "" when none
};

struct BatchFile {
  std::string path;
  std::string module; // the records' module; "several" if they differ
  std::string letter; // how tables name it: A, B, ...
  std::vector<RunLine> runs;
  std::map<std::string, size_t> by_key; // into runs
};

// Every line a run record; a batch runs each instance once.
zun_host::Expected<BatchFile> read_batch_file(const std::string &path);

// Why two batches do not pair run for run, if they do not.
std::optional<std::string> pairing_fault(const BatchFile &a, const BatchFile &b);

// The two-sided sign test of `wins` against `losses` (ties left out): the
// chance of a split at least this uneven between equally good sides.
double sign_test_p(uint64_t wins, uint64_t losses);

} // namespace zun_tool
