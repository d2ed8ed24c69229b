// The cache entries of cache_entries.hpp.
#include "cache_entries.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zun_host::cache {
namespace {

// Every rebuilt module is a new inode and so a new entry: past kMaxEntries the
// least recently written go, down to kKeptEntries. Only a new entry pays for
// it, and the run that writes one has just read the whole module.
constexpr size_t kMaxEntries = 512;
// The gap to kMaxEntries spreads the cost: the 513th entry removes 129 files, and the next 128 new
// ones then remove none.
constexpr size_t kKeptEntries = 384;

// Works as far as it can: a folder that cannot be listed is left as it is, and failed removals are
// ignored, as when another process has already removed the same entry.
void prune(const std::string &dir) {
  DIR *listing = ::opendir(dir.c_str());
  if (listing == nullptr)
    return;
  std::vector<std::pair<timespec, std::string>> entries;
  while (const dirent *item = ::readdir(listing)) {
    // Looked up relative to the open folder and without following links, so only regular files
    // directly in it count. A temporary left by an interrupted writer counts as well and ages out
    // like an entry.
    struct stat info {};
    if (item->d_name[0] != '.' && ::fstatat(::dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode))
      entries.emplace_back(info.st_mtim, item->d_name);
  }
  ::closedir(listing);
  if (entries.size() <= kMaxEntries)
    return;
  // Oldest first; nanoseconds decide only between equal seconds.
  std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec : a.first.tv_nsec < b.first.tv_nsec;
  });
  // Written as a sum because entries.size() is unsigned. With 513 entries i runs from 0 to 128,
  // which leaves the newest 384.
  for (size_t i = 0; i + kKeptEntries < entries.size(); ++i)
    ::unlink((dir + "/" + entries[i].second).c_str());
}

constexpr int64_t kSettledNanoseconds = 3'000'000'000;

int64_t nanoseconds_of(const timespec &time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// Takes a whole decimal number of milliseconds up to one hour ("250" gives 250,000,000 ns), and
// falls back to the default for anything else. "-1" wraps to a huge value and fails the range
// test.
int64_t settled_nanoseconds() {
  const char *text = std::getenv("ZUN_TEST_DIGEST_SETTLE_MS");
  // Empty text needs its own test: strtoull would read it as 0 with nothing left over, which would
  // turn the wait off.
  if (text == nullptr || *text == '\0')
    return kSettledNanoseconds;
  char *end = nullptr;
  const unsigned long long milliseconds = std::strtoull(text, &end, 10);
  if (*end != '\0' || milliseconds > 3'600'000)
    return kSettledNanoseconds;
  return static_cast<int64_t>(milliseconds) * 1'000'000;
}

} // namespace

// A variable that is unset, empty or relative is passed over for the next. ZUN_CACHE_DIR is used
// as it stands, while the other two get a zun folder of their own.
std::string folder(std::string_view name) {
  const char *own = std::getenv("ZUN_CACHE_DIR");
  if (own != nullptr && own[0] == '/')
    return std::string(own) + "/" + std::string(name);
  const char *home = std::getenv("XDG_CACHE_HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/zun/" + std::string(name);
  home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.cache/zun/" + std::string(name);
  return {};
}

bool settled(const struct stat &file) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later of the two, since a program can set the modification time back, but doing so moves
  // the change time forward.
  const int64_t changed = std::max(nanoseconds_of(file.st_mtim), nanoseconds_of(file.st_ctim));
  // A file time ahead of the clock gives a negative age, so such a file is not settled.
  return nanoseconds_of(now) - changed >= settled_nanoseconds();
}

std::string read_entry(const std::string &path, size_t most) {
  // Non-blocking, so that a FIFO in the entry's place does not make the open wait; a symbolic link
  // there is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return {};
  std::string text(most, '\0');
  ssize_t got;
  while ((got = ::read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // A failed read gives empty text, just as a missing entry does, so callers see both as a miss.
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

void write_entry(const std::string &path, std::string_view contents) {
  // `path` needs a folder part: the text before its last slash is what gets created and pruned.
  // For /a/b/c the loop makes /a and /a/b, and the line after it /a/b/c. Errors are ignored, since
  // most often the folder exists; a real failure shows at the open.
  const std::string dir = path.substr(0, path.rfind('/'));
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
    ::mkdir(dir.substr(0, at).c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  // In the entry's own folder, so that the rename stays within one file system; the process id
  // keeps two processes from writing the same temporary.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return;
  const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  // The order matters: close runs whatever the write did, and the rename only after a complete
  // write and a clean close. On failure the earlier entry, if there was one, stays.
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0)
    ::unlink(temporary.c_str());
  else
    prune(dir);
}

} // namespace zun_host::cache
