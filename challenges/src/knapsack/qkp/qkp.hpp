// The QKP benchmark text formats, read into a Challenge for host-side tools.
// One instance (the Billionnet-Soutif files): the reference, n, the n linear
// profits, the upper triangle of pair profits row by row, the constraint type,
// the capacity, the n weights, then free comment text. One graph with several
// capacities (the large collection): "n m type", m lines "i j profit" (i = j
// gives item i's own profit), the n weights, then the capacities.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knapsack/records.hpp"
#include "zun_foundation/error_report.hpp"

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

// Whether QKP text is the graph form: its first token is a bare number (the
// one-instance form starts with a reference name).
bool looks_like_qkp_graph_text(std::string_view text);

// The graph form with its capacity_index-th capacity (from 0); without an index
// the text must hold exactly one. Profits are whole numbers even for the float
// type ("64.000000"); a pair or an own profit named twice, an index out of
// range or a fraction is refused, with the line and column where it stands.
zun::Result<Challenge> challenge_from_qkp_graph_text(std::string_view text, std::optional<uint64_t> capacity_index);

// Either form, as looks_like_qkp_graph_text tells them apart; the one-instance
// form has only capacity 0.
zun::Result<Challenge> challenge_from_qkp_file_text(std::string_view text, std::optional<uint64_t> capacity_index);

} // namespace zun_challenges::knapsack
