// Runs the functions of one differential-test library and prints what each call
// returned and, when the library is metered, the fuel it spent and the part it
// folded into the signature, so that builds of one source can be compared line
// by line.
//   differential_host LIBRARY INPUT...
// calls every function the library counts on every input, in that order.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <vector>

namespace {

// What a differential-test library exports.
using count_fn = uint32_t (*)();
using call_fn = uint64_t (*)(uint32_t function, uint64_t input);

// No program of the tests comes near it, and a commit can never overdraw it.
constexpr int64_t kBudget = INT64_MAX / 2;

template <class T> T symbol(void *handle, const char *name, const char *library) {
  void *address = ::dlsym(handle, name);
  if (address == nullptr) {
    std::fprintf(stderr, "differential_host: %s does not export %s\n", library, name);
    std::exit(2);
  }
  return reinterpret_cast<T>(address);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: differential_host LIBRARY INPUT...\n");
    return 2;
  }
  std::vector<uint64_t> inputs;
  for (int i = 2; i < argc; ++i) {
    char *end = nullptr;
    inputs.push_back(std::strtoull(argv[i], &end, 0));
    if (end == argv[i] || *end != '\0') {
      std::fprintf(stderr, "differential_host: not an input: %s\n", argv[i]);
      return 2;
    }
  }
  void *handle = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "differential_host: cannot load %s: %s\n", argv[1], ::dlerror());
    return 2;
  }
  const auto count = symbol<count_fn>(handle, "zun_diff_functions", argv[1]);
  const auto call = symbol<call_fn>(handle, "zun_diff_call", argv[1]);
  // A plain build has neither.
  auto *fuel = static_cast<int64_t *>(::dlsym(handle, "__fuel_remaining"));
  auto *signature = static_cast<uint64_t *>(::dlsym(handle, "__runtime_signature"));
  if ((fuel == nullptr) != (signature == nullptr)) {
    std::fprintf(stderr, "differential_host: %s exports only one of the metering globals\n", argv[1]);
    return 2;
  }
  if (fuel != nullptr)
    *fuel = kBudget;

  const uint32_t functions = count();
  for (uint64_t input : inputs)
    for (uint32_t f = 0; f < functions; ++f) {
      const int64_t fuel_before = fuel != nullptr ? *fuel : 0;
      const uint64_t signature_before = signature != nullptr ? *signature : 0;
      const uint64_t result = call(f, input);
      // The program's own output, if any, comes before the line about it.
      std::fflush(stdout);
      if (fuel != nullptr)
        std::printf("call %" PRIu32 " %" PRIu64 " result %" PRIu64 " fuel %" PRId64 " signature %016" PRIx64 "\n", f,
                    input, result, fuel_before - *fuel, signature_before ^ *signature);
      else
        std::printf("call %" PRIu32 " %" PRIu64 " result %" PRIu64 "\n", f, input, result);
      std::fflush(stdout);
    }
  return 0;
}
