// The batch summary table and its JSON form.
#include "summary.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace zun_tool {
namespace {

struct Spread {
  int64_t min, median, max;
};

// The median is the lower middle value: always one of the runs' own figures.
std::optional<Spread> spread(std::vector<int64_t> values) {
  if (values.empty())
    return std::nullopt;
  const auto [min, max] = std::minmax_element(values.begin(), values.end());
  Spread result{*min, 0, *max};
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), middle, values.end());
  result.median = *middle;
  return result;
}

// Messages that differ run by run (a number in each) would otherwise grow the
// summary with the batch.
constexpr size_t kMostMessages = 1000;

std::string runs_text(uint64_t runs) { return std::to_string(runs) + (runs == 1 ? " run" : " runs"); }

// The messages most runs share first; ties by text.
std::vector<std::pair<std::string, uint64_t>> by_count(const std::map<std::string, uint64_t> &counts) {
  std::vector<std::pair<std::string, uint64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.second > b.second; });
  return sorted;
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

template <class Json> void add_figure(std::vector<int64_t> &column, const Json &value) {
  if (value.is_number_integer())
    column.push_back(value.template get<int64_t>());
}

} // namespace

template <class Json> void Summary::add_record(const Json &record) {
  ++runs_;
  Group &group = by_outcome_[record.value("outcome", "unknown")];
  ++group.runs;
  add_figure(group.fuel_used, record.value("fuel_used", Json()));
  add_figure(group.best_value, record.value("best_value", Json()));
  const auto refusal = record.value("hyperparameters_error", Json());
  const auto message = record.value("message", Json());
  std::optional<std::string> grouped;
  if (refusal.is_object() && refusal.value("message", Json()).is_string())
    grouped = "invalid hyperparameters: " + refusal["message"].template get<std::string>() + " (line " +
              refusal.value("line", Json(0)).dump() + ", column " + refusal.value("column", Json(0)).dump() + ")";
  else if (record.value("outcome", "") == "error" && message.is_string())
    grouped = message.template get<std::string>();
  if (grouped) {
    if (auto found = messages_.find(*grouped); found != messages_.end())
      ++found->second;
    else if (messages_.size() < kMostMessages)
      messages_.emplace(std::move(*grouped), 1);
    else
      ++other_messages_;
  }
  const auto signature = record.value("runtime_signature", Json());
  if (signature.is_number_unsigned() || signature.is_number_integer())
    signatures_.push_back(signature.template get<uint64_t>());
  else
    ++unknown_signatures_;
}

void Summary::add(const nlohmann::json &record) { add_record(record); }
void Summary::add(const nlohmann::ordered_json &record) { add_record(record); }

Summary::Group Summary::all() const {
  Group all;
  for (const auto &[name, group] : by_outcome_) {
    all.runs += group.runs;
    all.fuel_used.insert(all.fuel_used.end(), group.fuel_used.begin(), group.fuel_used.end());
    all.best_value.insert(all.best_value.end(), group.best_value.begin(), group.best_value.end());
  }
  return all;
}

std::vector<std::pair<uint64_t, uint64_t>> Summary::signature_counts() const {
  std::vector<uint64_t> sorted = signatures_;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<uint64_t, uint64_t>> counts;
  for (uint64_t signature : sorted)
    if (!counts.empty() && counts.back().first == signature)
      ++counts.back().second;
    else
      counts.emplace_back(signature, 1);
  return counts;
}

std::string Summary::table() const {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-14s %8s   %-40s %s\n", "outcome", "runs", "fuel used (min / median / max)",
                "best value (min / median / max)");
  out += line;
  auto row = [&](const std::string &name, const Group &group) {
    std::snprintf(line, sizeof line, "%-14s %8llu   %-40s %s\n", name.c_str(),
                  static_cast<unsigned long long>(group.runs), spread_text(group.fuel_used).c_str(),
                  spread_text(group.best_value).c_str());
    out += line;
  };
  for (const auto &[name, group] : by_outcome_)
    row(name, group);
  if (by_outcome_.size() != 1)
    row("all", all());

  constexpr size_t kShown = 10;
  if (!messages_.empty()) {
    out += "errors by message:\n";
    const auto sorted = by_count(messages_);
    for (size_t i = 0; i < sorted.size() && i < kShown; ++i)
      out += "  " + runs_text(sorted[i].second) + ": " + sorted[i].first + "\n";
    uint64_t unlisted = other_messages_;
    for (size_t i = kShown; i < sorted.size(); ++i)
      unlisted += sorted[i].second;
    if (unlisted > 0)
      out += "  ... and " + runs_text(unlisted) + " with other messages\n";
  }

  std::vector<std::pair<uint64_t, uint64_t>> common = signature_counts();
  std::snprintf(line, sizeof line, "distinct runtime signatures: %zu%s\n", common.size(),
                unknown_signatures_ > 0 ? (" (and " + runs_text(unknown_signatures_) + " without one)").c_str() : "");
  out += line;
  std::sort(common.begin(), common.end(),
            [](auto &a, auto &b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  for (size_t i = 0; i < common.size() && i < kShown; ++i) {
    std::snprintf(line, sizeof line, "  %20llu  %s\n", static_cast<unsigned long long>(common[i].first),
                  runs_text(common[i].second).c_str());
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
                      {"fuel_used", spread_json(group.fuel_used)},
                      {"best_value", spread_json(group.best_value)}};
  const auto counts = signature_counts();
  nlohmann::ordered_json signatures = nlohmann::ordered_json::object();
  for (const auto &[signature, runs] : counts)
    signatures[std::to_string(signature)] = runs;
  const Group everything = all();
  return {{"runs", runs_},
          {"outcomes", outcomes},
          {"fuel_used", spread_json(everything.fuel_used)},
          {"best_value", spread_json(everything.best_value)},
          {"error_messages", messages_},
          {"runs_with_other_error_messages", other_messages_},
          {"distinct_signatures", counts.size()},
          {"signatures", signatures}};
}

} // namespace zun_tool
