// A standard allocator over the host's heap, for std containers and strings in
// module code. Failure ends in the host's allocation-failure handler, as a
// needed allocation must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zun_memory/memory.hpp"

namespace zun {

template <class T> struct host_allocator {
  using value_type = T;

  host_allocator() noexcept = default;
  template <class U> host_allocator(const host_allocator<U> &) noexcept {}

  T *allocate(std::size_t count) {
    uint64_t size = 0;
    if (!memory::array_bytes(count, sizeof(T), size))
      memory::allocation_failed(UINT64_MAX, alignof(T));
    return static_cast<T *>(memory::allocate_or_fail(size, alignof(T)));
  }
  void deallocate(T *block, std::size_t count) noexcept { memory::release(block, count * sizeof(T), alignof(T)); }

  template <class U> bool operator==(const host_allocator<U> &) const noexcept { return true; }
};

using host_string = std::basic_string<char, std::char_traits<char>, host_allocator<char>>;
template <class T> using host_vector = std::vector<T, host_allocator<T>>;

inline host_string to_host_string(std::string_view text) { return host_string(text.data(), text.size()); }

} // namespace zun
