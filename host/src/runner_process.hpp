// A zun_runner process seen from zun: started with its request and the memory
// files it reads, told when to call the module, and watched until it ended:
// its output drained as it comes, its channel lines handed on, and it and every
// process it started killed on a deadline or a cancellation. The runner leads a
// process group of its own, and the whole group ends when the run ends, so no
// child that a module forks outlives its run.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "zun_host/expected.hpp"
#include "zun_sandbox/sandbox.hpp"

namespace zun_host {

class RunnerProcess {
public:
  struct Start {
    std::string runner_path;
    std::vector<std::string> environment;
    std::string request; // encoded; the go byte follows it later
    int module_fd = -1;
    int instance_fd = -1;                                // -1: none
    int profile_fd = -1;                                 // a profiling run's profile file; -1: none
    const zun_sandbox::Namespaces *namespaces = nullptr; // for the runner to join; nullptr: none
    bool namespaces_follow = false;                      // the request says they come later (send_namespaces)
  };
  struct Watch {
    std::optional<double> timeout_seconds; // counted from the go
    // Without a timeout: the seconds from the go after which the run ends
    // all the same, once known (the fuel budget it follows comes with the
    // runner's report of the load).
    std::function<std::optional<double>()> backstop_seconds;
    int cancel_fd = -1;                                             // readable: kill the runner
    std::function<void(int stream, std::string_view bytes)> output; // stream 1 or 2
    std::function<void(std::string_view line)> channel_line;
    // The exit status that the runner's last word (protocol::event::ended)
    // gave, once it came: the run is settled then, and the runner is not
    // waited for.
    std::function<std::optional<int>()> last_word;
  };
  struct Ended {
    pid_t pid = -1;
    int wait_status = 0;
    bool killed = false; // by zun, while it ran
    bool timed_out = false;
    bool cancelled = false;
    double wall_seconds = 0; // from the go to the end
  };

  // The runner starts loading at once; it calls the module only after go.
  static Expected<std::unique_ptr<RunnerProcess>> start(const Start &start);
  // A runner that starts before its request is known (to overlap its start
  // with zun's own work); send_request gives it the request later.
  static Expected<std::unique_ptr<RunnerProcess>> spawn(const std::string &runner_path,
                                                        const std::vector<std::string> &environment);
  // A runner started by other means as spawn starts one (its process group,
  // descriptors and signals; `input` and `sources` are zun's ends of its
  // input socket, stdout, stderr and channel, which this now owns).
  static std::unique_ptr<RunnerProcess> adopt(const std::string &runner_path,
                                              const std::vector<std::string> &environment, pid_t pid, int input,
                                              const int (&sources)[3]);
  // The request and the files it names, sent together; once only.
  Expected<void> send_request(const Start &start);
  // The namespaces that the request said would follow, queued after it
  // (nullptr: there are none to give; the runner then runs with the filter).
  Expected<void> send_namespaces(const zun_sandbox::Namespaces *namespaces);
  bool owes_namespaces() const { return owes_namespaces_; }
  bool started_as(const std::string &runner_path, const std::vector<std::string> &environment) const {
    return runner_path == runner_path_ && environment == environment_;
  }
  RunnerProcess(const RunnerProcess &) = delete;
  RunnerProcess &operator=(const RunnerProcess &) = delete;
  // A runner still running (one prepared and never used, or one that gave its
  // last word) is killed with its group, and reaped once it is gone (by a
  // later runner's start, without waiting for it).
  ~RunnerProcess();

  // Lets the runner call the module and watches it until it has ended.
  Expected<Ended> go_and_wait(const Watch &watch);

private:
  RunnerProcess() = default;
  bool write_input();
  bool drain(int which, const Watch &watch);
  void kill_group();
  int reap();
  Expected<void> copy_to_send(std::initializer_list<int> fds, const char *what);

  std::string runner_path_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool request_sent_ = false;
  int input_ = -1;                // a socket, which carries the files with the request's first bytes
  int sources_[3] = {-1, -1, -1}; // stdout, stderr, channel
  int process_ = -1;              // pidfd; -1 where the kernel has none
  std::string pending_input_;
  std::vector<int> pending_files_; // copies, closed once sent
  size_t files_at_ = 0;            // the byte of pending_input_ they go with
  bool owes_namespaces_ = false;
  std::string pending_line_;
};

} // namespace zun_host
