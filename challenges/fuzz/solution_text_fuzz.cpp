// libFuzzer target for the Solution text reader (base64, zlib, serialisation):
// no input crashes it, leaks, or makes it hold memory its data does not fill;
// an accepted solution writes back to a text that reads equal.
//   solution_text_fuzz [corpus dir] (built with ZUN_FUZZ; ctest runs it briefly)
#include <string_view>

#include "fuzz_support.hpp"
#include "knapsack/text_forms.hpp"

using namespace zun_challenges::knapsack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    auto solution = solution_from_text(std::string_view(reinterpret_cast<const char *>(data), size));
    if (solution.ok()) {
      auto text = solution_to_text(solution.value());
      if (!text.ok())
        knapsack_fuzz::fault("Solution writer");
      auto again = solution_from_text(text.value());
      if (!again.ok() || !(again.value() == solution.value()))
        knapsack_fuzz::fault("Solution round trip");
    }
  }
  knapsack_fuzz::expect_heap_clean();
  return 0;
}
