// Files that zun writes whole (merged batches, instances, profiles): through a
// temporary file beside the output, renamed over it only once complete, so a
// failure or a stop leaves the old file as it was and no temporary behind.
#pragma once

#include <string>
#include <string_view>

#include "zun_host/expected.hpp"

namespace zun_host {

// Refuses an output path that exists as anything but a regular file: a
// symbolic link (its target would be left stale), a device, a FIFO, a
// directory. A missing file is fine.
Expected<void> check_output_path(const std::string &path);

class OutputFile {
public:
  // Checks the path (check_output_path), removes what earlier writers of it
  // that were killed left (PATH.tmp.PID, noted on standard error), and creates
  // this writer's own temporary. Until commit, SIGINT, SIGTERM and SIGHUP
  // remove the temporary before they end the process.
  static Expected<OutputFile> create(const std::string &path);

  OutputFile(OutputFile &&other) noexcept;
  OutputFile &operator=(OutputFile &&) = delete;
  ~OutputFile(); // removes the temporary unless committed

  int fd() const { return fd_; }
  const std::string &temporary() const { return temporary_; }
  // Flushes the temporary to disk and renames it over the path.
  Expected<void> commit();

private:
  OutputFile(std::string path, std::string temporary, int fd, int slot);
  void discard();

  std::string path_, temporary_;
  int fd_ = -1;
  int slot_ = -1; // in the list the signal handlers remove
};

// Removes every temporary not yet committed. Async-signal-safe: the last
// resort of a process that is ending abnormally.
void remove_temporary_files() noexcept;

} // namespace zun_host
