// The metering of the fixture kernels, run through entry_point in fresh child
// processes: both metering modes agree, loop passes show by parity, threads and
// order do not matter, commits stand only at returns, and raising and unwinding
// are metered code that commits at its own returns.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_protocol.hpp"
#include "host/module_host.hpp"
#include "zun_host/checking_allocator.hpp"
#include "zun_metering/metering_names.h"

namespace {

using zun_metering_fixture::channel;
using zun_metering_fixture::kernel;
using zun_metering_fixture::memory_function;
using zun_metering_test::empty_challenge;
using zun_metering_test::loaded_module;
using zun_metering_test::run_in_child;
namespace tag = zun_metering_fixture::tag;

const std::string pending_module = ZUN_FIXTURE_PENDING;
const std::string per_block_module = ZUN_FIXTURE_PER_BLOCK;

struct kernel_call {
  kernel which;
  uint64_t n = 0;
  uint64_t m = 0;
};

struct globals {
  int64_t fuel = 0;
  uint64_t signature = 0;
  bool operator==(const globals &) const = default;
};

// The heap at a probe: as the checking allocator holds it, and as the module counts it.
struct heap_view {
  uint64_t blocks = 0;
  int64_t bytes = 0;
  int64_t counted = 0; // __curr_memory_usage
  bool operator==(const heap_view &) const = default;
};

struct call_record {
  bool ok = false;
  int64_t fuel_spent = 0;
  uint64_t signature_part = 0;
  bool operator==(const call_record &) const = default;
};

struct run_record {
  zun_metering_test::child_outcome child;
  globals at_load;
  std::map<uint64_t, globals> probes;  // by tag; each kernel passes a tag once
  std::map<uint64_t, heap_view> heaps; // by tag, as probes
  std::vector<call_record> calls;
  std::optional<uint64_t> passes_at_exit;
  globals final_globals;
  uint64_t heap_faults = 0; // the checking allocator's, after the calls
  uint64_t blocks_left = 0;
};

std::FILE *probe_report = nullptr;
loaded_module *probed = nullptr;

void record_probe(channel *, uint64_t point) {
  const zun_host::AllocatorStats heap = zun_host::CheckingAllocator::instance().stats();
  std::fprintf(probe_report, "probe %lu %ld %lu %lu %ld %ld\n", static_cast<unsigned long>(point),
               static_cast<long>(probed->fuel_remaining()), static_cast<unsigned long>(probed->runtime_signature()),
               static_cast<unsigned long>(heap.blocks_live), static_cast<long>(heap.bytes_live),
               static_cast<long>(probed->curr_memory_usage()));
}

channel shared_channel;

struct run_options {
  std::optional<int64_t> budget;
  int threads = 1;    // each call made on this many threads at once
  bool probes = true; // a kernel takes other paths without them
};

// Loads the module in a fresh child, sets the budget if asked, and makes the calls.
run_record run(const std::string &module_path, const std::vector<kernel_call> &calls, const run_options &options = {}) {
  run_record record;
  record.child = run_in_child([&](std::FILE *report) {
    ::unsetenv("ZUN_BACKTRACE");
    loaded_module module(module_path);
    probe_report = report;
    probed = &module;
    std::fprintf(report, "load %ld %lu\n", static_cast<long>(module.fuel_remaining()),
                 static_cast<unsigned long>(module.runtime_signature()));
    std::atexit([] { std::fprintf(probe_report, "exit %lu\n", static_cast<unsigned long>(shared_channel.passes)); });
    if (options.budget)
      module.fuel_remaining() = *options.budget;
    for (const kernel_call &call : calls) {
      const zun_challenge challenge =
          empty_challenge(static_cast<uint8_t>(call.which), call.n, static_cast<uint32_t>(call.m));
      const uint64_t save_fn = options.probes ? reinterpret_cast<uint64_t>(&record_probe) : 0;
      const uint64_t save_context = options.probes ? reinterpret_cast<uint64_t>(&shared_channel) : 0;
      if (options.threads == 1) {
        const auto outcome = module.call(challenge, save_fn, save_context);
        std::fprintf(report, "call %d %ld %lu\n", outcome.ok ? 1 : 0, static_cast<long>(outcome.fuel_spent),
                     static_cast<unsigned long>(outcome.signature_part));
        continue;
      }
      std::vector<std::thread> running;
      for (int i = 0; i < options.threads; ++i)
        running.emplace_back([&] { module.call(challenge, save_fn, save_context); });
      for (std::thread &thread : running)
        thread.join();
    }
    std::fprintf(report, "final %ld %lu\n", static_cast<long>(module.fuel_remaining()),
                 static_cast<unsigned long>(module.runtime_signature()));
    const auto &allocator = zun_host::CheckingAllocator::instance();
    std::fprintf(report, "heap %zu %lu\n", allocator.faults().size(),
                 static_cast<unsigned long>(allocator.stats().blocks_live));
    std::fflush(nullptr);
    ::_exit(0); // without the exit record
  });
  for (const auto &fields : record.child.report_lines()) {
    const std::string &what = fields.at(0);
    if (what == "load")
      record.at_load = {std::stol(fields.at(1)), std::stoul(fields.at(2))};
    else if (what == "probe") {
      record.probes[std::stoul(fields.at(1))] = {std::stol(fields.at(2)), std::stoul(fields.at(3))};
      record.heaps[std::stoul(fields.at(1))] = {std::stoul(fields.at(4)), std::stol(fields.at(5)),
                                                std::stol(fields.at(6))};
    } else if (what == "call")
      record.calls.push_back({fields.at(1) == "1", std::stol(fields.at(2)), std::stoul(fields.at(3))});
    else if (what == "exit")
      record.passes_at_exit = std::stoul(fields.at(1));
    else if (what == "final")
      record.final_globals = {std::stol(fields.at(1)), std::stoul(fields.at(2))};
    else if (what == "heap") {
      record.heap_faults = std::stoul(fields.at(1));
      record.blocks_left = std::stoul(fields.at(2));
    }
  }
  return record;
}

// Raising and unwinding are metered: a throw alone costs more than the load budget.
constexpr int64_t plenty = int64_t{1} << 40;

const std::vector<std::pair<const char *, kernel_call>> every_kernel = {
    {"nothing", {kernel::nothing}},
    {"call-free loop", {kernel::call_free_loop, 1000}},
    {"charge then call", {kernel::charge_then_call, 100}},
    {"unwind", {kernel::unwind, 0, 5}},
    {"unwind calling a destructor", {kernel::unwind_calling_destructor, 0, 5}},
    {"panic", {kernel::panic, 0, 5}},
    {"branches", {kernel::branches, 300}},
    {"loop entered at its head", {kernel::loop_entered_inside, 10, 0}},
    {"loop entered inside its body", {kernel::loop_entered_inside, 10, 1}},
    {"musttail call", {kernel::musttail_call, 20, 5}},
    {"pushes", {kernel::pushes, 100}},
    {"partitions", {kernel::partitions, 1000}},
    {"insertions", {kernel::insertions, 1000}},
    {"noted rarely", {kernel::noted_rarely, 1000}},
};

TEST(FixtureRun, BothModesAndEveryRunMeterAlike) {
  for (const auto &[what, call] : every_kernel) {
    SCOPED_TRACE(what);
    const run_record pending = run(pending_module, {call}, {.budget = plenty});
    const run_record again = run(pending_module, {call}, {.budget = plenty});
    const run_record per_block = run(per_block_module, {call}, {.budget = plenty});
    ASSERT_EQ(pending.child.status, 0) << pending.child.err;
    ASSERT_EQ(per_block.child.status, 0) << per_block.child.err;
    EXPECT_EQ(pending.at_load.fuel, 10000);
    ASSERT_EQ(pending.calls.size(), 1u);
    EXPECT_GT(pending.calls[0].fuel_spent, 0);
    EXPECT_NE(pending.calls[0].signature_part, 0u);
    EXPECT_EQ(pending.calls[0].ok, call.which != kernel::panic);
    EXPECT_EQ(pending.heaps, again.heaps);
    for (const run_record *other : {&again, &per_block}) {
      EXPECT_EQ(other->at_load, pending.at_load);
      EXPECT_EQ(other->probes, pending.probes);
      // The unwinder reads the unwound frames' call-frame tables, which the
      // other mode's code may lay out otherwise: a panic through the fixture's
      // own frames agrees across modes in its signature, in its fuel only run to run.
      if (other == &per_block && call.which == kernel::panic) {
        EXPECT_EQ(other->calls.at(0).signature_part, pending.calls.at(0).signature_part);
        EXPECT_EQ(other->final_globals.signature, pending.final_globals.signature);
        continue;
      }
      EXPECT_EQ(other->calls, pending.calls);
      EXPECT_EQ(other->final_globals, pending.final_globals);
    }
  }
}

// Built in check mode, every derived count is compared with the plain counter
// as the kernels run, and the fuel and the signature stay those of the
// default build.
TEST(FixtureRun, CheckModeFindsEveryDerivedCountRightAndMetersAsTheDefault) {
  std::vector<std::string> check_modules;
  for (std::string_view left = ZUN_FIXTURE_CHECK_MODES; !left.empty();) {
    const size_t comma = std::min(left.find(','), left.size());
    check_modules.emplace_back(left.substr(0, comma));
    left.remove_prefix(std::min(comma + 1, left.size()));
  }
  ASSERT_EQ(check_modules.size(), 7u);
  for (const auto &[what, call] : every_kernel) {
    SCOPED_TRACE(what);
    const run_record pending = run(pending_module, {call}, {.budget = plenty});
    for (const std::string &module : check_modules) {
      SCOPED_TRACE(module);
      const run_record checked = run(module, {call}, {.budget = plenty});
      ASSERT_EQ(checked.child.status, 0) << checked.child.err;
      ASSERT_EQ(checked.calls.size(), 1u);
      // The unwinder's metered walk of the frame tables follows the code's
      // layout, which the comparisons change: an unwinding kernel is only
      // checked, not compared.
      if (call.which == kernel::unwind || call.which == kernel::unwind_calling_destructor ||
          call.which == kernel::panic)
        continue;
      EXPECT_EQ(checked.calls, pending.calls);
      EXPECT_EQ(checked.final_globals, pending.final_globals);
    }
  }
}

TEST(FixtureRun, CheckModeEndsTheRunNamingAWrongDerivation) {
  const run_record broken = run(ZUN_FIXTURE_CHECK_BROKEN, {{kernel::call_free_loop, 1000}}, {.budget = plenty});
  EXPECT_EQ(broken.child.status, ZUN_METERING_CHECK_FAILED_STATUS);
  EXPECT_NE(broken.child.err.find("call_free_loop"), std::string::npos) << broken.child.err;
  EXPECT_NE(broken.child.err.find("the derivation exits counts"), std::string::npos) << broken.child.err;
}

TEST(FixtureRun, ThreadsAndOrderDoNotChangeTheTotals) {
  const kernel_call work{kernel::charge_then_call, 100};
  const run_record once = run(pending_module, {work}, {.probes = false});
  const run_record in_sequence = run(pending_module, {work, work, work}, {.probes = false});
  const run_record on_threads = run(pending_module, {work}, {.threads = 3, .probes = false});
  ASSERT_EQ(on_threads.child.status, 0) << on_threads.child.err;
  EXPECT_EQ(on_threads.final_globals, in_sequence.final_globals);
  // Three runs of the same work: every block entered an odd number of times
  // shows as it does after one run.
  EXPECT_EQ(in_sequence.final_globals.signature, once.final_globals.signature);
  EXPECT_EQ(10000 - in_sequence.final_globals.fuel, 3 * (10000 - once.final_globals.fuel));
}

TEST(FixtureRun, CallerChargesAreCommittedWhenTheCalleeReturns) {
  const uint64_t n = 100000;
  const run_record full = run(pending_module, {{kernel::charge_then_call, n}}, {.budget = plenty});
  ASSERT_EQ(full.child.status, 0) << full.child.err;
  // The loop calls nothing: none of it is committed before the callee returns.
  EXPECT_EQ(full.probes.at(tag::in_callee), full.probes.at(tag::start));
  EXPECT_GT(full.probes.at(tag::in_callee).fuel - full.probes.at(tag::after_call).fuel, static_cast<int64_t>(n));

  // One unit left at the loop's start: the loop still runs to its end, and the
  // callee's return ends the process.
  const int64_t spent_before_loop = plenty - full.probes.at(tag::start).fuel;
  const run_record exhausted = run(pending_module, {{kernel::charge_then_call, n}}, {.budget = spent_before_loop + 1});
  EXPECT_EQ(exhausted.child.status, ZUN_METERING_EXHAUSTED_STATUS);
  EXPECT_EQ(exhausted.probes.at(tag::start).fuel, 1);
  EXPECT_TRUE(exhausted.probes.contains(tag::in_callee));
  EXPECT_FALSE(exhausted.probes.contains(tag::after_call));
  EXPECT_EQ(exhausted.passes_at_exit, n);
  EXPECT_EQ(exhausted.child.out,
            "\nRuntime signature: " + std::to_string(exhausted.probes.at(tag::in_callee).signature) + "\n");
}

TEST(FixtureRun, CommitsOfExactlyTheBudgetLeaveZeroAndTheNextEndsTheProcess) {
  const kernel_call work{kernel::charge_then_call, 10};
  const run_record measured = run(pending_module, {work});
  ASSERT_EQ(measured.calls.size(), 1u) << measured.child.err;
  const int64_t cost = measured.calls[0].fuel_spent;

  const run_record record = run(pending_module, {work, work}, {.budget = cost});
  EXPECT_EQ(record.child.status, ZUN_METERING_EXHAUSTED_STATUS);
  ASSERT_EQ(record.calls.size(), 1u);
  EXPECT_TRUE(record.calls[0].ok);
  EXPECT_EQ(record.calls[0].fuel_spent, cost);
  // The exhausting commit's own signature part is not in the printed number.
  const uint64_t after_first = record.at_load.signature ^ record.calls[0].signature_part;
  EXPECT_EQ(record.child.out, "\nRuntime signature: " + std::to_string(after_first) + "\n");
}

// The unwound frames commit nothing, but the raise and the unwinder are metered
// module code: their own returns commit, before the clean-up, before the handler
// and again before the handler's first return.
TEST(FixtureRun, RaisingAndUnwindingChargeAndCommitAtTheirOwnReturns) {
  for (const kernel which : {kernel::unwind, kernel::unwind_calling_destructor}) {
    SCOPED_TRACE(static_cast<int>(which));
    const run_record record = run(pending_module, {{which, 0, 3}}, {.budget = plenty});
    ASSERT_EQ(record.child.status, 0) << record.child.err;
    const globals throwing = record.probes.at(tag::throwing), unwinding = record.probes.at(tag::unwinding),
                  caught = record.probes.at(tag::caught), after = record.probes.at(tag::after_return);
    EXPECT_LT(unwinding.fuel, throwing.fuel);
    EXPECT_NE(unwinding.signature, throwing.signature);
    EXPECT_LT(caught.fuel, unwinding.fuel);
    EXPECT_LT(after.fuel, caught.fuel);
  }
}

// The exception object comes from the module's own C heap, so from the host's
// allocator: the checking allocator holds it, the module counts it, and it is
// gone once the handler is left.
TEST(FixtureRun, APanicsExceptionObjectIsAHostBlockCountedAndReleased) {
  const run_record record = run(pending_module, {{kernel::panic_caught}}, {.budget = plenty});
  ASSERT_EQ(record.child.status, 0) << record.child.err;
  const heap_view start = record.heaps.at(tag::start), caught = record.heaps.at(tag::caught),
                  after = record.heaps.at(tag::after_return);
  // The exception object and the panic's message text.
  EXPECT_EQ(caught.blocks, start.blocks + 2);
  const int64_t message = sizeof("fixture panic, caught") - 1;
  EXPECT_GE(caught.bytes - start.bytes - message, 128) << "libc++abi's exception header alone is 128 bytes";
  EXPECT_EQ(caught.counted - start.counted, caught.bytes - start.bytes);
  EXPECT_EQ(after.blocks, start.blocks);
  EXPECT_EQ(after.bytes, start.bytes);
  EXPECT_EQ(after.counted, start.counted);
}

// The module's own malloc and its kin: each block a host block released with
// exactly the size and alignment it was obtained with, and none left over.
TEST(FixtureRun, TheCHeapHandsTheHostBackExactlyWhatItGave) {
  const run_record record = run(pending_module, {{kernel::c_heap}}, {.budget = plenty});
  ASSERT_EQ(record.child.status, 0) << record.child.err;
  ASSERT_EQ(record.calls.size(), 1u);
  EXPECT_TRUE(record.calls[0].ok) << "see the kernel's fault message";
  EXPECT_EQ(record.heap_faults, 0u);
  EXPECT_EQ(record.blocks_left, 0u);
}

// The module's memcpy is metered code whose fuel follows the bytes it copies.
TEST(FixtureRun, CopyingTenTimesTheBytesCostsAboutTenTimesTheFuel) {
  std::vector<int64_t> spent;
  for (uint64_t bytes : {64u << 10, 640u << 10}) {
    const run_record record = run(pending_module, {{kernel::copy, bytes}}, {.budget = plenty});
    ASSERT_EQ(record.child.status, 0) << record.child.err;
    spent.push_back(record.probes.at(tag::start).fuel - record.probes.at(tag::copied).fuel);
  }
  ASSERT_GT(spent[0], 0);
  const double ratio = static_cast<double>(spent[1]) / static_cast<double>(spent[0]);
  EXPECT_GT(ratio, 9.5) << spent[0] << " then " << spent[1];
  EXPECT_LT(ratio, 10.5) << spent[0] << " then " << spent[1];
}

// The placements kernel's probes: the distinct fuel and signature part spent
// by each group's calls.
std::map<uint64_t, std::set<std::pair<int64_t, uint64_t>>> spent_by_group;
int64_t fuel_before = 0;
uint64_t signature_before = 0;

void tally_placement(channel *, uint64_t point) {
  const int64_t fuel = probed->fuel_remaining();
  const uint64_t signature = probed->runtime_signature();
  if (point < tag::placement_base)
    return;
  const uint64_t group = (point - tag::placement_base) / 2;
  if (point == tag::placement_before(group)) {
    fuel_before = fuel;
    signature_before = signature;
  } else {
    spent_by_group[group].insert({fuel_before - fuel, signature_before ^ signature});
  }
}

// Fuel and signature follow the lengths and contents a function is given,
// never where its blocks lie: each function costs the same on the same bytes
// at every offset of each pointer from a 64-byte boundary (stack and heap
// addresses vary from run to run).
TEST(FixtureRun, MemoryAndStringFunctionsCostTheSameAtEveryAlignment) {
  namespace fixture = zun_metering_fixture;
  const char *names[] = {"memcpy",
                         "memmove (target below)",
                         "memmove (target above)",
                         "memset",
                         "memcmp",
                         "bcmp",
                         "memchr",
                         "strlen",
                         "strnlen",
                         "strnlen (limit at the terminator)",
                         "strchr",
                         "strcmp",
                         "strncmp"};
  static_assert(std::size(names) == static_cast<size_t>(memory_function::count));
  const auto child = run_in_child([&](std::FILE *report) {
    loaded_module module(pending_module);
    probed = &module;
    module.fuel_remaining() = plenty;
    const auto outcome =
        module.call(empty_challenge(static_cast<uint8_t>(kernel::placements)),
                    reinterpret_cast<uint64_t>(&tally_placement), reinterpret_cast<uint64_t>(&shared_channel));
    std::fprintf(report, "call %d\n", outcome.ok ? 1 : 0);
    for (const auto &[group, spent] : spent_by_group) {
      std::fprintf(report, "group %lu", static_cast<unsigned long>(group));
      for (const auto &[fuel, signature] : spent)
        std::fprintf(report, " %ld/%016lx", static_cast<long>(fuel), static_cast<unsigned long>(signature));
      std::fprintf(report, "\n");
    }
    std::fflush(nullptr);
    ::_exit(0);
  });
  ASSERT_EQ(child.status, 0) << child.err;
  size_t groups = 0;
  for (const auto &fields : child.report_lines()) {
    if (fields.at(0) == "call") {
      EXPECT_EQ(fields.at(1), "1");
      continue;
    }
    ++groups;
    const uint64_t group = std::stoul(fields.at(1));
    const uint64_t length = fixture::kPlacementLengths[group % fixture::kPlacementLengthCount];
    std::string costs;
    for (size_t i = 2; i < fields.size(); ++i)
      costs += " " + fields[i];
    EXPECT_EQ(fields.size(), 3u) << names[group / fixture::kPlacementLengthCount] << " on " << length
                                 << " bytes costs, by placement (fuel/signature part):" << costs;
  }
  EXPECT_EQ(groups, std::size(names) * fixture::kPlacementLengthCount);
}

// Work repeated n = 10, 11, 12 times: the fuel grows by the same amount per
// repetition, and only the parity of the repetitions shows in the signature
// (a block entered twice folds its constant in and out again).
TEST(FixtureRun, FuelGrowsWithRepetitionsAndOnlyTheirParityShowsInTheSignature) {
  struct Spent {
    int64_t fuel;
    uint64_t signature_part;
  };
  const struct {
    const char *name;
    std::function<Spent(uint64_t)> run_n;
  } cases[] = {
      {"passes of a loop that calls nothing",
       [](uint64_t n) {
         const run_record record = run(pending_module, {{kernel::call_free_loop, n}});
         EXPECT_EQ(record.calls.size(), 1u) << record.child.err;
         return record.calls.empty() ? Spent{} : Spent{record.calls[0].fuel_spent, record.calls[0].signature_part};
       }},
      {"cleanup blocks, charged and committed by the catching frame",
       [](uint64_t m) {
         const run_record record = run(pending_module, {{kernel::unwind, 0, m}}, {.budget = plenty});
         EXPECT_EQ(record.child.status, 0) << record.child.err;
         if (record.probes.count(tag::start) == 0 || record.probes.count(tag::after_return) == 0)
           return Spent{};
         const globals start = record.probes.at(tag::start), after = record.probes.at(tag::after_return);
         return Spent{start.fuel - after.fuel, start.signature ^ after.signature};
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Spent ten = c.run_n(10), eleven = c.run_n(11), twelve = c.run_n(12);
    EXPECT_GT(eleven.fuel - ten.fuel, 0);
    EXPECT_EQ(twelve.fuel - eleven.fuel, eleven.fuel - ten.fuel);
    EXPECT_EQ(ten.signature_part, twelve.signature_part);
    EXPECT_NE(ten.signature_part, eleven.signature_part);
  }
}

// Exhaustion is tested at the same commits in both modes: here at a return of
// the vector's growth, in the middle of the loop that pushes.
TEST(FixtureRun, BothModesEndAtTheSameCommitOnExhaustion) {
  const kernel_call work{kernel::pushes, 100000};
  const run_record full = run(pending_module, {work}, {.budget = int64_t{1} << 40, .probes = false});
  ASSERT_EQ(full.calls.size(), 1u) << full.child.err;
  const int64_t budget = full.calls[0].fuel_spent / 2;
  const run_record pending = run(pending_module, {work}, {.budget = budget, .probes = false});
  const run_record per_block = run(per_block_module, {work}, {.budget = budget, .probes = false});
  EXPECT_EQ(pending.child.status, ZUN_METERING_EXHAUSTED_STATUS);
  EXPECT_EQ(per_block.child.status, ZUN_METERING_EXHAUSTED_STATUS);
  EXPECT_FALSE(pending.child.out.empty());
  EXPECT_EQ(pending.child.out, per_block.child.out);
}

} // namespace
