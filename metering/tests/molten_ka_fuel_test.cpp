// molten_ka under metering: entry_point and help spend fuel and change the
// signature identically on every run, and every short text is answered well
// within the load budget by a host that never sets it.
#include <gtest/gtest.h>

#include "host/short_texts.hpp"

namespace {

using zun_metering_test::measure_short_texts;

TEST(MoltenKaFuel, ShortTextsAndHelpFitTheLoadBudgetIdenticallyOnEveryRun) {
  const auto first = measure_short_texts(ZUN_MOLTEN_KA);
  const auto second = measure_short_texts(ZUN_MOLTEN_KA);
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    const auto &row = first[i];
    SCOPED_TRACE(row.label);
    std::printf("%-8s fuel %ld\n", row.label.c_str(), static_cast<long>(row.fuel_spent));
    EXPECT_EQ(row.status, 0);
    EXPECT_GT(row.fuel_spent, 0);
    // A clear margin: not even half the load budget.
    EXPECT_LT(row.fuel_spent, 5000);
    EXPECT_NE(row.signature_part, 0u);
    EXPECT_EQ(second[i].fuel_spent, row.fuel_spent);
    EXPECT_EQ(second[i].signature_part, row.signature_part);
    EXPECT_EQ(second[i].message, row.message);
    if (row.label == "help")
      continue;
    const bool object = row.label == "absent" || row.label == "{}";
    EXPECT_EQ(row.message, object ? "This algorithm is no longer compatible." : "Panic occurred calling solve_challenge");
  }
}

} // namespace
