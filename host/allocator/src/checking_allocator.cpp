// The checking allocator and the allocator symbols that modules import: the
// arena places the blocks, this keeps the books and catches misuse.
#include "zun_host/checking_allocator.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "zun/abi.h"

#include "arena.hpp"

namespace zun_host {

// Puts one mutex around the arena, the counters and the fault list, which all callers in the
// process share through a single instance. The exported symbols at the end forward to that
// instance, where a call is first checked against what the arena recorded for the block, then
// against the injected failure and the limit, and only then changes the arena. Counters move last,
// so a request that returns null leaves the live totals as they were. Misuse is noted as a line of
// text and the call is dropped, so a run goes on and can be judged afterwards.
struct CheckingAllocator::State {
  mutable std::mutex mutex;
  arena::Arena arena;
  std::vector<std::string> faults;
  AllocatorStats stats;
  uint64_t requests_until_failure = 0; // 0: never fail
  uint64_t limit = 0;

  // Faults grow the C library's heap, which must not outgrow what was set
  // aside before the call: past a few hundred, one line says more came.
  void note_fault(std::string line) {
    constexpr size_t kMostFaults = 256;
    // The list stops at 257 entries: 256 faults, then the closing line, after which neither branch
    // matches.
    if (faults.size() < kMostFaults)
      faults.push_back(std::move(line));
    else if (faults.size() == kMostFaults)
      faults.push_back("further faults were not listed");
  }

  // Called with the mutex held: true when this request must fail.
  bool refuse(uint64_t growth) {
    // With a count of 2, the first request lowers it to 1 and passes, the second reaches 0 and
    // fails. It then rests at 0, so later requests pass again.
    if (requests_until_failure != 0 && --requests_until_failure == 0)
      return true;
    // Reaching the limit exactly is allowed: with 80 bytes live and a limit of 100, growth of 20
    // passes and 21 is refused.
    return limit != 0 && static_cast<uint64_t>(stats.bytes_live) + growth > limit;
  }
  // A host that never reserved gets the default arena at its first request.
  bool ready() { return arena.reserved() || arena.reserve(default_arena_bytes()); }
};

CheckingAllocator &CheckingAllocator::instance() {
  static CheckingAllocator allocator;
  return allocator;
}

CheckingAllocator::State &CheckingAllocator::state() const {
  static State shared; // never destroyed before the last module call of the process
  return shared;
}

uint64_t default_arena_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, hence the sign checks before the casts; 8 GiB stands in then.
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : uint64_t{8} << 30;
}

uint64_t arena_bytes_for_limit(uint64_t limit) {
  // Room for rounding to size classes and for the blocks a module frees
  // while it holds others: the limit, not the arena, is what a module meets.
  constexpr uint64_t kSlack = uint64_t{64} << 20;
  // Comparing by division first keeps 4 * limit from overflowing. A limit of 1 GiB gives 4 GiB
  // plus 64 MiB.
  return limit > (arena::kMostArenaBytes - kSlack) / 4 ? arena::kMostArenaBytes : 4 * limit + kSlack;
}

bool CheckingAllocator::reserve(uint64_t bytes) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  // An arena already reserved keeps its size, whatever `bytes` asks for, and the answer is still
  // true.
  return s.arena.reserved() || s.arena.reserve(bytes);
}

ArenaPlacement CheckingAllocator::placement() const {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return {s.arena.reserved(), s.arena.fixed(), s.arena.reserved() ? s.arena.size() : 0};
}

// Pointers handed out earlier must not be used or released after this: their blocks are forgotten
// and their addresses will be handed out again.
void CheckingAllocator::reset() {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.arena.clear();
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
// that test, so it is excluded first.
bool valid_alignment(uint64_t align) { return align != 0 && (align & (align - 1)) == 0; }

std::string describe(const char *what, void *block, uint64_t size, uint64_t align) {
  char line[160];
  std::snprintf(line, sizeof line, "%s: block %p, size %llu, alignment %llu", what, block,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
  return line;
}

} // namespace

// The block must later be released with this size and alignment 1, or it counts as a fault.
void *CheckingAllocator::allocate_for_handover(uint64_t size) { return allocate(size, 1, false); }

void *CheckingAllocator::allocate(uint64_t size, uint64_t align, bool zeroed) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  // Checked before refuse(), so a malformed request does not use up the injected-failure
  // countdown.
  if (size == 0 || !valid_alignment(align)) {
    s.note_fault(describe("allocation with size 0 or a bad alignment", nullptr, size, align));
    return nullptr;
  }
  if (s.refuse(size) || !s.ready())
    return nullptr;
  void *block = s.arena.allocate(size, align, zeroed);
  if (block == nullptr)
    return nullptr;
  s.stats.allocations++;
  s.stats.blocks_live++;
  s.stats.bytes_live += static_cast<int64_t>(size);
  s.stats.bytes_requested += size;
  return block;
}

void *CheckingAllocator::reallocate(void *block, uint64_t old_size, uint64_t align, uint64_t new_size) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  uint64_t size = 0, block_align = 0;
  // Null is not a live block either, so reallocating it is a fault and not a fresh allocation.
  if (!s.arena.lookup(block, size, block_align)) {
    s.note_fault(describe("reallocation of an unknown block", block, old_size, align));
    return nullptr;
  }
  if (size != old_size || block_align != align || new_size == 0) {
    s.note_fault(describe("reallocation with the wrong size or alignment", block, old_size, align));
    return nullptr;
  }
  // Only the growth counts against the limit, but a shrink still counts as a request for the
  // injected failure.
  if (s.refuse(new_size > old_size ? new_size - old_size : 0))
    return nullptr;
  void *moved = block;
  if (!s.arena.resize_in_place(block, new_size)) {
    // The new block is obtained while the old one is still live, so on failure the caller keeps
    // its data untouched.
    if ((moved = s.arena.allocate(new_size, align, false)) == nullptr)
      return nullptr;
    // Must come before the release, which may give the old block's pages back to the kernel.
    std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
    s.arena.release(block);
  }
  s.stats.reallocations++;
  s.stats.bytes_live += static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size);
  if (new_size > old_size)
    s.stats.bytes_requested += new_size - old_size;
  return moved;
}

void CheckingAllocator::release(void *block, uint64_t size, uint64_t align) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  uint64_t held = 0, held_align = 0;
  // Releasing clears the block's live mark, so a second release ends here unless the address has
  // been handed out again meanwhile.
  if (!s.arena.lookup(block, held, held_align)) {
    s.note_fault(describe("release of an unknown or already released block", block, size, align));
    return;
  }
  if (held != size || held_align != align) {
    s.note_fault(describe("release with the wrong size or alignment", block, size, align));
    return; // keep it live: the leak shows too
  }
  s.arena.release(block);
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
  for (void *block : s.arena.live_blocks()) {
    uint64_t size = 0, align = 0;
    s.arena.lookup(block, size, align);
    lines.push_back(describe("live", block, size, align));
  }
  return lines;
}

namespace {
// Atomic because the failure handler reads it without taking the allocator's mutex; a hook can
// therefore query the allocator without deadlock.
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
  // The longest line, with two 20-digit numbers, is 88 characters, so it fits and `length` never
  // exceeds the buffer.
  const int length = std::snprintf(line, sizeof line, "memory allocation of %llu bytes (alignment %llu) failed\n",
                                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
  // Written straight to the descriptor, since _exit flushes no stdio buffers and runs no
  // destructors.
  if (length > 0)
    (void)!::write(2, line, static_cast<size_t>(length));
  ::_exit(zun_host::kAllocationFailureExitStatus);
}

} // extern "C"
