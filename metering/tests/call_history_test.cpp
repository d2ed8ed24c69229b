// A module keeps no state between calls: a panic costs the same fuel and
// changes the signature alike whether it is the process's first or a later
// one, and whatever the raising and unwinding path might fill on first use
// cannot make calls racing on several threads cost anything but their sum.
#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/module_host.hpp"

namespace {

using zun_metering_test::empty_challenge;
using zun_metering_test::loaded_module;
using zun_metering_test::run_in_child;

const std::string kPanicking = "{\"a\":"; // not JSON: the module panics reading it

struct figures {
  int status = -1;
  std::vector<int64_t> fuel;  // per call, in order
  std::vector<uint64_t> part; // signature before XOR after, per call
  int64_t total_fuel = 0;     // across all calls (threads)
  uint64_t total_part = 0;
};

figures read_figures(const zun_metering_test::child_outcome &child) {
  figures result;
  result.status = child.status;
  for (const auto &fields : child.report_lines()) {
    if (fields.size() != 3)
      continue;
    if (fields[0] == "call") {
      result.fuel.push_back(std::stol(fields[1]));
      result.part.push_back(std::stoul(fields[2]));
    } else if (fields[0] == "total") {
      result.total_fuel = std::stol(fields[1]);
      result.total_part = std::stoul(fields[2]);
    }
  }
  return result;
}

// calls panicking calls one after another in a fresh process.
figures in_sequence(const std::string &module_path, int calls, const char *backtrace) {
  return read_figures(run_in_child([&](std::FILE *report) {
    if (backtrace != nullptr)
      ::setenv("ZUN_BACKTRACE", backtrace, 1);
    else
      ::unsetenv("ZUN_BACKTRACE");
    loaded_module module(module_path);
    module.fuel_remaining() = int64_t{1} << 40;
    const zun_challenge challenge = empty_challenge();
    for (int i = 0; i < calls; ++i) {
      const auto outcome = module.call(challenge, 0, 0, kPanicking);
      std::fprintf(report, "call %ld %lu\n", static_cast<long>(outcome.fuel_spent),
                   static_cast<unsigned long>(outcome.signature_part));
    }
  }));
}

// One panicking call on each of threads threads, all released at once: the
// process's first calls, so any first-use path races.
figures at_once(const std::string &module_path, int threads) {
  return read_figures(run_in_child([&](std::FILE *report) {
    ::unsetenv("ZUN_BACKTRACE");
    loaded_module module(module_path);
    module.fuel_remaining() = int64_t{1} << 40;
    const int64_t fuel_before = module.fuel_remaining();
    const uint64_t signature_before = module.runtime_signature();
    const zun_challenge challenge = empty_challenge();
    std::barrier start(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&] {
        start.arrive_and_wait();
        module.call(challenge, 0, 0, kPanicking);
      });
    for (std::thread &thread : running)
      thread.join();
    std::fprintf(report, "total %ld %lu\n", static_cast<long>(fuel_before - module.fuel_remaining()),
                 static_cast<unsigned long>(signature_before ^ module.runtime_signature()));
  }));
}

class CallHistory : public testing::TestWithParam<const char *> {};

TEST_P(CallHistory, FirstAndLaterPanicsCostAlike) {
  for (const char *backtrace : {static_cast<const char *>(nullptr), "1"}) {
    SCOPED_TRACE(backtrace == nullptr ? "ZUN_BACKTRACE unset" : "ZUN_BACKTRACE=1");
    const figures run = in_sequence(GetParam(), 6, backtrace);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.fuel.size(), 6u);
    EXPECT_GT(run.fuel[0], 10000); // it did panic: raising and unwinding are metered
    for (size_t i = 1; i < run.fuel.size(); ++i) {
      EXPECT_EQ(run.fuel[i], run.fuel[0]) << "call " << i;
      EXPECT_EQ(run.part[i], run.part[0]) << "call " << i;
    }
  }
}

// Each call's signature part is the same, so an even number of them cancels
// and an odd number leaves one. A call's figures here include the release of
// its report.
TEST_P(CallHistory, PanicsOnManyThreadsAtOnceCostExactlyTheirSum) {
  const figures one = at_once(GetParam(), 1);
  ASSERT_EQ(one.status, 0);
  ASSERT_GT(one.total_fuel, 10000);
  constexpr int kRuns = 200;
  for (const int threads : {2, 8, 15}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    int matching = 0;
    for (int run = 0; run < kRuns; ++run) {
      const figures many = at_once(GetParam(), threads);
      ASSERT_EQ(many.status, 0);
      const uint64_t expected_part = threads % 2 == 0 ? 0 : one.total_part;
      if (many.total_fuel == threads * one.total_fuel && many.total_part == expected_part)
        ++matching;
      else if (run - matching < 3) // the first few are enough to see how
        ADD_FAILURE() << "run " << run << ": fuel " << many.total_fuel << " against " << threads * one.total_fuel;
    }
    EXPECT_EQ(matching, kRuns);
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, CallHistory, testing::Values(ZUN_MOLTEN_KA, ZUN_GRASP_TABU),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.index == 0 ? "molten_ka" : "grasp_tabu");
                         });

} // namespace
