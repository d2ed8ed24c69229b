// Shared by the reader fuzz targets: a leak or a failed round trip is a crash,
// so libFuzzer reports it with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "zun_host/checking_allocator.hpp"

namespace knapsack_fuzz {

[[noreturn]] inline void fault(const char *what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::abort();
}

// Every block the reader obtained is back, and the allocator saw no misuse.
inline void expect_heap_clean() {
  auto &allocator = zun_host::CheckingAllocator::instance();
  if (allocator.stats().blocks_live != 0)
    fault("a block outlived the reader");
  if (!allocator.faults().empty())
    fault(allocator.faults().front().c_str());
}

} // namespace knapsack_fuzz
