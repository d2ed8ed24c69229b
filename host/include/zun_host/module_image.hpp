// A module as zun runs it: the file opened once, the SHA-256 of its bytes (or
// the digest cache's word for them), and
// that one open file handed to every runner (which loads it through
// /proc/self/fd). A module file replaced while zun works (a new file put in its
// place) never reaches a run; one rewritten in place is noticed after the run
// it may have reached, which is then not reported under the old digest.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "zun_host/expected.hpp"

namespace zun_host {

class ModuleImage {
public:
  // Whether a digest may come from the digest cache. Only a single run takes
  // it: verify is the defence against a forged record and hashes what it
  // runs, and a batch hashes once for all its runs anyway.
  enum class Digest { hash_bytes, may_use_cache };
  // Fails with one line: a missing file, one that is not a regular file, or
  // one larger than kModuleFileLimit.
  static Expected<std::shared_ptr<const ModuleImage>> open(const std::string &path, Digest digest = Digest::hash_bytes);

  ModuleImage(const ModuleImage &) = delete;
  ModuleImage &operator=(const ModuleImage &) = delete;
  ~ModuleImage();

  const std::string &path() const { return path_; }
  // The open file; the runner gets it as its protocol::kModuleFd.
  int fd() const { return fd_; }
  // Lower-case hexadecimal; computed on first use, once, unless the digest
  // cache holds it for this very file (see module_image.cpp).
  const std::string &sha256() const;
  // Whether sha256() has its answer already, without reading the file.
  bool sha256_known() const { return !sha256_.empty(); }
  // Fails when the file's bytes may have changed since it was opened: a run
  // that ended after that may have loaded other bytes than those hashed.
  Expected<void> unchanged() const;
  // Whether nothing at all has touched the file since it was opened, its
  // status-change time included (which no user can set back, as anyone may
  // the modification time): only then are its bytes known to be those
  // sha256() names, and a verdict kept under that digest theirs.
  bool untouched() const;

private:
  ModuleImage() = default;
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  timespec modified_{};
  timespec status_changed_{};
  std::string cache_entry_;        // the digest cache's file for this file; empty: none
  std::string cache_key_;          // what that file must begin with to hold its digest
  bool cache_key_settled_ = false; // the file's last change is old enough to key on
  mutable std::once_flag hashed_;
  mutable std::string sha256_;
};

} // namespace zun_host
