// libFuzzer target for the Track text reader: anything it accepts writes back
// to a text that reads the same.
//   track_text_fuzz [corpus dir] (built with ZUN_FUZZ; ctest runs it briefly)
#include <string_view>

#include "fuzz_support.hpp"
#include "knapsack/text_forms.hpp"

using namespace zun_challenges::knapsack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    auto track = track_from_text(std::string_view(reinterpret_cast<const char *>(data), size));
    if (track.ok()) {
      auto again = track_from_text(track_to_text(track.value()));
      if (!again.ok() || !(again.value() == track.value()))
        knapsack_fuzz::fault("Track round trip");
    }
  }
  knapsack_fuzz::expect_heap_clean();
  return 0;
}
