// The line looked for: "panic at PLACE: invalid hyperparameters: MESSAGE at
// line L column C", as the boundary writes it.
#include "zun_host/hyperparameters_refusal.hpp"

#include <charconv>

namespace zun_host {
namespace {

constexpr std::string_view kMarker = ": invalid hyperparameters: ";

// The whole text must be digits that fit 64 bits. from_chars accepts no plus sign or leading
// space, and the end check refuses "12x", where it would stop at the x.
std::optional<uint64_t> number(std::string_view digits) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

std::optional<HyperparametersRefusal> from_line(std::string_view line) {
  if (!line.starts_with("panic at "))
    return std::nullopt;
  const size_t marker = line.find(kMarker);
  if (marker == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = line.substr(marker + kMarker.size());
  // The last occurrence, because the message may itself contain " at line "; the position is what
  // ends the line.
  const size_t at = rest.rfind(" at line ");
  if (at == std::string_view::npos)
    return std::nullopt;
  // 9 is the length of " at line ", and the 8 below that of " column ".
  const std::string_view position = rest.substr(at + 9);
  const size_t space = position.find(" column ");
  if (space == std::string_view::npos)
    return std::nullopt;
  const auto line_number = number(position.substr(0, space));
  const auto column = number(position.substr(space + 8));
  if (!line_number || !column)
    return std::nullopt;
  return HyperparametersRefusal{std::string(rest.substr(0, at)), *line_number, *column};
}

} // namespace

std::string HyperparametersRefusal::text() const {
  return message + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

// The first line that parses wins. The text is scanned through views; only the message found is
// copied.
std::optional<HyperparametersRefusal> find_hyperparameters_refusal(std::string_view module_stderr) {
  while (!module_stderr.empty()) {
    const size_t end = module_stderr.find('\n');
    if (auto found = from_line(module_stderr.substr(0, end)))
      return found;
    // The last line may lack a newline: substr has then already taken all the rest, and nothing is
    // left to skip.
    if (end == std::string_view::npos)
      break;
    module_stderr.remove_prefix(end + 1);
  }
  return std::nullopt;
}

} // namespace zun_host
