// The runner that a statically linked `zun run` starts before the C library's
// own start-up (early_start.cpp), for main.cpp's start-up code to adopt.
#pragma once

namespace zun_tool {

struct EarlyRunner {
  int pid = 0;    // 0: none was started
  int input = -1; // zun's ends: the runner's input socket, its stdout, stderr, channel
  int stdout_source = -1;
  int stderr_source = -1;
  int channel = -1;
  char path[4096] = {};
};

// Constant-initialised: written before any initialiser runs.
extern constinit EarlyRunner early_runner;

} // namespace zun_tool
