// The module's only road to the heap: every call into the host allocator goes
// through these functions, which update the three memory counters first.
#pragma once

#include <cstdint>

namespace zun::memory {

// May return null (the counters keep what was added). Size 0 never reaches the
// host: it yields the aligned placeholder that owns nothing.
void *allocate(uint64_t size, uint64_t align);
void *allocate_zeroed(uint64_t size, uint64_t align);
// On null the old block stays valid with its old size.
void *reallocate(void *block, uint64_t old_size, uint64_t align, uint64_t new_size);
// Size 0 releases nothing (the block is a placeholder).
void release(void *block, uint64_t size, uint64_t align);

// For allocations the module cannot do without: null ends in the host's
// allocation-failure handler.
[[noreturn]] void allocation_failed(uint64_t size, uint64_t align);
void *allocate_or_fail(uint64_t size, uint64_t align);
void *allocate_zeroed_or_fail(uint64_t size, uint64_t align);
void *reallocate_or_fail(void *block, uint64_t old_size, uint64_t align, uint64_t new_size);

// The non-null address an empty container holds.
inline void *placeholder(uint64_t align) { return reinterpret_cast<void *>(align); }

// size = count * element_size, false when that overflows 64 bits.
inline bool array_bytes(uint64_t count, uint64_t element_size, uint64_t &size) {
  return !__builtin_mul_overflow(count, element_size, &size);
}

} // namespace zun::memory
