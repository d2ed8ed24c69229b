// Memory accounting in front of the host allocator: the three exported counters
// and the only calls into __zun_alloc, __zun_alloc_zeroed and __zun_dealloc. The rules are the platform's and hosts
// compare the figures across machines, so they stay exactly as they are, odd points included: the peak is offered the
// level before an allocation, a reallocation adds only its growth to the total, a failed allocation is not taken back.
#include "zun_memory/memory.hpp"

#include "zun/abi.h"

extern "C" {
[[gnu::visibility("default")]] int64_t __curr_memory_usage = 0;
[[gnu::visibility("default")]] int64_t __total_memory_usage = 0;
[[gnu::visibility("default")]] int64_t __max_memory_usage = 0;
}

namespace zun::memory {
namespace {

int64_t atomic_add(int64_t &counter, int64_t amount) {
  // Unsigned arithmetic inside the builtin: the counters wrap, no overflow trap.
  return __atomic_fetch_add(&counter, amount, __ATOMIC_RELAXED);
}

// One read-modify-write, not a compare-exchange loop: a loop is metered code
// that a lost race would run again, making fuel depend on the scheduling.
void atomic_max(int64_t &counter, int64_t candidate) { __atomic_fetch_max(&counter, candidate, __ATOMIC_RELAXED); }

void account_allocation(uint64_t size) {
  const int64_t prev = atomic_add(__curr_memory_usage, static_cast<int64_t>(size));
  atomic_add(__total_memory_usage, static_cast<int64_t>(size));
  atomic_max(__max_memory_usage, prev);
}

void touch_marker() { (void)*static_cast<volatile uint8_t *>(&__zun_alloc_marker); }

} // namespace

void *allocate(uint64_t size, uint64_t align) {
  if (size == 0)
    return placeholder(align);
  account_allocation(size);
  touch_marker();
  return __zun_alloc(size, align);
}

void *allocate_zeroed(uint64_t size, uint64_t align) {
  if (size == 0)
    return placeholder(align);
  account_allocation(size);
  touch_marker();
  return __zun_alloc_zeroed(size, align);
}

void *reallocate(void *block, uint64_t old_size, uint64_t align, uint64_t new_size) {
  if (old_size == 0)
    return allocate(new_size, align);
  if (new_size == 0) {
    release(block, old_size, align);
    return placeholder(align);
  }
  const int64_t delta = static_cast<int64_t>(new_size - old_size);
  const int64_t prev = atomic_add(__curr_memory_usage, delta);
  atomic_add(__total_memory_usage, delta > 0 ? delta : 0);
  atomic_max(__max_memory_usage, prev);
  touch_marker();
  // The host's reallocation would copy the block outside any metered code:
  // the copy is the module's own, and metered. The counters are a
  // reallocation's, as above.
  void *grown = __zun_alloc(new_size, align);
  if (grown == nullptr)
    return nullptr;
  __builtin_memcpy(grown, block, old_size < new_size ? old_size : new_size);
  __zun_dealloc(block, old_size, align);
  return grown;
}

void release(void *block, uint64_t size, uint64_t align) {
  if (size == 0)
    return;
  atomic_add(__curr_memory_usage, static_cast<int64_t>(0 - size));
  __zun_dealloc(block, size, align);
}

void allocation_failed(uint64_t size, uint64_t align) {
  // The flag belongs to the host's default report; the module only consults it.
  (void)*static_cast<volatile uint8_t *>(&__zun_alloc_error_report_flag);
  __zun_alloc_error_handler(size, align);
}

void *allocate_or_fail(uint64_t size, uint64_t align) {
  void *block = allocate(size, align);
  if (block == nullptr)
    allocation_failed(size, align);
  return block;
}

void *allocate_zeroed_or_fail(uint64_t size, uint64_t align) {
  void *block = allocate_zeroed(size, align);
  if (block == nullptr)
    allocation_failed(size, align);
  return block;
}

void *reallocate_or_fail(void *block, uint64_t old_size, uint64_t align, uint64_t new_size) {
  void *grown = reallocate(block, old_size, align, new_size);
  if (grown == nullptr)
    allocation_failed(new_size, align);
  return grown;
}

} // namespace zun::memory
