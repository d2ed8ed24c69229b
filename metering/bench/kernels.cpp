// Benchmark kernels, built three ways from this one source: plain, metered by
// the pass, and plain with a bare commit at every return of the recursion (the
// floor that any metering of that kernel pays). Exports zun_bench_run only.
// The memory kernels call the C library's functions when plain and the
// module's own metered ones when metered.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "zun/host_allocator.hpp"

#ifdef ZUN_BENCH_COMMIT_FLOOR
#include "zun/metering_names.h"
extern "C" {
[[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]] extern __thread int64_t fuel_used
    asm(ZUN_METERING_FUEL_USED);
[[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]] extern __thread uint64_t signature_part
    asm(ZUN_METERING_SIGNATURE_PART);
[[gnu::visibility("hidden")]] void commit_tls() asm(ZUN_METERING_COMMIT);
}
#endif

namespace {

// A loop-carried xorshift: no memory traffic, no vectorising.
[[gnu::noinline]] uint64_t tight_loop(uint64_t n) {
  uint64_t x = 0x9e3779b97f4a7c15u, sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    sum += x;
  }
  return sum;
}

// A byte-class state machine over unpredictable input, as a tokenizer runs.
[[gnu::noinline]] uint64_t branchy_loop(uint64_t n) {
  zun::host_vector<uint8_t> bytes(n);
  uint64_t x = 88172645463325252u;
  static constexpr char alphabet[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', ' ', ' ', ',', 'a', 'b', '"'};
  for (uint8_t &byte : bytes) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<uint8_t>(alphabet[x >> 60]);
  }
  uint64_t words = 0, digits = 0, number = 0, state = 0;
  for (uint8_t c : bytes) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + (c - '0');
      ++digits;
      state = 1;
    } else if (c == ' ') {
      words += state != 0;
      number ^= words;
      state = 0;
    } else if (c == ',') {
      words += number & 3;
      number = 0;
      state = 2;
    } else {
      number += c;
      state = 3;
    }
  }
  return words * 31 + digits + number + state;
}

// Fibonacci with the second recursive call already turned into the loop that
// the optimizer makes of it, so that the floor's commit cannot change the shape.
[[gnu::noinline]] uint64_t fib(uint64_t n) {
  uint64_t result = 0;
  for (; n >= 2; n -= 2)
    result += fib(n - 1);
  result += n;
#ifdef ZUN_BENCH_COMMIT_FLOOR
  fuel_used += 1;
  signature_part ^= 0x9e3779b97f4a7c15u;
  commit_tls();
#endif
  return result;
}

[[gnu::noinline]] uint64_t containers(uint64_t n) {
  zun::host_vector<uint64_t> values;
  uint64_t x = 0x2545f4914f6cdd1du;
  for (uint64_t i = 0; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    values.push_back(x * 0x2545f4914f6cdd1du);
  }
  std::sort(values.begin(), values.end());
  std::map<uint64_t, uint64_t, std::less<>, zun::host_allocator<std::pair<const uint64_t, uint64_t>>> counts;
  const uint64_t buckets = n / 4 + 1;
  for (uint64_t i = 0; i < n; ++i)
    counts[values[i] % buckets] += i;
  uint64_t sum = 0;
  for (const auto &[key, count] : counts)
    sum = sum * 31 + key + count;
  return sum;
}

// Blocks of the largest size and a byte of room, filled once: the source and
// its mirror, which only memcmp reads, and the target that the others write.
constexpr uint64_t kMemoryBytes = (1u << 20) + 64;
alignas(64) uint8_t source[kMemoryBytes];
alignas(64) uint8_t mirror[kMemoryBytes];
alignas(64) uint8_t target[kMemoryBytes];

void fill_once() {
  static bool filled = false;
  if (filled)
    return;
  for (uint64_t i = 0; i < kMemoryBytes; ++i)
    source[i] = mirror[i] = target[i] = static_cast<uint8_t>(1 + i % 251);
  filled = true;
}

// One call of the function on `size` bytes; the size is not known to the compiler.
[[gnu::noinline]] uint64_t memory_kernel(int kernel, uint64_t size) {
  fill_once();
  switch (kernel) {
  case 4:
    std::memcpy(target, source, size);
    return target[size - 1];
  case 5:
    std::memmove(target + 1, target, size);
    return target[size];
  case 6:
    std::memset(target, static_cast<int>(size), size);
    return target[size - 1];
  case 7:
    return static_cast<uint64_t>(std::memcmp(source + 1, mirror + 1, size));
  default: {
    const uint8_t kept = source[size - 1];
    source[size - 1] = 0;
    const uint64_t length = std::strlen(reinterpret_cast<const char *>(source));
    source[size - 1] = kept;
    return length;
  }
  }
}

} // namespace

extern "C" [[gnu::visibility("default")]] uint64_t zun_bench_run(int kernel, uint64_t size) {
  switch (kernel) {
  case 0:
    return tight_loop(size);
  case 1:
    return branchy_loop(size);
  case 2:
    return fib(size);
  case 3:
    return containers(size);
  case 4:
  case 5:
  case 6:
  case 7:
  case 8:
    return memory_kernel(kernel, size);
  default:
    return 0;
  }
}
