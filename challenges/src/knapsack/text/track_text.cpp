// The Track's "key=value,key=value" text (host-side).
#include "knapsack/text/track_text.hpp"

#include <charconv>

#include "knapsack/text/json_support.hpp"

namespace zun_challenges::knapsack {
namespace {

using text::decimal;
using text::fail;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Reads digits into out if the value is at most high; otherwise fills fault, which starts with the
// key so that the caller can put its own words before it. After a refusal out may already hold the
// value that was too large.
bool parse_decimal(std::string_view key, std::string_view digits, uint64_t high, uint64_t &out, std::string &fault) {
  bool all_digits = !digits.empty();
  for (char c : digits)
    all_digits = all_digits && c >= '0' && c <= '9';
  // With anything but digits ruled out here, a failure of from_chars can only mean overflow, so
  // one "at most" message serves both that and a value above high.
  if (!all_digits) {
    fault = std::string(key) + " must be a decimal number, found \"" + std::string(digits) + "\"";
    return false;
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (error != std::errc() || end != digits.data() + digits.size() || out > high) {
    fault = std::string(key) + " must be at most " + decimal(high) + ", found " + std::string(digits);
    return false;
  }
  return true;
}

constexpr const char *kTrackForm = "a string of the form 'key=value,key=value'";

} // namespace

zun::Result<Track> track_from_text(std::string_view text) {
  Track track;
  bool has_count = false, has_percent = false;
  std::string fault;
  size_t start = 0;
  // Entries are counted from 1 for the message. After a trailing comma, as in "item_count=5,",
  // start equals the text's length, so entry 2 is empty and is refused for lacking '='; empty text
  // fails likewise at entry 1.
  for (size_t entry = 1;; ++entry) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Splits at the first '=' only: "item_count=1=2" leaves "1=2" as the number, which
    // parse_decimal refuses.
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos)
      return fail(std::string("a Track is ") + kTrackForm + ", but entry " + decimal(entry) + " (\"" +
                  std::string(item) + "\") has no '='");
    const std::string_view key = trim_blanks(item.substr(0, equals));
    const std::string_view number = trim_blanks(item.substr(equals + 1));
    if (key == "item_count") {
      if (has_count)
        return fail("the Track gives item_count twice");
      has_count = true;
      if (!parse_decimal(key, number, UINT64_MAX, track.item_count, fault))
        return fail("the Track's " + fault);
    } else if (key == "nonzero_percent") {
      if (has_percent)
        return fail("the Track gives nonzero_percent twice");
      has_percent = true;
      // parse_decimal writes 64 bits, so the value goes through a local; the bound of 100 makes
      // the narrowing below exact.
      uint64_t percent = 0;
      if (!parse_decimal(key, number, 100, percent, fault))
        return fail("the Track's " + fault);
      track.nonzero_percent = static_cast<uint32_t>(percent);
    } else {
      return fail("unknown Track key \"" + std::string(key) + "\"; the keys are item_count and nonzero_percent");
    }
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  // Flags rather than values show what was given, since item_count=0 is accepted.
  if (!has_count)
    return fail("the Track lacks item_count");
  if (!has_percent)
    return fail("the Track lacks nonzero_percent");
  return track;
}

zun::Result<Track> track_from_json(const nlohmann::json &value) {
  if (!value.is_string())
    return fail(std::string("expected ") + kTrackForm + ", found " + text::kind_of(value));
  return track_from_text(value.get_ref<const std::string &>());
}

std::string track_to_text(const Track &track) {
  return "item_count=" + decimal(track.item_count) + ",nonzero_percent=" + decimal(track.nonzero_percent);
}

} // namespace zun_challenges::knapsack
