// A loaded algorithm module: the check of its imports, dlopen, the check of its seven exports, and the
// calls of entry_point and help in the order hosts follow (read the globals,
// copy the message, then release the report, which is metered code too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct link_map;

#include "zun/abi.h"
#include "zun_host/expected.hpp"

namespace zun_host {

// The five exported globals, as read after a call.
struct Globals {
  int64_t fuel_remaining = 0;
  uint64_t runtime_signature = 0;
  int64_t curr_memory_usage = 0;
  int64_t total_memory_usage = 0;
  int64_t max_memory_usage = 0;
};

// Where the globals live in the loaded module; read() is a plain read of each,
// safe from an exit handler.
struct GlobalAddresses {
  int64_t *fuel_remaining = nullptr;
  uint64_t *runtime_signature = nullptr;
  int64_t *curr_memory_usage = nullptr;
  int64_t *total_memory_usage = nullptr;
  int64_t *max_memory_usage = nullptr;

  Globals read() const;
};

// What entry_point answered, copied out before the report is released.
struct Answer {
  bool success = true;
  std::string message;   // empty on success
  std::string backtrace; // empty when none was captured
  Globals globals;       // read right after entry_point returned
};

// From now on every call into a module starts with the stack pointer at
// `stack_pointer` (when the caller's own stack lies less than a MiB above it)
// instead of only at the same offset in its page: a host whose stack lies at
// a fixed address makes the module's stack addresses repeat from run to run.
void pin_call_stack_pointer(uintptr_t stack_pointer);

class Module {
public:
  // Fails with one line naming the fault: a missing or unreadable file, a file
  // that is no shared library, imports that the module import list does not
  // allow (checked before the file is loaded; `also_allowed` names more that
  // the operator accepts), or the missing exports.
  static Expected<Module> load(const std::string &path, const std::vector<std::string> &also_allowed = {});

  Module(Module &&other) noexcept;
  Module &operator=(Module &&) = delete;
  Module(const Module &) = delete;
  ~Module();

  void set_fuel(int64_t budget) const;
  Globals globals() const;

  // Calls entry_point and copies its answer; the report stays unreleased until
  // release_report, so the caller can pass the answer on first.
  Answer call_entry_point(const zun_challenge &challenge, zun_save_solution_fn save_fn, void *save_context,
                          const zun_text *hyperparameters);
  void release_report();
  void call_help() const;

  const GlobalAddresses &global_addresses() const { return globals_; }
  // An export beyond the seven (a profiling build's), or null.
  void *optional_export(const char *name) const;
  // The loader's handle, for what a host asks the dynamic loader itself.
  void *handle() const { return handle_; }

private:
  Module() = default;

  void *handle_ = nullptr;
  const link_map *module_map_ = nullptr;
  decltype(&::entry_point) entry_point_ = nullptr;
  decltype(&::help) help_ = nullptr;
  GlobalAddresses globals_;
  zun_error_report *pending_report_ = nullptr;
};

} // namespace zun_host
