// zun report FILE.jsonl... --html OUT: one self-contained HTML page (no
// network, no script) of SVG charts: the best value per seed for each batch
// side by side, the fuel each run used, quality against the fuel budget for
// a module run at several budgets, and the outcomes. Every plotted figure is
// also in its mark's data attributes, so that a reader (or a test) can take
// the numbers from the page.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "author_commands.hpp"
#include "batch_files.hpp"
#include "markup.hpp"
#include "tool.hpp"
#include "zun_host/instance.hpp"

namespace zun_tool {
namespace {

// Reads batch files into memory and renders them as one page of hand-built markup. The command
// loads each file, gives it a letter and passes the whole list to the page function, which writes
// a summary table and then asks one function per chart for a string. A batch is identified
// throughout by its position in that list, which picks its colour, so every chart must see the
// same list in the same order. Text from the files is escaped where it enters the markup, while
// figures are formatted directly.
constexpr const char *kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                    "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};
// An outcome not listed here is still drawn, in a fallback colour that the outcome chart uses for
// both its bars and its legend.
const std::map<std::string, const char *> kOutcomeColours = {
    {"success", "#2ca02c"}, {"error", "#d62728"},        {"exhausted", "#ff7f0e"},        {"crashed", "#7f7f7f"},
    {"timeout", "#9467bd"}, {"memory_limit", "#8c564b"}, {"sandbox_violation", "#e377c2"}};

// The palette repeats after eight entries, so the ninth batch has the colour of the first and only
// its letter tells them apart.
const char *colour(size_t batch) { return kColours[batch % (sizeof kColours / sizeof kColours[0])]; }

// Used for coordinates and for the mean best values shown and stored on the page, which are
// therefore rounded to two decimals.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A linear scale from [low, high] to [from, to]; a single value maps to the middle.
struct Scale {
  // The target range may run backwards. Charts pass the bottom edge as the start for vertical
  // scales, since SVG y grows downwards: with values 0 to 10 on pixels 280 to 20, a value of 5
  // lands at 150.
  double low, high, from, to;
  double operator()(double v) const {
    return high > low ? from + (v - low) / (high - low) * (to - from) : (from + to) / 2;
  }
};

// Shared by all the charts so that their plot areas line up: 900 less the margins of 90 and 20
// leaves 790 pixels. The wide left margin holds the value labels and batch letters.
constexpr int kWidth = 900;
constexpr int kLeft = 90, kRight = 20, kTop = 20;

// Escapes the text itself, so callers pass it raw; escaping it beforehand would show the entities
// on the page.
std::string axis_label(double x, double y, const std::string &text, const char *anchor = "middle") {
  return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor + "\">" + escape_markup(text) +
         "</text>\n";
}

std::string legend(const std::vector<BatchFile> &batches) {
  std::string out = "<p class=\"legend\">";
  for (size_t b = 0; b < batches.size(); ++b)
    out += "<span><i style=\"background:" + std::string(colour(b)) + "\"></i>" + escape_markup(batches[b].letter) +
           "</span> ";
  return out + "</p>\n";
}

// Every instance any batch ran, in index order (then by key).
std::vector<std::string> instance_order(const std::vector<BatchFile> &batches) {
  // Keeps the smallest index seen for each key over all batches. A run without an index counts as
  // the largest possible one, so an instance that never has an index goes last.
  std::map<std::string, uint64_t> first_index;
  for (const BatchFile &batch : batches)
    for (const RunLine &run : batch.runs) {
      // The insertion leaves an existing entry alone, and the next line then lowers it if needed:
      // a key with index 7 in one batch and 3 in another is placed by 3.
      auto [at, added] = first_index.emplace(run.key, run.index.value_or(UINT64_MAX));
      at->second = std::min(at->second, run.index.value_or(UINT64_MAX));
    }
  std::vector<std::string> keys;
  for (const auto &[key, index] : first_index)
    keys.push_back(key);
  // The keys leave the map sorted by name, and the stable sort preserves that order among equal
  // indexes.
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string &a, const std::string &b) { return first_index[a] < first_index[b]; });
  return keys;
}

// Gives each instance a slot along the axis and each batch a fixed place within the slot, so a
// batch that lacks an instance leaves a gap there instead of shifting its neighbours.
std::string best_value_chart(const std::vector<BatchFile> &batches) {
  const std::vector<std::string> keys = instance_order(batches);
  // The infinities double as a flag: low stays above high exactly when no run has a value, which
  // the check before drawing tests.
  double low = INFINITY, high = -INFINITY;
  uint64_t without = 0;
  for (const BatchFile &batch : batches)
    for (const RunLine &run : batch.runs) {
      // Runs without a value are counted here for the note under the chart and must not reach the
      // range, where they have nothing to contribute.
      if (!run.best_value) {
        ++without;
        continue;
      }
      low = std::min(low, static_cast<double>(*run.best_value));
      high = std::max(high, static_cast<double>(*run.best_value));
    }
  const int height = 320;
  std::string svg = "<svg id=\"best-value\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(height) + "\" role=\"img\">\n";
  const double bottom = height - 40;
  // This return also guards the slot width below: with no runs at all there are no keys, and the
  // division would be by zero.
  if (low > high) {
    svg += axis_label(kWidth / 2.0, height / 2.0, "no run saved a solution");
    return svg + "</svg>\n";
  }
  // The axis starts a little below the lowest value, so that its bar shows.
  low -= std::max(1.0, (high - low) * 0.05);
  // Low has already been moved down by 5% of the range or by 1, whichever is more. Values from 100
  // to 200 start the axis at 95, so the bar for 100 is about 12 pixels high. The step of at least
  // 1 also keeps the range from being empty when all values are equal.
  const Scale y{low, high, bottom, kTop};
  // The 790 pixels of the plot are split evenly among the instances; ten of them get 79 each.
  const double slot = static_cast<double>(kWidth - kLeft - kRight) / static_cast<double>(keys.size());
  // The batches share 80% of a slot and the rest separates the instances. Two batches in a slot of
  // 79 get bars of 31.6 pixels. The floor of one pixel keeps bars visible when there are very
  // many.
  const double bar = std::max(1.0, slot * 0.8 / static_cast<double>(batches.size()));
  svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + number(bottom) + "\" x2=\"" +
         std::to_string(kWidth - kRight) + "\" y2=\"" + number(bottom) + "\"/>\n";
  // This is the lowered start of the axis, cut to a whole number, and not the lowest value: for
  // values from 100 to 130 it reads 98.
  svg += axis_label(kLeft - 6, bottom, std::to_string(static_cast<int64_t>(low)), "end");
  svg += axis_label(kLeft - 6, kTop + 10, std::to_string(static_cast<int64_t>(high)), "end");
  svg += axis_label(kLeft + (kWidth - kLeft - kRight) / 2.0, height - 8, "instances, by run index");
  // Maps each key to its slot. The keys were gathered from these same batches, so the lookups
  // below always find an entry.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < keys.size(); ++i)
    position[keys[i]] = i;
  for (size_t b = 0; b < batches.size(); ++b)
    for (const RunLine &run : batches[b].runs) {
      if (!run.best_value)
        continue;
      // Skips to the slot, then past a tenth of it as margin, then past the bars of earlier
      // batches. With ten instances and two batches, the third instance of the second batch starts
      // at 90 + 158 + 7.9 + 31.6 = 287.5.
      const double x =
          kLeft + slot * static_cast<double>(position[run.key]) + slot * 0.1 + bar * static_cast<double>(b);
      const double top = y(static_cast<double>(*run.best_value));
      // The data attribute holds the exact value, not one read back from the rounded geometry. The
      // index attribute is empty when the run has none.
      svg += "<rect class=\"best\" x=\"" + number(x) + "\" y=\"" + number(top) + "\" width=\"" + number(bar) +
             "\" height=\"" + number(std::max(1.0, bottom - top)) + "\" fill=\"" + colour(b) + "\" data-batch=\"" +
             escape_markup(batches[b].letter) + "\" data-key=\"" + escape_markup(run.key) + "\" data-index=\"" +
             (run.index ? std::to_string(*run.index) : "") + "\" data-value=\"" + std::to_string(*run.best_value) +
             "\"><title>" + escape_markup(batches[b].letter + ", " + run.key + ": " + std::to_string(*run.best_value)) +
             "</title></rect>\n";
    }
  svg += "</svg>\n";
  if (without > 0)
    svg += "<p class=\"note\">" + std::to_string(without) + " run" + (without == 1 ? "" : "s") +
           " without a solution not drawn.</p>\n";
  return svg;
}

std::string fuel_chart(const std::vector<BatchFile> &batches) {
  // Starting from 0 and counting a missing figure as 0 means the axis always begins at zero and an
  // unrecorded run cannot affect its end.
  double high = 0;
  for (const BatchFile &batch : batches)
    for (const RunLine &run : batch.runs)
      high = std::max(high, static_cast<double>(run.fuel_used.value_or(0)));
  const int row = 36;
  // Grows by one row per batch, with space below for the axis figures and caption: three batches
  // give 20 + 108 + 40 = 168.
  const int height = kTop + row * static_cast<int>(batches.size()) + 40;
  std::string svg = "<svg id=\"fuel-used\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(height) + "\" role=\"img\">\n";
  // The upper end is at least 1, so that when no run used fuel the range is not empty and the
  // marks sit at the left edge instead of in the middle.
  const Scale x{0, std::max(high, 1.0), kLeft, kWidth - kRight};
  const double bottom = kTop + row * static_cast<double>(batches.size());
  svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + number(bottom) + "\" x2=\"" +
         std::to_string(kWidth - kRight) + "\" y2=\"" + number(bottom) + "\"/>\n";
  svg += axis_label(kLeft, bottom + 16, "0", "start");
  svg += axis_label(kWidth - kRight, bottom + 16, std::to_string(static_cast<int64_t>(high)), "end");
  svg += axis_label(kLeft + (kWidth - kLeft - kRight) / 2.0, height - 8, "fuel used");
  for (size_t b = 0; b < batches.size(); ++b) {
    // The centre of the batch's row; the first row is 36 high from 20, so its centre is 38.
    const double middle = kTop + row * (static_cast<double>(b) + 0.5);
    svg += axis_label(kLeft - 10, middle + 4, batches[b].letter, "end");
    for (const RunLine &run : batches[b].runs) {
      // A run with no recorded fuel is left out, since a mark at 0 would claim that it used none.
      if (!run.fuel_used)
        continue;
      svg += "<circle class=\"fuel\" cx=\"" + number(x(static_cast<double>(*run.fuel_used))) + "\" cy=\"" +
             number(middle) + "\" r=\"5\" fill=\"" + colour(b) + "\" data-batch=\"" + escape_markup(batches[b].letter) +
             "\" data-key=\"" + escape_markup(run.key) + "\" data-fuel-used=\"" + std::to_string(*run.fuel_used) +
             "\" data-outcome=\"" + escape_markup(run.outcome) + "\"><title>" +
             escape_markup(batches[b].letter + ", " + run.key + ": " + std::to_string(*run.fuel_used) + " fuel, " +
                           run.outcome) +
             "</title></circle>\n";
    }
  }
  return svg + "</svg>\n";
}

// A batch whose runs all had one budget: its mean best value at that budget.
struct BudgetPoint {
  // Position in the list of batches, from which the chart takes the colour, the letter and the
  // module, so it is valid only with that list.
  size_t batch;
  int64_t budget;
  double mean_best;
  // How many runs the mean is taken over. Runs without a value are not in it, so this can be less
  // than the size of the batch.
  uint64_t runs_with_value;
};

// Works in two passes. The first reduces each batch to one point or drops it; the second keeps
// only the modules whose points span several budgets, since one budget shows no trend.
std::string quality_chart(const std::vector<BatchFile> &batches) {
  std::map<std::string, std::vector<BudgetPoint>> by_module;
  for (size_t b = 0; b < batches.size(); ++b) {
    std::set<int64_t> budgets;
    double sum = 0;
    uint64_t counted = 0;
    for (const RunLine &run : batches[b].runs) {
      // A run without a recorded budget adds nothing to the set, so it does not stop its batch
      // from qualifying, and its value still enters the mean.
      if (run.fuel_budget)
        budgets.insert(*run.fuel_budget);
      if (run.best_value) {
        sum += static_cast<double>(*run.best_value);
        ++counted;
      }
    }
    // A batch of mixed budgets is dropped, as its mean would belong to no single place on the
    // axis. The second condition also prevents a division by zero.
    if (budgets.size() == 1 && counted > 0)
      by_module[batches[b].module].push_back({b, *budgets.begin(), sum / static_cast<double>(counted), counted});
  }
  std::vector<BudgetPoint> points;
  for (auto &[module, list] : by_module) {
    // Counts distinct budgets, not batches: two batches of a module at the same budget do not
    // qualify, but a third at another budget brings in all three.
    std::set<int64_t> budgets;
    for (const BudgetPoint &p : list)
      budgets.insert(p.budget);
    if (budgets.size() >= 2)
      points.insert(points.end(), list.begin(), list.end());
  }
  if (points.empty())
    return "<p class=\"note\" id=\"quality-fuel-none\">No module was run at several budgets: batches of one module "
           "with different --fuel are drawn here as its mean best value against the budget.</p>\n";
  double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
  for (const BudgetPoint &p : points) {
    // Budgets below 1 are treated as 1, because the logarithm of zero or a negative number is not
    // finite. Positions further down apply the same clamp and must match it.
    lo_x = std::min(lo_x, std::log10(static_cast<double>(std::max<int64_t>(p.budget, 1))));
    hi_x = std::max(hi_x, std::log10(static_cast<double>(std::max<int64_t>(p.budget, 1))));
    lo_y = std::min(lo_y, p.mean_best);
    hi_y = std::max(hi_y, p.mean_best);
  }
  const int height = 320;
  const double bottom = height - 40;
  // Works on logarithms: for budgets from 1000 to 100000 the range is 3 to 5, and 10000 falls
  // halfway, at pixel 485. The inset of 20 pixels keeps the outermost marks and their labels off
  // the edges.
  const Scale x{lo_x, hi_x, kLeft + 20, kWidth - kRight - 20};
  // If all means are equal, the scale puts every point at mid-height.
  const Scale y{lo_y, hi_y, bottom - 10, kTop + 10};
  std::string svg = "<svg id=\"quality-fuel\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(height) + "\" role=\"img\">\n";
  svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + number(bottom) + "\" x2=\"" +
         std::to_string(kWidth - kRight) + "\" y2=\"" + number(bottom) + "\"/>\n";
  svg += axis_label(kLeft + (kWidth - kLeft - kRight) / 2.0, height - 8, "fuel budget (logarithmic)");
  svg += axis_label(kLeft - 6, bottom - 10, number(lo_y), "end");
  svg += axis_label(kLeft - 6, kTop + 14, number(hi_y), "end");
  // The loop below joins neighbouring points into a line until the module changes, so points must
  // be grouped by module and ordered by budget; otherwise the lines would double back.
  std::sort(points.begin(), points.end(), [&](const BudgetPoint &a, const BudgetPoint &b) {
    return batches[a.batch].module != batches[b.batch].module ? batches[a.batch].module < batches[b.batch].module
                                                              : a.budget < b.budget;
  });
  std::string line;
  std::string module;
  for (const BudgetPoint &p : points) {
    const double px = x(std::log10(static_cast<double>(std::max<int64_t>(p.budget, 1))));
    const double py = y(p.mean_best);
    // A change of module closes the line collected so far and starts a new one. For the first
    // point there is nothing collected, so nothing is written.
    if (batches[p.batch].module != module) {
      if (!line.empty())
        svg += "<polyline class=\"trend\" points=\"" + line + "\"/>\n";
      line.clear();
      module = batches[p.batch].module;
    }
    line += number(px) + "," + number(py) + " ";
    // Carries the budget as recorded, without the clamp used for its position, along with the mean
    // and the number of runs behind it.
    svg += "<circle class=\"quality\" cx=\"" + number(px) + "\" cy=\"" + number(py) + "\" r=\"6\" fill=\"" +
           colour(p.batch) + "\" data-batch=\"" + escape_markup(batches[p.batch].letter) + "\" data-module=\"" +
           escape_markup(batches[p.batch].module) + "\" data-budget=\"" + std::to_string(p.budget) +
           "\" data-mean-best=\"" + number(p.mean_best) + "\" data-runs=\"" + std::to_string(p.runs_with_value) +
           "\"><title>" +
           escape_markup(batches[p.batch].letter + " at " + std::to_string(p.budget) + ": mean best " +
                         number(p.mean_best)) +
           "</title></circle>\n";
    svg += axis_label(px, bottom + 16, std::to_string(p.budget));
  }
  // The loop writes a line only when the next module begins, so the last module's line is still
  // pending here.
  if (!line.empty())
    svg += "<polyline class=\"trend\" points=\"" + line + "\"/>\n";
  return svg + "</svg>\n";
}

// Draws one bar per batch, divided into segments by outcome, and a legend of its own, because
// colours here stand for outcomes and not for batches.
std::string outcome_chart(const std::vector<BatchFile> &batches) {
  const int row = 32;
  const int height = kTop + row * static_cast<int>(batches.size()) + 20;
  std::string svg = "<svg id=\"outcomes\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(height) + "\" role=\"img\">\n";
  std::set<std::string> seen;
  for (size_t b = 0; b < batches.size(); ++b) {
    // Being ordered by name, the map puts the segments in the same order in every batch, which
    // makes the bars comparable.
    std::map<std::string, uint64_t> counts;
    for (const RunLine &run : batches[b].runs)
      ++counts[run.outcome];
    // Each batch fills the full width whatever its size, so lengths compare shares and not counts:
    // 3 successes out of 4 runs take 592.5 of the 790 pixels. A batch with no runs has no counts,
    // so it gets a letter but no bar.
    const Scale x{0, static_cast<double>(batches[b].runs.size()), kLeft, kWidth - kRight};
    double at = 0;
    const double top = kTop + row * static_cast<double>(b);
    svg += axis_label(kLeft - 10, top + row / 2.0 + 4, batches[b].letter, "end");
    for (const auto &[outcome, count] : counts) {
      seen.insert(outcome);
      const auto known = kOutcomeColours.find(outcome);
      // Both edges come from the running count, so each segment begins where the one before it
      // ended and the last ends at the right margin.
      const double left = x(at), right = x(at + static_cast<double>(count));
      svg += "<rect class=\"outcome\" x=\"" + number(left) + "\" y=\"" + number(top + 4) + "\" width=\"" +
             number(right - left) + "\" height=\"" + std::to_string(row - 8) + "\" fill=\"" +
             (known != kOutcomeColours.end() ? known->second : "#bcbd22") + "\" data-batch=\"" +
             escape_markup(batches[b].letter) + "\" data-outcome=\"" + escape_markup(outcome) + "\" data-count=\"" +
             std::to_string(count) + "\"><title>" +
             escape_markup(batches[b].letter + ": " + outcome + " " + std::to_string(count)) + "</title></rect>\n";
      // Narrow segments get no text, which would spill over their neighbours; their tooltip still
      // gives the outcome and count.
      if (right - left > 60)
        svg += "<text class=\"inside\" x=\"" + number(left + 6) + "\" y=\"" + number(top + row / 2.0 + 4) + "\">" +
               escape_markup(outcome + " " + std::to_string(count)) + "</text>\n";
      at += static_cast<double>(count);
    }
  }
  svg += "</svg>\n<p class=\"legend\">";
  // Lists the outcomes that occurred in at least one batch, so the legend has no entries without a
  // bar.
  for (const std::string &outcome : seen) {
    const auto known = kOutcomeColours.find(outcome);
    svg += "<span><i style=\"background:" + std::string(known != kOutcomeColours.end() ? known->second : "#bcbd22") +
           "\"></i>" + escape_markup(outcome) + "</span> ";
  }
  return svg + "</p>\n";
}

// The class names here are those the chart functions write into their marks. The trend rule
// matters most: SVG fills a polyline with black by default, so without it each line would become a
// solid shape.
constexpr const char *kStyle = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; max-width: 960px; }
h1 { font-size: 22px; } h2 { font-size: 17px; margin-top: 28px; }
table { border-collapse: collapse; } td, th { padding: 3px 10px; border-bottom: 1px solid #ddd; text-align: left; }
svg { display: block; background: #fafafa; border: 1px solid #eee; }
svg text { font: 12px system-ui, sans-serif; fill: #333; } svg text.inside { fill: #fff; }
.axis { stroke: #888; } .trend { fill: none; stroke: #999; stroke-width: 1.5; }
.legend span { margin-right: 14px; } .legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; }
.note { color: #666; }
)css";

// Assembles the page in a fixed order, with the table first because it ties each letter and colour
// to its file. The general legend is needed only for the bar chart; the fuel chart labels its rows
// and the outcome chart brings its own.
std::string page(const std::vector<BatchFile> &batches) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>zun report</title>\n"
      "<style>" +
      std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>zun report</h1>\n";
  html += "<table id=\"batches\">\n<tr><th></th><th>file</th><th>module</th><th>runs</th><th>fuel budget</th>"
          "<th>hyperparameters</th></tr>\n";
  for (size_t b = 0; b < batches.size(); ++b) {
    // Sets collapse the repeated settings of the runs into distinct ones and sort them, so a batch
    // run at 5000 and 1000 shows "1000, 5000" once each.
    std::set<int64_t> budgets;
    std::set<std::string> hyperparameters;
    for (const RunLine &run : batches[b].runs) {
      if (run.fuel_budget)
        budgets.insert(*run.fuel_budget);
      hyperparameters.insert(run.hyperparameters);
    }
    std::string budget_text;
    for (int64_t budget : budgets)
      budget_text += (budget_text.empty() ? "" : ", ") + std::to_string(budget);
    std::string hyper_text;
    // Separated by semicolons, and an empty setting is written as "none" so that it stays visible
    // beside others.
    for (const std::string &h : hyperparameters)
      hyper_text += (hyper_text.empty() ? "" : "; ") + (h.empty() ? std::string("none") : h);
    // The swatch is styled inline because the style sheet shapes such marks only inside a legend.
    html += "<tr data-batch=\"" + escape_markup(batches[b].letter) + "\" data-runs=\"" +
            std::to_string(batches[b].runs.size()) +
            "\"><td><i style=\"display:inline-block;width:12px;height:12px;"
            "background:" +
            colour(b) + "\"></i> " + escape_markup(batches[b].letter) + "</td><td>" + escape_markup(batches[b].path) +
            "</td><td>" + escape_markup(batches[b].module) + "</td><td>" + std::to_string(batches[b].runs.size()) +
            "</td><td>" + escape_markup(budget_text) + "</td><td>" + escape_markup(hyper_text) + "</td></tr>\n";
  }
  html += "</table>\n";
  html += "<h2>Best value per instance</h2>\n" + legend(batches) + best_value_chart(batches);
  html += "<h2>Fuel used</h2>\n" + fuel_chart(batches);
  html += "<h2>Quality against fuel</h2>\n" + quality_chart(batches);
  html += "<h2>Outcomes</h2>\n" + outcome_chart(batches);
  return html + "</body>\n</html>\n";
}

// Holds the parsed options and runs the command. The fields are filled by the command-line parser,
// so execute may be called only after parsing.
struct ReportCommand {
  std::vector<std::string> files;
  std::string out;

  int execute() const {
    std::vector<BatchFile> batches;
    // Reads every file before writing anything; the first that fails ends the command and leaves
    // the output untouched.
    for (const std::string &file : files) {
      auto read = read_batch_file(file);
      if (!read)
        return fail(read.error());
      const size_t n = batches.size();
      // Letters follow the order of the files on the command line: A to Z for the first 26, then
      // "#27" and so on. They replace whatever letter the batch had.
      read->letter = n < 26 ? std::string(1, static_cast<char>('A' + n)) : "#" + std::to_string(n + 1);
      batches.push_back(read.take());
    }
    // Through a temporary beside OUT, as every output of zun: never half a
    // page, and never onto a link, a device or a FIFO.
    if (auto written = zun_host::write_file_atomically(out, page(batches)); !written)
      return fail(written.error());
    std::printf("wrote %s (%zu batch%s)\n", out.c_str(), batches.size(), batches.size() == 1 ? "" : "es");
    return kDone;
  }
};

} // namespace

void add_report_command(CLI::App &app, int &status) {
  // Shared ownership keeps the struct alive after this function returns, since the parser holds
  // references to its fields and the callback captures the pointer by value.
  auto report = std::make_shared<ReportCommand>();
  CLI::App *command = app.add_subcommand(
      "report", "Write one self-contained HTML page (no network, no script) of SVG charts of batch files: the best "
                "value per instance for each batch side by side, the fuel each run used, quality against the budget "
                "for a module run at several budgets, and the outcomes.");
  command->add_option("BATCH", report->files, "batch files, as zun batch --out wrote them")
      ->required()
      ->type_name("FILE.jsonl");
  command->add_option("--html", report->out, "the page to write")->required()->type_name("OUT.html");
  // Runs once the subcommand has been parsed, when the fields are set. The status is captured by
  // reference, so the caller's variable must outlive the parsing.
  command->callback([report, &status] { status = report->execute(); });
}

} // namespace zun_tool
