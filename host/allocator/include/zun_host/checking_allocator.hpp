// The host's heap as modules and host-side libraries see it: the allocator
// symbols of the module interface, backed by an arena reserved at a fixed
// address (never by malloc or a new mapping), with every live block recorded
// so that a wrong size or alignment, a double or unknown release and a leak
// are caught. Tests can inject failures and hosts can cap the bytes held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zun_host {

// Exit status of a process whose module met a failed allocation it could not do without.
inline constexpr int kAllocationFailureExitStatus = 86;

// Called by the allocation-failure handler, before its line on standard error
// and the exit, so that a host can report what it knows first. It must not
// return into the module: the handler ends the process after it.
using AllocationFailureHook = void (*)(uint64_t size, uint64_t align);
void set_allocation_failure_hook(AllocationFailureHook hook);

struct AllocatorStats {
  uint64_t allocations = 0; // successful allocate / allocate zeroed calls
  uint64_t reallocations = 0;
  uint64_t releases = 0;
  int64_t bytes_live = 0; // as the host sees them
  uint64_t blocks_live = 0;
  uint64_t bytes_requested = 0; // sum of sizes of successful allocations and growth of reallocations
};

// Where the arena lies: a host reserves it before any call, else the first
// request reserves default_arena_bytes().
struct ArenaPlacement {
  bool reserved = false;
  bool fixed = false; // at its fixed address, so that block addresses repeat from run to run
  uint64_t bytes = 0;
};
// The machine's physical memory: more than a module could hold.
uint64_t default_arena_bytes();
// Under a limit on the bytes held: enough that the limit, not the arena, is
// what a module meets.
uint64_t arena_bytes_for_limit(uint64_t limit);

class CheckingAllocator {
public:
  static CheckingAllocator &instance();

  // Reserves the arena (address space only) unless it is already; false when
  // no reservation could be made.
  bool reserve(uint64_t bytes);
  ArenaPlacement placement() const;

  // Forget every block, fault, limit and injected failure; the arena stays.
  void reset();
  // The k-th allocation or reallocation from now (1-based) returns null; 0 disables.
  void fail_nth_request(uint64_t k);
  // Requests that would take the live bytes above `bytes` return null; 0 disables.
  void set_limit(uint64_t bytes);
  // Record a block the host obtained itself and hands to the module (a text buffer).
  void *allocate_for_handover(uint64_t size);

  AllocatorStats stats() const;
  // One line per fault seen: wrong size or alignment, unknown or double release.
  std::vector<std::string> faults() const;
  // One line per live block: its size and alignment.
  std::vector<std::string> live_blocks() const;

  // The symbol entry points.
  void *allocate(uint64_t size, uint64_t align, bool zeroed);
  void *reallocate(void *block, uint64_t old_size, uint64_t align, uint64_t new_size);
  void release(void *block, uint64_t size, uint64_t align);

private:
  CheckingAllocator() = default;
  struct State;
  State &state() const;
};

// For tests of what an operation does when memory cannot be had: runs
// `attempt()` with its first request failing, then its second, and so on,
// until an attempt returns true (it succeeded: every request it made was let
// through). Returns how many attempts saw a failure, or nothing when `most`
// attempts all failed.
template <class Attempt>
std::optional<uint64_t> fail_each_request_in_turn(CheckingAllocator &allocator, Attempt attempt, uint64_t most = 1000) {
  for (uint64_t k = 1; k <= most; ++k) {
    allocator.fail_nth_request(k);
    const bool succeeded = attempt();
    allocator.fail_nth_request(0);
    if (succeeded)
      return k - 1;
  }
  return std::nullopt;
}

} // namespace zun_host
