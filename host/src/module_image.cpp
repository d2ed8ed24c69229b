// The module opened once, hashed from a mapping of that open file, and watched
// for a rewrite in place.
#include "zun_host/module_image.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zun_host/instance.hpp"

namespace zun_host {
namespace {

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

Expected<std::shared_ptr<const ModuleImage>> ModuleImage::open(const std::string &path) {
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
  return std::shared_ptr<const ModuleImage>(std::move(image));
}

ModuleImage::~ModuleImage() {
  if (fd_ >= 0)
    ::close(fd_);
}

const std::string &ModuleImage::sha256() const {
  std::call_once(hashed_, [this] {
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

} // namespace zun_host
