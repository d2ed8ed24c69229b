// Output files written through a temporary beside them.
#include "zun_host/output_file.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace zun_host {
namespace {

// The temporaries in progress, for the signal handler: fixed storage, since
// it may not allocate. A process writes a handful at most.
constexpr int kSlots = 8;
constexpr size_t kPathBytes = 4096;
char temporary_paths[kSlots][kPathBytes];
std::atomic<bool> slot_used[kSlots];

// Returns the index of a slot that now holds `path`, or -1 when the path with its closing null
// does not fit or all the slots are taken. The caller goes on writing with -1; only the clean-up
// on a signal is lost.
int claim_slot(const std::string &path) {
  if (path.size() >= kPathBytes)
    return -1;
  for (int slot = 0; slot < kSlots; ++slot) {
    // Reset for each slot, since a failed exchange stores the value it found, true, in `expected`.
    bool expected = false;
    if (slot_used[slot].compare_exchange_strong(expected, true)) {
      std::memcpy(temporary_paths[slot], path.c_str(), path.size() + 1);
      return slot;
    }
  }
  return -1;
}

// Takes the -1 of a failed claim too, so callers need not check. Only the flag is cleared; the
// path stays until the next claim overwrites it.
void release_slot(int slot) {
  if (slot >= 0)
    slot_used[slot].store(false);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// After the clean-up the default action is restored and the signal raised again, so the process
// dies of the signal and its parent sees that in the exit status. The signal is blocked while its
// handler runs, so the raise takes effect on return.
void on_stop_signal(int number) {
  remove_temporary_files();
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// Once per process, and only over the default action: a command that
// handles these signals itself (batch, verify) keeps its handler.
void install_stop_handlers() {
  static const bool installed = [] {
    for (int number : kStopSignals) {
      struct sigaction current {};
      // An ignored signal is not at its default action either, so it stays ignored, as SIGHUP does
      // under nohup.
      if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        continue;
      struct sigaction action {};
      action.sa_handler = on_stop_signal;
      sigemptyset(&action.sa_mask);
      ::sigaction(number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode))
    return "a symbolic link";
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a regular file";
}

// PATH.tmp.PID files of writers that no longer run: the writer holds a lock
// on its temporary while it lives, and its process is gone.
void remove_leftovers(const std::string &path) {
  // For "out/a.bin" the directory is "out/" and the prefix "a.bin.tmp."; for a bare "a.bin" the
  // directory is "." with the same prefix.
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR *listing = ::opendir(directory.c_str());
  if (listing == nullptr)
    return;
  while (const dirent *entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    // Only digits may follow the prefix, one to nine of them, so std::stol cannot throw and the
    // number fits a pid_t.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos ||
        name.size() - prefix.size() > 9)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(name.substr(prefix.size()))));
    // Signal 0 only asks whether the process exists. EPERM also means that it does, so ESRCH alone
    // lets the removal go on.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
      continue;
    const std::string leftover = (slash == std::string::npos ? "" : directory) + std::string(name);
    // O_NOFOLLOW refuses a symbolic link under that name, and O_NONBLOCK keeps a FIFO from
    // stalling the open.
    const int fd = ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(leftover.c_str()) == 0)
      std::fprintf(stderr, "zun: note: removed %s, which a stopped write of %s left\n", leftover.c_str(), path.c_str());
    ::close(fd);
  }
  ::closedir(listing);
}

} // namespace

// Runs inside the signal handler, so it only reads atomics and fixed arrays and calls unlink,
// which is async-signal-safe.
void remove_temporary_files() noexcept {
  for (int slot = 0; slot < kSlots; ++slot)
    if (slot_used[slot].load())
      ::unlink(temporary_paths[slot]);
}

// Uses lstat, so a symbolic link is refused rather than followed to its target. A path that does
// not exist yet passes.
Expected<void> check_output_path(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? Expected<void>() : Error{"cannot write " + path + ": " + std::strerror(errno)};
  if (!S_ISREG(info.st_mode))
    return Error{path + " is " + kind_of(info.st_mode) + "; zun writes only to a regular file or a new one"};
  return {};
}

Expected<OutputFile> OutputFile::create(const std::string &path) {
  if (auto checked = check_output_path(path); !checked)
    return checked.take_error();
  remove_leftovers(path);
  install_stop_handlers();
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  // Claimed first, so that no signal between open and claim leaves it.
  const int slot = claim_slot(temporary);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    release_slot(slot);
    return Error{"cannot write " + path + ": " + std::strerror(error)};
  }
  ::flock(fd, LOCK_EX | LOCK_NB);
  return OutputFile(path, temporary, fd, slot);
}

OutputFile::OutputFile(std::string path, std::string temporary, int fd, int slot)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), slot_(slot) {}

// The source is left with descriptor -1 and slot -1, so its destructor neither deletes the
// temporary nor frees the slot that now belong to this object.
OutputFile::OutputFile(OutputFile &&other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {}

OutputFile::~OutputFile() { discard(); }

// Does nothing once fd_ is -1, which marks a file committed, discarded or moved from. The slot is
// released last, so a signal before that still finds the path.
void OutputFile::discard() {
  if (fd_ < 0)
    return;
  ::unlink(temporary_.c_str());
  ::close(fd_);
  fd_ = -1;
  release_slot(std::exchange(slot_, -1));
}

// The data is synced before the rename, so the final name is not given to contents still waiting
// to be written. Setting fd_ to -1 afterwards keeps the destructor from discarding.
Expected<void> OutputFile::commit() {
  // What the path became while the file was written counts, not what it was.
  if (auto checked = check_output_path(path_); !checked) {
    discard();
    return checked.take_error();
  }
  const bool synced = ::fsync(fd_) == 0;
  const int error = errno;
  if (!synced || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    // Picks the errno of the call that failed, and does so before discard(), whose unlink and
    // close may change it.
    const int cause = synced ? errno : error;
    discard();
    return Error{"cannot write " + path_ + ": " + std::strerror(cause)};
  }
  ::close(fd_);
  fd_ = -1;
  release_slot(std::exchange(slot_, -1));
  return {};
}

} // namespace zun_host
