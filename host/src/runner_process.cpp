// Spawning a runner, feeding it, draining it, and ending it with its group.
#include "runner_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zun_host/protocol.hpp"
#include "zun_host/runner_launch.hpp"

namespace zun_host {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int &fd) {
  if (fd >= 0)
    ::close(std::exchange(fd, -1));
}

// Both ends of a pipe or socket pair made close-on-exec and numbered 3 or
// above, so that the child's moves onto 0 to 3, in that order, never
// overwrite one another's source. (zun keeps 0 to 2 open, so this costs a
// system call only to a caller that closed them.)
Expected<void> above_standard_descriptors(int (&ends)[2], const char *what) {
  for (int &fd : ends)
    if (fd < 3) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  if (ends[0] >= 0 && ends[1] >= 0)
    return {};
  const int error = errno;
  close_fd(ends[0]);
  close_fd(ends[1]);
  return Error{std::string("cannot create a ") + what + ": " + std::strerror(error)};
}

Expected<void> make_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return Error{std::string("cannot create a pipe: ") + std::strerror(errno)};
  return above_standard_descriptors(ends, "pipe");
}

// (A pipe's end has no other status flag to keep.)
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }

// A runner that dies early must not take zun with it through SIGPIPE.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

// The pipes of one spawn, closed on every way out; the child's ends go once it runs.
struct Pipes {
  int ends[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}; // stdin (a socket pair), stdout, stderr, channel
  ~Pipes() {
    for (auto &pair : ends)
      for (int &fd : pair)
        close_fd(fd);
  }
};

// The runner's input: a socket, so that the module's and the instance's files
// can travel with the request (a runner may start before they are known).
Expected<void> make_input(int (&ends)[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return Error{std::string("cannot create a socket pair: ") + std::strerror(errno)};
  return above_standard_descriptors(ends, "socket pair");
}

static_assert(runner_launch::kPersonalityAdded == ADDR_NO_RANDOMIZE);
static_assert(runner_launch::kDescriptors[3] == protocol::kChannelFd);

// The C library's calls for runner_launch::exec_runner, in a vfork child.
struct LibraryCalls {
  static int error_of(int result) { return result < 0 ? errno : 0; }
  void default_action(int number) const {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(number, &defaults, nullptr);
  }
  void add_personality(unsigned long flags) const {
    ::personality(static_cast<unsigned long>(::personality(0xffffffff)) | flags);
  }
  int own_process_group() const { return error_of(::setpgid(0, 0)); }
  int keep_on_exec(int fd) const { return error_of(::fcntl(fd, F_SETFD, 0)); }
  int move(int from, int to) const { return error_of(::dup2(from, to)); }
  int exec(const char *path, char *const *argv, const char *const *envp) const {
    return error_of(::execve(path, argv, const_cast<char *const *>(envp)));
  }
};

// vfork and execve, doing in the child only what the runner needs
// (runner_launch::exec_runner). A general posix_spawn resets every signal,
// two system calls each, and maps a stack for the child, whose release
// interrupts every core zun runs on.
Expected<pid_t> spawn_process(const runner_launch::Exec &exec) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  volatile int exec_error = 0; // written by the child, in this thread's memory
  const pid_t pid = ::vfork();
  if (pid == 0) {
    exec_error = runner_launch::exec_runner(LibraryCalls{}, exec);
    ::_exit(127);
  }
  const int error = pid < 0 ? errno : exec_error;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0 || error != 0) {
    if (pid > 0)
      ::waitpid(pid, nullptr, 0);
    return Error{"cannot start the runner " + std::string(exec.path) + ": " + std::strerror(error)};
  }
  return pid;
}

// Runners killed and not yet waited for, reaped once gone by the next start
// of a runner or end of one: ending a run never waits for the kernel to tear
// a process down.
std::mutex unreaped_mutex;
std::vector<pid_t> unreaped;

bool reaped_now(pid_t pid) {
  const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
  return got == pid || (got < 0 && errno == ECHILD);
}

void reap_gone() {
  std::lock_guard<std::mutex> lock(unreaped_mutex);
  std::erase_if(unreaped, reaped_now);
}

void reap_once_gone(pid_t pid) {
  reap_gone();
  if (reaped_now(pid))
    return;
  std::lock_guard<std::mutex> lock(unreaped_mutex);
  unreaped.push_back(pid);
}

} // namespace

Expected<std::unique_ptr<RunnerProcess>> RunnerProcess::spawn(const std::string &runner_path,
                                                              const std::vector<std::string> &environment) {
  Pipes pipes;
  if (auto made = make_input(pipes.ends[0]); !made)
    return made.take_error();
  for (int i = 1; i < 4; ++i)
    if (auto made = make_pipe(pipes.ends[i]); !made)
      return made.take_error();
  const std::string parent = std::to_string(::getpid());
  std::vector<char *> argv = {const_cast<char *>(runner_path.c_str()), const_cast<char *>(parent.c_str()), nullptr};
  std::vector<const char *> envp;
  for (const auto &entry : environment)
    envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  const runner_launch::Exec exec{runner_path.c_str(),
                                 argv.data(),
                                 envp.data(),
                                 {pipes.ends[0][0], pipes.ends[1][1], pipes.ends[2][1], pipes.ends[3][1]}};
  auto pid = spawn_process(exec);
  if (!pid)
    return pid.take_error();
  const int sources[3] = {std::exchange(pipes.ends[1][0], -1), std::exchange(pipes.ends[2][0], -1),
                          std::exchange(pipes.ends[3][0], -1)};
  return adopt(runner_path, environment, *pid, std::exchange(pipes.ends[0][1], -1), sources);
}

std::unique_ptr<RunnerProcess> RunnerProcess::adopt(const std::string &runner_path,
                                                    const std::vector<std::string> &environment, pid_t pid, int input,
                                                    const int (&sources)[3]) {
  // After the runner's start, which these do not hold back.
  ignore_sigpipe_once();
  reap_gone();
  std::unique_ptr<RunnerProcess> runner(new RunnerProcess());
  runner->runner_path_ = runner_path;
  runner->environment_ = environment;
  runner->pid_ = pid;
  runner->input_ = input;
  for (int i = 0; i < 3; ++i)
    runner->sources_[i] = sources[i];
  runner->process_ = static_cast<int>(::syscall(SYS_pidfd_open, runner->pid_, 0));
  for (int fd : runner->sources_)
    set_nonblocking(fd);
  set_nonblocking(runner->input_);
  return runner;
}

// Copies of the descriptors that are open (-1: none), to go with the next
// bytes sent; on a failure none is kept.
Expected<void> RunnerProcess::copy_to_send(std::initializer_list<int> fds, const char *what) {
  for (int fd : fds) {
    if (fd < 0)
      continue;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0) {
      const int error = errno;
      for (int &file : pending_files_)
        close_fd(file);
      pending_files_.clear();
      return Error{std::string("cannot hand ") + what + " to the runner: " + std::strerror(error)};
    }
    pending_files_.push_back(copy);
  }
  return {};
}

Expected<void> RunnerProcess::send_request(const Start &start) {
  if (request_sent_)
    return Error{"the runner has its request already"};
  if (start.module_fd < 0)
    return Error{"no module to hand to the runner"};
  // In the order the runner takes them (protocol::request_descriptors).
  const zun_sandbox::Namespaces none;
  const zun_sandbox::Namespaces &namespaces = start.namespaces != nullptr ? *start.namespaces : none;
  if (auto copied = copy_to_send({start.module_fd, start.instance_fd, start.profile_fd, namespaces.user_fd,
                                  namespaces.mount_fd, namespaces.network_fd},
                                 "the module");
      !copied)
    return copied;
  request_sent_ = true;
  owes_namespaces_ = start.namespaces_follow;
  pending_input_ = start.request;
  files_at_ = 0;
  write_input();
  return {};
}

Expected<void> RunnerProcess::send_namespaces(const zun_sandbox::Namespaces *namespaces) {
  if (!owes_namespaces_)
    return Error{"the runner has its namespaces already"};
  owes_namespaces_ = false;
  if (!pending_files_.empty())
    return Error{"the runner's request is still on its way with its files"};
  if (namespaces != nullptr)
    if (auto copied =
            copy_to_send({namespaces->user_fd, namespaces->mount_fd, namespaces->network_fd}, "the namespaces");
        !copied)
      return copied;
  // The byte goes even without files: it tells the runner there are none.
  files_at_ = pending_input_.size();
  pending_input_.push_back(zun_sandbox::kNamespacesFollow);
  write_input();
  return {};
}

Expected<std::unique_ptr<RunnerProcess>> RunnerProcess::start(const Start &start) {
  if (start.module_fd < 0)
    return Error{"no module to hand to the runner"};
  auto runner = spawn(start.runner_path, start.environment);
  if (!runner)
    return runner.take_error();
  if (auto sent = (*runner)->send_request(start); !sent)
    return sent.take_error();
  return runner.take();
}

RunnerProcess::~RunnerProcess() {
  if (!reaped_) {
    kill_group();
    reap_once_gone(pid_);
    reaped_ = true;
  }
  for (int &fd : pending_files_)
    close_fd(fd);
  close_fd(input_);
  for (int &fd : sources_)
    close_fd(fd);
  close_fd(process_);
}

// Sends the first bytes with the files attached (the runner receives them
// with those bytes), then the rest as plain bytes.
static ssize_t send_with_files(int socket, const std::string &bytes, const std::vector<int> &files) {
  iovec chunk{const_cast<char *>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * files.size()));
  if (!files.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
    std::memcpy(CMSG_DATA(header), files.data(), sizeof(int) * files.size());
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL);
}

// Writes what the socket takes now; false when the input is done with.
bool RunnerProcess::write_input() {
  while (input_ >= 0 && !pending_input_.empty()) {
    // The bytes before the files' go alone, so that the files come with theirs.
    const bool with_files = !pending_files_.empty() && files_at_ == 0;
    const size_t plain = pending_files_.empty() ? pending_input_.size() : files_at_;
    const ssize_t sent = with_files ? send_with_files(input_, pending_input_, pending_files_)
                                    : ::send(input_, pending_input_.data(), plain, MSG_NOSIGNAL);
    if (sent > 0) {
      if (with_files) {
        // The kernel holds the files now, with the bytes sent.
        for (int &fd : pending_files_)
          close_fd(fd);
        pending_files_.clear();
      } else if (!pending_files_.empty())
        files_at_ -= static_cast<size_t>(sent);
      pending_input_.erase(0, static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && errno == EAGAIN)
      return true;
    close_fd(input_); // the runner is gone or stopped reading
  }
  return input_ >= 0 && !pending_input_.empty();
}

// Reads what is there now; false when the source reached its end.
bool RunnerProcess::drain(int which, const Watch &watch) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(sources_[which], buffer, sizeof buffer);
    if (got > 0) {
      const std::string_view data(buffer, static_cast<size_t>(got));
      if (which < 2) {
        watch.output(which + 1, data);
        continue;
      }
      pending_line_.append(data);
      size_t begin = 0;
      for (size_t end; (end = pending_line_.find('\n', begin)) != std::string::npos; begin = end + 1)
        watch.channel_line(std::string_view(pending_line_).substr(begin, end - begin));
      pending_line_.erase(0, begin);
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && errno == EAGAIN)
      return true;
    close_fd(sources_[which]);
    return false;
  }
}

// The runner is still unreaped here, so its process group cannot have been
// handed to another process: killing it reaches only what the run started.
void RunnerProcess::kill_group() {
  if (::kill(-pid_, SIGKILL) != 0)
    ::kill(pid_, SIGKILL);
}

int RunnerProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

Expected<RunnerProcess::Ended> RunnerProcess::go_and_wait(const Watch &watch) {
  Ended ended;
  const auto start = Clock::now();
  pending_input_.push_back(protocol::kGo);
  write_input();
  auto after = [&](double seconds) {
    return std::optional(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  };
  auto deadline = watch.timeout_seconds ? after(*watch.timeout_seconds) : std::nullopt;
  bool killed = false;
  std::optional<int> said; // the exit status of the runner's last word
  auto kill_now = [&] {
    if (!killed)
      kill_group();
    killed = true;
  };
  for (;;) {
    if (!deadline && watch.backstop_seconds)
      if (const auto seconds = watch.backstop_seconds())
        deadline = after(*seconds);
    std::vector<pollfd> polled;
    if (input_ >= 0 && !pending_input_.empty())
      polled.push_back({input_, POLLOUT, 0});
    for (int fd : sources_)
      if (fd >= 0)
        polled.push_back({fd, POLLIN, 0});
    if (process_ >= 0)
      polled.push_back({process_, POLLIN, 0});
    if (watch.cancel_fd >= 0 && !killed)
      polled.push_back({watch.cancel_fd, POLLIN, 0});
    int wait_ms = process_ >= 0 ? -1 : 20; // without a pidfd, look for the exit now and then
    if (deadline && !killed) {
      const long left =
          std::max<long>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 0);
      wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min<int>(wait_ms, static_cast<int>(left));
    }
    if (::poll(polled.data(), polled.size(), wait_ms) < 0 && errno != EINTR) {
      const int error = errno;
      kill_now();
      reap();
      return Error{std::string("cannot watch the runner: ") + std::strerror(error)};
    }
    for (const auto &entry : polled) {
      if (entry.revents == 0)
        continue;
      if (entry.fd == input_)
        write_input();
      else if (entry.fd == watch.cancel_fd) {
        ended.cancelled = true;
        kill_now();
      } else
        for (int which = 0; which < 3; ++which)
          if (sources_[which] >= 0 && entry.fd == sources_[which])
            drain(which, watch);
    }
    if (watch.last_word && !killed)
      if ((said = watch.last_word()))
        break;
    // Exited, not yet reaped: its group is still its own.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
      break;
    if (deadline && !killed && Clock::now() >= *deadline) {
      ended.timed_out = true;
      kill_now();
    }
  }
  // What the module started ends with the run; then all that was written is in
  // the pipes, and no descendant holds them open. After its last word the
  // runner has written all it will and runs nothing more: it is reaped once
  // gone, not waited for.
  kill_group();
  ended.pid = pid_;
  ended.killed = killed;
  ended.wait_status = said ? W_EXITCODE(*said & 0xff, 0) : reap();
  ended.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // (One that escaped the group may still hold them: take what is there.)
  for (int which = 0; which < 3; ++which)
    if (sources_[which] >= 0)
      drain(which, watch);
  if (!pending_line_.empty())
    watch.channel_line(std::exchange(pending_line_, std::string()));
  return ended;
}

} // namespace zun_host
