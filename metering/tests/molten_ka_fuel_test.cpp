// molten_ka under metering: entry_point and help spend fuel and change the
// signature identically on every run; accepted texts and help are answered well
// within the load budget, and a rejected text's panic charges its raising and
// unwinding on top; calls on many threads at once spend exactly what the same
// calls spend one after another.
#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/module_host.hpp"
#include "host/short_texts.hpp"

namespace {

using zun_metering_test::empty_challenge;
using zun_metering_test::loaded_module;
using zun_metering_test::measure_short_texts;
using zun_metering_test::run_in_child;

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
    EXPECT_EQ(row.message,
              object ? "This algorithm is no longer compatible." : "Panic occurred calling solve_challenge");
    if (object) {
      // A clear margin: not even half the load budget.
      EXPECT_LT(row.fuel_spent, 5000);
    } else {
      // The throw and the unwinding to entry_point's guard are metered code.
      EXPECT_GT(row.fuel_spent, 5 * dearest_answer);
    }
  }
}

struct spent {
  int64_t fuel = 0;
  uint64_t signature = 0; // the global signature at the end
  int status = -1;
};

// threads x repeats calls of entry_point with text, all threads released at
// once, in a fresh child; the report's release counts as part of each call.
spent run_concurrently(const std::string &text, int threads, int repeats) {
  const auto child = run_in_child([&](std::FILE *report) {
    ::unsetenv("ZUN_BACKTRACE");
    loaded_module module(ZUN_MOLTEN_KA);
    module.fuel_remaining() = int64_t{1} << 40;
    const int64_t before = module.fuel_remaining();
    const zun_challenge challenge = empty_challenge();
    std::barrier start(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&] {
        start.arrive_and_wait();
        for (int r = 0; r < repeats; ++r)
          module.call(challenge, 0, 0, text);
      });
    for (std::thread &thread : running)
      thread.join();
    std::fprintf(report, "%ld %lu", static_cast<long>(before - module.fuel_remaining()),
                 static_cast<unsigned long>(module.runtime_signature()));
  });
  spent result;
  result.status = child.status;
  std::sscanf(child.report.c_str(), "%ld %lu", &result.fuel, &result.signature);
  return result;
}

// A lost race must not run metered code again: the memory counters' updates
// are single atomic operations, so fuel and signature cannot depend on which
// thread wins.
TEST(MoltenKaFuel, ConcurrentCallsSpendExactlyTheirSumAndCancelInPairs) {
  const std::string deep_array = "{\"deep\":" + std::string(100, '[') + std::string(100, ']') + "}";
  for (const std::string &text : {std::string("{\"a\":[1,2,3]}"), deep_array}) {
    SCOPED_TRACE(text);
    const spent one = run_concurrently(text, 1, 1);
    ASSERT_EQ(one.status, 0);
    ASSERT_GT(one.fuel, 0);
    const uint64_t start = run_concurrently(text, 1, 2).signature;
    constexpr int threads = 8, repeats = 50;
    for (int run = 0; run < 10; ++run) {
      const spent many = run_concurrently(text, threads, repeats);
      ASSERT_EQ(many.status, 0);
      EXPECT_EQ(many.fuel, threads * repeats * one.fuel) << "run " << run;
      EXPECT_EQ(many.signature, start) << "run " << run;
    }
  }
}

} // namespace
