// Before the module is mapped, like the import check: a module whose code is
// not metered throughout, or that calls the system or the allocator itself,
// or writes the runtime's figures, must not run even its start-up code.
//
// The check itself is zun-module-check beside the runner: decoding a module
// takes milliseconds, several times a short run, and the disassembler linked
// in would make the runner's own start (every run's) a few milliseconds
// longer. A batch runs the same file thousands of times, so a passing verdict
// is kept in the user's cache, keyed by the file's identity and change time
// (which no write can leave as it was, and no user can set) and by the
// checker's own, so that a changed module or a new check decides afresh. zun
// names the folder (its cache moves with ZUN_CACHE_DIR; the runner's own
// environment says nothing of it) and the digest of the module's bytes, by
// which the pass the module's build step kept, its file times unsettled,
// spares its first run the decoding.
#include "zun_host/module_code_check.hpp"

#include "cache_entries.hpp"
#include "zun_module_check/verdict.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zun_host {
namespace {

std::string users_cache_folder() {
  struct passwd entry {};
  struct passwd *found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return std::string(found->pw_dir) + "/.cache/zun/module-checks";
}

struct Verdict {
  std::string file;     // where a pass is kept; empty when there is no cache
  std::string key;      // what it must hold
  bool settled = false; // changed long enough ago that its change time tells a rewrite
  // The build step's pass of the bytes zun hashed, read only: this check's
  // bytes are not known to be those (a rewrite between zun's hashing and this
  // check would have another file's pass kept under their digest).
  std::string digest_file, digest_key;
};

std::string checker_path() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return {};
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + "zun-module-check";
}

Verdict cached_verdict(const std::string &path, const std::string &checker, const std::string &cache_folder,
                       const std::string &digest) {
  struct stat module {
  }, runner{};
  const std::string folder = cache_folder.empty() ? users_cache_folder() : cache_folder;
  if (folder.empty() || ::stat(path.c_str(), &module) != 0 || ::stat(checker.c_str(), &runner) != 0)
    return {};
  char name[64];
  std::snprintf(name, sizeof name, "/%lx-%lx", static_cast<unsigned long>(module.st_dev),
                static_cast<unsigned long>(module.st_ino));
  // A file changed this recently could be rewritten within the same tick of
  // the file clock, its change time the same.
  Verdict verdict{folder + name,
                  zun::module_check::file_identity(module) + " checked by " + zun::module_check::file_identity(runner) +
                      "\n",
                  cache::settled(module) && cache::settled(runner)};
  // By the bytes, where zun says what they hash to: the module's build step
  // kept a pass for them before its first run.
  if (!digest.empty()) {
    verdict.digest_file = folder + "/" + zun::module_check::digest_verdict_name(digest);
    verdict.digest_key = zun::module_check::digest_verdict(digest, runner);
  }
  return verdict;
}

bool holds(const Verdict &verdict) {
  return (!verdict.digest_file.empty() && cache::read_entry(verdict.digest_file, 512) == verdict.digest_key) ||
         (!verdict.file.empty() && cache::read_entry(verdict.file, 512) == verdict.key);
}

void keep(const Verdict &verdict) {
  if (!verdict.file.empty() && verdict.settled)
    cache::write_entry(verdict.file, verdict.key);
}

// The checker's findings, one a line, and its exit status.
struct Checked {
  int status = -1;
  std::string findings;
};

Expected<Checked> run_checker(const std::string &checker, const std::string &path) {
  const int module = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (module < 0)
    return Error{"cannot read module " + path + ": " + std::strerror(errno)};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(module);
    return Error{std::string("cannot start the module check: ") + std::strerror(errno)};
  }
  // The child reads the module from a descriptor of its own, whatever names it here.
  constexpr int kChildModuleFd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, module, kChildModuleFd);
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const std::string child_path = "/proc/self/fd/" + std::to_string(kChildModuleFd);
  char *argv[] = {const_cast<char *>(checker.c_str()), const_cast<char *>("--code-only"),
                  const_cast<char *>(child_path.c_str()), nullptr};
  char *envp[] = {const_cast<char *>("LC_ALL=C"), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, checker.c_str(), &actions, &attributes, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(module);
  if (spawned != 0) {
    ::close(out[0]);
    return Error{"cannot start the module check " + checker + ": " + std::strerror(spawned)};
  }
  Checked checked;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    checked.findings.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  checked.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return checked;
}

} // namespace

Expected<void> check_module_code(const std::string &path, const std::string &cache_folder, const std::string &digest) {
  const std::string checker = checker_path();
  const Verdict verdict = cached_verdict(path, checker, cache_folder, digest);
  if (holds(verdict))
    return {};
  auto checked = run_checker(checker, path);
  if (!checked)
    return checked.take_error();
  const std::string &findings = checked->findings;
  const std::string first = findings.substr(0, findings.find('\n'));
  switch (checked->status) {
  case 0:
    keep(verdict);
    return {};
  case 3: // no module at all: the loader refuses it in its own terms
    return {};
  case 1: {
    const size_t count = static_cast<size_t>(std::count(findings.begin(), findings.end(), '\n'));
    std::string message = "module " + path + " is refused by the code check: " + first;
    if (count > 1)
      message += " (and " + std::to_string(count - 1) + " more; zun-module-check lists them all)";
    return Error{message};
  }
  case 2:
    return Error{first.empty() ? "module " + path + " cannot be checked" : first};
  default:
    return Error{"the module check " + checker + " failed on module " + path};
  }
}

} // namespace zun_host
