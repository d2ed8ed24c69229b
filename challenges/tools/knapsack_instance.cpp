// knapsack_instance: prints the instance a seed and a track generate, as the
// Challenge JSON text, for cross-checks against independent transcriptions.
//   knapsack_instance <64 hex digit seed> "item_count=N,nonzero_percent=P"
// Exit status 0 on success, 1 when generation refuses (message on stderr), 2 on bad arguments.
#include <cstdio>
#include <string>

#include "knapsack/mod.hpp"
#include "knapsack/text_forms.hpp"

namespace knapsack = zun_challenges::knapsack;

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <seed as 64 hex digits> <track text>\n", argv[0]);
    return 2;
  }
  auto seed = knapsack::seed_from_hex(argv[1]);
  if (!seed) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(seed.error().message().size()), seed.error().message().data());
    return 2;
  }
  auto track = knapsack::track_from_text(argv[2]);
  if (!track) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(track.error().message().size()), track.error().message().data());
    return 2;
  }
  auto challenge = knapsack::generate_instance(seed.value(), track.value());
  if (!challenge) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(challenge.error().message().size()),
                 challenge.error().message().data());
    return 1;
  }
  const std::string text = knapsack::challenge_to_json_text(challenge.value());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
