// ErrorReport: the system's one error value. Inside the module an owning handle;
// at the boundary one word (0 for success, else the report's address), whose
// object the receiver releases through the report's own release operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "zun/abi.h"

namespace zun {

class [[nodiscard]] ErrorReport {
public:
  // A report whose message is `message` exactly; a backtrace is captured when
  // ZUN_BACKTRACE is 1 or full.
  static ErrorReport from_message(std::string_view message);
  // Takes ownership of a non-zero report word received across the boundary.
  static ErrorReport adopt(uint64_t word) noexcept { return ErrorReport(reinterpret_cast<zun_error_report *>(word)); }

  ErrorReport(ErrorReport &&other) noexcept : report_(std::exchange(other.report_, nullptr)) {}
  ErrorReport &operator=(ErrorReport &&other) noexcept {
    if (this != &other) {
      reset();
      report_ = std::exchange(other.report_, nullptr);
    }
    return *this;
  }
  ErrorReport(const ErrorReport &) = delete;
  ErrorReport &operator=(const ErrorReport &) = delete;
  ~ErrorReport() { reset(); }

  std::string_view message() const noexcept {
    return {report_->message, static_cast<std::size_t>(report_->message_len)};
  }
  std::string_view backtrace() const noexcept {
    return {report_->backtrace, static_cast<std::size_t>(report_->backtrace_len)};
  }
  // Hands the report across the boundary; the receiver releases it.
  uint64_t into_word() &&noexcept { return reinterpret_cast<uint64_t>(std::exchange(report_, nullptr)); }

private:
  explicit ErrorReport(zun_error_report *report) noexcept : report_(report) {}
  void reset() noexcept {
    if (zun_error_report *report = std::exchange(report_, nullptr))
      report->release(report);
  }

  zun_error_report *report_;
};

// Success with a value, or one owned ErrorReport.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(ErrorReport error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T &value() & { return *std::get_if<0>(&state_); }
  const T &value() const & { return *std::get_if<0>(&state_); }
  T take_value() { return std::move(*std::get_if<0>(&state_)); }
  const ErrorReport &error() const & { return *std::get_if<1>(&state_); }
  ErrorReport take_error() { return std::move(*std::get_if<1>(&state_)); }

private:
  std::variant<T, ErrorReport> state_;
};

// Success, or one owned ErrorReport.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(ErrorReport error) : error_(std::move(error)) {}
  static Result success() { return Result(); }

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const ErrorReport &error() const & { return *error_; }
  ErrorReport take_error() { return std::move(*error_); }
  // 0 for success, else the report's word, owned by the receiver.
  uint64_t into_word() &&noexcept { return error_ ? std::move(*error_).into_word() : 0; }

private:
  std::optional<ErrorReport> error_;
};

using Status = Result<void>;

} // namespace zun
