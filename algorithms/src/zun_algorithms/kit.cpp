// The kit's helpers for algorithm hooks. The references to the metering
// runtime are weak: every module defines them, host-side builds have none.
#include "zun_algorithms/kit.hpp"

#include <cstdio>

#include "zun/abi.h"
#include "zun_foundation/text.hpp"

#pragma weak __fuel_remaining
// The commit that metered code makes before each return.
extern "C" [[gnu::weak, gnu::visibility("hidden")]] void zun_kit_commit() asm("__commit_tls");

namespace zun {

int64_t fuel_left() {
  // The address of a weak symbol is null when nothing defines it, so this is the test for
  // unmetered code. The maximum returned then is the value that Budget::metered() compares with;
  // the two must stay the same.
  if (&__fuel_remaining == nullptr)
    return std::numeric_limits<int64_t>::max();
  // The commit must precede the load below, or the figure would leave out fuel already spent.
  if (zun_kit_commit != nullptr)
    zun_kit_commit();
  return __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED);
}

Status save_solution(uint64_t save_fn, uint64_t save_context, const zun_challenges::knapsack::Solution &solution) {
  if (zun_kit_commit != nullptr)
    zun_kit_commit();
  const auto function = reinterpret_cast<zun_save_solution_fn>(save_fn);
  // Zero means the host took the solution; any other word is its error, which becomes the returned
  // status.
  const uint64_t word = function(reinterpret_cast<void *>(save_context), &solution.abi());
  if (word != 0)
    return ErrorReport::adopt(word);
  return Status::success();
}

// start_ has to be set first, since metered() reads it. A divisor of 0 or less keeps no reserve
// and avoids the division; 3200 units with a divisor of 32 reserve 100.
Budget::Budget(int64_t reserve_divisor) : start_(fuel_left()), reserve_(0) {
  if (metered() && reserve_divisor > 0)
    reserve_ = start_ / reserve_divisor;
}

void print_help(std::string_view text) {
  ::flockfile(stdout);
  ::fwrite_unlocked(text.data(), 1, text.size(), stdout);
  ::fflush_unlocked(stdout);
  ::funlockfile(stdout);
}

const json::Value *Params::lookup(std::string_view key) {
  // The key is noted even when it turns out to be absent, so that finish() can list it among the
  // known ones.
  asked_.push_back(key);
  return object_ == nullptr ? nullptr : object_->find(key);
}

namespace {

void append_quoted(host_string &out, std::string_view key) {
  out.append("Hyperparameter \"");
  out.append(key);
  out.append("\" must be ");
}

void append_signed(host_string &out, bool is_signed, uint64_t bits) {
  if (is_signed && static_cast<int64_t>(bits) < 0) {
    out.append("-");
    // Unsigned negation gives the magnitude of every negative value, the lowest int64_t included,
    // where a signed negation would overflow: the bits of -5 give 5.
    append_decimal(out, 0 - bits);
  } else {
    append_decimal(out, bits);
  }
}

void append_double(host_string &out, double value) {
  char digits[32];
  // %g prints at most six significant digits, so even -1.79769e+308 fits the buffer with room to
  // spare.
  const int length = std::snprintf(digits, sizeof digits, "%g", value);
  out.append(digits, static_cast<std::size_t>(length));
}

} // namespace

void Params::integer_fault(std::string_view key, bool is_signed, uint64_t low_bits, uint64_t high_bits) {
  // The first fault wins: later ones leave the message as it is.
  if (fault_)
    return;
  host_string message;
  append_quoted(message, key);
  message.append("an integer from ");
  append_signed(message, is_signed, low_bits);
  message.append(" to ");
  append_signed(message, is_signed, high_bits);
  message.append(".");
  fault_.emplace(ErrorReport::from_message(message));
}

void Params::kind_fault(std::string_view key, std::string_view kind) {
  if (fault_)
    return;
  host_string message;
  append_quoted(message, key);
  message.append(kind);
  message.append(".");
  fault_.emplace(ErrorReport::from_message(message));
}

void Params::range_fault(std::string_view key, double low, double high) {
  if (fault_)
    return;
  host_string message;
  append_quoted(message, key);
  message.append("a number from ");
  append_double(message, low);
  message.append(" to ");
  append_double(message, high);
  message.append(".");
  fault_.emplace(ErrorReport::from_message(message));
}

Status Params::finish() {
  if (fault_) {
    ErrorReport fault = std::move(*fault_);
    // Resetting after the move leaves no emptied report behind; a second finish() goes on to the
    // key check.
    fault_.reset();
    return fault;
  }
  if (object_ == nullptr)
    return Status::success();
  // Only the first unknown member is reported, and members come in ascending key order, so the
  // answer doesn't depend on how the text ordered them.
  for (const json::Member &member : *object_) {
    bool asked = false;
    for (std::string_view key : asked_)
      asked = asked || key == member.key();
    if (asked)
      continue;
    host_string message("Unknown hyperparameter \"");
    message.append(member.key());
    message.append("\"; known: ");
    if (asked_.empty())
      message.append("none");
    for (uint64_t i = 0; i < asked_.size(); ++i) {
      if (i > 0)
        message.append(", ");
      message.append(asked_[i]);
    }
    message.append(".");
    return ErrorReport::from_message(message);
  }
  return Status::success();
}

} // namespace zun
