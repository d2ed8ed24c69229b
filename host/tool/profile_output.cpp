// Folded stacks, the speedscope file and the table of top functions.
#include "profile_output.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

namespace zun_tool::profile {
namespace {

// Turns one profile tree into text in three forms. The folded stacks and the speedscope samples
// come from depth-first walks that start at the root's children and share one path buffer, which
// each call must restore before it returns. Both emit a record only where a node has self fuel,
// and both write the root's own fuel as a separate one-frame stack, so the root is no prefix of
// the other paths. The table ignores paths: it takes one list of per-function figures and sorts it
// twice.
void fold(const Node &node, std::string &stack, std::string &out) {
  const size_t length = stack.size();
  if (!stack.empty())
    stack.push_back(';');
  stack += node.name;
  if (node.self > 0)
    out += stack + " " + std::to_string(node.self) + "\n";
  for (const Node &child : node.children)
    fold(child, stack, out);
  // Cuts the buffer back to the caller's path, so that the next sibling starts from its parent:
  // after "a;b" a length of 1 leaves "a".
  stack.resize(length);
}

// Numbers frame names in the order they are first met. The map and the list grow together, so the
// number of a name is its position in the list, which is what the samples refer to.
struct Frames {
  std::map<std::string, size_t> index;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();

  size_t of(const Node &node) {
    auto [at, added] = index.emplace(node.name, list.size());
    if (added)
      list.push_back({{"name", node.name}});
    return at->second;
  }
};

void sample(const Node &node, std::vector<size_t> &stack, Frames &frames, nlohmann::ordered_json &samples,
            nlohmann::ordered_json &weights) {
  // Pushed before the test so that a sample ends with the node itself. A node without self fuel
  // still gets a frame, since deeper samples pass through it.
  stack.push_back(frames.of(node));
  if (node.self > 0) {
    samples.push_back(stack);
    weights.push_back(node.self);
  }
  for (const Node &child : node.children)
    sample(child, stack, frames, samples, weights);
  stack.pop_back();
}

// Formats a part as a percentage padded to line up in the table: 1 of 8 gives " 12.5%". A total of
// zero gives 0.0% instead of a division by zero.
std::string share(uint64_t part, uint64_t total) {
  char text[16];
  std::snprintf(text, sizeof text, "%5.1f%%", total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / total);
  return text;
}

} // namespace

std::string folded_stacks(const Tree &tree) {
  std::string out, stack;
  // Fuel outside every profiled function is the host's own frame.
  if (tree.root.self > 0)
    out += tree.root.name + " " + std::to_string(tree.root.self) + "\n";
  for (const Node &child : tree.root.children)
    fold(child, stack, out);
  return out;
}

std::string speedscope_json(const Tree &tree, const std::string &title) {
  Frames frames;
  nlohmann::ordered_json samples = nlohmann::ordered_json::array(), weights = nlohmann::ordered_json::array();
  std::vector<size_t> stack;
  if (tree.root.self > 0) {
    samples.push_back({frames.of(tree.root)});
    weights.push_back(tree.root.self);
  }
  for (const Node &child : tree.root.children)
    sample(child, stack, frames, samples, weights);
  // Built only after the walk, because the frame list is moved out here and must already hold
  // every name the samples use.
  nlohmann::ordered_json file = {{"$schema", "https://www.speedscope.app/file-format-schema.json"},
                                 {"name", title},
                                 {"exporter", "zun profile"},
                                 {"activeProfileIndex", 0},
                                 {"shared", {{"frames", std::move(frames.list)}}},
                                 {"profiles",
                                  {{{"type", "sampled"},
                                    {"name", title + " (fuel)"},
                                    {"unit", "none"},
                                    {"startValue", 0},
                                    {"endValue", tree.total},
                                    {"samples", std::move(samples)},
                                    {"weights", std::move(weights)}}}}};
  // The replace handler puts a substitute character for bytes that are not valid UTF-8; the
  // default handler would throw on such a name.
  return file.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void print_table(std::FILE *out, const Tree &tree, size_t count) {
  std::vector<FunctionStats> stats = function_stats(tree);
  const auto show = [&](const char *title, auto key) {
    // Both calls reorder the same vector. Ties are broken by name, so equal figures print in the
    // same order each time.
    std::sort(stats.begin(), stats.end(), [&](const FunctionStats &a, const FunctionStats &b) {
      return key(a) != key(b) ? key(a) > key(b) : a.name < b.name;
    });
    std::fprintf(out, "\n%s\n%16s %7s %16s %7s %12s  %s\n", title, "self fuel", "share", "inclusive", "share", "calls",
                 "function");
    for (size_t i = 0; i < stats.size() && i < count; ++i) {
      const FunctionStats &f = stats[i];
      std::fprintf(out, "%16llu %7s %16llu %7s %12llu  %s\n", static_cast<unsigned long long>(f.self),
                   share(f.self, tree.total).c_str(), static_cast<unsigned long long>(f.inclusive),
                   share(f.inclusive, tree.total).c_str(), static_cast<unsigned long long>(f.calls), f.name.c_str());
    }
  };
  std::fprintf(out, "Profile: %llu fuel in %zu functions%s\n", static_cast<unsigned long long>(tree.total),
               stats.size(), tree.ended_by_exit ? " (the process ended inside the call)" : "");
  show("Top functions by self fuel", [](const FunctionStats &f) { return f.self; });
  show("Top functions by inclusive fuel", [](const FunctionStats &f) { return f.inclusive; });
}

} // namespace zun_tool::profile
