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

// Over the values of all the columns together. The median is the lower middle
// value: always one of the runs' own figures.
std::optional<Spread> spread(const std::vector<const FigureColumn *> &columns) {
  uint64_t count = 0;
  std::optional<Spread> result;
  for (const FigureColumn *column : columns) {
    // An empty column has no smallest or largest value to give, so it must not reach the lines
    // below.
    if (column->empty())
      continue;
    count += column->size();
    const int64_t min = column->smallest(), max = column->largest();
    // The median stays 0 until the ranks of all columns can be looked at together.
    result = result ? Spread{std::min(result->min, min), 0, std::max(result->max, max)} : Spread{min, 0, max};
  }
  // A result means count is at least 1, so count - 1 cannot wrap. Ranks start at 0: four values
  // give rank 1, the second smallest, and five give rank 2, the middle one.
  if (result)
    result->median = value_at_rank(columns, (count - 1) / 2);
  return result;
}

// Messages that differ run by run (a number in each) would otherwise grow the
// summary with the batch.
constexpr size_t kMostMessages = 1000;

std::string runs_text(uint64_t runs) { return std::to_string(runs) + (runs == 1 ? " run" : " runs"); }

// The messages most runs share first; ties by text.
std::vector<std::pair<std::string, uint64_t>> by_count(const std::map<std::string, uint64_t> &counts) {
  std::vector<std::pair<std::string, uint64_t>> sorted(counts.begin(), counts.end());
  // The map hands over its entries in text order, and a stable sort keeps that order among equal
  // counts; std::sort would not promise it.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.second > b.second; });
  return sorted;
}

std::string spread_text(const std::vector<const FigureColumn *> &columns) {
  auto s = spread(columns);
  if (!s)
    return "-";
  return std::to_string(s->min) + " / " + std::to_string(s->median) + " / " + std::to_string(s->max);
}

nlohmann::ordered_json spread_json(const std::vector<const FigureColumn *> &columns) {
  auto s = spread(columns);
  if (!s)
    return nullptr;
  return {{"min", s->min}, {"median", s->median}, {"max", s->max}};
}

// A figure that is missing, null or fractional is left out, so a column may hold fewer values than
// its group has runs.
template <class Json> void add_figure(FigureColumn &column, const Json &value) {
  if (value.is_number_integer())
    column.add(value.template get<int64_t>());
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
  // A refusal wins over the record's own message. Its line and column are part of the key, so the
  // same refusal at two places counts as two messages.
  if (refusal.is_object() && refusal.value("message", Json()).is_string())
    grouped = "invalid hyperparameters: " + refusal["message"].template get<std::string>() + " (line " +
              refusal.value("line", Json(0)).dump() + ", column " + refusal.value("column", Json(0)).dump() + ")";
  else if (record.value("outcome", "") == "error" && message.is_string())
    grouped = message.template get<std::string>();
  if (grouped) {
    // The lookup comes before the limit: a message already held keeps its exact count after the
    // map is full, and only runs with new ones go to other_messages_.
    if (auto found = messages_.find(*grouped); found != messages_.end())
      ++found->second;
    else if (messages_.size() < kMostMessages)
      messages_.emplace(std::move(*grouped), 1);
    else
      ++other_messages_;
  }
  const auto signature = record.value("runtime_signature", Json());
  if (signature.is_number_unsigned() || signature.is_number_integer()) {
    signatures_.push_back(signature.template get<uint64_t>());
    // The new signature is at the back, so the next walk has to sort again.
    signatures_sorted_ = false;
  } else {
    ++unknown_signatures_;
  }
}

void Summary::add(const nlohmann::json &record) { add_record(record); }
void Summary::add(const nlohmann::ordered_json &record) { add_record(record); }

// Sorting brings equal signatures together, so each stretch is one call of take: 5, 9, 5 becomes
// 5, 5, 9 and gives (5, 2) and (9, 1). It changes mutable members although const, so table() and
// print_json() must not run at the same time on one Summary.
template <class Take> void Summary::each_signature(Take take) const {
  if (!signatures_sorted_)
    std::sort(signatures_.begin(), signatures_.end());
  signatures_sorted_ = true;
  for (auto run = signatures_.begin(); run != signatures_.end();) {
    const auto end = std::find_if(run, signatures_.end(), [&](uint64_t signature) { return signature != *run; });
    take(*run, static_cast<uint64_t>(end - run));
    run = end;
  }
}

uint64_t Summary::distinct_signatures() const {
  uint64_t distinct = 0;
  each_signature([&](uint64_t, uint64_t) { ++distinct; });
  return distinct;
}

std::string Summary::table() const {
  std::string out;
  // snprintf cuts a row that would pass this size. Messages can be longer, so they are appended to
  // out directly.
  char line[256];
  std::snprintf(line, sizeof line, "%-14s %8s   %-40s %s\n", "outcome", "runs", "fuel used (min / median / max)",
                "best value (min / median / max)");
  out += line;
  auto row = [&](const std::string &name, const Columns &fuel_used, const Columns &best_value, uint64_t runs) {
    std::snprintf(line, sizeof line, "%-14s %8llu   %-40s %s\n", name.c_str(), static_cast<unsigned long long>(runs),
                  spread_text(fuel_used).c_str(), spread_text(best_value).c_str());
    out += line;
  };
  for (const auto &[name, group] : by_outcome_)
    row(name, {&group.fuel_used}, {&group.best_value}, group.runs);
  // With one outcome the total would repeat its row. With no runs at all there is no other row,
  // and this one shows 0 runs and dashes.
  if (by_outcome_.size() != 1)
    row("all", all_fuel_used(), all_best_values(), runs_);

  constexpr size_t kShown = 10;
  if (!messages_.empty()) {
    out += "errors by message:\n";
    const auto sorted = by_count(messages_);
    for (size_t i = 0; i < sorted.size() && i < kShown; ++i)
      out += "  " + runs_text(sorted[i].second) + ": " + sorted[i].first + "\n";
    // Counts runs, not messages: with 12 messages held, the runs of the last two are added to
    // those never held by text.
    uint64_t unlisted = other_messages_;
    for (size_t i = kShown; i < sorted.size(); ++i)
      unlisted += sorted[i].second;
    if (unlisted > 0)
      out += "  ... and " + runs_text(unlisted) + " with other messages\n";
  }

  // The most common signatures, chosen on one walk over them all.
  const auto before = [](const auto &a, const auto &b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  std::vector<std::pair<uint64_t, uint64_t>> common;
  uint64_t distinct = 0;
  each_signature([&](uint64_t signature, uint64_t runs) {
    ++distinct;
    const std::pair<uint64_t, uint64_t> entry(signature, runs);
    // Keeps the list sorted by runs, then by signature, and drops the last entry past ten, so it
    // never grows with the number of distinct signatures.
    common.insert(std::upper_bound(common.begin(), common.end(), entry, before), entry);
    if (common.size() > kShown)
      common.pop_back();
  });
  std::snprintf(line, sizeof line, "distinct runtime signatures: %llu%s\n", static_cast<unsigned long long>(distinct),
                unknown_signatures_ > 0 ? (" (and " + runs_text(unknown_signatures_) + " without one)").c_str() : "");
  out += line;
  for (const auto &[signature, runs] : common) {
    std::snprintf(line, sizeof line, "  %20llu  %s\n", static_cast<unsigned long long>(signature),
                  runs_text(runs).c_str());
    out += line;
  }
  if (distinct > kShown)
    out += "  ... and " + std::to_string(distinct - kShown) + " more\n";
  return out;
}

// The pointers lead into by_outcome_, so they serve only while this Summary lives.
Summary::Columns Summary::all_fuel_used() const {
  Columns columns;
  for (const auto &[name, group] : by_outcome_)
    columns.push_back(&group.fuel_used);
  return columns;
}

Summary::Columns Summary::all_best_values() const {
  Columns columns;
  for (const auto &[name, group] : by_outcome_)
    columns.push_back(&group.best_value);
  return columns;
}

void Summary::print_json(std::FILE *out) const {
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::object();
  for (const auto &[name, group] : by_outcome_)
    outcomes[name] = {{"runs", group.runs},
                      {"fuel_used", spread_json({&group.fuel_used})},
                      {"best_value", spread_json({&group.best_value})}};
  // Runs without a signature have no key of their own: they are runs less the sum of the counts
  // under signatures.
  const nlohmann::ordered_json head = {{"runs", runs_},
                                       {"outcomes", outcomes},
                                       {"fuel_used", spread_json(all_fuel_used())},
                                       {"best_value", spread_json(all_best_values())},
                                       {"error_messages", messages_},
                                       {"runs_with_other_error_messages", other_messages_},
                                       {"distinct_signatures", distinct_signatures()}};
  std::string text = head.dump();
  // Takes off the closing brace of head, which is never empty, so the comma that follows is valid;
  // the second brace of the last fputs puts it back.
  text.pop_back(); // the object goes on with the signatures
  std::fputs(text.c_str(), out);
  std::fputs(",\"signatures\":{", out);
  bool first = true;
  each_signature([&](uint64_t signature, uint64_t runs) {
    std::fprintf(out, first ? "\"%llu\":%llu" : ",\"%llu\":%llu", static_cast<unsigned long long>(signature),
                 static_cast<unsigned long long>(runs));
    first = false;
  });
  std::fputs("}}\n", out);
}

} // namespace zun_tool
