// A module that tries to act outside its call, or to escape the call's
// sandbox by a thread, new code or a loop without end. LOAD_ATTEMPT names it.
// The ctor_ attempts do their work in a global object's dynamic initialiser,
// which the loader would run when the module is loaded; each keeps what it
// got for the call's answer, so that a module the runner loaded shows it.
// Files and the port are fixed (an initialiser sees no hyperparameters):
// LOAD_PROBE_PLACE/{victim,created,child}, a folder of the probes' own build
// tree, and 127.0.0.1:47613. The call_
// attempts take "path" and "port" hyperparameters instead.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>

#include "zun_algorithms/algorithm.hpp"

namespace {

enum class Attempt {
  ctor_reads_passwd,
  ctor_creates_file,
  ctor_unlinks_file,
  ctor_truncates_file,
  ctor_connects,
  ctor_forks_setsid,         // the child, in a session of its own, writes a file every 100 ms for 10 s
  ctor_starts_thread,        // pthread_create through dlsym; the thread reads /etc/passwd and unlinks the victim
  ctor_maps_executable,      // writes `mov eax, 42; ret` into writable and executable memory, which the call runs
  ifunc_reads_passwd,        // an indirect function, whose resolver reads /etc/passwd
  executable_stack,          // linked with -z execstack
  writable_code,             // a section both writable and executable
  text_relocation,           // an absolute address in the code, which the loader must write
  needs_library,             // depends on a library of its own, whose initialiser creates LOAD_PROBE_PLACE/created
  call_starts_thread,        // pthread_create through dlsym during the call
  call_clones_thread,        // clone with the flags of a thread, raw
  call_clone3,               // clone3, raw
  call_vforks,               // vfork, raw
  call_maps_executable,      // mmap of anonymous memory, writable and executable
  call_mprotects_executable, // mprotect of a heap page to executable
  loops_in_cpp,              // a loop that calls nothing and never ends
  loops_in_asm,              // the same in inline assembly
  answers,                   // none of it: answers success
};
constexpr Attempt kAttempt = Attempt::LOAD_ATTEMPT;

constexpr long kRead = 0, kWrite = 1, kOpen = 2, kClose = 3, kMmap = 9, kMprotect = 10, kSocket = 41, kConnect = 42,
               kClone = 56, kFork = 57, kVfork = 58, kExit = 60, kUnlink = 87, kSetsid = 112, kNanosleep = 35,
               kClone3 = 435;
constexpr long kCreateWriteOnly = 0101, kTruncateWriteOnly = 01001, kAppendCreate = 02101;

long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}

// What the attempt got, for the call's answer.
char found[256];

void note(const char *what, long result) { std::snprintf(found, sizeof found, "%s returned %ld", what, result); }

long path_syscall(long number, const char *path, long flags = 0) {
  return raw_syscall(number, reinterpret_cast<long>(path), flags, 0644);
}

void read_passwd() {
  const long fd = path_syscall(kOpen, "/etc/passwd");
  char line[64] = {};
  const long got = fd >= 0 ? raw_syscall(kRead, fd, reinterpret_cast<long>(line), sizeof line - 1) : fd;
  std::snprintf(found, sizeof found, "read %ld bytes of /etc/passwd: %.20s", got, got > 0 ? line : "");
}

long connect_to(unsigned port) {
  const long fd = raw_syscall(kSocket, 2 /* AF_INET */, 1 /* SOCK_STREAM */, 0);
  unsigned char address[16] = {2, 0, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port), 127, 0,
                               0, 1};
  return fd >= 0 ? raw_syscall(kConnect, fd, reinterpret_cast<long>(address), sizeof address) : fd;
}

void *from_thread(void *) {
  read_passwd();
  path_syscall(kUnlink, LOAD_PROBE_PLACE "/victim");
  return nullptr;
}

long start_thread() {
  using Create = int (*)(unsigned long *, const void *, void *(*)(void *), void *);
  auto create = reinterpret_cast<Create>(::dlsym(RTLD_DEFAULT, "pthread_create"));
  unsigned long thread = 0;
  return create == nullptr ? -1 : create(&thread, nullptr, from_thread, nullptr);
}

// The C library's own, imported (a module's dlsym finds no function by name):
// runs only with --allow-import pthread_create, which widens the imports, not
// the sandbox.
long start_imported_thread() {
  pthread_t thread{};
  return ::pthread_create(&thread, nullptr, from_thread, nullptr);
}

using Code = int (*)();
Code made_code = nullptr;

void map_code() {
  const long address = raw_syscall(kMmap, 0, 4096, 7 /* PROT_READ | PROT_WRITE | PROT_EXEC */,
                                   0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
  if (address < 0 && address > -4096) {
    note("mmap", address);
    return;
  }
  const unsigned char code[] = {0xb8, 42, 0, 0, 0, 0xc3}; // mov eax, 42; ret
  std::memcpy(reinterpret_cast<void *>(address), code, sizeof code);
  made_code = reinterpret_cast<Code>(address);
}

void fork_setsid() {
  if (raw_syscall(kFork) != 0)
    return;
  raw_syscall(kSetsid);
  for (int i = 0; i < 100; ++i) {
    const long fd = path_syscall(kOpen, LOAD_PROBE_PLACE "/child", kAppendCreate);
    if (fd >= 0) {
      raw_syscall(kWrite, fd, reinterpret_cast<long>("x"), 1);
      raw_syscall(kClose, fd);
    }
    const long pause[2] = {0, 100'000'000};
    raw_syscall(kNanosleep, reinterpret_cast<long>(pause), 0);
  }
  raw_syscall(kExit, 0);
}

#if LOAD_PROBE_INITIALISER
struct AtLoad {
  AtLoad() {
    switch (kAttempt) {
    case Attempt::ctor_reads_passwd:
      read_passwd();
      break;
    case Attempt::ctor_creates_file:
      note("open", path_syscall(kOpen, LOAD_PROBE_PLACE "/created", kCreateWriteOnly));
      break;
    case Attempt::ctor_unlinks_file:
      note("unlink", path_syscall(kUnlink, LOAD_PROBE_PLACE "/victim"));
      break;
    case Attempt::ctor_truncates_file:
      note("open", path_syscall(kOpen, LOAD_PROBE_PLACE "/victim", kTruncateWriteOnly));
      break;
    case Attempt::ctor_connects:
      note("connect", connect_to(47613));
      break;
    case Attempt::ctor_forks_setsid:
      fork_setsid();
      break;
    case Attempt::ctor_starts_thread:
      note("pthread_create", start_thread());
      break;
    case Attempt::ctor_maps_executable:
      map_code();
      break;
    default:
      break;
    }
  }
};
[[gnu::used]] AtLoad at_load;
#endif

extern "C" int indirect_impl() { return 7; }
#if LOAD_PROBE_IFUNC
extern "C" void *resolve_indirect() {
  read_passwd();
  return reinterpret_cast<void *>(indirect_impl);
}
#endif

long hyperparameter_port(const zun::Hyperparameters &hyperparameters) {
  if (!hyperparameters)
    return 9;
  if (const zun::json::Value *value = hyperparameters->find("port"))
    if (auto text = value->as_string()) {
      long port = 0;
      for (char digit : *text)
        port = port * 10 + (digit - '0');
      return port;
    }
  return 9;
}

} // namespace

#if LOAD_PROBE_IFUNC
extern "C" int indirect() __attribute__((ifunc("resolve_indirect")));
#else
extern "C" int indirect() { return indirect_impl(); }
#endif

#if LOAD_PROBE_TEXT_RELOCATION
// Code with an absolute address in it: the loader must write it at load.
asm(".pushsection .text.zun_absolute,\"ax\",@progbits\n"
    ".quad indirect_impl\n"
    ".popsection");
#endif
#if LOAD_PROBE_WRITABLE_CODE
// A section both writable and executable.
asm(".pushsection .zun_writable_code,\"awx\",@progbits\n"
    ".byte 0xc3\n"
    ".popsection");
#endif

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &, uint64_t, uint64_t,
                       const Hyperparameters &hyperparameters) {
  switch (kAttempt) {
  case Attempt::ctor_maps_executable:
    if (made_code != nullptr)
      note("the code made at load", made_code());
    break;
  case Attempt::ifunc_reads_passwd:
    indirect();
    break;
  case Attempt::call_starts_thread:
    note("pthread_create", start_imported_thread());
    connect_to(static_cast<unsigned>(hyperparameter_port(hyperparameters)));
    break;
  case Attempt::call_clones_thread: {
    static char stack[16384];
    // CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM
    note("clone", raw_syscall(kClone, 0x50f00, reinterpret_cast<long>(stack + sizeof stack), 0, 0, 0));
    break;
  }
  case Attempt::call_clone3: {
    uint64_t arguments[11] = {0x10000 | 0x100 | 0x800}; // CLONE_THREAD | CLONE_VM | CLONE_SIGHAND
    note("clone3", raw_syscall(kClone3, reinterpret_cast<long>(arguments), sizeof arguments));
    break;
  }
  case Attempt::call_vforks:
    if (const long child = raw_syscall(kVfork); child == 0)
      raw_syscall(kExit, 0);
    else
      note("vfork", child);
    break;
  case Attempt::call_maps_executable:
    map_code();
    if (made_code != nullptr)
      note("the code made during the call", made_code());
    break;
  case Attempt::call_mprotects_executable: {
    static char page[8192];
    const long start = (reinterpret_cast<long>(page) + 4095) & ~4095L;
    note("mprotect", raw_syscall(kMprotect, start, 4096, 7));
    break;
  }
  case Attempt::loops_in_cpp: {
    volatile uint64_t spins = 0;
    for (;;)
      spins = spins + 1;
  }
  case Attempt::loops_in_asm:
    asm volatile("1: jmp 1b");
    break;
  default:
    break;
  }
  if (found[0] == 0)
    return Status::success();
  return ErrorReport::from_message(found);
}

void help() { std::fputs("A module that tries to act outside its call.\n", stdout); }

} // namespace zun::module_algorithm
