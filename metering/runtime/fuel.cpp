// Placeholder until the runtime lands: the two exported globals.
#include <cstdint>
extern "C" {
[[gnu::visibility("default")]] int64_t __fuel_remaining = 10000;
[[gnu::visibility("default")]] uint64_t __runtime_signature = 0x5a554e2d4d455445ull;
}
