// A panic: an abnormal exit that unwinds the stack up to the guard in
// entry_point. It is reported on standard error, with its place in the source,
// at the moment it is raised.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

namespace zun {

// What a panic throws: small, with its message in host memory. Only the guard
// catches it, and it discards the payload uninspected.
class Panic {
public:
  explicit Panic(std::string_view message);
  Panic(Panic &&other) noexcept;
  Panic(const Panic &) = delete;
  Panic &operator=(const Panic &) = delete;
  Panic &operator=(Panic &&) = delete;
  ~Panic();

  std::string_view message() const noexcept { return {text_, static_cast<std::size_t>(length_)}; }

private:
  char *text_;
  uint64_t length_;
};

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

} // namespace zun
