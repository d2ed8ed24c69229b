// The end-of-batch summary: runs by outcome, fuel used and best value
// (minimum, median, maximum), the error runs by message, and the distinct
// runtime signatures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "figure_column.hpp"
#include "zun_host/run.hpp"

namespace zun_tool {

class Summary {
public:
  // From a run record (JSON, as batch writes them).
  void add(const nlohmann::json &record);
  void add(const nlohmann::ordered_json &record); // as written, without a copy

  uint64_t runs() const { return runs_; }
  std::string table() const;
  // The JSON form, on one line: every distinct signature is in it, written
  // out one by one rather than held as JSON values or text first.
  void print_json(std::FILE *out) const;

private:
  // A few bytes per run, whatever the size of its record: merges of millions
  // of runs keep these (16 to 20 bytes a run), and no copy of them.
  template <class Json> void add_record(const Json &record);
  struct Group {
    uint64_t runs = 0;
    FigureColumn fuel_used;
    FigureColumn best_value;
  };
  using Columns = std::vector<const FigureColumn *>;
  Columns all_fuel_used() const;
  Columns all_best_values() const;
  // Each distinct signature with its runs, by signature.
  template <class Take> void each_signature(Take take) const;
  uint64_t distinct_signatures() const;

  uint64_t runs_ = 0;
  std::map<std::string, Group> by_outcome_;
  // One per run that has one, sorted in place when the summary is shown.
  mutable std::deque<uint64_t> signatures_;
  mutable bool signatures_sorted_ = true;
  uint64_t unknown_signatures_ = 0;
  // The error runs' messages, and the reader's refusal of hyperparameters
  // whatever the outcome (the panic after it may exhaust the budget).
  // At most a thousand distinct ones; the runs of any others are counted apart.
  std::map<std::string, uint64_t> messages_;
  uint64_t other_messages_ = 0;
};

} // namespace zun_tool
