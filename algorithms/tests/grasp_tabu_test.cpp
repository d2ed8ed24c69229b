// grasp_tabu in the host-side build: optimal on small instances that a brute
// force settles, two-for-two exchanges where no single swap helps, anytime
// saving through the callback, hyperparameter errors, determinism, and clean
// memory under the checking allocator.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grasp_tabu/exchange.hpp"
#include "grasp_tabu/fuel_budget.hpp"
#include "grasp_tabu/grasp_tabu.hpp"
#include "knapsack/mod.hpp"
#include "zun_foundation/json.hpp"
#include "zun_host/checking_allocator.hpp"

namespace {

using zun_challenges::knapsack::Challenge;
using zun_challenges::knapsack::Solution;
using zun_challenges::knapsack::Track;
namespace grasp_tabu = zun_algorithms::knapsack::grasp_tabu;

// What the host's callback saw; it can also refuse the k-th solution.
struct Recorder {
  // Item lists in the order they were saved, a refused one included.
  std::vector<std::vector<uint64_t>> solutions;
  uint64_t refuse_at = 0; // 1-based; 0 accepts everything
  uint64_t refusal = 0;   // the word handed back

  // A static member has the plain function address that the callback word needs; the Recorder
  // itself travels as the context. The items are copied, so the record doesn't depend on the
  // solver's buffer after the call.
  static uint64_t save(void *context, const zun_solution *solution) {
    auto &self = *static_cast<Recorder *>(context);
    const auto &items = solution->selected_items;
    self.solutions.emplace_back(items.ptr, items.ptr + items.len);
    // The solution is recorded before this check, so the size is its 1-based number, and a
    // refuse_at of 0 never matches.
    if (self.solutions.size() == self.refuse_at) {
      // into_word gives up the report, so whoever ends up with the word has to release it. The
      // copy in refusal lets a test check that the very same word came back.
      self.refusal = zun::ErrorReport::from_message("The host refused the solution.").into_word();
      return self.refusal;
    }
    return 0;
  }

  // The context is this object's address, so the Recorder must stay where it is until the call
  // returns.
  zun::Status solve(const Challenge &challenge, const zun::Hyperparameters &parameters = std::nullopt) {
    return grasp_tabu::solve_challenge(challenge, reinterpret_cast<uint64_t>(&Recorder::save),
                                       reinterpret_cast<uint64_t>(this), parameters);
  }
};

zun::Hyperparameters parse(std::string_view text) {
  auto parsed = zun::json::parse_object(text);
  if (auto *error = std::get_if<zun::json::ParseError>(&parsed))
    ADD_FAILURE() << "bad fixture " << text << ": " << error->message;
  return std::move(*std::get_if<zun::json::Object>(&parsed));
}

Challenge generated(uint8_t seed_byte, uint64_t n, uint32_t percent) {
  std::array<uint8_t, 32> seed{};
  seed.fill(seed_byte);
  auto challenge = zun_challenges::knapsack::generate_instance(seed, Track{n, percent});
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(challenge.ok());
  return challenge.take_value();
}

// A challenge from plain lists; pairs[i][j] as given, asymmetric if asked.
Challenge build(const std::vector<uint32_t> &weights, const std::vector<uint32_t> &values,
                const std::vector<std::vector<int32_t>> &pairs, uint32_t max_weight) {
  Challenge challenge;
  // The count follows the weights alone, and values and rows keep the lengths they were given, so
  // a test can also build malformed challenges here.
  challenge.item_count = weights.size();
  for (uint32_t w : weights)
    challenge.weights.push_back(w);
  for (uint32_t v : values)
    challenge.values.push_back(v);
  for (const auto &row : pairs) {
    zun::Vec<int32_t> entries;
    for (int32_t p : row)
      entries.push_back(p);
    challenge.pair_values.push_back(std::move(entries));
  }
  challenge.max_weight = max_weight;
  return challenge;
}

// The optimum over every subset, values plus the pair entries above the
// diagonal, visited in Gray-code order so each step flips one item.
int64_t brute_force_optimum(const Challenge &challenge) {
  // The loop takes 2^n - 1 steps with up to n updates each, so n has to stay small; the tests go
  // up to 20, about a million subsets.
  const uint64_t n = challenge.weights.size();
  // gain[i] is what item i adds to the current set if it is outside, or what its removal would
  // cost if it is inside. Starting from the empty set, that is the item's own value.
  std::vector<int64_t> gain(n);
  std::vector<bool> in(n);
  for (uint64_t i = 0; i < n; ++i)
    gain[i] = challenge.values[i];
  auto pair = [&](uint64_t a, uint64_t b) { return a < b ? challenge.pair_values[a][b] : challenge.pair_values[b][a]; };
  // The empty set counts as a solution worth 0, so the optimum is never negative.
  int64_t value = 0, best = 0;
  uint64_t weight = 0;
  for (uint64_t step = 1; step < (uint64_t{1} << n); ++step) {
    // The lowest set bit of the step picks the item to flip. With two items, steps 1, 2 and 3 flip
    // items 0, 1 and 0, which visits {0}, {0, 1} and {1}: every non-empty subset once.
    const uint64_t k = static_cast<uint64_t>(__builtin_ctzll(step));
    const int64_t sign = in[k] ? -1 : 1;
    value += sign * gain[k];
    // When an item leaves, the negative term is converted to unsigned and wraps, which subtracts
    // its weight exactly.
    weight += sign * static_cast<int64_t>(challenge.weights[k]);
    in[k] = !in[k];
    // Flipping k changes every other item's gain by their shared pair entry. gain[k] itself stays,
    // because a pair of k with itself is never counted, so the same figure serves when k is
    // flipped back.
    for (uint64_t i = 0; i < n; ++i)
      if (i != k)
        gain[i] += sign * pair(i, k);
    if (weight <= challenge.max_weight && value > best)
      best = value;
  }
  return best;
}

int64_t evaluated(const Challenge &challenge, const std::vector<uint64_t> &items) {
  Solution solution;
  for (uint64_t i : items)
    solution.selected_items.push_back(i);
  auto value = zun_challenges::knapsack::evaluate_total_value(challenge, solution);
  EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().message());
  // A solution that the evaluator rejects becomes -1, which cannot pass the strictly rising check
  // in expect_anytime_optimum either.
  return value.ok() ? value.value() : -1;
}

// Every saved solution is feasible, ascending and better than the one before,
// and the last one is worth `optimum`.
void expect_anytime_optimum(const Challenge &challenge, const Recorder &recorder, int64_t optimum) {
  // A fatal failure here leaves only this helper; the calling test goes on with its next case.
  ASSERT_FALSE(recorder.solutions.empty());
  // Starting below zero lets a first solution worth 0 count as an improvement, as needed when
  // nothing can be packed.
  int64_t previous = -1;
  for (const auto &items : recorder.solutions) {
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    const int64_t value = evaluated(challenge, items);
    EXPECT_GT(value, previous);
    previous = value;
  }
  EXPECT_EQ(previous, optimum);
}

// Tests on this fixture start from a reset allocator and must leave no live block behind, so a
// leak in the solver or in a test body fails the test that caused it.
class GraspTabu : public ::testing::Test {
protected:
  void SetUp() override { zun_host::CheckingAllocator::instance().reset(); }
  void TearDown() override {
    auto &allocator = zun_host::CheckingAllocator::instance();
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(allocator.faults().empty()) << allocator.faults().front();
    // Records built here are gone by now; only what the test still holds is live.
    EXPECT_EQ(allocator.stats().blocks_live, 0u);
  }
};

TEST_F(GraspTabu, FindsTheBruteForceOptimumOnGeneratedInstances) {
  struct Case {
    uint8_t seed;
    uint64_t n;
    uint32_t percent;
  };
  // Sizes run from a single item to 20, the most that the exhaustive check settles quickly.
  const Case cases[] = {{1, 1, 100}, {2, 2, 50},   {3, 5, 25},  {4, 8, 0},    {5, 12, 100},  {6, 14, 50},
                        {7, 16, 25}, {8, 18, 100}, {9, 20, 25}, {10, 20, 50}, {11, 20, 100}, {12, 20, 75}};
  // The defaults, and the perturbing restarts without elite or exchanges.
  const char *const settings[] = {"{}", R"({"restart_rounds": 3, "elite_size": 0, "exchange_candidates": 0})"};
  for (const Case &c : cases) {
    const Challenge challenge = generated(c.seed, c.n, c.percent);
    // The exhaustive search is the costly part, so its result is shared by both settings.
    const int64_t optimum = brute_force_optimum(challenge);
    for (const char *text : settings) {
      SCOPED_TRACE(::testing::Message() << "seed " << int(c.seed) << ", n " << c.n << ", " << c.percent << "%, "
                                        << text);
      Recorder recorder;
      ASSERT_TRUE(recorder.solve(challenge, parse(text)).ok());
      expect_anytime_optimum(challenge, recorder, optimum);
    }
  }
}

TEST_F(GraspTabu, FindsTheTwoForTwoExchangeNoSwapMakes) {
  // Packed: items 0 and 1 (10 each), the knapsack full. Items 2 and 3 are worth
  // 6 alone but 32 together, so only exchanging both pairs improves; item 4 is
  // too heavy to enter, and a negative pair across the two loosens every bound.
  const Challenge challenge =
      build({5, 5, 5, 5, 11}, {10, 10, 6, 6, 50},
            {{0, 0, 0, 0, 0}, {0, 0, 0, -1, 0}, {0, 0, 0, 20, 0}, {0, -1, 20, 0, 0}, {0, 0, 0, 0, 0}}, 10);
  namespace gt = zun_algorithms::knapsack::grasp_tabu;
  // The order matters: the instance is prepared before a packing is built on it, and the packing
  // is initialised before items go in.
  gt::Instance instance(challenge);
  const gt::FuelBudget unmetered(challenge.weights.size());
  ASSERT_EQ(instance.prepare(unmetered), gt::Refusal::none);
  gt::Packing packing(instance);
  ASSERT_TRUE(packing.init());
  packing.add(0);
  packing.add(1);
  // Two is the smallest list that can hold a pair, and 24 is more than the five items there are;
  // the answer must be the same for all three.
  for (const uint64_t candidates : {2, 4, 24}) {
    SCOPED_TRACE(candidates);
    gt::PairExchanges exchanges;
    ASSERT_TRUE(exchanges.reserve(candidates));
    const gt::PairExchange found = exchanges.best(instance, packing, unmetered);
    // Items 2 and 3 bring 6 + 6 + 20 = 32 and items 0 and 1 take away 10 + 10 = 20, a gain of 12.
    // Swapping only item 0 for item 2 would lose 4.
    EXPECT_EQ(found.delta, 32 - 20);
    // Sets are compared because the order of the two items on a side doesn't matter.
    EXPECT_EQ(std::set<uint64_t>(std::begin(found.out), std::end(found.out)), (std::set<uint64_t>{0, 1}));
    EXPECT_EQ(std::set<uint64_t>(std::begin(found.in), std::end(found.in)), (std::set<uint64_t>{2, 3}));
  }
  // This moves the packing to {2, 3} by single steps. Before the last drop it holds items 0, 2 and
  // 3, weighing 15 against a limit of 10, so add is used here without a capacity check; only the
  // end state has to fit.
  packing.drop(1);
  packing.add(2);
  packing.add(3);
  packing.drop(0);
  gt::PairExchanges exchanges;
  ASSERT_TRUE(exchanges.reserve(4));
  EXPECT_EQ(exchanges.best(instance, packing, unmetered).delta, 0) << "nothing improves on the optimum";
  // Also checks the value that the packing kept up through the adds and drops: it must equal the
  // 32 of a fresh exhaustive search.
  EXPECT_EQ(brute_force_optimum(challenge), packing.value());
}

TEST_F(GraspTabu, FindsTheOneForTwoAndTwoForOneExchangesNoSwapMakes) {
  // Each knapsack is full and no add, drop or swap improves: one for two packs
  // two items worth 16 together in place of one worth 10, two for one one
  // worth 12 in place of two worth 7 together.
  namespace gt = zun_algorithms::knapsack::grasp_tabu;
  struct Case {
    const char *name;
    Challenge challenge;
    std::set<uint64_t> packed;
    std::set<uint64_t> out;
    std::set<uint64_t> in;
    int64_t delta;
  };
  // In the first case 3 + 3 + 10 = 16 replaces 10, a gain of 6; in the second 12 replaces 3 + 3 +
  // 1 = 7, a gain of 5. No single swap helps: in the first it brings in only 3 for 10, and in the
  // second trading a weight of 5 for one of 10 would reach 15.
  const Case cases[] = {
      {"one for two", build({10, 5, 5}, {10, 3, 3}, {{0, 0, 0}, {0, 0, 10}, {0, 10, 0}}, 10), {0}, {0}, {1, 2}, 6},
      {"two for one", build({5, 5, 10}, {3, 3, 12}, {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}}, 10), {0, 1}, {0, 1}, {2}, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gt::Instance instance(c.challenge);
    const gt::FuelBudget unmetered(c.challenge.weights.size());
    ASSERT_EQ(instance.prepare(unmetered), gt::Refusal::none);
    gt::Packing packing(instance);
    ASSERT_TRUE(packing.init());
    for (const uint64_t i : c.packed)
      packing.add(i);
    gt::PairExchanges exchanges;
    ASSERT_TRUE(exchanges.reserve(16));
    const gt::PairExchange found = exchanges.best(instance, packing, unmetered);
    EXPECT_EQ(found.delta, c.delta);
    std::set<uint64_t> out, in;
    // An exchange has two places on each side; the place that a one-item side leaves unused holds
    // kNone and is skipped.
    for (const uint64_t i : found.out)
      if (i != gt::kNone)
        out.insert(i);
    for (const uint64_t j : found.in)
      if (j != gt::kNone)
        in.insert(j);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(in, c.in);
    // The exchange leads straight to the optimum, so no other exchange could have gained more.
    EXPECT_EQ(brute_force_optimum(c.challenge), packing.value() + c.delta);
  }
}

TEST(GraspTabuBudget, LooksWithoutReadingOnlyWhileTheFloorIsSurelyClear) {
  // A reading covers as many steps as half of what lies above the floor pays
  // for at the floor's price each; the word set to 0 afterwards shows which
  // looks read it. Near the floor every look reads, and low() is exact there.
  constexpr uint64_t kItems = 1000;
  const int64_t floor = grasp_tabu::FuelBudget::floor_for(kItems);
  struct Case {
    int64_t above_floor;
    uint64_t covered;
  };
  // Half of the surplus is divided by the floor and rounded down: one unit short of two floors
  // covers no step, two floors cover 1, and nine floors cover 4, as 4.5 is cut to 4.
  for (const Case &c : {Case{-1, 0}, Case{0, 0}, Case{2 * floor - 1, 0}, Case{2 * floor, 1}, Case{9 * floor, 4}}) {
    SCOPED_TRACE(c.above_floor);
    int64_t word = floor + c.above_floor;
    const grasp_tabu::FuelBudget budget(kItems, &word);
    // The first look always reads. Standing exactly on the floor is not yet low; one unit below it
    // is.
    EXPECT_EQ(budget.low(), c.above_floor < 0);
    // Zero lies below the floor, so from here on a look that reads the word must answer true,
    // while a covered look still answers false.
    word = 0;
    for (uint64_t step = 0; step < c.covered; ++step)
      EXPECT_FALSE(budget.low()) << "step " << step << " is covered by the first reading";
    EXPECT_TRUE(budget.low()) << "the look after the covered steps reads the budget again";
  }
  int64_t word = floor + 9 * floor;
  const grasp_tabu::FuelBudget budget(kItems, &word);
  EXPECT_FALSE(budget.covers(1)) << "nothing is covered before the first reading";
  EXPECT_FALSE(budget.low());
  // Nine floors cover four steps. The refused request for 5 must use none of them, or the request
  // for 4 would fail as well.
  EXPECT_FALSE(budget.covers(5));
  EXPECT_TRUE(budget.covers(4));
  word = 0;
  // covers(4) has used up the whole allowance, so this look has to read the word again and finds
  // zero.
  EXPECT_TRUE(budget.low());
}

TEST_F(GraspTabu, HandlesInstancesOutsideTheGeneratedShape) {
  struct Case {
    const char *name;
    Challenge challenge;
  };
  // With no items, or none that fits, the optimum is 0 and a saved solution is still expected. The
  // negative pairs make leaving an item out pay although all four fit: all are worth 12, items 0,
  // 2 and 3 are worth 14. On the diagonal case, counting 40 would claim 41 where evaluation gives
  // 1.
  Case cases[] = {
      {"no items", build({}, {}, {}, 10)},
      {"nothing fits", build({5, 6}, {3, 4}, {{0, 9}, {9, 0}}, 4)},
      // Evaluation counts the entry above the diagonal: 50 for the pair, not -50.
      {"asymmetric pairs", build({3, 3, 3}, {1, 1, 10}, {{0, 50, 0}, {-50, 0, 0}, {0, 0, 0}}, 6)},
      // Nonzero diagonal entries are never read by evaluation.
      {"nonzero diagonal", build({2, 2}, {1, 1}, {{40, 0}, {0, 40}}, 2)},
      {"negative pairs",
       build({1, 1, 1, 1}, {5, 5, 5, 5}, {{0, -9, 1, 1}, {-9, 0, 1, 1}, {1, 1, 0, -3}, {1, 1, -3, 0}}, 4)},
      {"weightless items", build({0, 0, 7}, {0, 2, 9}, {{0, 4, 0}, {4, 0, 0}, {0, 0, 0}}, 6)},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    ASSERT_TRUE(recorder.solve(c.challenge).ok());
    expect_anytime_optimum(c.challenge, recorder, brute_force_optimum(c.challenge));
  }
}

TEST_F(GraspTabu, ReturnsTheCallbacksErrorUnchangedAndStops) {
  const Challenge challenge = generated(21, 20, 50);
  // Refusing the second solution requires the search to improve on its first at least once for
  // this instance, so a different seed or size may not serve.
  for (const uint64_t refuse_at : {1, 2}) {
    SCOPED_TRACE(refuse_at);
    Recorder recorder;
    recorder.refuse_at = refuse_at;
    auto status = recorder.solve(challenge);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "The host refused the solution.");
    // Nothing may be sent after the refusal, so the refused solution is the last one recorded.
    EXPECT_EQ(recorder.solutions.size(), refuse_at);
    // Equal words show that the callback's own report came back and not a new one with the same
    // text. The message is read above, before the status gives the report up.
    EXPECT_EQ(std::move(status).into_word(), recorder.refusal);
    auto *report = reinterpret_cast<zun_error_report *>(recorder.refusal);
    // Taking the word out of the status made this test the owner of the report; without the
    // release it would stay live and fail the fixture's final check.
    report->release(report);
  }
}

TEST_F(GraspTabu, RefusesWhatItCannotWorkWith) {
  Challenge short_values = build({1, 2}, {3}, {{0, 1}, {1, 0}}, 3);
  Challenge ragged = build({1, 2}, {3, 4}, {{0, 1}, {1}}, 3);
  const Challenge fine = generated(1, 4, 50);
  struct Case {
    const char *name;
    // Held by reference, so the challenges above must outlive the table.
    const Challenge &challenge;
    uint64_t save_fn;
    const char *message;
  };
  const uint64_t save = reinterpret_cast<uint64_t>(&Recorder::save);
  // Each row has one defect: one value for two weights, a second row with one entry instead of
  // two, or a sound challenge with a null function word.
  const Case cases[] = {
      {"values shorter than weights", short_values, save,
       "Malformed challenge: weights, values and pair_values differ in length."},
      {"ragged pair rows", ragged, save, "Malformed challenge: pair_values is not square."},
      {"no callback", fine, 0, "No solution callback was given."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto status =
        grasp_tabu::solve_challenge(c.challenge, c.save_fn, reinterpret_cast<uint64_t>(&recorder), std::nullopt);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
    // A refusal must come before anything is saved.
    EXPECT_TRUE(recorder.solutions.empty());
  }
}

TEST_F(GraspTabu, RefusesCleanlyWhereverMemoryRunsOut) {
  auto &allocator = zun_host::CheckingAllocator::instance();
  // The second challenge's pair matrix is asymmetric, so the search mirrors it.
  const Challenge asymmetric = build({1, 2, 3}, {4, 5, 6}, {{0, 7, 8}, {0, 0, 9}, {0, 0, 0}}, 4);
  const Challenge symmetric = generated(13, 12, 50);
  for (const Challenge *challenge : {&symmetric, &asymmetric}) {
    // Both challenges stay alive throughout, so the baseline is their live blocks, not zero.
    const uint64_t held = allocator.stats().blocks_live;
    const auto failures = zun_host::fail_each_request_in_turn(
        allocator,
        [&] {
          // Declared outside the inner block, because the Recorder and the status, whose report
          // may own memory, must be destroyed before the live blocks are counted.
          bool solved = false;
          {
            Recorder recorder;
            auto status = recorder.solve(*challenge);
            if (!status.ok()) {
              EXPECT_EQ(status.error().message(), "Not enough memory for the search.");
              // Running out of memory must not follow a save, so the search has to obtain all it
              // needs before it sends its first solution.
              EXPECT_TRUE(recorder.solutions.empty());
            }
            solved = status.ok();
          }
          EXPECT_EQ(allocator.stats().blocks_live, held);
          return solved;
        },
        100);
    ASSERT_TRUE(failures.has_value()) << "the search should need only a few blocks";
    // Guards against an empty pass: if no request had failed, the checks on the refusal would
    // never have run.
    EXPECT_GT(*failures, 0u) << "no request failed";
  }
}

TEST_F(GraspTabu, ReadsItsHyperparametersStrictly) {
  // The names are compared as exact text, so a new hyperparameter, or a change in the order they
  // are listed, has to be made here too.
  const std::string known =
      "; known: construction_choices, elite_size, exchange_candidates, max_rounds, restart_rounds, round_iterations, "
      "stall_rounds, tabu_tenure.";
  struct Case {
    const char *text;
    std::string message; // empty: accepted
  };
  // The limits are tried from both sides: 4096 and 64 are accepted, 4097 and 65 are not, and
  // 18446744073709551615 is the largest uint64_t. Numbers written with a fraction or an exponent
  // are refused even when whole, as 1e3 is, and names are case-sensitive.
  const Case cases[] = {
      {"{}", ""},
      {R"({"max_rounds": 3, "stall_rounds": 0, "round_iterations": 1, "tabu_tenure": 0,
           "construction_choices": 18446744073709551615, "restart_rounds": 2, "exchange_candidates": 4096, "elite_size": 64})",
       ""},
      {R"({"exchange_candidates": 4097})", "Hyperparameter \"exchange_candidates\" must be an integer from 0 to 4096."},
      {R"({"elite_size": 65})", "Hyperparameter \"elite_size\" must be an integer from 0 to 64."},
      {R"({"rounds": 3})", "Unknown hyperparameter \"rounds\"" + known},
      {R"({"max_rounds": 1, "Max_rounds": 1})", "Unknown hyperparameter \"Max_rounds\"" + known},
      {R"({"max_rounds": -1})", "Hyperparameter \"max_rounds\" must be an integer from 0 to 18446744073709551615."},
      {R"({"max_rounds": "10"})", "Hyperparameter \"max_rounds\" must be an integer from 0 to 18446744073709551615."},
      {R"({"stall_rounds": 2.5})",
       "Hyperparameter \"stall_rounds\" must be an integer from 0 to 18446744073709551615."},
      {R"({"tabu_tenure": true})", "Hyperparameter \"tabu_tenure\" must be an integer from 0 to 18446744073709551615."},
      {R"({"round_iterations": 0})",
       "Hyperparameter \"round_iterations\" must be an integer from 1 to 18446744073709551615."},
      {R"({"construction_choices": 0})",
       "Hyperparameter \"construction_choices\" must be an integer from 1 to 18446744073709551615."},
      {R"({"construction_choices": null})",
       "Hyperparameter \"construction_choices\" must be an integer from 1 to 18446744073709551615."},
      {R"({"max_rounds": 1e3})", "Hyperparameter \"max_rounds\" must be an integer from 0 to 18446744073709551615."},
  };
  const Challenge challenge = generated(3, 6, 50);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Recorder recorder;
    auto status = recorder.solve(challenge, parse(c.text));
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.message);
      // A bad hyperparameter must be found before the search starts, so nothing has been saved.
      EXPECT_TRUE(recorder.solutions.empty());
    }
  }
}

TEST_F(GraspTabu, ZeroRoundsKeepsTheGreedySolution) {
  const Challenge challenge = generated(5, 20, 25);
  Recorder greedy, full;
  ASSERT_TRUE(greedy.solve(challenge, parse(R"({"max_rounds": 0})")).ok());
  ASSERT_TRUE(full.solve(challenge).ok());
  // Without rounds there is exactly one save, and a full run must begin with the same solution,
  // since both start from the same greedy construction.
  ASSERT_EQ(greedy.solutions.size(), 1u);
  EXPECT_EQ(greedy.solutions[0], full.solutions[0]);
}

TEST_F(GraspTabu, SavesTheSameSolutionsOnEveryRun) {
  const Challenge challenge = generated(42, 20, 50);
  const zun::Hyperparameters parameters = parse(R"({"stall_rounds": 5})");
  Recorder first, second;
  ASSERT_TRUE(first.solve(challenge, parameters).ok());
  ASSERT_TRUE(second.solve(challenge, parameters).ok());
  // Compares the whole sequence of saves, not just the last one, so a run that reached the same
  // end by another path would fail.
  EXPECT_EQ(first.solutions, second.solutions);
}

} // namespace
