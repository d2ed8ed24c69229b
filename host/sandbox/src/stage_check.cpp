// Checks the stacked stages against the running allowlist by running all
// three programs on a grid of calls (see stage_check.hpp).
#include "stage_check.hpp"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <linux/audit.h>
#include <sched.h>
#include <set>
#include <sys/mman.h>

#include "bpf_emulator.hpp"
#include "filter_rules.hpp"

namespace zun_sandbox {
namespace {

// Every constant the rules compare an argument with, and around them.
std::vector<uint64_t> argument_values(const std::vector<sock_filter> &programs) {
  // A set, so values that the macros or the programs repeat are tried once. 0xffffffff and ~0 are
  // both listed because they share the low word and differ only in the high one.
  std::set<uint64_t> values = {0,
                               1,
                               2,
                               3,
                               4,
                               5,
                               6,
                               7,
                               8,
                               9,
                               10,
                               31,
                               32,
                               33,
                               63,
                               64,
                               65,
                               0xffffffff,
                               ~uint64_t{0},
                               PROT_READ | PROT_WRITE,
                               PROT_READ | PROT_EXEC,
                               MAP_PRIVATE | MAP_ANONYMOUS,
                               MAP_SHARED,
                               O_RDONLY | O_CLOEXEC,
                               O_WRONLY,
                               O_RDWR,
                               O_CREAT,
                               O_TRUNC,
                               O_APPEND,
                               __O_TMPFILE,
                               CLONE_NEWNS,
                               CLONE_NEWNET,
                               CLONE_NEWUSER,
                               CLONE_NEWPID,
                               kOwnPidPlaceholder};
  // Each constant the programs hold (in either word), with its neighbours.
  for (const sock_filter &op : programs)
    if (BPF_CLASS(op.code) == BPF_JMP || BPF_CLASS(op.code) == BPF_ALU)
      for (uint64_t k : {uint64_t{op.k}, uint64_t{op.k} - 1, uint64_t{op.k} + 1})
        values.insert(k & 0xffffffff);
  // The same with a high word, which a whole-word comparison must see.
  std::vector<uint64_t> all(values.begin(), values.end());
  // Walks a copy, because push_back may reallocate `all` and would invalidate the iterators of a
  // loop over it. The value 3 thus also gives 0x100000003, which a rule that looks only at the low
  // word would take for 3.
  for (uint64_t low : std::vector<uint64_t>(all))
    all.push_back((uint64_t{1} << 32) | low);
  return all;
}

// A few values for pairs of arguments (mmap's protection and flags).
constexpr uint64_t kPairValues[] = {0, PROT_EXEC, MAP_ANONYMOUS, PROT_EXEC | MAP_ANONYMOUS, uint64_t{1} << 32};

} // namespace

// Runs loading and running as a stacked pair and the allowlist alone on each synthetic call, and
// stops at the first one where they differ. `mismatch` is written only then, so it keeps its old
// text when the result is true.
bool stacking_matches(const std::vector<sock_filter> &loading, const std::vector<sock_filter> &running,
                      const std::vector<sock_filter> &running_allowlist, std::string &mismatch) {
  // Constants come from all three programs, so a comparison that only one of them makes is still
  // probed at its boundary.
  std::vector<sock_filter> constants = loading;
  constants.insert(constants.end(), running.begin(), running.end());
  constants.insert(constants.end(), running_allowlist.begin(), running_allowlist.end());
  const std::vector<uint64_t> values = argument_values(constants);
  std::vector<uint32_t> numbers;
  for (uint32_t nr = 0; nr < 1024; ++nr)
    numbers.push_back(nr);
  // The same 1024 numbers with bit 30 set. In x86-64's architecture value nothing else tells an
  // x32 call from a native one, so the filters have to tell them apart by number.
  for (uint32_t nr = 0; nr < 1024; ++nr)
    numbers.push_back(0x40000000 | nr); // x32
  // Edges of the number range: just below bit 30, just below and at the sign bit, and the two
  // highest values, where a signed or off-by-one comparison would go wrong.
  for (uint32_t nr : {0x3fffffffu, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu})
    numbers.push_back(nr);
  // The kernel runs every installed filter on a call and acts on the strictest answer, so the two
  // stages are combined in the same way before they are compared with the allowlist's single
  // answer.
  auto check = [&](const seccomp_data &call) {
    const auto first = run_bpf(loading, call);
    const auto second = run_bpf(running, call);
    const auto expected = run_bpf(running_allowlist, call);
    // A program that gives no result counts as a mismatch, so a filter the emulator cannot
    // evaluate does not pass as equal.
    if (first && second && expected && strictest(*second, *first) == *expected)
      return true;
    // The longest line is about 162 characters (six arguments of up to 18 characters each, a
    // ten-digit number and an eight-digit architecture), so 256 holds it whole.
    char line[256];
    std::snprintf(line, sizeof line,
                  "call %u (arch 0x%x) with arguments %#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64
                  " %#" PRIx64,
                  call.nr, call.arch, uint64_t{call.args[0]}, uint64_t{call.args[1]}, uint64_t{call.args[2]},
                  uint64_t{call.args[3]}, uint64_t{call.args[4]}, uint64_t{call.args[5]});
    mismatch = line;
    return false;
  };
  // The third architecture, 0, stands for a value that is neither of the two known ones.
  for (uint32_t arch : {uint32_t{AUDIT_ARCH_X86_64}, uint32_t{AUDIT_ARCH_I386}, uint32_t{0}})
    for (uint32_t nr : numbers) {
      // Value-initialised, so arguments that are not set below are zero, and so is the instruction
      // pointer.
      seccomp_data call{};
      call.nr = static_cast<int>(nr);
      call.arch = arch;
      if (!check(call))
        return false;
      // Past the common calls, the other conventions need only the plain call.
      if (arch != AUDIT_ARCH_X86_64 || nr >= 1024)
        continue;
      // One argument at a time, the other five zero. This finds differences in rules that depend
      // on a single argument; rules that join two need the pairs below.
      for (unsigned i = 0; i < 6; ++i)
        for (uint64_t value : values) {
          seccomp_data one = call;
          one.args[i] = value;
          if (!check(one))
            return false;
        }
      // With j above i, each of the 15 pairs of positions is visited once; a and b both run over
      // all five values, so no combination is lost. That makes 375 calls for each number.
      for (unsigned i = 0; i < 6; ++i)
        for (unsigned j = i + 1; j < 6; ++j)
          for (uint64_t a : kPairValues)
            for (uint64_t b : kPairValues) {
              seccomp_data two = call;
              two.args[i] = a;
              two.args[j] = b;
              if (!check(two))
                return false;
            }
    }
  return true;
}

} // namespace zun_sandbox
