// What a module may ask of the kernel during a run: no new memory, threads, the
// clocks, randomness, writing to the standard streams and the event channel,
// signals to itself, and ending. Everything else traps (SIGSYS), and the
// runner reports the call as a sandbox violation.
#include "filter_rules.hpp"
#include "zun_sandbox/sandbox.hpp"

#include <csignal>
#include <sched.h>
#include <sys/mman.h>

namespace zun_sandbox {
namespace {

constexpr int kWritableFds[] = {1, 2, kEventChannelFd, kProfileFd};

// Calls that read no argument worth checking and reach nothing outside the process.
constexpr int kPlainCalls[] = {
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),          // threads, locks
    SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn), SCMP_SYS(restart_syscall),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(pause), SCMP_SYS(sched_yield), // waiting
    SCMP_SYS(getrandom),
    // raise() and abort() block signals and name the process and thread.
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid), SCMP_SYS(gettid),
};

// What the sanitizer runtime calls during a run, in the sanitized build only:
// UBSan's type checks probe whether memory is readable by writing it into a
// pipe of their own and reading it back, and a thread that ends drops its
// alternate signal stack. Reading and writing then go unchecked by descriptor.
constexpr int kSanitizerCalls[] = {SCMP_SYS(pipe2), SCMP_SYS(read),  SCMP_SYS(write),
                                   SCMP_SYS(close), SCMP_SYS(writev), SCMP_SYS(sigaltstack)};

// Flags that make a clone anything but a thread of this process.
constexpr uint64_t kThreadFlags = CLONE_THREAD | CLONE_VM | CLONE_SIGHAND;
constexpr uint64_t kCloneCheckedFlags = kThreadFlags | CLONE_VFORK | CLONE_PARENT | CLONE_NEWNS | CLONE_NEWCGROUP |
                                        CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                        CLONE_NEWTIME;

// One comparison of a 64-bit argument: the whole word is compared, so that
// high bits which the kernel drops (an int argument) cannot slip past it.
scmp_arg_cmp arg(unsigned index, scmp_compare op, uint64_t a, uint64_t b = 0) { return {index, op, a, b}; }

bool add_rules(scmp_filter_ctx ctx, bool sanitized) {
  auto allow = [&](int call, auto... conditions) {
    return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...) == 0;
  };
  bool ok = true;
  for (int call : kPlainCalls)
    ok &= allow(call);
  if (sanitized) {
    for (int call : kSanitizerCalls)
      ok &= allow(call);
  } else {
    for (int fd : kWritableFds) {
      ok &= allow(SCMP_SYS(write), arg(0, SCMP_CMP_EQ, fd));
      ok &= allow(SCMP_SYS(writev), arg(0, SCMP_CMP_EQ, fd)); // glibc's fatal messages
    }
    // The runner's input, which holds nothing after zun's go.
    ok &= allow(SCMP_SYS(read), arg(0, SCMP_CMP_EQ, 0));
  }
  ok &= add_memory_rules(ctx, sanitized);
  ok &= allow(SCMP_SYS(clone), arg(0, SCMP_CMP_MASKED_EQ, kCloneCheckedFlags, kThreadFlags));
  // clone3 keeps its flags in memory the filter cannot read: it fails, and
  // glibc's pthread_create falls back to clone, which is checked above.
  ok &= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // Any handler but the runner's own for SIGSYS: signals 1 to 30, 32 to 63
  // and 64, each range with the high word 0 (the kernel reads an int).
  static_assert(SIGSYS == 31);
  ok &= allow(SCMP_SYS(rt_sigaction), arg(0, SCMP_CMP_LT, SIGSYS));
  ok &= allow(SCMP_SYS(rt_sigaction), arg(0, SCMP_CMP_MASKED_EQ, ~uint64_t{31}, 32));
  ok &= allow(SCMP_SYS(rt_sigaction), arg(0, SCMP_CMP_EQ, 64));
  ok &= allow(SCMP_SYS(tgkill), arg(0, SCMP_CMP_EQ, kOwnPidPlaceholder));
  return ok;
}

} // namespace

scmp_filter_ctx build_filter_rules(bool sanitized) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
  if (ctx == nullptr)
    return nullptr;
  // A foreign system-call convention (int 0x80) traps too, instead of a kill
  // that would name nothing. The runner sets no_new_privs itself; the binary
  // tree keeps the kernel's work per call (and at installation) small.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP) != 0 ||
      seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0 || seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0 ||
      !add_rules(ctx, sanitized)) {
    seccomp_release(ctx);
    return nullptr;
  }
  return ctx;
}

} // namespace zun_sandbox
