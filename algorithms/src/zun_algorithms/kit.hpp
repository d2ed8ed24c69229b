// What an algorithm's hooks need beyond the challenge: saving a solution,
// reading hyperparameters by type with defaults, the fuel left and pacing by
// it, and printing the help text.
//   zun::Params params(hyperparameters);
//   const uint32_t passes = params.get<uint32_t>("passes", 3);
//   if (zun::Status bad = params.finish(); !bad) return bad;
//   zun::Budget budget; ... while (!budget.low()) ...
//   if (zun::Status saved = zun::save_solution(save_fn, save_context, solution); !saved) return saved;
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "knapsack/records.hpp"
#include "zun_algorithms/algorithm.hpp"
#include "zun_foundation/error_report.hpp"
#include "zun_foundation/json.hpp"
#include "zun_memory/host_allocator.hpp"

namespace zun {

// Sends `solution` to the host through the callback that entry_point was given.
// The fuel spent since the last return is committed first: when the budget is
// already overdrawn the process ends here as exhausted, so no solution is ever
// saved beyond the budget. The host's error, if any, comes back unchanged.
Status save_solution(uint64_t save_fn, uint64_t save_context, const zun_challenges::knapsack::Solution &solution);

// The fuel left, with what this function has spent so far committed (so the
// figure is exact, and an overdrawn budget ends the run here). INT64_MAX where
// nothing meters the code (host-side builds of the same sources).
int64_t fuel_left();

// Pacing by the budget: taken at the start of the call, it keeps a reserve
// (1/32 of the budget by default) for finishing and the last save.
class Budget {
public:
  explicit Budget(int64_t reserve_divisor = 32);

  int64_t at_start() const { return start_; }
  int64_t left() const { return fuel_left(); }
  int64_t spent() const { return metered() ? start_ - left() : 0; }
  // Whether the reserve plus `margin` is all that is left: stop and save then.
  bool low(int64_t margin = 0) const { return metered() && left() < reserve_ + margin; }
  bool metered() const { return start_ != std::numeric_limits<int64_t>::max(); }

private:
  int64_t start_;
  int64_t reserve_;
};

// Prints `text` on standard output in one write, flushed before returning
// even when standard output is a pipe: the body of a help hook.
void print_help(std::string_view text);

// The hyperparameters object read by name and type. Each get gives the value,
// or the default when the key is absent; a value of the wrong type or range
// gives the default too, and finish() reports the first such fault, or a key
// that no get asked for (a misspelt name), naming the keys that were asked for.
// Keys are kept as views until finish(): pass literals, or text that outlives it.
class Params {
public:
  explicit Params(const Hyperparameters &hyperparameters) : object_(hyperparameters ? &*hyperparameters : nullptr) {}
  Params(const Params &) = delete;
  Params &operator=(const Params &) = delete;

  // Integers (within [low, high] and T's range), bool, double, std::string_view
  // (which points into the hyperparameters: it lives as long as they do).
  template <class T>
  T get(std::string_view key, T fallback, T low = std::numeric_limits<T>::lowest(),
        T high = std::numeric_limits<T>::max());

  bool has(std::string_view key) const { return object_ != nullptr && object_->find(key) != nullptr; }

  // Success, or the first fault found by get and then any key never asked for.
  Status finish();

private:
  const json::Value *lookup(std::string_view key);
  void integer_fault(std::string_view key, bool is_signed, uint64_t low_bits, uint64_t high_bits);
  void kind_fault(std::string_view key, std::string_view kind);
  void range_fault(std::string_view key, double low, double high);

  const json::Object *object_;
  host_vector<std::string_view> asked_;
  std::optional<ErrorReport> fault_;
};

template <class T> T Params::get(std::string_view key, T fallback, T low, T high) {
  const json::Value *value = lookup(key);
  if (value == nullptr)
    return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    (void)low, (void)high;
    if (auto b = value->as_bool())
      return *b;
    kind_fault(key, "true or false");
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    (void)low, (void)high;
    if (auto s = value->as_string())
      return *s;
    kind_fault(key, "a string");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto d = value->as_double(); d && *d >= low && *d <= high)
      return static_cast<T>(*d);
    range_fault(key, static_cast<double>(low), static_cast<double>(high));
  } else {
    static_assert(std::is_integral_v<T>, "get reads integers, bool, double and std::string_view");
    if constexpr (std::is_signed_v<T>) {
      if (auto i = value->as_int64(); i && *i >= low && *i <= high)
        return static_cast<T>(*i);
    } else {
      if (auto u = value->as_uint64(); u && *u >= low && *u <= high)
        return static_cast<T>(*u);
    }
    integer_fault(key, std::is_signed_v<T>, static_cast<uint64_t>(static_cast<int64_t>(low)),
                  static_cast<uint64_t>(high));
  }
  return fallback;
}

} // namespace zun
