// The metering runtime on its own: what a commit does with the calling thread's
// accumulators and the globals, and how an overdrawn budget ends the process
// (in child processes), also when threads overdraw it together.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/single_threaded.h>

#include "host/module_host.hpp"
#include "zun/abi.h"
#include "zun_metering/metering_names.h"

extern "C" {
// The tests stand in for metered code: they write a charge into these two thread-local
// accumulators, call commit_tls on the same thread, then read __fuel_remaining and
// __runtime_signature. Both globals carry over from test to test, so each test sets its own budget
// and compares signatures as an XOR against an earlier value. Commits that overdraw end the
// process, so those run in a child, whose exit status, output and report lines are checked. Hidden
// visibility means the runtime has to be linked into this test binary itself.
[[gnu::visibility("hidden")]] extern __thread int64_t thread_fuel_used asm(ZUN_METERING_FUEL_USED);
[[gnu::visibility("hidden")]] extern __thread uint64_t thread_signature_part asm(ZUN_METERING_SIGNATURE_PART);
[[gnu::visibility("hidden")]] void commit_tls() asm(ZUN_METERING_COMMIT);
}

namespace {

using zun_metering_test::run_in_child;

// The whole expected output of an overdrawn process; tests compare it for equality, so one extra
// byte fails them.
std::string exhaustion_line(uint64_t signature) { return "\nRuntime signature: " + std::to_string(signature) + "\n"; }

TEST(Commit, CarriesPendingChargesIntoTheGlobals) {
  struct Case {
    const char *what;
    int64_t pending_fuel;
    uint64_t pending_signature;
    int64_t budget_after; // from 100
    int64_t fuel_left;    // on the thread after the commit
    uint64_t signature_xor;
  };
  // Only a positive pending amount is subtracted and reset, while the signature part is folded in
  // and cleared whatever the fuel is. With -3 pending, the budget stays 100 and -3 stays on the
  // thread, yet 0xabc still reaches the signature.
  const Case cases[] = {
      {"fuel and signature", 7, 0xabc, 93, 0, 0xabc},
      {"a signature part of zero leaves the signature alone", 7, 0, 93, 0, 0},
      {"zero fuel is neither checked nor reset", 0, 0xabc, 100, 0, 0xabc},
      {"negative fuel is neither checked nor reset", -3, 0xabc, 100, -3, 0xabc},
      {"nothing pending changes nothing", 0, 0, 100, 0, 0},
      {"a commit of the whole budget leaves exactly 0", 100, 5, 0, 0, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    __fuel_remaining = 100;
    const uint64_t signature_before = __runtime_signature;
    thread_fuel_used = c.pending_fuel;
    thread_signature_part = c.pending_signature;
    commit_tls();
    EXPECT_EQ(__fuel_remaining, c.budget_after);
    EXPECT_EQ(__runtime_signature ^ signature_before, c.signature_xor);
    EXPECT_EQ(thread_fuel_used, c.fuel_left);
    EXPECT_EQ(thread_signature_part, 0u);
    // The row with -3 leaves its fuel behind on the main thread, which later tests share.
    thread_fuel_used = 0;
  }
}

// While the process has one thread, the commit updates the globals in place:
// its overdraft must end the process as the locked path's does.
TEST(Commit, AloneOverdrawingTheBudgetPrintsTheCommittedSignatureAndExits87) {
  // glibc clears this flag when a thread is created and does not promise to set it again after a
  // join, so in a shuffled run the single-thread path may no longer be reachable here.
  if (!__libc_single_threaded)
    GTEST_SKIP() << "an earlier test started a thread in this process";
  struct Case {
    const char *what;
    int64_t budget;
    std::vector<std::pair<int64_t, uint64_t>> commits; // the last one overdraws
    uint64_t printed_xor;
  };
  // In the first row 10 - 10 = 0 is still allowed, and the next unit overdraws; 0x11 is printed
  // without the 0x22 of the failing commit. In the second, zero fuel is not checked even at -5, so
  // 0x44 goes in and only the following commit ends the process.
  const Case cases[] = {
      {"the whole budget, then one more", 10, {{10, 0x11}, {1, 0x22}}, 0x11},
      {"a budget the host set negative, then nothing pending, then one", -5, {{0, 0x44}, {1, 0x22}}, 0x44},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The expected line is built from the parent's value, so the child has to begin with the same
    // signature.
    const uint64_t start = __runtime_signature;
    const auto child = run_in_child([&](std::FILE *report) {
      __fuel_remaining = c.budget;
      for (auto [fuel, signature] : c.commits) {
        thread_fuel_used = fuel;
        thread_signature_part = signature;
        commit_tls();
        // Reached only when the commit returned, so the number of lines is the number of commits
        // survived. The flag shows that the single-thread path was in force.
        std::fprintf(report, "alone %d remaining %ld\n", __libc_single_threaded ? 1 : 0,
                     static_cast<long>(__fuel_remaining));
      }
    });
    EXPECT_EQ(child.status, ZUN_METERING_EXHAUSTED_STATUS);
    EXPECT_EQ(child.out, exhaustion_line(start ^ c.printed_xor));
    ASSERT_EQ(child.report_lines().size(), c.commits.size() - 1);
    // Subtracting only the first commit is enough because each case has exactly two: 10 - 10 = 0
    // and -5 - 0 = -5.
    EXPECT_EQ(child.report_lines().back(),
              (std::vector<std::string>{"alone", "1", "remaining", std::to_string(c.budget - c.commits[0].first)}));
  }
}

TEST(Commit, EachThreadCommitsItsOwnAccumulators) {
  __fuel_remaining = 1000;
  const uint64_t signature_before = __runtime_signature;
  thread_fuel_used = 11;
  thread_signature_part = 0xf0;
  std::thread other([] {
    // A new thread starts from zero although the main thread holds 11 at this moment.
    EXPECT_EQ(thread_fuel_used, 0);
    thread_fuel_used = 5;
    thread_signature_part = 0x0f;
    commit_tls();
  });
  other.join();
  EXPECT_EQ(__fuel_remaining, 995);
  EXPECT_EQ(__runtime_signature ^ signature_before, 0x0fu);
  // The main thread's charge outlived the other thread's commit: 995 - 11 = 984, and 0x0f ^ 0xf0 =
  // 0xff.
  commit_tls();
  EXPECT_EQ(__fuel_remaining, 984);
  EXPECT_EQ(__runtime_signature ^ signature_before, 0xffu);
}

TEST(Commit, OverdrawingTheBudgetPrintsTheCommittedSignatureAndExits87) {
  struct Commit {
    int64_t fuel;
    uint64_t signature;
  };
  struct Case {
    const char *what;
    int64_t budget;
    std::vector<Commit> commits; // each on a thread of its own; the last one overdraws
    uint64_t printed_xor;        // the printed signature XOR the start value
  };
  // In the last row 30 - 10 - 20 = 0 and 1 ^ 2 = 3; the third commit's 4 is never printed.
  const Case cases[] = {
      {"the whole budget, then one more", 10000, {{10000, 0x11}, {1, 0x22}}, 0x11},
      {"a budget of 0, then one", 0, {{1, 0x22}}, 0},
      {"a budget the host set negative", -5, {{1, 0x22}}, 0},
      {"several commits reaching exactly 0 on other threads", 30, {{10, 1}, {20, 2}, {1, 4}}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t start = __runtime_signature;
    const auto child = run_in_child([&](std::FILE *report) {
      __fuel_remaining = c.budget;
      for (const Commit &commit : c.commits) {
        // Joining at once keeps the commits in order, while the extra thread keeps them off the
        // single-thread path.
        std::thread([&] {
          thread_fuel_used = commit.fuel;
          thread_signature_part = commit.signature;
          commit_tls();
        }).join();
        std::fprintf(report, "remaining %ld\n", static_cast<long>(__fuel_remaining));
      }
    });
    EXPECT_EQ(child.status, ZUN_METERING_EXHAUSTED_STATUS);
    EXPECT_EQ(child.out, exhaustion_line(start ^ c.printed_xor));
    // Every commit before the last left the process running.
    EXPECT_EQ(child.report_lines().size(), c.commits.size() - 1);
    // Each case with a surviving commit spends its budget down to exactly 0 before the last one.
    if (c.commits.size() > 1)
      EXPECT_EQ(child.report_lines().back(), (std::vector<std::string>{"remaining", "0"}));
  }
}

TEST(Commit, ThreadsOverdrawingTogetherEndTheProcessOnce) {
  // Repeated: the race between the overdrawing threads differs run to run.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto child = run_in_child([](std::FILE *) {
      // Three commits of 10 fit into 35 and leave 5, so the others compete to overdraw.
      __fuel_remaining = 35;
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&ready] {
          thread_fuel_used = 10;
          thread_signature_part = 1;
          ready.fetch_add(1);
          // Spinning releases all eight threads into the commit at nearly the same moment.
          while (ready.load() < 8) {
          }
          commit_tls();
        });
      for (std::thread &thread : threads)
        thread.join();
    });
    EXPECT_EQ(child.status, ZUN_METERING_EXHAUSTED_STATUS);
    EXPECT_FALSE(child.timed_out);
    // The pattern has to match the entire output, so a second thread printing its own line would
    // fail here.
    EXPECT_THAT(child.out, testing::MatchesRegex("\nRuntime signature: [0-9]+\n"));
  }
}

TEST(Commit, MeteredExitHandlersOnTheExitingThreadLetTheExitFinish) {
  const auto child = run_in_child(
      [](std::FILE *report) {
        // atexit takes a plain function without captures, so the stream reaches the handler
        // through a static.
        static std::FILE *handler_report = report;
        // As a metered static destructor of the module would, during exit.
        std::atexit([] {
          // This commit overdraws again on the thread that is already exiting. It has to return:
          // waiting for a lock that thread holds would hang the exit, which the timeout below
          // would reveal.
          thread_fuel_used = 5;
          commit_tls();
          std::fprintf(handler_report, "handler returned\n");
        });
        __fuel_remaining = 0;
        thread_fuel_used = 1;
        commit_tls();
      },
      std::chrono::seconds(20));
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.status, ZUN_METERING_EXHAUSTED_STATUS);
  EXPECT_EQ(child.report, "handler returned\n");
  EXPECT_THAT(child.out, testing::MatchesRegex("\nRuntime signature: [0-9]+\n"));
}

} // namespace
