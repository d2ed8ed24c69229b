// The batch summary table and its JSON form.
#include "summary.hpp"

#include <algorithm>
#include <cstdio>

namespace zun_tool {
namespace {

struct Spread {
  int64_t min, median, max;
};

// The median is the lower middle value: always one of the runs' own figures.
std::optional<Spread> spread(std::vector<int64_t> values) {
  if (values.empty())
    return std::nullopt;
  std::sort(values.begin(), values.end());
  return Spread{values.front(), values[(values.size() - 1) / 2], values.back()};
}

std::string spread_text(const std::vector<int64_t> &values) {
  auto s = spread(values);
  if (!s)
    return "-";
  return std::to_string(s->min) + " / " + std::to_string(s->median) + " / " + std::to_string(s->max);
}

nlohmann::ordered_json spread_json(const std::vector<int64_t> &values) {
  auto s = spread(values);
  if (!s)
    return nullptr;
  return {{"min", s->min}, {"median", s->median}, {"max", s->max}};
}

} // namespace

template <class Json> void Summary::add_record(const Json &record) {
  ++runs_;
  Group &group = by_outcome_[record.value("outcome", "unknown")];
  for (Group *g : {&group, &all_}) {
    ++g->runs;
    g->fuel_used.add(record.value("fuel_used", Json()));
    g->best_value.add(record.value("best_value", Json()));
  }
  const auto signature = record.value("runtime_signature", Json());
  if (signature.is_number_unsigned() || signature.is_number_integer())
    ++signatures_[signature.template get<uint64_t>()];
  else
    ++unknown_signatures_;
}

void Summary::add(const nlohmann::json &record) { add_record(record); }
void Summary::add(const nlohmann::ordered_json &record) { add_record(record); }

std::string Summary::table() const {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-14s %8s   %-40s %s\n", "outcome", "runs", "fuel used (min / median / max)",
                "best value (min / median / max)");
  out += line;
  auto row = [&](const std::string &name, const Group &group) {
    std::snprintf(line, sizeof line, "%-14s %8llu   %-40s %s\n", name.c_str(),
                  static_cast<unsigned long long>(group.runs), spread_text(group.fuel_used.values).c_str(),
                  spread_text(group.best_value.values).c_str());
    out += line;
  };
  for (const auto &[name, group] : by_outcome_)
    row(name, group);
  if (by_outcome_.size() != 1)
    row("all", all_);

  std::snprintf(line, sizeof line, "distinct runtime signatures: %zu%s\n", signatures_.size(),
                unknown_signatures_ > 0
                    ? (" (and " + std::to_string(unknown_signatures_) + " runs without one)").c_str()
                    : "");
  out += line;
  std::vector<std::pair<uint64_t, uint64_t>> common(signatures_.begin(), signatures_.end());
  std::sort(common.begin(), common.end(),
            [](auto &a, auto &b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  constexpr size_t kShown = 10;
  for (size_t i = 0; i < common.size() && i < kShown; ++i) {
    std::snprintf(line, sizeof line, "  %20llu  %llu runs\n", static_cast<unsigned long long>(common[i].first),
                  static_cast<unsigned long long>(common[i].second));
    out += line;
  }
  if (common.size() > kShown)
    out += "  ... and " + std::to_string(common.size() - kShown) + " more\n";
  return out;
}

nlohmann::ordered_json Summary::json() const {
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::object();
  for (const auto &[name, group] : by_outcome_)
    outcomes[name] = {{"runs", group.runs},
                      {"fuel_used", spread_json(group.fuel_used.values)},
                      {"best_value", spread_json(group.best_value.values)}};
  nlohmann::ordered_json signatures = nlohmann::ordered_json::object();
  for (const auto &[signature, runs] : signatures_)
    signatures[std::to_string(signature)] = runs;
  return {{"runs", runs_},
          {"outcomes", outcomes},
          {"fuel_used", spread_json(all_.fuel_used.values)},
          {"best_value", spread_json(all_.best_value.values)},
          {"distinct_signatures", signatures_.size()},
          {"signatures", signatures}};
}

} // namespace zun_tool
