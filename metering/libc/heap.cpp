// The module's own C heap: malloc and its kin, hidden inside the module and
// routed through the memory accounting to the host's allocator, so that the C++
// runtime's operator new, exception objects and exception globals are counted
// like every other block. A small header before each block keeps the size asked
// for and the alignment obtained, so every release hands the host back exactly
// the size and alignment it gave.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "zun_memory/memory.hpp"

namespace {

// What malloc promises: the alignment of max_align_t.
constexpr uint64_t kDefaultAlign = 16;

struct block_header {
  uint64_t size;  // as the caller asked
  uint64_t align; // of the host block; the header sits `align` bytes into it
};
static_assert(sizeof(block_header) == kDefaultAlign);

bool is_power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

block_header *header_of(void *block) { return static_cast<block_header *>(block) - 1; }

// The host block holds the header in its first `align` bytes (the last 16 of
// them), then the caller's bytes.
void *host_block_of(void *block, const block_header &header) { return static_cast<uint8_t *>(block) - header.align; }

void *obtain(uint64_t size, uint64_t align, bool zeroed) {
  if (align < kDefaultAlign)
    align = kDefaultAlign;
  if (size > UINT64_MAX - align)
    return nullptr;
  const uint64_t host_size = size + align;
  void *host = zeroed ? zun::memory::allocate_zeroed(host_size, align) : zun::memory::allocate(host_size, align);
  if (host == nullptr)
    return nullptr;
  void *block = static_cast<uint8_t *>(host) + align;
  *header_of(block) = {size, align};
  return block;
}

void release(void *block) {
  const block_header header = *header_of(block);
  zun::memory::release(host_block_of(block, header), header.size + header.align, header.align);
}

} // namespace

extern "C" {

[[gnu::visibility("hidden")]] void *malloc(size_t size) { return obtain(size, kDefaultAlign, false); }

[[gnu::visibility("hidden")]] void *calloc(size_t count, size_t size) {
  uint64_t bytes = 0;
  if (!zun::memory::array_bytes(count, size, bytes))
    return nullptr;
  return obtain(bytes, kDefaultAlign, true);
}

[[gnu::visibility("hidden")]] void free(void *block) {
  if (block != nullptr)
    release(block);
}

// As the C library's: a null block is malloc, size 0 frees and returns null,
// and on failure the old block stays as it was.
[[gnu::visibility("hidden")]] void *realloc(void *block, size_t size) {
  if (block == nullptr)
    return malloc(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  block_header &header = *header_of(block);
  if (header.align == kDefaultAlign) {
    if (size > UINT64_MAX - kDefaultAlign)
      return nullptr;
    void *host = zun::memory::reallocate(host_block_of(block, header), header.size + kDefaultAlign, kDefaultAlign,
                                         size + kDefaultAlign);
    if (host == nullptr)
      return nullptr;
    void *grown = static_cast<uint8_t *>(host) + kDefaultAlign;
    header_of(grown)->size = size;
    return grown;
  }
  // An over-aligned block keeps no promise of its alignment through realloc.
  void *grown = malloc(size);
  if (grown == nullptr)
    return nullptr;
  // The module's own metered memcpy.
  __builtin_memcpy(grown, block, header.size < size ? header.size : size);
  release(block);
  return grown;
}

[[gnu::visibility("hidden")]] int posix_memalign(void **out, size_t align, size_t size) {
  if (!is_power_of_two(align) || align % sizeof(void *) != 0)
    return EINVAL;
  void *block = obtain(size, align, false);
  if (block == nullptr)
    return ENOMEM;
  *out = block;
  return 0;
}

[[gnu::visibility("hidden")]] void *aligned_alloc(size_t align, size_t size) {
  return is_power_of_two(align) ? obtain(size, align, false) : nullptr;
}

[[gnu::visibility("hidden")]] void *memalign(size_t align, size_t size) { return aligned_alloc(align, size); }

} // extern "C"
