// Error reports in the host-side build: the message exactly, a backtrace only
// when the process asks for one, and nothing left allocated.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zun_foundation/error_report.hpp"
#include "zun_host/checking_allocator.hpp"

namespace {

TEST(ErrorReport, CarriesItsMessageExactlyAndReleasesEverything) {
  zun_host::CheckingAllocator::instance().reset();
  // A setting inherited from the environment would fill the backtrace and fail the checks for an
  // empty one.
  unsetenv("ZUN_BACKTRACE");
  {
    auto report = zun::ErrorReport::from_message("Duplicate items selected.");
    EXPECT_EQ(report.message(), "Duplicate items selected.");
    EXPECT_TRUE(report.backtrace().empty());
    // The word is the record's address and now carries its ownership, so the test must release it
    // by hand through the record's own function pointer.
    const uint64_t word = std::move(report).into_word();
    auto *raw = reinterpret_cast<zun_error_report *>(word);
    EXPECT_EQ(raw->backtrace, nullptr);
    raw->release(raw);
  }
  // Checked after the scope closes, once the moved-from report has been destroyed too.
  EXPECT_EQ(zun_host::CheckingAllocator::instance().stats().blocks_live, 0u);
  EXPECT_TRUE(zun_host::CheckingAllocator::instance().faults().empty());
}

TEST(ErrorReport, CapturesABacktraceOnlyWhenAskedFor) {
  // "0" and "yes" show that the value is compared exactly: merely setting the variable asks for
  // nothing.
  for (const char *setting : {"1", "full", "0", "yes"}) {
    SCOPED_TRACE(setting);
    setenv("ZUN_BACKTRACE", setting, 1);
    auto report = zun::ErrorReport::from_message("boom");
    const bool asked = std::string_view(setting) == "1" || std::string_view(setting) == "full";
    EXPECT_EQ(report.message(), "boom");
    EXPECT_EQ(!report.backtrace().empty(), asked);
  }
  unsetenv("ZUN_BACKTRACE");
  EXPECT_EQ(zun_host::CheckingAllocator::instance().stats().blocks_live, 0u);
}

} // namespace
