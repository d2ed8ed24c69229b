// The text forms of the knapsack records, for host-side tools only (library
// zun_challenges_text; never linked into a module): Track as
// "item_count=N,nonzero_percent=P", Challenge and SolutionData as JSON objects of
// named fields, Solution as base64 of a zlib-compressed binary serialisation.
// Readers never trust a size the input claims; every fault is an ErrorReport
// whose message names it. Each form has its own header in text/; this one
// brings them all.
#pragma once

#include "knapsack/text/challenge_json.hpp"
#include "knapsack/text/seed_hex.hpp"
#include "knapsack/text/solution_data_json.hpp"
#include "knapsack/text/solution_text.hpp"
#include "knapsack/text/track_text.hpp"
