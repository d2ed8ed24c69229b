// A profiling run's calling-context tree as zun reads it from the module:
// the fuel each function spent itself and with its callees, along each path
// of calls, under readable C++ names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zun_host/expected.hpp"

namespace zun_tool::profile {

// One calling context. Children are merged by name and ordered by name, so the
// tree and everything written from it depend on nothing but the run.
struct Node {
  std::string name;      // demangled and shortened
  std::string full_name; // demangled
  uint64_t calls = 0;
  uint64_t self = 0;
  uint64_t total = 0; // self and all below
  std::vector<Node> children;
};

struct Tree {
  Node root; // the host: its self is fuel spent outside any profiled function
  uint64_t total = 0;
  bool ended_by_exit = false; // the process ended inside the call
  bool complete = true;       // false: the module ran out of memory for the profile
};

// Parses what the profile runtime wrote; fails on anything malformed or cut short.
zun_host::Expected<Tree> parse_tree(std::string_view text);

// The demangled name, and a short form: no parameter lists, template arguments
// or return types, no inline or anonymous namespaces.
std::string demangle(const std::string &mangled);
std::string shorten(std::string_view demangled);

struct FunctionStats {
  std::string name;
  uint64_t self = 0;
  uint64_t inclusive = 0; // each recursive activation counted once
  uint64_t calls = 0;
};

// Per function, by name, in no particular order.
std::vector<FunctionStats> function_stats(const Tree &tree);

} // namespace zun_tool::profile
