// Every case of the public JSONTestSuite (vendored in json_test_suite/), as it
// stands and wrapped as the value of one member: y_ accepted, n_ rejected,
// i_ either, and the heap clean after each.
#include "json_test_support.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zun_json_test::JsonReader;

bool accepted(std::string_view text) {
  return std::holds_alternative<zun::json::Object>(zun::json::parse_object(text));
}

// Only an object at the top is a hyperparameters text.
bool starts_an_object(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

TEST_F(JsonReader, JsonTestSuiteAsItStandsAndWrapped) {
  const fs::path dir = ZUN_JSON_TEST_SUITE_DIR;
  std::vector<fs::path> cases;
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".json")
      cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());
  // The vendored suite holds 318 cases; fewer means the copy was damaged.
  ASSERT_EQ(cases.size(), 318u);

  for (const auto &path : cases) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const char verdict = name[0];
    const std::string text = zun_json_test::read_file(path);
    const bool as_is = accepted(text);
    const bool wrapped = accepted("{\"v\":" + text + "}");
    if (verdict == 'y') {
      EXPECT_EQ(as_is, starts_an_object(text));
      EXPECT_TRUE(wrapped);
    } else if (verdict == 'n') {
      EXPECT_FALSE(as_is);
      EXPECT_FALSE(wrapped);
    }
    zun_json_test::expect_heap_clean();
  }
}

} // namespace
