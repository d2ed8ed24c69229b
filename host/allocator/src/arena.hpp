// The memory behind the host allocator: one reservation at a fixed address,
// carved with a placement that depends only on the sequence of requests, so
// that every address a module is handed is the same on every run. Not
// thread-safe: the checking allocator holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zun_host::arena {

// Where the arena and its map of live blocks lie when the address is free.
// Far from where the kernel places executables, libraries and the stack, and
// outside the sanitizers' shadow.
inline constexpr uintptr_t kArenaBase = 0x200000000000;
inline constexpr uintptr_t kLiveMapBase = 0x1c0000000000;
inline constexpr uint64_t kMostArenaBytes = uint64_t{16} << 40;

class Arena {
public:
  // Reserves `bytes` of address space (rounded up to pages); nothing is
  // committed until touched. Under a limit on the address space, less: the
  // most it allows. False when not even a MiB could be reserved.
  bool reserve(uint64_t bytes);
  bool reserved() const { return base_ != 0; }
  // Whether the reservation lies at kArenaBase (else where the kernel chose).
  bool fixed() const { return base_ == kArenaBase; }
  uint64_t size() const { return end_ - base_; }

  // A block of `size` bytes aligned to `align` (a power of two), or nullptr
  // when the arena has no room. `zeroed` clears it.
  void *allocate(uint64_t size, uint64_t align, bool zeroed);
  // True when `block` starts a live block: its size and alignment then come back.
  bool lookup(const void *block, uint64_t &size, uint64_t &align) const;
  void release(void *block);
  // Grows or shrinks in place when the block's chunk allows, else nullptr
  // (the caller then moves it).
  bool resize_in_place(void *block, uint64_t new_size);
  // Every live block's address, in address order.
  std::vector<void *> live_blocks() const;
  // Forgets every block and returns the touched memory to the kernel.
  void clear();
  // Gives the reservation back (tests: another arena may take the address).
  void unreserve();

private:
  struct Chunk;
  uintptr_t take(uint64_t chunk_bytes, uint64_t align_for_large);
  void give_back_large(uintptr_t chunk, uint64_t bytes);
  void set_live(uintptr_t block, bool live);
  bool is_live(uintptr_t block) const;

  uintptr_t base_ = 0, end_ = 0;
  uintptr_t top_ = 0;           // next free byte of the bump region
  uintptr_t touched_ = 0;       // below it memory may hold old data
  uint8_t *live_map_ = nullptr; // one bit per 16-byte granule: a live block starts there
  static constexpr size_t kClassCount = 96;
  uintptr_t free_lists_[kClassCount] = {};
  uintptr_t large_free_ = 0; // address-ordered list of free large chunks
};

} // namespace zun_host::arena
