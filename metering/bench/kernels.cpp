// Benchmark kernels, built three ways from this one source: plain, metered by
// the pass, and plain with a bare commit at every return of the recursion (the
// floor that any metering of that kernel pays). Exports zun_bench_prepare,
// which builds a kernel's input outside what is measured, and zun_bench_run.
// Plain and floor are built as a module is, without the pass: the same libc++
// and the module's own memory and string functions, so that the memory
// kernels, too, measure the metering of one function.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "grasp_tabu/search.hpp"
#include "knapsack/mod.hpp"
#include "zun/abi.h"
#include "zun_memory/host_allocator.hpp"

#ifdef ZUN_BENCH_COMMIT_FLOOR
#include "zun_metering/metering_names.h"
extern "C" {
[[gnu::visibility("hidden"),
  gnu::tls_model("initial-exec")]] extern __thread int64_t fuel_used asm(ZUN_METERING_FUEL_USED);
[[gnu::visibility("hidden"),
  gnu::tls_model("initial-exec")]] extern __thread uint64_t signature_part asm(ZUN_METERING_SIGNATURE_PART);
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
  static constexpr char alphabet[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ' ', ' ', ',', 'a', 'b', '"'};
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
  case 8:
    std::memcpy(target, source, size);
    return target[size - 1];
  case 9:
    std::memmove(target + 1, target, size);
    return target[size];
  case 10:
    std::memset(target, static_cast<int>(size), size);
    return target[size - 1];
  case 11:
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

uint64_t xorshift(uint64_t &x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

[[gnu::noinline]] uint64_t sort_integers(uint64_t n) {
  zun::host_vector<uint64_t> values(n);
  uint64_t x = 0x853c49e6748fea9bu;
  for (uint64_t &value : values)
    value = xorshift(x);
  std::sort(values.begin(), values.end());
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; i += 997)
    sum = sum * 31 + values[i];
  return sum;
}

// 0/1 knapsack over n items and a capacity of 8n, row by row through an
// (n + 1) x (capacity + 1) table, then the chosen items traced back.
[[gnu::noinline]] uint64_t knapsack_table(uint64_t n) {
  const uint64_t capacity = 8 * n, width = capacity + 1;
  zun::host_vector<uint32_t> weights(n), values(n);
  uint64_t x = 0xda942042e4dd58b5u;
  for (uint64_t i = 0; i < n; ++i) {
    weights[i] = static_cast<uint32_t>(1 + xorshift(x) % 50);
    values[i] = static_cast<uint32_t>(1 + xorshift(x) % 100);
  }
  zun::host_vector<uint32_t> table((n + 1) * width, 0);
  for (uint64_t i = 1; i <= n; ++i) {
    const uint32_t *above = &table[(i - 1) * width];
    uint32_t *row = &table[i * width];
    const uint64_t w = weights[i - 1];
    for (uint64_t c = 0; c <= capacity; ++c) {
      uint32_t best = above[c];
      if (c >= w && above[c - w] + values[i - 1] > best)
        best = above[c - w] + values[i - 1];
      row[c] = best;
    }
  }
  uint64_t chosen = 0;
  for (uint64_t i = n, c = capacity; i > 0; --i)
    if (table[i * width + c] != table[(i - 1) * width + c]) {
      chosen = chosen * 3 + i;
      c -= weights[i - 1];
    }
  return table[n * width + capacity] + chosen;
}

[[gnu::noinline]] uint64_t hash_map(uint64_t n) {
  std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<>,
                     zun::host_allocator<std::pair<const uint64_t, uint64_t>>>
      map;
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (uint64_t i = 0; i < n; ++i)
    map[xorshift(x) % (2 * n)] += i;
  uint64_t found = 0, sum = 0;
  for (uint64_t i = 0; i < 2 * n; ++i) {
    const auto it = map.find(xorshift(x) % (2 * n));
    if (it != map.end()) {
      ++found;
      sum += it->second;
    }
  }
  return found * 1'000'003 + sum + map.size();
}

namespace knapsack = zun_challenges::knapsack;
namespace grasp_tabu = zun_algorithms::knapsack::grasp_tabu;

std::optional<knapsack::Challenge> instance;
uint64_t saved_solutions = 0;

uint64_t count_solution(void *, const zun_solution *) {
  ++saved_solutions;
  return 0;
}

void generate_instance(uint64_t items) {
  std::array<uint8_t, 32> seed{};
  for (uint8_t k = 0; k < 32; ++k)
    seed[k] = static_cast<uint8_t>(7 * k + 3);
  auto generated = knapsack::generate_instance(seed, knapsack::Track{items, 50});
  if (generated.ok())
    instance = generated.take_value();
}

// A fixed number of rounds, so that the run's length does not depend on when the
// search stalls.
[[gnu::noinline]] uint64_t solve_grasp_tabu(uint64_t items) {
  if (!instance || instance->item_count != items)
    return 0;
  grasp_tabu::Settings settings;
  settings.max_rounds = 60;
  settings.stall_rounds = grasp_tabu::kUnlimited;
  saved_solutions = 0;
  const zun::Status status = grasp_tabu::search(*instance, settings, {reinterpret_cast<uint64_t>(&count_solution), 0});
  return status.ok() ? saved_solutions : 0;
}

} // namespace

extern "C" [[gnu::visibility("default")]] void zun_bench_prepare(int kernel, uint64_t size) {
  if (kernel == 7)
    generate_instance(size);
}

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
    return sort_integers(size);
  case 5:
    return knapsack_table(size);
  case 6:
    return hash_map(size);
  case 7:
    return solve_grasp_tabu(size);
  case 8:
  case 9:
  case 10:
  case 11:
  case 12:
    return memory_kernel(kernel, size);
  default:
    return 0;
  }
}
