// The end-of-batch summary: runs by outcome, fuel used and best value
// (minimum, median, maximum), and the distinct runtime signatures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  struct Column {
    std::vector<int64_t> values;
    template <class Json> void add(const Json &value) {
      if (value.is_number_integer())
        values.push_back(value.template get<int64_t>());
    }
  };
  template <class Json> void add_record(const Json &record);
  struct Group {
    uint64_t runs = 0;
    Column fuel_used;
    Column best_value;
  };

  uint64_t runs_ = 0;
  std::map<std::string, Group> by_outcome_;
  Group all_;
  std::map<uint64_t, uint64_t> signatures_; // signature -> runs
  uint64_t unknown_signatures_ = 0;
};

} // namespace zun_tool
