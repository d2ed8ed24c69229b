// Expected<T>: a value or a one-line message naming what went wrong. The host
// tooling's errors are values; the tool prints the message and exits with 2.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zun_host {

struct Error {
  std::string message;
  // The work was stopped from outside (a signal), not failed: it has no
  // result, and doing it again is the remedy.
  bool interruption = false;
};

template <class T> class [[nodiscard]] Expected {
public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T &value() & { return *std::get_if<0>(&state_); }
  const T &value() const & { return *std::get_if<0>(&state_); }
  T take() { return std::move(*std::get_if<0>(&state_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return std::get_if<0>(&state_); }
  const T *operator->() const { return std::get_if<0>(&state_); }
  const std::string &error() const { return std::get_if<1>(&state_)->message; }
  bool interrupted() const { return std::get_if<1>(&state_)->interruption; }
  Error take_error() { return std::move(*std::get_if<1>(&state_)); }

private:
  std::variant<T, Error> state_;
};

template <> class [[nodiscard]] Expected<void> {
public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error.message)), failed_(true), interrupted_(error.interruption) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string &error() const { return error_; }
  bool interrupted() const { return interrupted_; }
  Error take_error() { return Error{std::move(error_), interrupted_}; }

private:
  std::string error_;
  bool failed_ = false;
  bool interrupted_ = false;
};

} // namespace zun_host
