// Short report messages built on the stack: no heap block and no growth path
// that could throw, as module code requires. Text past the capacity is cut,
// which the fixed messages of this library never reach.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zun_challenges::knapsack {

class Message {
public:
  Message &operator<<(std::string_view text) noexcept {
    const size_t room = sizeof text_ - length_;
    const size_t count = text.size() < room ? text.size() : room;
    std::memcpy(text_ + length_, text.data(), count);
    length_ += count;
    return *this;
  }
  // Plain unsigned decimal: no sign, leading zeros or grouping.
  Message &operator<<(uint64_t number) noexcept {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return *this << std::string_view(digits, static_cast<size_t>(end - digits));
  }
  std::string_view view() const noexcept { return {text_, length_}; }

private:
  char text_[240];
  size_t length_ = 0;
};

} // namespace zun_challenges::knapsack
