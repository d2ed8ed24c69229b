// libFuzzer target for the streaming Challenge JSON reader: no input crashes
// it or leaks, and an accepted challenge writes back to a text that reads equal.
//   challenge_json_fuzz [corpus dir] (built with ZUN_FUZZ; ctest runs it briefly)
#include <string_view>

#include "fuzz_support.hpp"
#include "knapsack/mod.hpp"
#include "knapsack/text_forms.hpp"

using namespace zun_challenges::knapsack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    auto challenge = challenge_from_json_text(std::string_view(reinterpret_cast<const char *>(data), size));
    if (challenge.ok()) {
      auto again = challenge_from_json_text(challenge_to_json_text(challenge.value()));
      if (!again.ok() || !(again.value() == challenge.value()))
        knapsack_fuzz::fault("Challenge round trip");
      // Evaluation of any small selection stays within the record.
      Solution solution;
      for (uint64_t k = 0; k < 3 && k < size; ++k)
        solution.selected_items.push_back(data[k] % 8);
      (void)evaluate_total_value(challenge.value(), solution);
    }
  }
  knapsack_fuzz::expect_heap_clean();
  return 0;
}
