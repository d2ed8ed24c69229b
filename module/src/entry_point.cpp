// The module's exported functions: entry_point runs the algorithm once on one
// challenge under a guard that turns any panic into an error report; help
// prints the algorithm's help text. Nothing else is exported.
#include <exception>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <variant>

#include "knapsack/records.hpp"
#include "zun/abi.h"
#include "zun_algorithms/algorithm.hpp"
#include "zun_foundation/error_report.hpp"
#include "zun_foundation/json.hpp"
#include "zun_foundation/panic.hpp"
#include "zun_memory/host_allocator.hpp"
#include "zun_memory/memory.hpp"

// Module code is compiled hidden; only the two functions at the end are exported.

namespace {

// The hyperparameters buffer passes to the module: released exactly once, with
// its capacity and alignment 1, however the reading ends.
class TextBuffer {
public:
  TextBuffer(uint8_t *bytes, uint64_t capacity) : bytes_(bytes), capacity_(capacity) {}
  TextBuffer(const TextBuffer &) = delete;
  TextBuffer &operator=(const TextBuffer &) = delete;
  ~TextBuffer() {
    if (capacity_ != 0)
      zun::memory::release(bytes_, capacity_, 1);
  }

private:
  uint8_t *bytes_;
  uint64_t capacity_;
};

zun::Hyperparameters read_hyperparameters(const zun_text *record) {
  if (record == nullptr || record->capacity == ZUN_TEXT_ABSENT)
    return std::nullopt;
  TextBuffer buffer(record->ptr, record->capacity);
  // A length beyond the buffer is the caller's fault: never read past it.
  if (record->len > record->capacity)
    zun::panic("hyperparameters text is longer than its buffer");
  const std::string_view text(reinterpret_cast<const char *>(record->ptr), record->len);
  auto parsed = zun::json::parse_object(text);
  if (auto *error = std::get_if<zun::json::ParseError>(&parsed)) {
    zun::host_string message("invalid hyperparameters: ");
    message.append(error->message);
    zun::panic(message);
  }
  return std::move(*std::get_if<zun::json::Object>(&parsed));
}

// An exception that is not a panic reaches the guard unreported: its what()
// goes to standard error as a panic's message does.
void report_exception(const char *what) {
  zun::host_string report("panic: exception thrown out of solve_challenge: ");
  report.append(what);
  report.append("\n");
  const char *data = report.data();
  for (uint64_t left = report.size(); left > 0;) {
    const ssize_t written = ::write(2, data, left);
    if (written <= 0)
      return;
    data += written;
    left -= static_cast<uint64_t>(written);
  }
}

} // namespace

extern "C" [[gnu::visibility("default")]] uint64_t entry_point(const zun_challenge *challenge, uint64_t save_fn,
                                                               uint64_t save_context, const zun_text *hyperparameters) {
  try {
    const zun::Hyperparameters parameters = read_hyperparameters(hyperparameters);
    return zun::module_algorithm::solve_challenge(zun_challenges::knapsack::Challenge::view(*challenge), save_fn,
                                                  save_context, parameters)
        .into_word();
  } catch (const zun::Panic &) {
    // Reported where it was raised.
  } catch (const std::exception &error) {
    report_exception(error.what());
  } catch (...) {
    // Nothing to read from it.
  }
  return zun::ErrorReport::from_message("Panic occurred calling solve_challenge").into_word();
}

extern "C" [[gnu::visibility("default")]] void help() {
  try {
    zun::module_algorithm::help();
  } catch (...) {
    // help has no result to report through, and no panic may cross the boundary.
  }
}
