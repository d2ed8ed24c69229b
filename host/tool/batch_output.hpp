// Where zun batch writes its records: standard output, or a file that an
// earlier batch may have begun, locked, and never left with a half line.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.hpp"

namespace zun_tool {

// The output of a batch: standard output, or a file that an earlier batch may
// have begun. A write that fails cuts the file back to its last complete
// record, so that no half line is left for a resume or a concatenation.
class BatchOutput {
public:
  BatchOutput() = default;
  BatchOutput(const BatchOutput &) = delete;
  ~BatchOutput() {
    if (fd_ > 1)
      ::close(fd_);
  }

  // Opens and locks the file, and drops its unfinished last line (what an
  // interruption leaves).
  Expected<void> open_file(const std::string &path) {
    where_ = path;
    // Not through a symbolic link: the records would land in its target.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0 && errno != ELOOP)
      return Error{"cannot open " + path + ": " + std::strerror(errno)};
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))
      return Error{"--out " + path + " is not a regular file (leave --out out to write to standard output)"};
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      return Error{path + " is being written by another batch"};
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (size > zun_host::kRecordFileLimit)
      return zun_host::too_large(path, "batch output", size, zun_host::kRecordFileLimit);
    auto complete = end_of_last_line(size);
    if (!complete)
      return complete.take_error();
    if (*complete != size && ::ftruncate(fd_, static_cast<off_t>(*complete)) != 0)
      return Error{"cannot drop the unfinished last line of " + path + ": " + std::strerror(errno)};
    committed_ = static_cast<off_t>(*complete);
    ::lseek(fd_, committed_, SEEK_SET);
    return {};
  }

  // Each line the file holds, with its number, read a line at a time.
  Expected<void> each_line(const std::function<Expected<void>(uint64_t, std::string_view)> &take) {
    const int fd = ::dup(fd_);
    std::FILE *file = fd < 0 ? nullptr : ::fdopen(fd, "r");
    if (file == nullptr) {
      if (fd >= 0)
        ::close(fd);
      return Error{"cannot read " + where_ + ": " + std::strerror(errno)};
    }
    // The duplicate shares the offset: reading starts at 0 and writing resumes at the end.
    std::rewind(file);
    struct Reader {
      std::FILE *file;
      char *buffer = nullptr;
      size_t capacity = 0;
      ~Reader() {
        std::free(buffer);
        std::fclose(file);
      }
    } reader{file};
    Expected<void> result;
    uint64_t number = 0;
    for (ssize_t length; result && (length = ::getline(&reader.buffer, &reader.capacity, file)) >= 0;) {
      std::string_view line(reader.buffer, static_cast<size_t>(length));
      if (line.back() == '\n')
        line.remove_suffix(1);
      result = take(++number, line);
    }
    if (result && std::ferror(file))
      result = Error{"cannot read " + where_ + ": " + std::strerror(errno)};
    ::lseek(fd_, committed_, SEEK_SET);
    return result;
  }

  bool to_file() const { return fd_ > 1; }
  const std::string &where() const { return where_; }

  Expected<void> write(std::string_view line) {
    auto written = zun_host::write_all(fd_, line, where_);
    if (written) {
      committed_ += static_cast<off_t>(line.size());
      return {};
    }
    if (to_file() && (::ftruncate(fd_, committed_) != 0 || ::lseek(fd_, committed_, SEEK_SET) < 0))
      return Error{written.error() + "; and cannot cut " + where_ +
                   " back to its last complete record: " + std::strerror(errno)};
    return written;
  }

private:
  // Where the last complete line ends, read back from the end of the file.
  Expected<uint64_t> end_of_last_line(uint64_t size) const {
    char block[1 << 16];
    for (uint64_t end = size; end > 0;) {
      const uint64_t begin = end > sizeof block ? end - sizeof block : 0;
      const ssize_t got = ::pread(fd_, block, end - begin, static_cast<off_t>(begin));
      if (got != static_cast<ssize_t>(end - begin))
        return Error{"cannot read " + where_ + ": " + (got < 0 ? std::strerror(errno) : "it shrank while read")};
      for (uint64_t at = end - begin; at > 0; --at)
        if (block[at - 1] == '\n')
          return begin + at;
      end = begin;
    }
    return uint64_t{0};
  }

  int fd_ = 1;
  std::string where_ = "standard output";
  off_t committed_ = 0;
};

} // namespace zun_tool
