// The standard QKP benchmark text format (the Billionnet-Soutif instance files),
// read into a Challenge for host-side tools: the reference, n, the n linear
// profits, the upper triangle of pair profits row by row, the constraint type,
// the capacity, the n weights, then free comment text.
#pragma once

#include <string_view>

#include "knapsack/records.hpp"
#include "zun/error_report.hpp"

namespace zun_challenges::knapsack {

// Whether an instance file holds QKP text rather than Challenge JSON: its first
// byte after whitespace is anything but an opening brace.
bool looks_like_qkp_text(std::string_view text);

// The instance the text describes: max_weight is its capacity, the seed is all
// zeros, and each pair profit stands at [i][j] and [j][i] (diagonal 0). Every
// fault is an ErrorReport naming its line and column and what was expected;
// nothing is truncated or guessed, and no size is trusted before the text has
// room for it.
zun::Result<Challenge> challenge_from_qkp_text(std::string_view text);

} // namespace zun_challenges::knapsack
