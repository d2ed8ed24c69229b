// The files that zun profile writes from a profile: folded stacks, a
// speedscope profile, a self-contained interactive SVG flame graph, and the
// table it prints.
#pragma once

#include <cstdio>
#include <string>

#include "profile_tree.hpp"

namespace zun_tool::profile {

// One line per path of calls with fuel of its own: "a;b;c FUEL".
std::string folded_stacks(const Tree &tree);
// speedscope's file format: one sampled profile weighted by fuel.
std::string speedscope_json(const Tree &tree, const std::string &title);
// Width and height follow the tree; needs nothing from the network to view.
std::string flame_graph_svg(const Tree &tree, const std::string &title);

// The top `count` functions by self and by inclusive fuel.
void print_table(std::FILE *out, const Tree &tree, size_t count);

} // namespace zun_tool::profile
