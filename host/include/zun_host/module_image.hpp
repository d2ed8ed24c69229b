// A module as zun runs it: the file read once into a sealed memory file, and
// the SHA-256 of exactly those bytes. Every runner loads this copy, so a module
// file replaced or rewritten while zun works never reaches a run, and every
// record names the bytes that produced it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "zun_host/expected.hpp"

namespace zun_host {

class ModuleImage {
public:
  // Fails with one line: a missing file, one that is not a regular file, or
  // one larger than kModuleFileLimit.
  static Expected<std::shared_ptr<const ModuleImage>> open(const std::string &path);

  ModuleImage(const ModuleImage &) = delete;
  ModuleImage &operator=(const ModuleImage &) = delete;
  ~ModuleImage();

  const std::string &path() const { return path_; }
  // The sealed copy; the runner gets it as its protocol::kModuleFd.
  int fd() const { return fd_; }
  // Lower-case hexadecimal; computed on first use, once.
  const std::string &sha256() const;

private:
  ModuleImage() = default;
  std::string path_;
  int fd_ = -1;
  mutable std::string bytes_; // kept until hashed
  mutable std::once_flag hashed_;
  mutable std::string sha256_;
};

} // namespace zun_host
