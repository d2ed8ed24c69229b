// The authors' kit in the host-side build: typed hyperparameters with defaults,
// their refusals, and saving through the host's callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "zun_algorithms/kit.hpp"
#include "zun_foundation/json.hpp"
#include "zun_host/checking_allocator.hpp"

namespace {

// The text has to be a JSON object. The expectation records a failure without stopping, so for
// anything else std::get then throws std::bad_variant_access and the test ends there.
zun::Hyperparameters parse(std::string_view text) {
  auto parsed = zun::json::parse_object(text);
  EXPECT_TRUE(std::holds_alternative<zun::json::Object>(parsed)) << text;
  return std::move(std::get<zun::json::Object>(parsed));
}

// The message finish() gives after the reads that every case makes, or "".
std::string read_all(const zun::Hyperparameters &h) {
  // The values read are dropped, as only the status matters. The order of the reads shows in the
  // results: an unknown key's message lists the known names in this order.
  zun::Params params(h);
  params.get<uint32_t>("passes", 3, 1, 100);
  params.get<int64_t>("offset", -5);
  params.get<bool>("verbose", false);
  params.get<double>("alpha", 0.5, 0.0, 1.0);
  params.get<std::string_view>("name", "greedy");
  zun::Status status = params.finish();
  return status ? "" : std::string(status.error().message());
}

TEST(KitParams, ValuesAndDefaults) {
  // The counters start afresh here, and the inner block destroys the parsed objects and both
  // readers before the live blocks are counted, so a block still held at that point is a leak.
  zun_host::CheckingAllocator::instance().reset();
  {
    const zun::Hyperparameters none;
    zun::Params params(none);
    EXPECT_EQ(params.get<uint32_t>("passes", 3), 3u);
    EXPECT_TRUE(params.finish());

    const zun::Hyperparameters h =
        parse(R"({"passes":7,"offset":-9,"verbose":true,"alpha":0.25,"name":"tabu","big":18446744073709551615})");
    zun::Params read(h);
    EXPECT_EQ(read.get<uint32_t>("passes", 3), 7u);
    EXPECT_EQ(read.get<int64_t>("offset", 0), -9);
    EXPECT_TRUE(read.get<bool>("verbose", false));
    // 0.25 is exact in binary, so comparing doubles for equality is sound here.
    EXPECT_EQ(read.get<double>("alpha", 0.5), 0.25);
    EXPECT_EQ(read.get<std::string_view>("name", ""), "tabu");
    // 18446744073709551615 is 2^64 - 1, above what int64_t holds and not exact as a double, so it
    // arrives intact only if read as unsigned.
    EXPECT_EQ(read.get<uint64_t>("big", 0), UINT64_MAX);
    EXPECT_EQ(read.get<uint32_t>("absent", 11), 11u);
    EXPECT_TRUE(read.finish());
  }
  EXPECT_EQ(zun_host::CheckingAllocator::instance().stats().blocks_live, 0u);
}

TEST(KitParams, RefusalsNameTheKeyAndWhatItTakes) {
  struct Case {
    const char *text;
    const char *message;
  };
  // An empty message means acceptance. The offset 9223372036854775808 is one above INT64_MAX, and
  // as that read gives no bounds, the refusal quotes the whole range of int64_t.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"passes":0})", "Hyperparameter \"passes\" must be an integer from 1 to 100."},
      {R"({"passes":-1})", "Hyperparameter \"passes\" must be an integer from 1 to 100."},
      {R"({"passes":2.5})", "Hyperparameter \"passes\" must be an integer from 1 to 100."},
      {R"({"passes":"3"})", "Hyperparameter \"passes\" must be an integer from 1 to 100."},
      {R"({"offset":9223372036854775808})",
       "Hyperparameter \"offset\" must be an integer from -9223372036854775808 to 9223372036854775807."},
      {R"({"verbose":1})", "Hyperparameter \"verbose\" must be true or false."},
      {R"({"alpha":2})", "Hyperparameter \"alpha\" must be a number from 0 to 1."},
      {R"({"name":7})", "Hyperparameter \"name\" must be a string."},
      // The first fault wins, a wrong value before an unknown key.
      {R"({"passes":0,"verbose":1})", "Hyperparameter \"passes\" must be an integer from 1 to 100."},
      {R"({"pases":3,"passes":0})", "Hyperparameter \"passes\" must be an integer from 1 to 100."},
      {R"({"pases":3})", "Unknown hyperparameter \"pases\"; known: passes, offset, verbose, alpha, name."},
  };
  for (const Case &c : cases)
    EXPECT_EQ(read_all(parse(c.text)), c.message) << c.text;
}

TEST(KitParams, NoKeysAskedForRefusesAnyKey) {
  // With no read before finish(), no key is known, so even a single one is refused.
  const zun::Hyperparameters h = parse(R"({"x":1})");
  zun::Params params(h);
  zun::Status status = params.finish();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Unknown hyperparameter \"x\"; known: none.");
}

struct Saved {
  uint64_t calls = 0;
  uint64_t items = 0;
  bool refuse = false;
};

// Stands in for the host: 0 means saved, while any other word carries an error report, which
// into_word() packs for the caller to take over.
uint64_t save(void *context, const zun_solution *solution) {
  auto *saved = static_cast<Saved *>(context);
  ++saved->calls;
  saved->items = solution->selected_items.len;
  return saved->refuse ? zun::ErrorReport::from_message("refused").into_word() : 0;
}

TEST(KitSave, PassesTheSolutionAndReturnsTheHostsError) {
  zun_challenges::knapsack::Solution solution;
  solution.selected_items.push_back(1);
  solution.selected_items.push_back(4);
  Saved saved;
  // The callback and its context both travel as plain 64-bit integers, so saved must outlive every
  // call made with its address.
  const auto fn = reinterpret_cast<uint64_t>(&save);
  EXPECT_TRUE(zun::save_solution(fn, reinterpret_cast<uint64_t>(&saved), solution));
  EXPECT_EQ(saved.calls, 1u);
  EXPECT_EQ(saved.items, 2u);
  // The callback reads this flag through the same address, so the second save is refused.
  saved.refuse = true;
  zun::Status refused = zun::save_solution(fn, reinterpret_cast<uint64_t>(&saved), solution);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
}

TEST(KitBudget, UnmeteredCodeIsNeverLow) {
  zun::Budget budget;
  EXPECT_FALSE(budget.metered());
  // Fuel reads as INT64_MAX without metering, so even a threshold of half that is not reached.
  EXPECT_FALSE(budget.low(INT64_MAX / 2));
  EXPECT_EQ(zun::fuel_left(), INT64_MAX);
}

} // namespace
