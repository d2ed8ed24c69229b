// molten_ka under metering: entry_point and help spend fuel and change the
// signature identically on every run; accepted texts and help are answered well
// within the load budget, and a rejected text's panic charges its raising and
// unwinding on top.
#include <algorithm>

#include <gtest/gtest.h>

#include "host/short_texts.hpp"

namespace {

using zun_metering_test::measure_short_texts;

TEST(MoltenKaFuel, ShortTextsAndHelpMeterIdenticallyOnEveryRun) {
  const auto first = measure_short_texts(ZUN_MOLTEN_KA);
  const auto second = measure_short_texts(ZUN_MOLTEN_KA);
  ASSERT_EQ(first.size(), second.size());
  int64_t dearest_answer = 0;
  for (const auto &row : first)
    if (row.message.find("Panic") == std::string::npos)
      dearest_answer = std::max(dearest_answer, row.fuel_spent);
  for (size_t i = 0; i < first.size(); ++i) {
    const auto &row = first[i];
    SCOPED_TRACE(row.label);
    std::printf("%-8s fuel %ld\n", row.label.c_str(), static_cast<long>(row.fuel_spent));
    EXPECT_EQ(row.status, 0);
    EXPECT_GT(row.fuel_spent, 0);
    EXPECT_NE(row.signature_part, 0u);
    EXPECT_EQ(second[i].fuel_spent, row.fuel_spent);
    EXPECT_EQ(second[i].signature_part, row.signature_part);
    EXPECT_EQ(second[i].message, row.message);
    if (row.label == "help")
      continue;
    const bool object = row.label == "absent" || row.label == "{}";
    EXPECT_EQ(row.message, object ? "This algorithm is no longer compatible." : "Panic occurred calling solve_challenge");
    if (object) {
      // A clear margin: not even half the load budget.
      EXPECT_LT(row.fuel_spent, 5000);
    } else {
      // The throw and the unwinding to entry_point's guard are metered code.
      EXPECT_GT(row.fuel_spent, 5 * dearest_answer);
    }
  }
}

} // namespace
