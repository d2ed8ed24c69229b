// What a module may ask of the kernel during a run: no new memory, the
// clocks, randomness, writing to the standard streams and the event channel,
// signals to itself, and ending; and while it is loaded, what loading it
// needs. Everything else traps (SIGSYS), and the runner reports the call as a
// sandbox violation.
#include "filter_rules.hpp"
#include "zun_sandbox/sandbox.hpp"

#include <csignal>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>

namespace zun_sandbox {
namespace {

constexpr int kWritableFds[] = {1, 2, kEventChannelFd, kProfileFd};

// Calls that read no argument worth checking and reach nothing outside the process.
constexpr int kPlainCalls[] = {
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq), // locks
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(pause),
    SCMP_SYS(sched_yield), // waiting
    SCMP_SYS(getrandom),
    // raise() and abort() block signals and name the process and thread.
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
};
// New memory, which loading needs (the loader's own allocations) and the
// running stage refuses.
constexpr int kLoadingMemoryCalls[] = {SCMP_SYS(brk), SCMP_SYS(mremap)};
// The loading stage's calls that read no argument worth checking: reading and
// inspecting the descriptors the runner holds, its limits and working
// directory, and the CPU time spent so far.
constexpr int kLoadingCalls[] = {SCMP_SYS(pread64), SCMP_SYS(fstat),     SCMP_SYS(newfstatat), SCMP_SYS(lseek),
                                 SCMP_SYS(fcntl),   SCMP_SYS(prlimit64), SCMP_SYS(getrusage),  SCMP_SYS(chdir)};

// What the sanitizer runtime calls during a run, in the sanitized build only:
// UBSan's type checks probe whether memory is readable by writing it into a
// pipe of their own and reading it back, and a thread that ends drops its
// alternate signal stack. Reading and writing then go unchecked by descriptor.
constexpr int kSanitizerCalls[] = {SCMP_SYS(pipe2), SCMP_SYS(read),   SCMP_SYS(write),
                                   SCMP_SYS(close), SCMP_SYS(writev), SCMP_SYS(sigaltstack)};

// One comparison of a 64-bit argument: the whole word is compared, so that
// high bits which the kernel drops (an int argument) cannot slip past it.
scmp_arg_cmp arg(unsigned index, scmp_compare op, uint64_t a, uint64_t b = 0) { return {index, op, a, b}; }

bool allow(scmp_filter_ctx ctx, int call, auto... conditions) {
  return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...) == 0;
}

// The process's own calls: ending, the clocks, signals to itself, writing to
// the standard streams and the event channel. No thread and no process: every
// form of clone, fork and vfork traps.
bool add_process_rules(scmp_filter_ctx ctx, bool sanitized) {
  bool ok = true;
  for (int call : kPlainCalls)
    ok &= allow(ctx, call);
  if (sanitized) {
    for (int call : kSanitizerCalls)
      ok &= allow(ctx, call);
  } else {
    for (int fd : kWritableFds) {
      ok &= allow(ctx, SCMP_SYS(write), arg(0, SCMP_CMP_EQ, fd));
      ok &= allow(ctx, SCMP_SYS(writev), arg(0, SCMP_CMP_EQ, fd)); // glibc's fatal messages
    }
    // The runner's input, which holds nothing after zun's go.
    ok &= allow(ctx, SCMP_SYS(read), arg(0, SCMP_CMP_EQ, 0));
  }
  // Any handler but the runner's own for SIGSYS: signals 1 to 30, 32 to 63
  // and 64, each range with the high word 0 (the kernel reads an int).
  static_assert(SIGSYS == 31);
  ok &= allow(ctx, SCMP_SYS(rt_sigaction), arg(0, SCMP_CMP_LT, SIGSYS));
  ok &= allow(ctx, SCMP_SYS(rt_sigaction), arg(0, SCMP_CMP_MASKED_EQ, ~uint64_t{31}, 32));
  ok &= allow(ctx, SCMP_SYS(rt_sigaction), arg(0, SCMP_CMP_EQ, 64));
  ok &= allow(ctx, SCMP_SYS(tgkill), arg(0, SCMP_CMP_EQ, kOwnPidPlaceholder));
  return ok;
}

// What the runner does from before dlopen to the running stage: the loader
// reads and maps the module from the descriptor it holds (through
// /proc/self/fd), and the runner maps the instance, reads its own memory
// figures, sets its limits, joins the mount namespace and installs the
// running stage (and, when zun sends the namespaces after the request, takes
// and joins them). Files are opened for reading only; no mapping is made
// executable except one of a file, and no protection is changed to
// executable.
bool add_loading_rules(scmp_filter_ctx ctx, bool sanitized) {
  bool ok = true;
  for (int call : kLoadingCalls)
    ok &= allow(ctx, call);
  for (int call : kLoadingMemoryCalls)
    ok &= allow(ctx, call);
  if (!sanitized) // (the sanitized build allows both already)
    ok &= allow(ctx, SCMP_SYS(read)) && allow(ctx, SCMP_SYS(close));
  constexpr uint64_t kWritingOpen = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;
  ok &= allow(ctx, SCMP_SYS(openat), arg(2, SCMP_CMP_MASKED_EQ, kWritingOpen, 0));
  ok &= allow(ctx, SCMP_SYS(mmap), arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  ok &= allow(ctx, SCMP_SYS(mmap), arg(3, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, 0));
  // The namespaces, which zun may send after the request (on the input) once
  // made; they are joined before the running stage.
  for (uint64_t kind : {CLONE_NEWNS, CLONE_NEWNET, CLONE_NEWUSER})
    ok &= allow(ctx, SCMP_SYS(setns), arg(1, SCMP_CMP_EQ, kind));
  ok &= allow(ctx, SCMP_SYS(recvmsg), arg(0, SCMP_CMP_EQ, 0));
  ok &= allow(ctx, SCMP_SYS(seccomp), arg(0, SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER));
  return ok;
}

// The running stage as installed: the loading stage stays in force beneath
// it, so this program refuses only what loading allows beyond running and
// lets every other call through to the loading stage's verdict. The kernel
// converts and compiles a program at each installation, at a cost that
// grows with its length; the generator checks that the two stacked decide
// every call as the running allowlist does.
bool add_narrowing_rules(scmp_filter_ctx ctx, bool sanitized) {
  auto refuse = [&](int call, auto... conditions) {
    return seccomp_rule_add(ctx, SCMP_ACT_TRAP, call, sizeof...(conditions), conditions...) == 0;
  };
  bool ok = true;
  for (int call : kLoadingCalls)
    ok &= refuse(call);
  if (sanitized) {
    // The sanitizers' anonymous, non-executable mappings stay allowed.
    ok &= refuse(SCMP_SYS(mmap), arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
    ok &= refuse(SCMP_SYS(mmap), arg(3, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, 0));
  } else {
    for (int call : kLoadingMemoryCalls)
      ok &= refuse(call);
    ok &= refuse(SCMP_SYS(mmap)) && refuse(SCMP_SYS(close)) && refuse(SCMP_SYS(read), arg(0, SCMP_CMP_NE, 0));
  }
  for (int call : {SCMP_SYS(openat), SCMP_SYS(setns), SCMP_SYS(recvmsg), SCMP_SYS(seccomp)})
    ok &= refuse(call);
  return ok;
}

using RuleSet = bool (*)(scmp_filter_ctx, bool sanitized);
// Each stage's rules, a set per entry: another set joins a stage by one entry.
constexpr RuleSet kRunningRules[] = {add_process_rules, add_memory_rules};
// Loading allows what running does too, since both stay in force.
constexpr RuleSet kLoadingRules[] = {add_process_rules, add_memory_rules, add_loading_rules};

bool add_stage_rules(scmp_filter_ctx ctx, Stage stage, bool sanitized) {
  bool ok = true;
  if (stage == Stage::loading)
    for (RuleSet rules : kLoadingRules)
      ok &= rules(ctx, sanitized);
  else
    for (RuleSet rules : kRunningRules)
      ok &= rules(ctx, sanitized);
  return ok;
}

// A context with the attributes every program has; nullptr when libseccomp
// refuses one.
scmp_filter_ctx new_filter(uint32_t default_action) {
  scmp_filter_ctx ctx = seccomp_init(default_action);
  if (ctx == nullptr)
    return nullptr;
  // A foreign system-call convention (int 0x80) traps too, instead of a kill
  // that would name nothing. The runner sets no_new_privs itself. The calls
  // are tested one after another rather than in a binary tree: the tree's
  // program is a tenth longer and its jumps compile slower, which costs the
  // kernel more at each installation (12 us of 90 for the loading stage)
  // than the longer walk costs the few dozen calls a run makes.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP) != 0 ||
      seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0 || seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 1) != 0) {
    seccomp_release(ctx);
    return nullptr;
  }
  return ctx;
}

// `ctx` once its rules are added; nullptr (released) when they were not all.
scmp_filter_ctx with_rules(scmp_filter_ctx ctx, bool added) {
  if (ctx != nullptr && !added) {
    seccomp_release(ctx);
    return nullptr;
  }
  return ctx;
}

} // namespace

scmp_filter_ctx build_filter_rules(Stage stage, bool sanitized) {
  scmp_filter_ctx ctx = new_filter(SCMP_ACT_TRAP);
  return with_rules(ctx, ctx != nullptr && add_stage_rules(ctx, stage, sanitized));
}

scmp_filter_ctx build_running_stage_on_loading(bool sanitized) {
  scmp_filter_ctx ctx = new_filter(SCMP_ACT_ALLOW);
  return with_rules(ctx, ctx != nullptr && add_narrowing_rules(ctx, sanitized));
}

} // namespace zun_sandbox
