// A passing verdict of the code check as zun's cache keeps it (its folder
// module-checks): the kit's build step writes one for the module it has just
// checked, and the runner, which would check the module again before its
// first run, reads it. One header, so that both write the same words.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace zun::module_check {

// A file's device, inode, size, change and modification times: no write
// leaves them as they were once the file has settled, and no user can set the
// change time.
inline std::string file_identity(const struct stat &file) {
  char text[160];
  std::snprintf(text, sizeof text, "%lx %lx %lld %lld.%09ld %lld.%09ld", static_cast<unsigned long>(file.st_dev),
                static_cast<unsigned long>(file.st_ino), static_cast<long long>(file.st_size),
                static_cast<long long>(file.st_ctim.tv_sec), file.st_ctim.tv_nsec,
                static_cast<long long>(file.st_mtim.tv_sec), file.st_mtim.tv_nsec);
  return text;
}

// The entry of the module whose bytes have the SHA-256 `digest` (lower-case hex):
// named by it, so that no file time needs to settle before it is kept.
inline std::string digest_verdict_name(std::string_view digest) { return "sha256-" + std::string(digest); }

// What it holds: the checker is named by its own file's identity, so that a new
// check decides afresh.
inline std::string digest_verdict(std::string_view digest, const struct stat &checker) {
  return "passed " + std::string(digest) + " checked by " + file_identity(checker) + "\n";
}

} // namespace zun::module_check
