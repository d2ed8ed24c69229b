// The host allocator's arena: size classes with free lists for small and
// medium blocks, first fit with coalescing for large ones, a bump pointer
// behind both. Nothing here asks the C library for memory, so a module's run
// needs no mapping beyond the one reserved before the call.
#include "arena.hpp"

#include <array>
#include <cstring>
#include <sys/mman.h>

namespace zun_host::arena {
namespace {

constexpr uint64_t kGranule = 16;
constexpr uint64_t kPage = 4096;
// Chunks above this (header included) are large: page-granular, coalesced.
constexpr uint64_t kLargeThreshold = uint64_t{1} << 20;
constexpr uint8_t kLargeClass = 0xff;
// Free large chunks from this size on give their pages back.
constexpr uint64_t kGiveBackBytes = uint64_t{32} << 20;

// Sits right before every block the arena hands out.
struct Header {
  uint64_t size;
  uint32_t lead; // from the chunk's start to the block
  uint8_t size_class;
  uint8_t align_log2;
  uint16_t unused;
};
static_assert(sizeof(Header) == kGranule);

// Chunk sizes of the small and medium classes: every 16 bytes up to 1 KiB,
// then a quarter more each, so that rounding wastes at most a fifth.
struct ClassTable {
  std::array<uint64_t, 96> bytes{};
  size_t count = 0;
};
constexpr ClassTable make_classes() {
  ClassTable table;
  for (uint64_t size = 32; size <= 1024; size += kGranule)
    table.bytes[table.count++] = size;
  for (uint64_t size = 1024; size < kLargeThreshold;) {
    size = (size + size / 4 + kGranule - 1) / kGranule * kGranule;
    table.bytes[table.count++] = size < kLargeThreshold ? size : kLargeThreshold;
  }
  return table;
}
constexpr ClassTable kClasses = make_classes();
static_assert(kClasses.count <= kClasses.bytes.size());
static_assert(kClasses.bytes[kClasses.count - 1] == kLargeThreshold);

// The smallest class that holds `bytes`.
size_t class_of(uint64_t bytes) {
  if (bytes <= 1024)
    return bytes <= 32 ? 0 : (bytes - 32 + kGranule - 1) / kGranule;
  size_t low = (1024 - 32) / kGranule, high = kClasses.count - 1;
  while (low < high) {
    const size_t mid = (low + high) / 2;
    if (kClasses.bytes[mid] >= bytes)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) & ~(to - 1); }

uint8_t log2_of(uint64_t power) { return static_cast<uint8_t>(__builtin_ctzll(power)); }

Header &header_of(uintptr_t block) { return *reinterpret_cast<Header *>(block - sizeof(Header)); }

// What a chunk must hold for a block of `size` bytes at `align`, whatever the
// chunk's own alignment: the class of a request never depends on where it lands.
uint64_t small_need(uint64_t size, uint64_t align) { return size + (align > kGranule ? align : kGranule); }
// Large chunks keep their own size in their first word: the block's header
// comes after it.
uint64_t large_need(uint64_t size, uint64_t align) {
  return round_up(size + (align > kGranule ? align : kGranule) + kGranule, kPage);
}

// A free large chunk: its size, then the next free one.
struct LargeChunk {
  uint64_t bytes;
  uintptr_t next;
};
LargeChunk &large_at(uintptr_t chunk) { return *reinterpret_cast<LargeChunk *>(chunk); }

void *map_at(uintptr_t address, uint64_t bytes, bool &placed) {
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void *mapped =
      ::mmap(reinterpret_cast<void *>(address), bytes, PROT_READ | PROT_WRITE, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
  placed = mapped == reinterpret_cast<void *>(address);
  if (mapped != MAP_FAILED && !placed) // a kernel without the flag took it as a hint
    ::munmap(mapped, bytes);
  if (placed)
    return mapped;
  mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, kFlags, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

void forget_pages(uintptr_t from, uintptr_t to) {
  from = round_up(from, kPage);
  if (to > from)
    ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

} // namespace

bool Arena::reserve(uint64_t bytes) {
  bytes = round_up(bytes < kLargeThreshold ? kLargeThreshold : bytes, kPage);
  if (bytes > kMostArenaBytes)
    bytes = kMostArenaBytes;
  // Under a limit on the address space, the most that it allows.
  bool placed = false;
  void *heap = nullptr;
  for (; (heap = map_at(kArenaBase, bytes, placed)) == nullptr; bytes = round_up(bytes / 2, kPage))
    if (bytes <= kLargeThreshold)
      return false;
  const uint64_t map_bytes = round_up(bytes / kGranule / 8, kPage);
  bool map_placed = false;
  void *map = map_at(kLiveMapBase, map_bytes, map_placed);
  if (map == nullptr) {
    ::munmap(heap, bytes);
    return false;
  }
  base_ = top_ = touched_ = reinterpret_cast<uintptr_t>(heap);
  end_ = base_ + bytes;
  live_map_ = static_cast<uint8_t *>(map);
  return true;
}

void Arena::set_live(uintptr_t block, bool live) {
  const uint64_t granule = (block - base_) / kGranule;
  const uint8_t bit = static_cast<uint8_t>(1u << (granule & 7));
  if (live)
    live_map_[granule >> 3] |= bit;
  else
    live_map_[granule >> 3] &= static_cast<uint8_t>(~bit);
}

bool Arena::is_live(uintptr_t block) const {
  const uint64_t granule = (block - base_) / kGranule;
  return (live_map_[granule >> 3] >> (granule & 7)) & 1;
}

// A chunk of `bytes` from the bump region; large chunks start on a page.
uintptr_t Arena::take(uint64_t bytes, uint64_t chunk_align) {
  const uintptr_t chunk = round_up(top_, chunk_align);
  if (chunk > end_ || end_ - chunk < bytes)
    return 0;
  top_ = chunk + bytes;
  return chunk;
}

void *Arena::allocate(uint64_t size, uint64_t align, bool zeroed) {
  if (base_ == 0 || size == 0 || size > end_ - base_ || align > (uint64_t{1} << 31))
    return nullptr;
  uintptr_t chunk = 0;
  uint64_t lead_from = kGranule; // the block's header follows this much of the chunk
  uint8_t size_class = kLargeClass;
  bool fresh = false;
  const uint64_t small = small_need(size, align);
  if (small <= kLargeThreshold) {
    size_class = static_cast<uint8_t>(class_of(small));
    if (uintptr_t &head = free_lists_[size_class]; head != 0) {
      chunk = head;
      std::memcpy(&head, reinterpret_cast<void *>(chunk), sizeof head);
    } else if ((chunk = take(kClasses.bytes[size_class], kGranule)) == 0) {
      return nullptr;
    } else {
      fresh = chunk >= touched_;
    }
  } else {
    const uint64_t need = large_need(size, align);
    // First fit, the tail of a larger chunk staying free.
    for (uintptr_t *link = &large_free_; *link != 0; link = &large_at(*link).next) {
      LargeChunk &found = large_at(*link);
      if (found.bytes < need)
        continue;
      chunk = *link;
      if (found.bytes > need) {
        const uintptr_t rest = chunk + need;
        large_at(rest) = {found.bytes - need, found.next};
        *link = rest;
      } else {
        *link = found.next;
      }
      break;
    }
    if (chunk == 0) {
      if ((chunk = take(need, kPage)) == 0)
        return nullptr;
      fresh = chunk >= touched_;
    }
    large_at(chunk).bytes = need;
    lead_from = 2 * kGranule;
  }
  if (top_ > touched_)
    touched_ = top_;
  const uintptr_t block = round_up(chunk + lead_from, align > kGranule ? align : kGranule);
  Header &header = header_of(block);
  header = {size, static_cast<uint32_t>(block - chunk), size_class, log2_of(align), 0};
  set_live(block, true);
  if (zeroed && !fresh)
    std::memset(reinterpret_cast<void *>(block), 0, size);
  return reinterpret_cast<void *>(block);
}

bool Arena::lookup(const void *pointer, uint64_t &size, uint64_t &align) const {
  const auto block = reinterpret_cast<uintptr_t>(pointer);
  if (base_ == 0 || block < base_ + kGranule || block >= top_ || block % kGranule != 0 || !is_live(block))
    return false;
  const Header &header = header_of(block);
  size = header.size;
  align = uint64_t{1} << header.align_log2;
  return true;
}

void Arena::release(void *pointer) {
  const auto block = reinterpret_cast<uintptr_t>(pointer);
  const Header header = header_of(block);
  set_live(block, false);
  const uintptr_t chunk = block - header.lead;
  if (header.size_class != kLargeClass) {
    std::memcpy(reinterpret_cast<void *>(chunk), &free_lists_[header.size_class], sizeof(uintptr_t));
    free_lists_[header.size_class] = chunk;
    return;
  }
  give_back_large(chunk, large_at(chunk).bytes);
}

// Into the address-ordered list, merged with free neighbours; a chunk that
// ends at the bump pointer lowers it instead. The pages of a very large one
// go back to the kernel; smaller ones stay for the next block, as the C
// library's heap keeps them (handing them back and faulting them in again
// costs a program that grows and frees vectors more than it saves).
void Arena::give_back_large(uintptr_t chunk, uint64_t bytes) {
  uintptr_t *link = &large_free_;
  uintptr_t before = 0;
  while (*link != 0 && *link < chunk) {
    before = *link;
    link = &large_at(*link).next;
  }
  uintptr_t after = *link;
  if (after != 0 && chunk + bytes == after) {
    bytes += large_at(after).bytes;
    after = large_at(after).next;
  }
  if (before != 0 && before + large_at(before).bytes == chunk) {
    chunk = before;
    bytes += large_at(before).bytes;
    // Unlink `before` too: it is re-entered below as the merged chunk.
    link = &large_free_;
    while (*link != before)
      link = &large_at(*link).next;
  }
  if (chunk + bytes == top_) {
    *link = after;
    if (round_up(touched_, kPage) - chunk >= kGiveBackBytes) {
      forget_pages(chunk, round_up(touched_, kPage));
      touched_ = round_up(chunk, kPage);
    }
    top_ = chunk;
    return;
  }
  if (bytes >= kGiveBackBytes)
    forget_pages(chunk + kPage, chunk + bytes);
  large_at(chunk) = {bytes, after};
  *link = chunk;
}

bool Arena::resize_in_place(void *pointer, uint64_t new_size) {
  const auto block = reinterpret_cast<uintptr_t>(pointer);
  Header &header = header_of(block);
  const uint64_t align = uint64_t{1} << header.align_log2;
  const uintptr_t chunk = block - header.lead;
  if (header.size_class != kLargeClass) {
    const uint64_t small = small_need(new_size, align);
    if (small > kLargeThreshold || class_of(small) != header.size_class)
      return false;
    header.size = new_size;
    return true;
  }
  const uint64_t need = large_need(new_size, align);
  LargeChunk &own = large_at(chunk);
  if (need <= own.bytes && need > own.bytes / 2) {
    header.size = new_size;
    return true;
  }
  // The last chunk before the bump pointer grows into it.
  if (need > own.bytes && chunk + own.bytes == top_ && end_ - chunk >= need) {
    top_ = chunk + need;
    if (top_ > touched_)
      touched_ = top_;
    own.bytes = need;
    header.size = new_size;
    return true;
  }
  return false;
}

std::vector<void *> Arena::live_blocks() const {
  std::vector<void *> blocks;
  for (uintptr_t block = base_ + kGranule; block < top_; block += kGranule)
    if (is_live(block))
      blocks.push_back(reinterpret_cast<void *>(block));
  return blocks;
}

void Arena::unreserve() {
  if (base_ == 0)
    return;
  ::munmap(reinterpret_cast<void *>(base_), end_ - base_);
  ::munmap(live_map_, round_up((end_ - base_) / kGranule / 8, kPage));
  *this = Arena();
}

void Arena::clear() {
  if (base_ == 0)
    return;
  forget_pages(base_, round_up(touched_, kPage));
  forget_pages(reinterpret_cast<uintptr_t>(live_map_),
               reinterpret_cast<uintptr_t>(live_map_) +
                   round_up((touched_ - base_ + kGranule * 8 - 1) / (kGranule * 8), kPage));
  top_ = touched_ = base_;
  std::memset(free_lists_, 0, sizeof free_lists_);
  large_free_ = 0;
}

} // namespace zun_host::arena
