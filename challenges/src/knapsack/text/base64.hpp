// Base64 with the standard alphabet and '=' padding, strict on reading: only
// canonical text (a length that is a multiple of 4, padding only at the end,
// unused bits zero) is accepted, so every Solution has exactly one text.
#pragma once

#include <string>
#include <string_view>

namespace zun_challenges::knapsack::text {

std::string base64_encode(std::string_view bytes);
// false with a message naming the fault; `bytes` then holds nothing of use.
bool base64_decode(std::string_view text, std::string &bytes, std::string &fault);

} // namespace zun_challenges::knapsack::text
