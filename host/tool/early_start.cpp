// The very first thing a statically linked `zun run` does, before the C
// library has started: it starts the runner, whose exec and dynamic loading
// (more than half a millisecond) then overlap the C library's own start-up
// (a quarter of a millisecond) and all of zun's before the run. The linker
// makes zun_entry the program's entry point (x86-64 only); it calls
// zun_early_start and then the C library's _start, as if nothing had happened.
//
// Nothing of the C library may be called here (not even memcpy, which the
// C library has not yet chosen an implementation for), nor may the stack
// protector read its canary (thread storage does not exist yet): the file is
// built with neither builtins nor stack protector, and makes its system calls
// itself. The start-up code in main.cpp adopts the runner
// (zun_host::adopt_runner_ahead) or, when none was started here, starts one
// itself, which also says why a runner cannot start.
#include "early_start.hpp"

#include "zun_host/runner_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace zun_tool {

constinit EarlyRunner early_runner;

namespace {

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

bool equal(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// Appends `text` at `at` within `end`; null when it does not fit.
char *append(char *at, const char *end, const char *text) {
  for (; at != nullptr && *text != '\0'; ++text) {
    if (at == end)
      return nullptr;
    *at++ = *text;
  }
  return at;
}

void close_all(const int *fds, int count) {
  for (int i = 0; i < count; ++i)
    if (fds[i] >= 0)
      sys(SYS_close, fds[i]);
}

// The kernel's sigaction record (the C library's differs).
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

// The system calls of runner_launch::exec_runner, made here (each gives 0
// or an error number).
struct RawCalls {
  static int error_of(long result) { return result < 0 ? static_cast<int>(-result) : 0; }
  void default_action(int number) const {
    const KernelSigaction defaults{0, 0, 0, 0}; // SIG_DFL
    sys(SYS_rt_sigaction, number, reinterpret_cast<long>(&defaults), 0, 8);
  }
  void add_personality(unsigned long flags) const {
    sys(SYS_personality, sys(SYS_personality, 0xffffffff) | static_cast<long>(flags));
  }
  int own_process_group() const { return error_of(sys(SYS_setpgid, 0, 0)); }
  int keep_on_exec(int fd) const { return error_of(sys(SYS_fcntl, fd, F_SETFD, 0)); }
  int move(int from, int to) const { return error_of(sys(SYS_dup2, from, to)); }
  int exec(const char *path, char *const *argv, const char *const *envp) const {
    return error_of(
        sys(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp)));
  }
};

// What the child does, on a stack of its own while zun waits (as after a
// vfork, it shares zun's memory until its execve).
struct Child {
  zun_host::runner_launch::Exec exec;
  int error; // written by the child when it cannot exec
};

[[noreturn]] void child_main(Child *child) {
  child->error = zun_host::runner_launch::exec_runner(RawCalls{}, child->exec);
  sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

alignas(16) char child_stack[16384];

} // namespace

// clone(CLONE_VM | CLONE_VFORK | SIGCHLD) with child_main(child) on the
// child's own stack; returns the child's pid (or -errno) once it has exec'd
// or ended.
extern "C" long zun_clone_vfork(void (*run)(Child *), Child *child, char *stack_top);
asm(R"(
	.text
	.type zun_clone_vfork,@function
zun_clone_vfork:
	mov %rdi, -8(%rdx)
	mov %rsi, -16(%rdx)
	lea -16(%rdx), %rsi
	mov $0x4111, %edi
	xor %edx, %edx
	xor %r10d, %r10d
	xor %r8d, %r8d
	mov $56, %eax
	syscall
	test %rax, %rax
	jnz 1f
	pop %rdi
	pop %rax
	call *%rax
	ud2
1:	ret
	.size zun_clone_vfork, .-zun_clone_vfork
)");

// What RunnerProcess::spawn does, for the runner that start_runner_for_run
// would start: the same pipes, environment, process group and signals.
extern "C" [[gnu::used]] void zun_early_start(long *stack) {
  const long argc = stack[0];
  char **argv = reinterpret_cast<char **>(stack + 1);
  if (argc < 2 || !equal(argv[1], "run"))
    return;
  bool backtrace = false;
  for (long i = 2; i < argc; ++i)
    backtrace = backtrace || equal(argv[i], "--backtrace");
  // Descriptors 0 to 2 are what the runner's pipes must never be.
  for (int fd = 0; fd < 3; ++fd)
    if (sys(SYS_fcntl, fd, F_GETFD) < 0 &&
        sys(SYS_open, reinterpret_cast<long>("/dev/null"), fd == 0 ? O_RDONLY : O_WRONLY) != fd)
      return;

  EarlyRunner &runner = early_runner;
  const long length = sys(SYS_readlink, reinterpret_cast<long>("/proc/self/exe"), reinterpret_cast<long>(runner.path),
                          sizeof runner.path - 1);
  if (length <= 0 || length >= static_cast<long>(sizeof runner.path) - 1)
    return;
  char *slash = runner.path + length;
  while (slash != runner.path && slash[-1] != '/')
    --slash;
  char *end = append(slash, runner.path + sizeof runner.path - 1, "zun_runner");
  if (slash == runner.path || end == nullptr)
    return;
  *end = '\0';

  char parent[24];
  {
    unsigned long pid = static_cast<unsigned long>(sys(SYS_getpid));
    char digits[24];
    int count = 0;
    do
      digits[count++] = static_cast<char>('0' + pid % 10);
    while ((pid /= 10) != 0);
    for (int i = 0; i < count; ++i)
      parent[i] = digits[count - 1 - i];
    parent[count] = '\0';
  }

  // ends: the input socket (the child's, zun's), then stdout, stderr and
  // the channel (each read, write).
  int ends[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  bool made = sys(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reinterpret_cast<long>(ends)) == 0;
  for (int i = 2; made && i < 8; i += 2)
    made = sys(SYS_pipe2, reinterpret_cast<long>(ends + i), O_CLOEXEC) == 0;
  if (!made) {
    close_all(ends, 8);
    return;
  }

  // The environment of runner_environment(), which adopt_runner_ahead checks.
  char *child_argv[] = {runner.path, parent, nullptr};
  const char *child_envp[zun_host::runner_launch::kEnvironmentSlots];
  zun_host::runner_launch::fill_environment(backtrace, child_envp);
  Child child{{runner.path, child_argv, child_envp, {ends[0], ends[3], ends[5], ends[7]}}, 0};

  // All signals blocked until the runner's first step (runner_launch).
  unsigned long all = ~0ul, previous = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&previous), 8);
  const long pid = zun_clone_vfork(child_main, &child, child_stack + sizeof child_stack);
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&previous), 0, 8);
  // The child's ends go; zun keeps its own.
  const int childs[] = {ends[0], ends[3], ends[5], ends[7]};
  close_all(childs, 4);
  if (pid < 0 || child.error != 0) {
    if (pid > 0)
      sys(SYS_wait4, pid, 0, 0, 0);
    const int zuns[] = {ends[1], ends[2], ends[4], ends[6]};
    close_all(zuns, 4);
    return; // the start-up code tries again, and says why it cannot
  }
  runner.pid = static_cast<int>(pid);
  runner.input = ends[1];
  runner.stdout_source = ends[2];
  runner.stderr_source = ends[4];
  runner.channel = ends[6];
}

} // namespace zun_tool

// The entry point: the stack as the kernel left it goes to zun_early_start,
// and comes back unchanged for _start (with %rdx zero, which the kernel
// gives a static program and _start passes on as its exit handler).
asm(R"(
	.text
	.globl zun_entry
	.type zun_entry,@function
zun_entry:
	mov %rsp, %r12
	mov %rsp, %rdi
	and $-16, %rsp
	call zun_early_start
	mov %r12, %rsp
	xor %edx, %edx
	jmp _start
	.size zun_entry, .-zun_entry
)");
