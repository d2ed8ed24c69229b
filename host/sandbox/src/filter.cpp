// Installs the compiled allowlists, the loading stage with the SIGSYS handler
// that turns a refused call into a report. The filter itself forbids
// replacing that handler.
#include "zun_sandbox/sandbox.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox_filter_program.inc"
#include "sandbox_parts.hpp"

namespace zun_sandbox {
namespace {

ViolationHandler violation_handler = nullptr;

void on_sigsys(int, siginfo_t *info, void *) {
  constexpr int kSeccompCode = 1; // SYS_SECCOMP: the filter trapped the call
  if (info->si_code == kSeccompCode)
    violation_handler(info->si_syscall, info->si_arch);
  // A SIGSYS the module sent itself ends the process as the signal would (the
  // filter refuses even this reset, which ends it by SIGSYS all the same).
  ::signal(SIGSYS, SIG_DFL);
  ::raise(SIGSYS);
  ::_exit(kViolationExitStatus);
}

// One stage's program, with the runner's own process id written in (a slot
// past the end: the program compares with none). TSYNC:
// every thread of the process is under it (the runner has one; a thread that
// existed anyway could not go on unfiltered).
template <size_t N> Expected<void> install(const sock_filter (&compiled)[N], size_t own_pid_slot, const char *stage) {
  std::array<sock_filter, N> program;
  std::copy(std::begin(compiled), std::end(compiled), program.begin());
  if (own_pid_slot < N)
    program[own_pid_slot].k = static_cast<uint32_t>(::getpid());
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // SPEC_ALLOW: the module is alone in its process, so the speculative
  // store bypass mitigation guards no boundary here, and on kernels that
  // tie it to seccomp it would slow every instruction the module runs.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_SPEC_ALLOW,
                &fprog) != 0)
    return Error{std::string("cannot install the system-call filter's ") + stage + " stage: " + std::strerror(errno)};
  return {};
}

} // namespace

Expected<void> install_loading_filter(ViolationHandler on_violation) {
  violation_handler = on_violation;
  struct sigaction action {};
  action.sa_sigaction = on_sigsys;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  sigset_t sigsys;
  sigemptyset(&sigsys);
  sigaddset(&sigsys, SIGSYS);
  if (::sigaction(SIGSYS, &action, nullptr) != 0 || ::sigprocmask(SIG_UNBLOCK, &sigsys, nullptr) != 0)
    return Error{std::string("cannot install the SIGSYS handler: ") + std::strerror(errno)};
  // The program's output is a pipe: its buffer is set up now, with the file
  // status query that stdio would otherwise make at the first printf.
  std::setvbuf(stdout, nullptr, _IOFBF, 0);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Error{std::string("cannot install the system-call filter: ") + std::strerror(errno)};
  return install(generated::kLoadingProgram, generated::kLoadingProgramOwnPidSlot, "loading");
}

Expected<void> install_running_filter() {
  return install(generated::kRunningProgram, generated::kRunningProgramOwnPidSlot, "running");
}

} // namespace zun_sandbox
