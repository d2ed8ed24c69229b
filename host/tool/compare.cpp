// zun compare A.jsonl B.jsonl [...]: batches of different modules (or of one
// module with other hyperparameters or budgets) on the same seeds, paired by
// seed and track, compared two by two: which found the better solution on how
// many seeds, by how much, at what fuel, and how likely such a split is by
// chance.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "author_commands.hpp"
#include "batch_files.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

// Turns batch files into pairwise tallies of wins, ties and losses, with a sign test beside them,
// printed as text or as one JSON object. execute() reads all files first, has each later batch
// checked against the first, and only then calls compare(), which looks up the keys of one batch
// in the other. A Comparison holds indexes into the batch vector and the raw gaps and ratios;
// medians, means and the sign test are worked out only at output. Either list may be empty, so
// both output functions test for that before summarising it.
struct Side {
  uint64_t exhausted = 0;
  uint64_t errors = 0;
};

// Each paired run adds to exactly one of wins, ties and losses, so their sum is the number of
// pairs. The two lists can be shorter, since a pair enters one only when its divisor is positive.
struct Comparison {
  size_t a = 0, b = 0;
  uint64_t wins = 0, ties = 0, losses = 0; // a's best value against b's
  std::vector<double> gaps;                // (a - b) / b where both have one and b > 0
  std::vector<double> fuel_ratios;         // a's fuel used over b's, where both used some
  Side side_a, side_b;
};

// Takes a copy, so sorting leaves the caller's list in its own order. The list must not be empty:
// with n = 0 the even branch would index before the start. For {4, 1, 3, 2} it averages the sorted
// middle values 2 and 3, giving 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Needs at least one value; an empty list would divide zero by zero and give NaN.
double mean(const std::vector<double> &values) {
  double sum = 0;
  for (double v : values)
    sum += v;
  return sum / static_cast<double>(values.size());
}

// An exhausted or failed run is tallied here and still takes part in the value comparison in
// compare().
void count_side(Side &side, const RunLine &run) {
  side.exhausted += run.outcome == "exhausted" ? 1 : 0;
  side.errors += run.outcome == "error" ? 1 : 0;
}

// Walks the keys of batch a and fetches the run of b under the same key. at() throws when b lacks
// one, so the batches must have passed the pairing check before.
Comparison compare(const std::vector<BatchFile> &batches, size_t a, size_t b) {
  Comparison c;
  c.a = a;
  c.b = b;
  for (const auto &[key, at] : batches[a].by_key) {
    const RunLine &x = batches[a].runs[at];
    const RunLine &y = batches[b].runs[batches[b].by_key.at(key)];
    count_side(c.side_a, x);
    count_side(c.side_b, y);
    // No solution ranks below every value.
    const int64_t vx = x.best_value.value_or(-1), vy = y.best_value.value_or(-1);
    // Two runs without a solution both stand at -1 and count as a tie.
    if (vx > vy)
      ++c.wins;
    else if (vx < vy)
      ++c.losses;
    else
      ++c.ties;
    // Values of 105 against 100 give a gap of 0.05. A zero or absent value of b has no usable
    // ratio, so such a pair counts in the tallies above but not here.
    if (x.best_value && y.best_value && *y.best_value > 0)
      c.gaps.push_back((static_cast<double>(*x.best_value) - static_cast<double>(*y.best_value)) /
                       static_cast<double>(*y.best_value));
    // The test on value_or(0) also proves that both optionals hold a value before they are
    // dereferenced, and keeps zero out of the divisor.
    if (x.fuel_used.value_or(0) > 0 && y.fuel_used.value_or(0) > 0)
      c.fuel_ratios.push_back(static_cast<double>(*x.fuel_used) / static_cast<double>(*y.fuel_used));
  }
  return c;
}

// The sign is printed for gains too: 0.0125 becomes +1.250%.
std::string percent(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.3f%%", fraction * 100);
  return text;
}

std::string figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// A figure without any pair stays null, so its key is present in the output either way. "a" and
// "b" are positions from 0 in the "batches" array that execute() writes, not the letters of the
// text output.
nlohmann::ordered_json comparison_json(const Comparison &c) {
  nlohmann::ordered_json gap = nullptr, fuel = nullptr;
  if (!c.gaps.empty())
    gap = {{"median", median(c.gaps)}, {"mean", mean(c.gaps)}, {"pairs", c.gaps.size()}};
  if (!c.fuel_ratios.empty())
    fuel = {{"median", median(c.fuel_ratios)},
            {"min", *std::min_element(c.fuel_ratios.begin(), c.fuel_ratios.end())},
            {"max", *std::max_element(c.fuel_ratios.begin(), c.fuel_ratios.end())},
            {"pairs", c.fuel_ratios.size()}};
  return {{"a", c.a},
          {"b", c.b},
          {"wins", c.wins},
          {"ties", c.ties},
          {"losses", c.losses},
          {"sign_test_p", sign_test_p(c.wins, c.losses)},
          {"relative_gap", gap},
          {"fuel_used_ratio", fuel},
          {"exhausted", {c.side_a.exhausted, c.side_b.exhausted}},
          {"errors", {c.side_a.errors, c.side_b.errors}}};
}

void print_comparison(const std::vector<BatchFile> &batches, const Comparison &c) {
  const std::string &a = batches[c.a].letter;
  const std::string &b = batches[c.b].letter;
  std::printf("\n%s against %s\n", a.c_str(), b.c_str());
  std::printf("  best value      %s better %llu, ties %llu, %s better %llu; sign test p = %s (two-sided, ties "
              "left out)\n",
              a.c_str(), static_cast<unsigned long long>(c.wins), static_cast<unsigned long long>(c.ties), b.c_str(),
              static_cast<unsigned long long>(c.losses), figure(sign_test_p(c.wins, c.losses)).c_str());
  if (c.gaps.empty())
    std::printf("  relative gap    none (no pair where both have a value and %s's is positive)\n", b.c_str());
  else
    std::printf("  relative gap    median %s, mean %s ((%s - %s) / %s over %zu pairs)\n",
                percent(median(c.gaps)).c_str(), percent(mean(c.gaps)).c_str(), a.c_str(), b.c_str(), b.c_str(),
                c.gaps.size());
  if (c.fuel_ratios.empty())
    std::printf("  fuel used %s/%s  none (no pair where both used fuel)\n", a.c_str(), b.c_str());
  else
    std::printf("  fuel used %s/%s  median %s, range %s to %s (%zu pairs)\n", a.c_str(), b.c_str(),
                figure(median(c.fuel_ratios)).c_str(),
                figure(*std::min_element(c.fuel_ratios.begin(), c.fuel_ratios.end())).c_str(),
                figure(*std::max_element(c.fuel_ratios.begin(), c.fuel_ratios.end())).c_str(), c.fuel_ratios.size());
  std::printf("  exhausted       %s %llu, %s %llu\n", a.c_str(), static_cast<unsigned long long>(c.side_a.exhausted),
              b.c_str(), static_cast<unsigned long long>(c.side_b.exhausted));
  std::printf("  errors          %s %llu, %s %llu\n", a.c_str(), static_cast<unsigned long long>(c.side_a.errors),
              b.c_str(), static_cast<unsigned long long>(c.side_b.errors));
}

struct CompareCommand {
  std::vector<std::string> files;
  bool json = false;

  int execute() const {
    if (files.size() < 2)
      return fail("compare takes two batch files or more");
    std::vector<BatchFile> batches;
    for (const std::string &file : files) {
      auto read = read_batch_file(file);
      if (!read)
        return fail(read.error());
      // The size before the push is this batch's index: 0 gives A, 25 gives Z. The min keeps the
      // character within the alphabet for later ones, whose letter is then replaced by a number
      // from 1, so index 26 becomes #27.
      read->letter = std::string(1, static_cast<char>('A' + std::min<size_t>(batches.size(), 25)));
      if (batches.size() >= 26)
        read->letter = "#" + std::to_string(batches.size() + 1);
      batches.push_back(read.take());
    }
    // Only the first batch serves as reference; a comparison of two later ones relies on both
    // having matched it.
    for (size_t i = 1; i < batches.size(); ++i)
      if (auto unpaired = pairing_fault(batches[0], batches[i]))
        return fail(*unpaired);

    std::vector<Comparison> comparisons;
    // Starting b above a takes each pair once and none with itself: three batches give A-B, A-C
    // and B-C.
    for (size_t a = 0; a < batches.size(); ++a)
      for (size_t b = a + 1; b < batches.size(); ++b)
        comparisons.push_back(compare(batches, a, b));

    if (json) {
      nlohmann::ordered_json out = {{"batches", nlohmann::ordered_json::array()},
                                    {"pairs", batches[0].runs.size()},
                                    {"comparisons", nlohmann::ordered_json::array()}};
      for (const BatchFile &batch : batches)
        out["batches"].push_back({{"file", batch.path}, {"module", batch.module}, {"runs", batch.runs.size()}});
      for (const Comparison &c : comparisons)
        out["comparisons"].push_back(comparison_json(c));
      std::printf("%s\n", out.dump().c_str());
      return kDone;
    }
    for (const BatchFile &batch : batches)
      std::printf("%-2s %s (%s)\n", batch.letter.c_str(), batch.path.c_str(), batch.module.c_str());
    std::printf("%zu run%s in each, paired by seed and track\n", batches[0].runs.size(),
                batches[0].runs.size() == 1 ? "" : "s");
    for (const Comparison &c : comparisons)
      print_comparison(batches, c);
    return kDone;
  }
};

} // namespace

// Ties are left out by the caller. With 8 wins and 2 losses, n = 10 and k = 2, so the tail is (1 +
// 10 + 45) / 1024 and the result about 0.109.
double sign_test_p(uint64_t wins, uint64_t losses) {
  const uint64_t n = wins + losses;
  if (n == 0)
    return 1;
  const uint64_t k = std::min(wins, losses);
  // 2 P(X <= k) for X ~ Binomial(n, 1/2), each term in logarithms.
  double tail = 0;
  // Logarithms keep large n workable: factorials would overflow a double and 0.5 to the n would
  // underflow, though their product is an ordinary number.
  const double log_half_n = static_cast<double>(n) * std::log(0.5);
  for (uint64_t i = 0; i <= k; ++i)
    tail += std::exp(std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
                     std::lgamma(static_cast<double>(n - i) + 1) + log_half_n);
  // An even split counts the middle term twice: 5 against 5 would give about 1.246, hence the cap
  // at 1.
  return std::min(1.0, 2 * tail);
}

void add_compare_command(CLI::App &app, int &status) {
  // The options write into this object during parsing, after this function has returned; the
  // callback's copy of the pointer keeps it alive. status is held by reference and must outlive
  // the parse.
  auto compare_state = std::make_shared<CompareCommand>();
  CLI::App *command = app.add_subcommand(
      "compare", "Compare batches run on the same seeds (zun batch files, one per module or setting), paired by seed "
                 "and track, two by two: best value wins, ties and losses with a two-sided sign test, the median "
                 "and mean relative gap, the fuel used ratio, exhausted and error runs. Batches that do not pair "
                 "are refused, saying why.");
  command->add_option("BATCH", compare_state->files, "batch files, as zun batch --out wrote them")
      ->required()
      ->type_name("FILE.jsonl");
  command->add_flag("--json", compare_state->json, "print one JSON object");
  command->callback([compare_state, &status] { status = compare_state->execute(); });
}

} // namespace zun_tool
