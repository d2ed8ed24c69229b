// Reports each stop signal on the channel and then ends the runner by it, as
// it would have ended without the handler: zun decides from the sender
// whether the run has a result.
#include "stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <unistd.h>

#include "zun_host/protocol.hpp"

namespace zun_runner {
namespace {

// Only async-signal-safe calls from here on: the handler may interrupt anything.
char *append(char *at, const char *text) {
  while (*text != '\0')
    *at++ = *text++;
  return at;
}

char *append_number(char *at, unsigned long value) {
  char digits[24];
  int count = 0;
  do
    digits[count++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  while (count > 0)
    *at++ = digits[--count];
  return at;
}

void on_stop_signal(int number, siginfo_t *info, void *) {
  const int saved_errno = errno;
  // A signal queued by a process names it; one the kernel raised names none.
  const bool from_process = info != nullptr && info->si_code <= 0;
  char line[128];
  char *at = append(line, "{\"event\":\"");
  at = append(at, zun_host::protocol::event::signalled.data());
  at = append(at, "\",\"signal\":");
  at = append_number(at, static_cast<unsigned long>(number));
  at = append(at, ",\"sender\":");
  at = append_number(at, from_process ? static_cast<unsigned long>(info->si_pid) : 0ul);
  at = append(at, "}\n");
  for (const char *from = line; from < at;) {
    const ssize_t written = ::write(zun_host::protocol::kChannelFd, from, static_cast<size_t>(at - from));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    from += written;
  }
  // SA_RESETHAND restored the default action; the signal stays blocked until
  // the handler returns, and then ends the process.
  ::raise(number);
  errno = saved_errno;
}

} // namespace

void report_stop_signals() {
  struct sigaction action {};
  action.sa_sigaction = on_stop_signal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigfillset(&action.sa_mask);
  sigset_t stop;
  sigemptyset(&stop);
  for (int number : zun_host::protocol::kStopSignals) {
    ::sigaction(number, &action, nullptr);
    sigaddset(&stop, number);
  }
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

} // namespace zun_runner
