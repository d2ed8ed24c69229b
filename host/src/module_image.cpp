// The module opened once, hashed from a mapping of that open file, and watched
// for a rewrite in place.
#include "zun_host/module_image.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "cache_entries.hpp"
#include "zun_host/instance.hpp"

namespace zun_host {
namespace {

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The digest cache: hashing a module of a megabyte costs a small run half its
// time, for a file that rarely changes between runs. Each file (device and
// inode) has an entry that holds its size, its modification and status-change
// times to the nanosecond, and its digest. Every write, truncation, rename
// over it, or change of its links or mode moves its status-change time, so an
// entry whose figures all match holds the digest of the bytes there now; a
// file that has not settled (cache::settled) is hashed and never entered.
std::string time_text(const timespec &time) { return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec); }

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The digest in `entry` when it begins with `key`; empty otherwise.
std::string cached_digest(const std::string &entry, const std::string &key) {
  const std::string read = cache::read_entry(entry, 256);
  if (read.size() != key.size() + 65 || read.compare(0, key.size(), key) != 0 || read.back() != '\n')
    return {};
  const std::string_view digest = std::string_view(read).substr(key.size(), 64);
  return is_digest(digest) ? std::string(digest) : std::string();
}

} // namespace

Expected<std::shared_ptr<const ModuleImage>> ModuleImage::open(const std::string &path, Digest digest) {
  if (path.empty())
    return Error{"no module given"};
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
    return Error{"module not found: " + path};
  auto opened = open_regular_file(path, "module", kModuleFileLimit);
  if (!opened)
    return opened.take_error();
  std::shared_ptr<ModuleImage> image(new ModuleImage());
  image->path_ = path;
  image->fd_ = *opened;
  struct stat info {};
  if (::fstat(image->fd_, &info) != 0)
    return Error{"cannot read module file " + path + ": " + std::strerror(errno)};
  image->size_ = static_cast<uint64_t>(info.st_size);
  image->modified_ = info.st_mtim;
  image->status_changed_ = info.st_ctim;
  if (const std::string dir = digest == Digest::may_use_cache ? cache::folder("module_digests") : std::string();
      !dir.empty()) {
    char name[64];
    std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    image->cache_entry_ = dir + name;
    image->cache_key_ = "zun-module-digest1 " + std::to_string(image->size_) + " " + time_text(info.st_mtim) + " " +
                        time_text(info.st_ctim) + " ";
    image->cache_key_settled_ = cache::settled(info);
    if (image->cache_key_settled_)
      image->sha256_ = cached_digest(image->cache_entry_, image->cache_key_);
  }
  return std::shared_ptr<const ModuleImage>(std::move(image));
}

ModuleImage::~ModuleImage() {
  if (fd_ >= 0)
    ::close(fd_);
}

const std::string &ModuleImage::sha256() const {
  std::call_once(hashed_, [this] {
    if (!sha256_.empty())
      return; // from the cache
    if (size_ == 0) {
      sha256_ = sha256_hex({});
      return;
    }
    // Hashed where the bytes lie, in the page cache that the runners map too.
    void *bytes = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (bytes == MAP_FAILED)
      return; // an empty digest, which no record matches
    sha256_ = sha256_hex({static_cast<const char *>(bytes), size_});
    ::munmap(bytes, size_);
    // Entered only when the bytes hashed are still those the key describes.
    if (cache_key_settled_ && unchanged())
      cache::write_entry(cache_entry_, cache_key_ + sha256_ + "\n");
  });
  return sha256_;
}

Expected<void> ModuleImage::unchanged() const {
  struct stat info {};
  // Writes move the modification time; a new file renamed over the path
  // changes only the old file's status time (its link count), so that is no
  // sign of a rewrite.
  if (::fstat(fd_, &info) == 0 && static_cast<uint64_t>(info.st_size) == size_ && same_time(info.st_mtim, modified_))
    return {};
  return Error{"module " + path_ + " was rewritten while zun was running it, so what it ran may not be the " +
               "module that was hashed; run again once the file is complete (or replace it with a new file, " +
               "which zun does not see)"};
}

bool ModuleImage::untouched() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 && static_cast<uint64_t>(info.st_size) == size_ &&
         same_time(info.st_mtim, modified_) && same_time(info.st_ctim, status_changed_);
}

} // namespace zun_host
