// The stop signals of zun batch and zun verify: SIGINT, SIGTERM and SIGHUP
// abandon every run in flight at once, unrecorded, so that a rerun does them
// again, and the command ends as interrupted.
#pragma once

#include <functional>

namespace zun_tool {

// While one exists, the stop signals are caught and make fd() readable; every
// run in flight watches it.
class Cancellation {
public:
  Cancellation();
  // The command has settled its exit status by now (130 when interrupted): a
  // stop signal in the moments left until the process exits changes nothing.
  ~Cancellation();
  Cancellation(const Cancellation &) = delete;
  Cancellation &operator=(const Cancellation &) = delete;
  int fd() const;
  void cancel();
  bool interrupted() const;
};

// Runs a command with the stop signals caught from its start, so that one at
// any point, even before the first run, ends it as interrupted.
int interruptible(const char *note, const std::function<int(Cancellation &)> &command);

} // namespace zun_tool
