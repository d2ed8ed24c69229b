// The metering tests' own host: loads a module with dlopen, reads its globals
// through dlsym, hands texts over through the checking allocator, and runs
// whatever may end the process in a child, reporting its status and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zun/abi.h"

namespace zun_metering_test {

// What one exported call cost, read before any report is released.
struct call_outcome {
  bool ok = false;
  std::string message; // the report's message; empty on success
  int64_t fuel_spent = 0;
  uint64_t signature_part = 0; // the signature before the call XOR after it
};

class loaded_module {
public:
  // Ends the test process with a message when the module cannot be loaded.
  explicit loaded_module(const std::string &path);
  loaded_module(const loaded_module &) = delete;
  loaded_module &operator=(const loaded_module &) = delete;
  ~loaded_module();

  int64_t &fuel_remaining() const { return *fuel_remaining_; }
  uint64_t &runtime_signature() const { return *runtime_signature_; }
  int64_t curr_memory_usage() const { return *curr_memory_usage_; }

  // text: nullopt for an absent text; otherwise handed over in a host block.
  call_outcome call(const zun_challenge &challenge, uint64_t save_fn, uint64_t save_context,
                    const std::optional<std::string> &text = std::nullopt);
  call_outcome call_help();

private:
  void *handle_;
  decltype(&entry_point) entry_point_;
  decltype(&help) help_;
  int64_t *fuel_remaining_;
  uint64_t *runtime_signature_;
  int64_t *curr_memory_usage_;
};

// A challenge record with no items: fixtures read only seed[0], item_count and max_weight.
zun_challenge empty_challenge(uint8_t seed0 = 0, uint64_t item_count = 0, uint32_t max_weight = 0);

struct child_outcome {
  int status = -1; // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;                                            // standard output
  std::string err;                                            // standard error
  std::string report;                                         // what the body wrote to its report file
  std::vector<std::vector<std::string>> report_lines() const; // whitespace-separated fields
};

// Runs body in a forked child with its own standard output and error; the child
// ends with status 0 when body returns. The report file is unbuffered, so what
// is written survives an exit from inside the module.
child_outcome run_in_child(const std::function<void(std::FILE *report)> &body,
                           std::chrono::seconds limit = std::chrono::seconds(60));

} // namespace zun_metering_test
