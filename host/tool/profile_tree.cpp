// Reading the profile that a profiling build writes, and naming its functions.
#include "profile_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <set>

#include "zun_metering/profile_names.h"

namespace zun_tool::profile {
namespace {

using zun_host::Error;

// Deeper trees would exhaust the stack of the recursive walks that follow.
constexpr size_t kMaxDepth = 10000;

// Cuts the first line off the front of text and returns it without its '\n'. A last line that
// lacks one is returned whole. Either way text ends up empty after the last line, which is what
// parse_tree's loop tests.
std::string_view next_line(std::string_view &text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// Eats one space after the digits, so the next number or the name starts right there: "0 3 120 f"
// gives 0, 3 and 120 in three calls and leaves "f". A sign, a leading space or a value beyond 64
// bits fails.
bool take_number(std::string_view &line, uint64_t &value) {
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end == line.data())
    return false;
  line.remove_prefix(static_cast<size_t>(end - line.data()));
  if (!line.empty() && line.front() == ' ')
    line.remove_prefix(1);
  return true;
}

// Consumes a line even when it fails, so the header fields must be asked for in the order they are
// written. The value may be empty, and it points into the caller's text.
bool take_field(std::string_view &text, std::string_view key, std::string_view &value) {
  std::string_view line = next_line(text);
  if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != ' ')
    return false;
  value = line.substr(key.size() + 1);
  return true;
}

// The tree while it is built: children found by name.
struct Builder {
  // Entries name each other by index, because growing the vector moves them and would leave
  // pointers dangling.
  struct Entry {
    std::string name;
    std::string full_name;
    uint64_t calls = 0;
    uint64_t self = 0;
    size_t depth = 0;
    std::map<std::string, size_t, std::less<>> children;
  };
  // Starts with one default entry, the host, at index 0 and depth 0.
  std::vector<Entry> entries{1};

  // Finds or adds the child under its short name, so overloads such as f(int) and f(double) below
  // one parent share an entry, which keeps the full name that came first.
  size_t child(size_t parent, const std::string &full_name) {
    std::string name = shorten(full_name);
    auto found = entries[parent].children.find(name);
    if (found != entries[parent].children.end())
      return found->second;
    const size_t index = entries.size();
    entries[parent].children.emplace(name, index);
    entries.push_back({std::move(name), full_name, 0, 0, entries[parent].depth + 1, {}});
    return index;
  }

  // Recurses once per level, which parse_tree's depth check bounds. The total starts as the
  // entry's own self and gains each finished child's total: self 10 with children of 5 and 7 gives
  // 22.
  Node build(size_t index) const {
    const Entry &entry = entries[index];
    Node node{entry.name, entry.full_name, entry.calls, entry.self, entry.self, {}};
    for (const auto &[name, child] : entry.children) {
      node.children.push_back(build(child));
      node.total += node.children.back().total;
    }
    return node;
  }
};

void add_stats(const Node &node, std::map<std::string, FunctionStats> &stats, std::multiset<std::string> &active) {
  // The reference survives the recursion below, since inserting into a std::map does not move its
  // other elements.
  FunctionStats &entry = stats[node.name];
  entry.name = node.name;
  entry.self += node.self;
  entry.calls += node.calls;
  // A function inside itself is already counted by its outer activation.
  if (active.count(node.name) == 0)
    entry.inclusive += node.total;
  // Holds the names on the path from the root to this node. For f calling f with totals 100 and
  // 40, only the outer 100 enters inclusive, while self and calls are added for both.
  auto at = active.insert(node.name);
  for (const Node &child : node.children)
    add_stats(child, stats, active);
  // Erases by iterator to remove one occurrence. Erasing by name would also drop an outer
  // activation of the same function, and its later children would be counted twice.
  active.erase(at);
}

} // namespace

zun_host::Expected<Tree> parse_tree(std::string_view text) {
  const auto malformed = [](const std::string &why) {
    return Error{"the profile that the module wrote is malformed (" + why + ")"};
  };
  if (text.empty())
    return Error{"the module wrote no profile"};
  if (next_line(text) != ZUN_PROFILE_FORMAT)
    return malformed("not a profile of this zun's format");
  std::string_view total_text, ended, complete, host;
  uint64_t total = 0, host_self = 0;
  if (!take_field(text, "total", total_text) || !take_number(total_text, total) || !take_field(text, "ended", ended) ||
      !take_field(text, "complete", complete) || !take_field(text, "host", host) || !take_number(host, host_self))
    return malformed("its header is incomplete");
  Tree tree;
  tree.total = total;
  tree.ended_by_exit = ended == "exit";
  tree.complete = complete == "yes";

  Builder builder;
  builder.entries[0].self = host_self;
  // Several of the module's nodes can map to one entry here. Index 0 is the host, so the first
  // context line becomes node 1.
  std::vector<size_t> merged = {0}; // the module's node index -> the builder's
  uint64_t sum = host_self;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    uint64_t parent = 0, calls = 0, self = 0;
    if (!take_number(line, parent) || !take_number(line, calls) || !take_number(line, self) || line.empty())
      return malformed("line " + std::to_string(merged.size() + 5) + " is not 'PARENT CALLS SELF NAME'");
    // Parents must come earlier in the text, which rules out cycles and lets one pass build the
    // tree.
    if (parent >= merged.size())
      return malformed("a context names a parent that does not precede it");
    const size_t index = builder.child(merged[parent], demangle(std::string(line)));
    if (builder.entries[index].depth > kMaxDepth)
      return Error{"the profile is deeper than " + std::to_string(kMaxDepth) + " calls, more than zun can show"};
    builder.entries[index].calls += calls;
    builder.entries[index].self += self;
    merged.push_back(index);
    sum += self;
  }
  // Each line can be well formed and the profile still lack contexts; a missing one that spent
  // fuel shows up here.
  if (sum != total)
    return malformed("its contexts add up to " + std::to_string(sum) + ", not to its total " + std::to_string(total));
  tree.root = builder.build(0);
  tree.root.name = tree.root.full_name = "(host)";
  return tree;
}

std::string demangle(const std::string &mangled) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : mangled;
}

std::string shorten(std::string_view name) {
  std::string plain;
  // Namespaces that tell a reader nothing.
  for (size_t i = 0; i < name.size();) {
    bool skipped = false;
    // libc++'s ABI tags ("[abi:ne190107]") name the library's release, not the function.
    if (name.substr(i, 5) == "[abi:") {
      const size_t end = name.find(']', i);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    // This has to happen before parentheses are dropped, or "(anonymous namespace)::" would be
    // taken for a parameter list and leave a stray "::".
    for (std::string_view noise : {"(anonymous namespace)::", "__1::", "__cxx11::", "__gnu_cxx::"})
      if (name.substr(i, noise.size()) == noise) {
        i += noise.size();
        skipped = true;
      }
    if (!skipped)
      plain.push_back(name[i++]);
  }
  // Drop what sits in parentheses (parameter lists) and in angle brackets
  // (template arguments, kept as "<...>"), except an operator's own symbols.
  std::string out;
  int angles = 0, parens = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    // Copies the symbols as they stand; otherwise the '<' of "operator<" would open a bracket that
    // nothing closes, and the rest of the name would vanish.
    if (angles == 0 && parens == 0 && plain.compare(i, 8, "operator") == 0) {
      size_t j = i + 8;
      if (plain.compare(j, 2, "()") == 0)
        j += 2;
      else
        while (j < plain.size() && std::string_view("<>=!+-*/%^&|~[],").find(plain[j]) != std::string_view::npos)
          ++j;
      out.append(plain, i, j - i);
      i = j - 1;
      continue;
    }
    // Each kind of bracket is ignored inside the other, and only the outermost '<' writes "<...>":
    // "void A<B<int>>::f(int)" becomes "void A<...>::f".
    if (c == '(' && angles == 0)
      ++parens;
    else if (c == ')' && angles == 0 && parens > 0)
      --parens;
    else if (c == '<' && parens == 0) {
      if (angles++ == 0)
        out += "<...>";
    } else if (c == '>' && parens == 0 && angles > 0)
      --angles;
    else if (angles == 0 && parens == 0)
      out.push_back(c);
  }
  // Qualifiers of the dropped parameter list, and a leading return type.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    // Repeats until nothing matches, because qualifiers stack: " const &" loses " &" in one round
    // and " const" in the next.
    for (std::string_view suffix : {" const", " volatile", " &&", " &", " noexcept"})
      if (out.size() > suffix.size() && out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.resize(out.size() - suffix.size());
        trimmed = true;
      }
  }
  // A return type ends at the last space before the name; an operator's or a
  // lambda's own spaces come after the name begins.
  const size_t name_end = std::min(out.find("operator"), out.find('{'));
  // In "bool A::operator<" the search runs backwards from just before "operator" and finds the
  // space after "bool". A name that begins with "operator", such as "operator new", has no return
  // type to cut and keeps its space.
  const size_t space =
      name_end == 0 ? std::string::npos : out.rfind(' ', name_end == std::string::npos ? name_end : name_end - 1);
  if (space != std::string::npos)
    out.erase(0, space + 1);
  return out.empty() ? std::string(name) : out;
}

std::vector<FunctionStats> function_stats(const Tree &tree) {
  std::map<std::string, FunctionStats> stats;
  // Each top-level call leaves this set empty again. The walk starts below the root, so the host
  // gets no entry of its own.
  std::multiset<std::string> active;
  for (const Node &child : tree.root.children)
    add_stats(child, stats, active);
  std::vector<FunctionStats> list;
  for (auto &[name, entry] : stats)
    list.push_back(std::move(entry));
  return list;
}

} // namespace zun_tool::profile
