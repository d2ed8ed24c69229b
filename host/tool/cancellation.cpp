// The stop signals of zun batch and zun verify, turned into a readable pipe
// that every run in flight watches.
#include "cancellation.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "tool.hpp"

namespace zun_tool {
namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The signal handler's way to the pipe.
int cancel_pipe[2] = {-1, -1};
volatile sig_atomic_t interrupted_flag = 0;

void on_signal(int) {
  interrupted_flag = 1;
  const char byte = 0;
  (void)!::write(cancel_pipe[1], &byte, 1);
}

} // namespace

Cancellation::Cancellation() {
  if (::pipe2(cancel_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    cancel_pipe[0] = cancel_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : kStopSignals)
    ::sigaction(number, &action, nullptr);
}

Cancellation::~Cancellation() {
  for (int number : kStopSignals)
    ::signal(number, SIG_IGN);
  ::close(cancel_pipe[0]);
  ::close(cancel_pipe[1]);
}

int Cancellation::fd() const { return cancel_pipe[0]; }

void Cancellation::cancel() {
  const char byte = 0;
  (void)!::write(cancel_pipe[1], &byte, 1);
}

bool Cancellation::interrupted() const { return interrupted_flag != 0; }

int interruptible(const char *note, const std::function<int(Cancellation &)> &command) {
  Cancellation cancellation;
  const int status = command(cancellation);
  if (status != kInterrupted && cancellation.interrupted()) {
    std::fprintf(stderr, "zun: %s\n", note);
    return kInterrupted;
  }
  return status;
}

} // namespace zun_tool
