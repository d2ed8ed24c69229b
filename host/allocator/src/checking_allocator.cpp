// The checking allocator and the allocator symbols that modules import.
#include "zun_host/checking_allocator.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

#include "zun/abi.h"

namespace zun_host {

// The bookkeeping behind the allocator symbols, held once per process and shared by every caller.
// A request enters through an extern "C" symbol, is forwarded to the singleton, and under the
// mutex is checked for validity, then against the injected failure and the limit, before memory is
// taken and recorded in `live`. Releases and reallocations must match that record exactly; a
// mismatch adds a line to `faults` and leaves the block as it was. The handler at the end stands
// apart: it touches none of this state and ends the process.
struct CheckingAllocator::State {
  struct Block {
    uint64_t size;
    uint64_t align;
  };
  mutable std::mutex mutex;
  std::unordered_map<void *, Block> live;
  std::vector<std::string> faults;
  AllocatorStats stats;
  uint64_t requests_until_failure = 0; // 0: never fail
  uint64_t limit = 0;

  // Called with the mutex held: true when this request must fail.
  bool refuse(uint64_t growth) {
    // The countdown disarms itself on reaching 0, so one request fails: with 3 set, two pass this
    // test, the third is refused and later ones are unaffected. It also counts requests that the
    // limit then refuses.
    if (requests_until_failure != 0 && --requests_until_failure == 0)
      return true;
    return limit != 0 && static_cast<uint64_t>(stats.bytes_live) + growth > limit;
  }
};

CheckingAllocator &CheckingAllocator::instance() {
  static CheckingAllocator allocator;
  return allocator;
}

CheckingAllocator::State &CheckingAllocator::state() const {
  static State shared; // never destroyed before the last module call of the process
  return shared;
}

void CheckingAllocator::reset() {
  State &s = state();
  std::lock_guard lock(s.mutex);
  // Blocks still live are freed here, so pointers obtained before a reset must not be used or
  // released after it.
  for (auto &[block, info] : s.live)
    std::free(block);
  s.live.clear();
  s.faults.clear();
  s.stats = {};
  s.requests_until_failure = 0;
  s.limit = 0;
}

void CheckingAllocator::fail_nth_request(uint64_t k) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.requests_until_failure = k;
}

void CheckingAllocator::set_limit(uint64_t bytes) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.limit = bytes;
}

namespace {

// A power of two shares no bit with its predecessor: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass
// that test, hence the separate check.
bool valid_alignment(uint64_t align) { return align != 0 && (align & (align - 1)) == 0; }

void *raw_allocate(uint64_t size, uint64_t align) {
  // posix_memalign rejects alignments below the pointer size. The record keeps the alignment asked
  // for, so a block requested with 1 must be released with 1.
  const uint64_t rounded_align = align < sizeof(void *) ? sizeof(void *) : align;
  void *block = nullptr;
  if (posix_memalign(&block, rounded_align, size) != 0)
    return nullptr;
  return block;
}

std::string describe(const char *what, void *block, uint64_t size, uint64_t align) {
  char line[160];
  std::snprintf(line, sizeof line, "%s: block %p, size %llu, alignment %llu", what, block,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
  return line;
}

} // namespace

// Takes no lock here, because allocate locks the same non-recursive mutex.
void *CheckingAllocator::allocate_for_handover(uint64_t size) { return allocate(size, 1, false); }

void *CheckingAllocator::allocate(uint64_t size, uint64_t align, bool zeroed) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  // Invalid requests return before refuse, so they don't use up the injected-failure countdown.
  if (size == 0 || !valid_alignment(align)) {
    s.faults.push_back(describe("allocation with size 0 or a bad alignment", nullptr, size, align));
    return nullptr;
  }
  if (s.refuse(size))
    return nullptr;
  void *block = raw_allocate(size, align);
  if (block == nullptr)
    return nullptr;
  if (zeroed)
    std::memset(block, 0, size);
  s.live[block] = {size, align};
  s.stats.allocations++;
  s.stats.blocks_live++;
  s.stats.bytes_live += static_cast<int64_t>(size);
  s.stats.bytes_requested += size;
  return block;
}

// On every null return the old block stays allocated, recorded and owned by the caller.
void *CheckingAllocator::reallocate(void *block, uint64_t old_size, uint64_t align, uint64_t new_size) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.live.find(block);
  if (found == s.live.end()) {
    s.faults.push_back(describe("reallocation of an unknown block", block, old_size, align));
    return nullptr;
  }
  if (found->second.size != old_size || found->second.align != align || new_size == 0) {
    s.faults.push_back(describe("reallocation with the wrong size or alignment", block, old_size, align));
    return nullptr;
  }
  // Only growth counts towards the limit: 100 to 160 bytes asks for 60, and shrinking asks for 0
  // but still advances the countdown.
  if (s.refuse(new_size > old_size ? new_size - old_size : 0))
    return nullptr;
  // A fresh block is taken even when shrinking, since plain realloc wouldn't promise to keep a
  // larger alignment.
  void *grown = raw_allocate(new_size, align);
  if (grown == nullptr)
    return nullptr;
  std::memcpy(grown, block, old_size < new_size ? old_size : new_size);
  std::free(block);
  // Erase first: the insertion below may rehash the map and invalidate `found`.
  s.live.erase(found);
  s.live[grown] = {new_size, align};
  s.stats.reallocations++;
  // Signed, so that shrinking from 100 to 40 adds -60. The count of live blocks doesn't change.
  s.stats.bytes_live += static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size);
  if (new_size > old_size)
    s.stats.bytes_requested += new_size - old_size;
  return grown;
}

void CheckingAllocator::release(void *block, uint64_t size, uint64_t align) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.live.find(block);
  if (found == s.live.end()) {
    s.faults.push_back(describe("release of an unknown or already released block", block, size, align));
    return;
  }
  if (found->second.size != size || found->second.align != align) {
    s.faults.push_back(describe("release with the wrong size or alignment", block, size, align));
    return; // keep it live: the leak shows too
  }
  // Freed and erased under one lock, so no other thread can be handed this address and record it
  // in between.
  std::free(block);
  s.live.erase(found);
  s.stats.releases++;
  s.stats.blocks_live--;
  s.stats.bytes_live -= static_cast<int64_t>(size);
}

AllocatorStats CheckingAllocator::stats() const {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return s.stats;
}

std::vector<std::string> CheckingAllocator::faults() const {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return s.faults;
}

std::vector<std::string> CheckingAllocator::live_blocks() const {
  State &s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> lines;
  // The map is unordered, so the lines come in no particular order.
  for (const auto &[block, info] : s.live)
    lines.push_back(describe("live", block, info.size, info.align));
  return lines;
}

namespace {
// Atomic because the handler reads it without taking the mutex.
std::atomic<AllocationFailureHook> failure_hook{nullptr};
} // namespace

void set_allocation_failure_hook(AllocationFailureHook hook) { failure_hook.store(hook); }

} // namespace zun_host

extern "C" {

uint8_t __zun_alloc_error_report_flag = 0;
uint8_t __zun_alloc_marker = 0;

void *__zun_alloc(uint64_t size, uint64_t align) {
  return zun_host::CheckingAllocator::instance().allocate(size, align, false);
}

void *__zun_alloc_zeroed(uint64_t size, uint64_t align) {
  return zun_host::CheckingAllocator::instance().allocate(size, align, true);
}

void *__zun_realloc(void *block, uint64_t old_size, uint64_t align, uint64_t new_size) {
  return zun_host::CheckingAllocator::instance().reallocate(block, old_size, align, new_size);
}

void __zun_dealloc(void *block, uint64_t size, uint64_t align) {
  zun_host::CheckingAllocator::instance().release(block, size, align);
}

void __zun_alloc_error_handler(uint64_t size, uint64_t align) {
  if (auto hook = zun_host::failure_hook.load())
    hook(size, align);
  char line[128];
  // Two 20-digit numbers make 88 characters at most, so the line fits and `length` stays within
  // the buffer.
  const int length = std::snprintf(line, sizeof line, "memory allocation of %llu bytes (alignment %llu) failed\n",
                                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
  if (length > 0)
    (void)!::write(2, line, static_cast<size_t>(length));
  ::_exit(zun_host::kAllocationFailureExitStatus);
}

} // extern "C"
