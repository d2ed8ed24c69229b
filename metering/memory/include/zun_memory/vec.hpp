// Vec<T>: an owned array with the module interface's layout (capacity, ptr, len),
// its block in the host's heap. The records that cross the boundary are built
// from it. Fallible growth (try_*) reports false; the rest ends in the host's
// allocation-failure handler when memory cannot be had.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "zun_memory/memory.hpp"

namespace zun {

template <class T> class Vec {
public:
  Vec() noexcept = default;
  Vec(const Vec &) = delete;
  Vec &operator=(const Vec &) = delete;
  Vec(Vec &&other) noexcept
      : capacity_(std::exchange(other.capacity_, 0)), ptr_(std::exchange(other.ptr_, placeholder_ptr())),
        len_(std::exchange(other.len_, 0)) {}
  Vec &operator=(Vec &&other) noexcept {
    if (this != &other) {
      reset();
      capacity_ = std::exchange(other.capacity_, 0);
      ptr_ = std::exchange(other.ptr_, placeholder_ptr());
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  ~Vec() { reset(); }

  uint64_t size() const noexcept { return len_; }
  uint64_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return len_ == 0; }
  T *data() noexcept { return ptr_; }
  const T *data() const noexcept { return ptr_; }
  T *begin() noexcept { return ptr_; }
  T *end() noexcept { return ptr_ + len_; }
  const T *begin() const noexcept { return ptr_; }
  const T *end() const noexcept { return ptr_ + len_; }
  T &operator[](uint64_t i) noexcept { return ptr_[i]; }
  const T &operator[](uint64_t i) const noexcept { return ptr_[i]; }
  T &back() noexcept { return ptr_[len_ - 1]; }
  std::span<T> span() noexcept { return {ptr_, static_cast<std::size_t>(len_)}; }
  std::span<const T> span() const noexcept { return {ptr_, static_cast<std::size_t>(len_)}; }

  // Exactly `count` value-initialised elements in one block of exactly that size.
  [[nodiscard]] bool try_resize_exact(uint64_t count) {
    static_assert(std::is_default_constructible_v<T>);
    if (count <= len_) {
      truncate(count);
      return true;
    }
    constexpr bool trivial = std::is_trivially_default_constructible_v<T>;
    // A first block obtained zeroed from the host needs no clearing.
    const bool fresh_zeroed = trivial && capacity_ == 0;
    if (count > capacity_ && !try_grow_to(count, fresh_zeroed))
      return false;
    if constexpr (trivial) {
      if (!fresh_zeroed)
        std::memset(static_cast<void *>(ptr_ + len_), 0, (count - len_) * sizeof(T));
    } else {
      for (uint64_t i = len_; i < count; ++i)
        ::new (static_cast<void *>(ptr_ + i)) T();
    }
    len_ = count;
    return true;
  }

  // Room for at least `count` elements, allocated exactly.
  [[nodiscard]] bool try_reserve_exact(uint64_t count) { return count <= capacity_ || try_grow_to(count, false); }

  void reserve_exact(uint64_t count) {
    if (!try_reserve_exact(count))
      memory::allocation_failed(bytes_or_max(count), alignof(T));
  }

  void push_back(T value) {
    if (len_ == capacity_) [[unlikely]]
      grow_for_push();
    ::new (static_cast<void *>(ptr_ + len_)) T(std::move(value));
    ++len_;
  }

  [[nodiscard]] bool try_push_back(T value) {
    if (len_ == capacity_ && !try_grow_for_push()) [[unlikely]]
      return false;
    ::new (static_cast<void *>(ptr_ + len_)) T(std::move(value));
    ++len_;
    return true;
  }

  void pop_back() noexcept {
    --len_;
    ptr_[len_].~T();
  }

  void truncate(uint64_t count) noexcept {
    while (len_ > count)
      pop_back();
  }

  void clear() noexcept { truncate(0); }

private:
  static T *placeholder_ptr() noexcept { return static_cast<T *>(memory::placeholder(alignof(T))); }

  static uint64_t bytes_or_max(uint64_t count) {
    uint64_t size = 0;
    return memory::array_bytes(count, sizeof(T), size) ? size : UINT64_MAX;
  }

  // Out of line and cold: a loop that pushes keeps only the test inline, and
  // its rare growth stays apart from the hot path. Nothing here throws (a
  // failure ends in the host's handler), and saying so makes the growth a
  // plain call that the loop need not unwind around.
  [[gnu::noinline, gnu::cold]] void grow_for_push() noexcept { reserve_exact(next_capacity()); }
  [[gnu::noinline, gnu::cold]] bool try_grow_for_push() noexcept { return try_reserve_exact(next_capacity()); }

  uint64_t next_capacity() const noexcept {
    if (capacity_ == 0)
      return sizeof(T) >= 1024 ? 1 : 4;
    return capacity_ > UINT64_MAX / 2 ? UINT64_MAX : capacity_ * 2;
  }

  bool try_grow_to(uint64_t count, bool zeroed) {
    uint64_t new_size = 0;
    if (!memory::array_bytes(count, sizeof(T), new_size) || new_size > (UINT64_MAX >> 1))
      return false;
    const uint64_t old_size = capacity_ * sizeof(T);
    T *grown = nullptr;
    if (capacity_ == 0) {
      grown = static_cast<T *>(zeroed ? memory::allocate_zeroed(new_size, alignof(T))
                                      : memory::allocate(new_size, alignof(T)));
    } else if constexpr (std::is_trivially_copyable_v<T>) {
      grown = static_cast<T *>(memory::reallocate(ptr_, old_size, alignof(T), new_size));
    } else {
      grown = static_cast<T *>(memory::allocate(new_size, alignof(T)));
      if (grown != nullptr) {
        for (uint64_t i = 0; i < len_; ++i) {
          ::new (static_cast<void *>(grown + i)) T(std::move(ptr_[i]));
          ptr_[i].~T();
        }
        memory::release(ptr_, old_size, alignof(T));
      }
    }
    if (grown == nullptr)
      return false;
    ptr_ = grown;
    capacity_ = count;
    return true;
  }

  void reset() noexcept {
    clear();
    if (capacity_ != 0)
      memory::release(ptr_, capacity_ * sizeof(T), alignof(T));
    capacity_ = 0;
    ptr_ = placeholder_ptr();
  }

  // The order and width of these three words is the module interface's.
  uint64_t capacity_ = 0;
  T *ptr_ = placeholder_ptr();
  uint64_t len_ = 0;
};

} // namespace zun
