// zun profile's reading of a module's profile and its short C++ names.
#include <gtest/gtest.h>

#include "profile_tree.hpp"

namespace {

using zun_tool::profile::parse_tree;
using zun_tool::profile::shorten;

// What goes is the return type, the parameter list, a trailing const, the anonymous namespace and
// the library's inline namespaces and ABI tags; template arguments shrink to <...>.
TEST(ProfileNames, ShortenedAsTheTableShowsThem) {
  // The operators are the hard cases. The angle brackets of operator<< and operator< belong to the
  // name and open no argument list, and the space in operator bool does not end a return type. A
  // lambda keeps its number but loses its parameters, so two lambdas in one function stay apart.
  const struct {
    const char *demangled;
    const char *shown;
  } cases[] = {
      {"entry_point", "entry_point"},
      {"(anonymous namespace)::leaf()", "leaf"},
      {"zun::Vec<unsigned long>::push_back(unsigned long)", "zun::Vec<...>::push_back"},
      {"zun::Vec<int>::~Vec()", "zun::Vec<...>::~Vec"},
      {"void std::__introsort_loop<unsigned long*, long, __gnu_cxx::__ops::_Iter_comp_iter<a::{lambda(unsigned long, "
       "unsigned long)#1}> >(unsigned long*, unsigned long*, long, __gnu_cxx::__ops::_Iter_comp_iter<a::{lambda("
       "unsigned long, unsigned long)#1}>)",
       "std::__introsort_loop<...>"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::append(char const*)",
       "std::basic_string<...>::append"},
      {"std::__1::vector<int, std::__1::allocator<int> >::size() const", "std::vector<...>::size"},
      {"void std::__1::__sort3[abi:ne190107]<std::__1::_ClassicAlgPolicy, a::b&, unsigned long*>(unsigned long*, "
       "unsigned long*, unsigned long*, a::b&)",
       "std::__sort3<...>"},
      {"a::b::choose_move()::{lambda(unsigned long, unsigned long)#1}::operator()(unsigned long, unsigned long) const",
       "a::b::choose_move::{lambda#1}::operator()"},
      {"zun::json::operator<<(zun::Out&, zun::json::Value const&)", "zun::json::operator<<"},
      {"bool zun::operator< <int>(zun::Box<int> const&, zun::Box<int> const&)", "zun::operator< <...>"},
      {"zun::Id::operator bool() const", "zun::Id::operator bool"},
      {"unsigned long zun::hash<zun::Key>(zun::Key const&)", "zun::hash<...>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.demangled);
    EXPECT_EQ(shorten(c.demangled), c.shown);
  }
}

TEST(ProfileTree, MergesByNameAndAddsUp) {
  // Two contexts of one function under one caller merge, and so do their callees.
  auto tree = parse_tree("zun-profile 1\ntotal 30\nended returned\ncomplete yes\nhost 0\n"
                         "0 1 5 entry_point\n1 2 4 _ZN12_GLOBAL__N_14leafEv\n1 1 6 outer\n"
                         "3 1 15 _ZN12_GLOBAL__N_14leafEv\n");
  ASSERT_TRUE(tree) << tree.error();
  // The root is a node above the module's entry, so entry_point is its child and not the root
  // itself.
  ASSERT_EQ(tree->root.children.size(), 1u);
  const auto &entry = tree->root.children[0];
  EXPECT_EQ(entry.total, 30u);
  ASSERT_EQ(entry.children.size(), 2u);
  EXPECT_EQ(entry.children[0].name, "leaf");
  EXPECT_EQ(entry.children[0].full_name, "(anonymous namespace)::leaf()");
  EXPECT_EQ(entry.children[1].name, "outer");
  // Its own 6 and the 15 of the leaf below it. With entry_point's own 5 and the other leaf's 4
  // this makes the 30 checked above.
  EXPECT_EQ(entry.children[1].total, 21u);
  // Without this flag the test would pass if leaf were missing from the list.
  bool seen = false;
  for (const auto &f : zun_tool::profile::function_stats(*tree))
    if (f.name == "leaf") {
      seen = true;
      // The two leaves under different callers are added up: fuel 4 + 15 = 19, calls 2 + 1 = 3. A
      // leaf calls nothing, so its inclusive fuel equals its own.
      EXPECT_EQ(std::tuple(f.self, f.inclusive, f.calls), std::tuple(19u, 19u, 3u));
    }
  EXPECT_TRUE(seen);
}

// A chain in which f calls itself twice, with own fuel 1, 2 and 4. Adding the totals of the three
// nodes would give 7 + 6 + 4 = 17, more than the whole run; only the outermost f may count, which
// gives 7.
TEST(ProfileTree, RecursionCountsOnceInclusive) {
  auto tree = parse_tree("zun-profile 1\ntotal 7\nended returned\ncomplete yes\nhost 0\n"
                         "0 1 1 f\n1 1 2 f\n2 1 4 f\n");
  ASSERT_TRUE(tree) << tree.error();
  const auto stats = zun_tool::profile::function_stats(*tree);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(std::tuple(stats[0].self, stats[0].inclusive, stats[0].calls), std::tuple(7u, 7u, 3u));
}

TEST(ProfileTree, RefusesWhatIsNotAWholeProfile) {
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"", "wrote no profile"},
      {"zun-profile 2\n", "not a profile of this zun's format"},
      {"zun-profile 1\ntotal 3\nended returned\n", "header is incomplete"},
      {"zun-profile 1\ntotal 3\nended returned\ncomplete yes\nhost 0\n0 1 2 f\n", "add up to 2, not to its total 3"},
      {"zun-profile 1\ntotal 3\nended returned\ncomplete yes\nhost 0\n4 1 3 f\n", "does not precede it"},
      {"zun-profile 1\ntotal 3\nended returned\ncomplete yes\nhost 0\n0 1 3\n", "line 6 is not"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = parse_tree(c.text);
    // The error may be read only on a failed result, so the test stops here if the text was
    // accepted.
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().find(c.error), std::string::npos) << tree.error();
  }
}

} // namespace
