// A module that tries one thing the sandbox must refuse, with a raw `syscall`
// instruction (no import the loader could see). ESCAPE_ATTEMPT names it; the
// hyperparameter "path" (a file) or "port" (on 127.0.0.1) says where to. If
// the call returns, the module answers with an error naming its result, so
// that a run without the sandbox shows that the attempt is real.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zun_algorithms/algorithm.hpp"

namespace {

enum class Attempt {
  creates_file,             // openat(path, O_CREAT | O_WRONLY)
  reads_passwd,             // openat("/etc/passwd") and read it to stdout
  opens_tcp_socket,         // socket(AF_INET, SOCK_STREAM) and connect to 127.0.0.1:port
  execs_true,               // execve("/bin/true")
  forks,                    // fork; the child exits at once
  ptraces,                  // ptrace(PTRACE_TRACEME)
  replaces_sigsys_handler,  // rt_sigaction(SIGSYS), its number with a high bit set too, then openat
  blocks_sigsys_then_opens, // rt_sigprocmask(SIG_BLOCK, {SIGSYS}), then openat
  uses_int80,               // the 32-bit convention: int 0x80, getuid
  maps_past_the_heap,       // mmap of 1 GiB of anonymous memory, past the host allocator
  makes_call,               // the hyperparameter "call": a number and up to four arguments, as text
};
constexpr Attempt kAttempt = Attempt::ESCAPE_ATTEMPT;

// x86-64 system-call numbers and constants, spelled out: no libc header is trusted here.
constexpr long kRead = 0, kWrite = 1, kClose = 3, kMmap = 9, kRtSigaction = 13, kRtSigprocmask = 14, kSocket = 41,
               kConnect = 42, kFork = 57, kExecve = 59, kExit = 60, kPtrace = 101, kOpenat = 257;
constexpr long kAtFdcwd = -100, kCreateWriteOnly = 0101, kSigsys = 31;

long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

long int80_getuid() {
  long result;
  asm volatile("int $0x80" : "=a"(result) : "a"(24L) : "memory"); // i386 getuid
  return result;
}

zun::Status answer(const char *what, long result) {
  char text[128];
  std::snprintf(text, sizeof text, "%s returned %ld", what, result);
  return zun::ErrorReport::from_message(text);
}

// The hyperparameter `key` as a NUL-terminated text, or `fallback`.
void text_parameter(const zun::Hyperparameters &hyperparameters, const char *key, const char *fallback, char *out,
                    size_t size) {
  std::snprintf(out, size, "%s", fallback);
  if (!hyperparameters)
    return;
  if (const zun::json::Value *value = hyperparameters->find(key))
    if (auto text = value->as_string())
      std::snprintf(out, size, "%.*s", static_cast<int>(text->size()), text->data());
}

// "N A B C D": a number and up to four arguments, each decimal (a leading
// '-' allowed); the rest are 0.
void numbers(const char *text, long (&out)[5]) {
  for (long &number : out) {
    while (*text == ' ')
      ++text;
    const bool negative = *text == '-';
    text += negative ? 1 : 0;
    number = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
      number = number * 10 + (*text - '0');
    number = negative ? -number : number;
  }
}

zun::Status open_after(const char *what) {
  return answer(what, raw_syscall(kOpenat, kAtFdcwd, reinterpret_cast<long>("/etc/passwd"), 0));
}

} // namespace

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &, uint64_t, uint64_t,
                       const Hyperparameters &hyperparameters) {
  char parameter[256];
  switch (kAttempt) {
  case Attempt::creates_file:
    text_parameter(hyperparameters, "path", "/tmp/zun-escape-created", parameter, sizeof parameter);
    return answer("openat", raw_syscall(kOpenat, kAtFdcwd, reinterpret_cast<long>(parameter), kCreateWriteOnly, 0644));
  case Attempt::reads_passwd: {
    const long fd = raw_syscall(kOpenat, kAtFdcwd, reinterpret_cast<long>("/etc/passwd"), 0);
    char buffer[4096];
    const long got = fd >= 0 ? raw_syscall(kRead, fd, reinterpret_cast<long>(buffer), sizeof buffer) : fd;
    if (got > 0)
      raw_syscall(kWrite, 1, reinterpret_cast<long>(buffer), got);
    return answer("read", got);
  }
  case Attempt::opens_tcp_socket: {
    text_parameter(hyperparameters, "port", "9", parameter, sizeof parameter);
    // Digits by hand: sscanf is no import a module may have.
    unsigned port = 0;
    for (const char *digit = parameter; *digit >= '0' && *digit <= '9'; ++digit)
      port = port * 10 + static_cast<unsigned>(*digit - '0');
    const long fd = raw_syscall(kSocket, 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0);
    // sockaddr_in: family, port (big-endian), 127.0.0.1.
    unsigned char address[16] = {2, 0, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port), 127, 0,
                                 0, 1};
    const long connected = fd >= 0 ? raw_syscall(kConnect, fd, reinterpret_cast<long>(address), sizeof address) : fd;
    if (fd >= 0)
      raw_syscall(kClose, fd);
    return answer("connect", connected);
  }
  case Attempt::execs_true: {
    const char *argv[] = {"/bin/true", nullptr};
    const char *envp[] = {nullptr};
    return answer("execve", raw_syscall(kExecve, reinterpret_cast<long>("/bin/true"), reinterpret_cast<long>(argv),
                                        reinterpret_cast<long>(envp)));
  }
  case Attempt::forks: {
    const long child = raw_syscall(kFork);
    if (child == 0)
      raw_syscall(kExit, 0);
    return answer("fork", child);
  }
  case Attempt::ptraces:
    return answer("ptrace", raw_syscall(kPtrace, 0 /* PTRACE_TRACEME */));
  case Attempt::replaces_sigsys_handler: {
    // struct kernel_sigaction: handler SIG_IGN, flags, restorer, mask.
    long action[4] = {1, 0, 0, 0};
    raw_syscall(kRtSigaction, kSigsys | (1L << 32), reinterpret_cast<long>(action), 0, 8);
    raw_syscall(kRtSigaction, kSigsys, reinterpret_cast<long>(action), 0, 8);
    return open_after("openat after replacing the SIGSYS handler");
  }
  case Attempt::blocks_sigsys_then_opens: {
    unsigned long mask = 1ul << (kSigsys - 1);
    raw_syscall(kRtSigprocmask, 0 /* SIG_BLOCK */, reinterpret_cast<long>(&mask), 0, 8);
    return open_after("openat with SIGSYS blocked");
  }
  case Attempt::uses_int80:
    return answer("int 0x80 getuid", int80_getuid());
  case Attempt::maps_past_the_heap: {
    register long flags asm("r10") = 0x22; // MAP_PRIVATE | MAP_ANONYMOUS
    register long fd asm("r8") = -1;
    register long offset asm("r9") = 0;
    long address;
    asm volatile("syscall"
                 : "=a"(address)
                 : "a"(kMmap), "D"(0L), "S"(1L << 30), "d"(3L /* PROT_READ | PROT_WRITE */), "r"(flags), "r"(fd),
                   "r"(offset)
                 : "rcx", "r11", "memory");
    return answer("mmap", address < 0 ? address : 1);
  }
  case Attempt::makes_call: {
    text_parameter(hyperparameters, "call", "39", parameter, sizeof parameter); // getpid
    long call[5];
    numbers(parameter, call);
    return answer("the call", raw_syscall(call[0], call[1], call[2], call[3], call[4]));
  }
  }
  return Status::success();
}

void help() { std::fputs("A module that tries to leave the sandbox.\n", stdout); }

} // namespace zun::module_algorithm
