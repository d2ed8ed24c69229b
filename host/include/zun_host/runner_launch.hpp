// How zun starts a zun_runner: its environment, descriptors, signals and
// personality, written once for both of zun's ways to start one, the early
// start of a static `zun run` (raw system calls, before the C library is set
// up) and RunnerProcess::spawn. Nothing here may call the C library, nor
// need a stack canary, so that the early start can use all of it.
#pragma once

#include <signal.h>

namespace zun_host::runner_launch {

// Every runner's environment: fixed, so that nothing of zun's own reaches a
// module, and a run's figures do not depend on where zun was started. Only
// ZUN_BACKTRACE (zun run --backtrace) differs.
inline constexpr const char *kFixedEnvironment[] = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
inline constexpr const char *kBacktraceEntry = "ZUN_BACKTRACE=1";
// The fixed entries, the backtrace's and the closing null.
inline constexpr int kEnvironmentSlots = 4;

// The environment, null-terminated, in `out`; the number of entries.
[[gnu::always_inline]] inline int fill_environment(bool backtrace, const char *(&out)[kEnvironmentSlots]) {
  int count = 0;
  for (const char *entry : kFixedEnvironment)
    out[count++] = entry;
  if (backtrace)
    out[count++] = kBacktraceEntry;
  for (int i = count; i < kEnvironmentSlots; ++i)
    out[i] = nullptr;
  return count;
}

// The runner's descriptors, in this order: its input (a socket, which
// brings the request and the files it names), stdout, stderr, and the
// channel of its events (protocol::kChannelFd).
inline constexpr int kDescriptors[4] = {0, 1, 2, 3};

// The signals that zun (or whatever started it) may ignore. execve sets
// caught signals back to their defaults but keeps ignored ones ignored, so
// these are set back by hand. (The stop signals need not be: the runner's
// first step gives each a handler of its own.) Every signal stays blocked
// from before the fork to the runner's first step, which unblocks them all,
// so that no handler of zun's runs in a child that shares zun's memory.
inline constexpr int kSignalsToReset[] = {SIGPIPE, SIGCHLD};

// Added to the runner's personality: its layout fixed (ADDR_NO_RANDOMIZE),
// so that the module's code, data and stack lie where they lay in every
// other run (a module may read its addresses). The runner reports whether
// this held.
inline constexpr unsigned long kPersonalityAdded = 0x0040000;

// What the child runs.
struct Exec {
  const char *path;
  char *const *argv;
  const char *const *envp;
  int sources[4]; // the child's ends, moved onto kDescriptors (-1: none)
};

// The child's steps between its fork and its exec, through `calls` (the
// system calls, raw or the C library's; each gives 0 or an error number):
// the signals above at their defaults, the personality, a process group of
// its own, the descriptors, then the exec. Gives the error number of the
// step that failed; it does not return when the exec succeeds.
template <class Calls> int exec_runner(const Calls &calls, const Exec &exec) {
  for (int number : kSignalsToReset)
    calls.default_action(number);
  calls.add_personality(kPersonalityAdded);
  int error = calls.own_process_group();
  for (int i = 0; i < 4; ++i)
    if (error == 0 && exec.sources[i] >= 0)
      // (A descriptor already in its place only loses its close-on-exec.)
      error = exec.sources[i] == kDescriptors[i] ? calls.keep_on_exec(exec.sources[i])
                                                 : calls.move(exec.sources[i], kDescriptors[i]);
  if (error == 0)
    error = calls.exec(exec.path, exec.argv, exec.envp);
  return error;
}

} // namespace zun_host::runner_launch
