// Empty network and mount namespaces: zun makes them once (a short-lived
// thread, or child when a user namespace is needed, unshares and empties its
// root; zun keeps the namespaces by descriptor), and every runner joins them,
// which costs far less than creating its own.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sandbox_parts.hpp"

namespace zun_sandbox {
namespace {

// Where the empty root is mounted before it becomes the namespace's root;
// inside the child's own mount namespace, so the machine's /tmp is untouched.
constexpr const char *kMountPoint = "/tmp";

bool write_file(const char *path, const std::string &text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Numbered above the runner's descriptors 0 to 9, so that each dup2 into the
// runner really copies (and clears close-on-exec).
int open_namespace(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

void close_all(const Namespaces &ns) {
  for (int fd : {ns.user_fd, ns.mount_fd, ns.network_fd})
    if (fd >= 0)
      ::close(fd);
}

// The calling thread's mount namespace gets an empty read-only root.
bool empty_root() {
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("zun-empty", kMountPoint, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                 "size=4k,mode=0555") == 0 &&
         ::chdir(kMountPoint) == 0 && ::syscall(SYS_pivot_root, ".", ".") == 0 && ::umount2(".", MNT_DETACH) == 0 &&
         ::chdir("/") == 0;
}

// As root, in a thread that ends right after (a thread may unshare both
// kinds, and ends without the cost of a process). The network namespace is
// the kernel's slow part (0.4 ms against 0.25 ms for the mount namespace
// and its empty root): a second thread makes the mount namespace beside it.
// Each names its namespace before it leaves it (and the mount thread before
// its root goes). The network's unshare waits until the mount thread runs:
// the kernel may queue a new thread on its creator's CPU, and the creator
// does not yield that CPU during the network's unshare, which would make
// the two one after the other.
std::optional<Namespaces> make_namespaces_in_this_thread() {
  Namespaces ns;
  bool mount_made = false;
  std::atomic<bool> mount_begun{false};
  std::thread mount_maker([&] {
    mount_begun = true;
    mount_begun.notify_one();
    mount_made =
        ::unshare(CLONE_NEWNS) == 0 && (ns.mount_fd = open_namespace("/proc/thread-self/ns/mnt")) >= 0 && empty_root();
  });
  mount_begun.wait(false);
  const bool network_made =
      ::unshare(CLONE_NEWNET) == 0 && (ns.network_fd = open_namespace("/proc/thread-self/ns/net")) >= 0;
  mount_maker.join();
  if (mount_made && network_made)
    return ns;
  close_all(ns);
  return std::nullopt;
}

std::optional<Namespaces> make_namespaces_in_a_thread() {
  std::optional<Namespaces> made;
  std::thread([&] { made = make_namespaces_in_this_thread(); }).join();
  return made;
}

// In the child: a fresh user namespace mapping only zun's own ids, fresh
// network and mount namespaces, and an empty read-only root. Only system
// calls from here on: zun may have threads.
bool isolate_child(const std::string &uid_map, const std::string &gid_map) {
  return ::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUSER) == 0 && write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", uid_map) && write_file("/proc/self/gid_map", gid_map) && empty_root();
}

// Not root: a user namespace gives the right to make the others, and only a
// single-threaded process may make one, hence a child.
std::optional<Namespaces> make_namespaces_in_a_child() {
  // Formatted before the fork: the child only makes system calls.
  const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return std::nullopt;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (!isolate_child(uid_map, gid_map))
      ::_exit(1);
    // Ready; then held until zun has the namespaces by descriptor.
    char byte = 1;
    if (::write(ready[1], &byte, 1) == 1)
      (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::optional<Namespaces> made;
  char byte = 0;
  if (child > 0 && ::read(ready[0], &byte, 1) == 1) {
    const std::string directory = "/proc/" + std::to_string(child) + "/ns/";
    Namespaces ns;
    ns.user_fd = open_namespace(directory + "user");
    ns.mount_fd = open_namespace(directory + "mnt");
    ns.network_fd = open_namespace(directory + "net");
    if (ns.user_fd >= 0 && ns.mount_fd >= 0 && ns.network_fd >= 0)
      made = ns;
    else
      close_all(ns);
  }
  ::close(ready[0]);
  ::close(hold[1]);
  if (child > 0)
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  return made;
}

} // namespace

namespace {
std::once_flag shared_once;
std::optional<Namespaces> shared;
} // namespace

const Namespaces *shared_namespaces() {
  std::call_once(shared_once,
                 [] { shared = ::geteuid() == 0 ? make_namespaces_in_a_thread() : make_namespaces_in_a_child(); });
  return shared ? &*shared : nullptr;
}

void start_making_shared_namespaces() {
  static std::atomic<bool> started{false};
  if (started.exchange(true))
    return;
  // Raw and detached: this may run before the C++ library's own start-up,
  // and a zun that exits first needs nothing of the thread. The thread is
  // the one that unshares, so it needs no second one.
  pthread_t thread;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0)
    return;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_create(
      &thread, &attributes,
      [](void *) -> void * {
        std::call_once(shared_once, [] {
          shared = ::geteuid() == 0 ? make_namespaces_in_this_thread() : make_namespaces_in_a_child();
        });
        return nullptr;
      },
      nullptr);
  ::pthread_attr_destroy(&attributes);
}

void hand_over_shared_namespaces() {
  if (shared) {
    close_all(*shared);
    shared.reset();
  }
}

bool join_network_namespace(int user_fd, int network_fd) {
  // The user namespace first: it gives the capabilities to join the others.
  const bool joined = (user_fd < 0 || ::setns(user_fd, CLONE_NEWUSER) == 0) && ::setns(network_fd, CLONE_NEWNET) == 0;
  if (user_fd >= 0)
    ::close(user_fd);
  ::close(network_fd);
  return joined;
}

bool join_mount_namespace(int mount_fd) {
  const bool joined = ::setns(mount_fd, CLONE_NEWNS) == 0 && ::chdir("/") == 0;
  ::close(mount_fd);
  return joined;
}

bool receive_namespaces(Namespaces &ns) {
  char byte = 0;
  iovec chunk{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = ::recvmsg(0, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  std::vector<int> fds;
  if (got == 1)
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        for (size_t i = 0; i < (header->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
  const bool valid = got == 1 && byte == kNamespacesFollow && (message.msg_flags & MSG_CTRUNC) == 0 &&
                     (fds.empty() || fds.size() == 2 || fds.size() == 3);
  if (!valid) {
    for (int fd : fds)
      ::close(fd);
    return false;
  }
  const size_t first = fds.size() == 3 ? 1 : 0;
  ns = {};
  if (fds.size() == 3)
    ns.user_fd = fds[0];
  if (!fds.empty()) {
    ns.mount_fd = fds[first];
    ns.network_fd = fds[first + 1];
  }
  return true;
}

} // namespace zun_sandbox
