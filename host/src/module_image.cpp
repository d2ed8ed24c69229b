// The module read once, copied into a sealed memory file, and hashed.
#include "zun_host/module_image.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zun_host/instance.hpp"

namespace zun_host {

Expected<std::shared_ptr<const ModuleImage>> ModuleImage::open(const std::string &path) {
  if (path.empty())
    return Error{"no module given"};
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
    return Error{"module not found: " + path};
  auto bytes = read_file(path, "module", kModuleFileLimit);
  if (!bytes)
    return bytes.take_error();
  std::shared_ptr<ModuleImage> image(new ModuleImage());
  image->path_ = path;
  const std::string name = path.substr(path.rfind('/') + 1);
  image->fd_ = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (image->fd_ < 0)
    return Error{"cannot copy module " + path + ": " + std::strerror(errno)};
  if (auto written = write_all(image->fd_, *bytes, "the copy of module " + path); !written)
    return written.take_error();
  if (::fcntl(image->fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return Error{"cannot seal the copy of module " + path + ": " + std::strerror(errno)};
  image->bytes_ = bytes.take();
  return std::shared_ptr<const ModuleImage>(std::move(image));
}

ModuleImage::~ModuleImage() {
  if (fd_ >= 0)
    ::close(fd_);
}

const std::string &ModuleImage::sha256() const {
  std::call_once(hashed_, [this] {
    sha256_ = sha256_hex(bytes_);
    std::string().swap(bytes_);
  });
  return sha256_;
}

} // namespace zun_host
