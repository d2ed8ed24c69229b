// The end-of-batch summary: runs by outcome, fuel used and best value
// (minimum, median, maximum), the error runs by message, and the distinct
// runtime signatures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zun_host/run.hpp"

namespace zun_tool {

class Summary {
public:
  // From a run record (JSON, as batch writes them).
  void add(const nlohmann::json &record);
  void add(const nlohmann::ordered_json &record); // as written, without a copy

  uint64_t runs() const { return runs_; }
  std::string table() const;
  nlohmann::ordered_json json() const;

private:
  // A few words per run, whatever the size of its record: merges of millions
  // of runs keep these.
  template <class Json> void add_record(const Json &record);
  struct Group {
    uint64_t runs = 0;
    std::vector<int64_t> fuel_used;
    std::vector<int64_t> best_value;
  };
  Group all() const;
  // (signature, runs), by signature.
  std::vector<std::pair<uint64_t, uint64_t>> signature_counts() const;

  uint64_t runs_ = 0;
  std::map<std::string, Group> by_outcome_;
  std::vector<uint64_t> signatures_; // one per run that has one
  uint64_t unknown_signatures_ = 0;
  // The error runs' messages, and the reader's refusal of hyperparameters
  // whatever the outcome (the panic after it may exhaust the budget).
  // At most a thousand distinct ones; the runs of any others are counted apart.
  std::map<std::string, uint64_t> messages_;
  uint64_t other_messages_ = 0;
};

} // namespace zun_tool
