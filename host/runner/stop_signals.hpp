// The runner's report of a stop signal (SIGTERM and the like): which one and
// who sent it, written to zun before the runner ends by it.
#pragma once

namespace zun_runner {

// Installs the handlers, then unblocks the stop signals, which zun keeps
// blocked until the runner runs (one that arrived meanwhile is reported now).
void report_stop_signals();

} // namespace zun_runner
