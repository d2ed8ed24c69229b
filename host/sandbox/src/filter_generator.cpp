// Compiles both stages into BPF programs at build time and writes them as a
// C++ header, so that a run installs ready programs instead of paying
// libseccomp's compiler on every start; the running stage's program is
// written only once shown to decide, on the loading stage, as its allowlist.
//   zun_sandbox_filter_generator OUT.inc [--sanitized]
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "filter_rules.hpp"
#include "stage_check.hpp"

namespace {

bool read_program(scmp_filter_ctx ctx, std::vector<sock_filter> &program) {
  int ends[2];
  if (::pipe(ends) != 0)
    return false;
  // A program of a few hundred instructions fits in the pipe at once.
  const bool exported = seccomp_export_bpf(ctx, ends[1]) == 0;
  ::close(ends[1]);
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<size_t>(got));
  ::close(ends[0]);
  if (!exported || bytes.empty() || bytes.size() % sizeof(sock_filter) != 0)
    return false;
  program.resize(bytes.size() / sizeof(sock_filter));
  std::memcpy(program.data(), bytes.data(), bytes.size());
  return true;
}

// The context's program, ready to install; false (with a message) when it
// cannot be made. Releases the context.
bool compile(scmp_filter_ctx ctx, const char *name, std::vector<sock_filter> &program) {
  const bool built = ctx != nullptr && read_program(ctx, program);
  if (ctx != nullptr)
    seccomp_release(ctx);
  if (!built) {
    std::fprintf(stderr, "zun_sandbox_filter_generator: libseccomp could not compile the %s program\n", name);
    return false;
  }
  // A load of an argument first, which the next instruction (the load of the
  // architecture) overwrites: it decides nothing, but the kernel's
  // precomputed table of calls that every argument allows stops at it. That
  // table would take the kernel tens of microseconds at each installation,
  // walking the program for every call number of both conventions, to spare
  // the module's few calls a program of a dozen steps each.
  if (program.empty() || program[0].code != (BPF_LD | BPF_W | BPF_ABS) ||
      program[0].k != offsetof(seccomp_data, arch)) {
    std::fprintf(stderr,
                 "zun_sandbox_filter_generator: the %s program does not begin with the load of the architecture\n",
                 name);
    return false;
  }
  program.insert(program.begin(), sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, args[0])});
  return true;
}

// The program as C++ source: `name` and `name`OwnPidSlot (the program's size
// when it compares with no process id); false (with a message) when it does
// not compare with the process id as often as `pid_comparisons`.
bool emit_program(const std::vector<sock_filter> &program, const char *name, size_t pid_comparisons,
                  std::string &text) {
  std::vector<size_t> pid_slots;
  for (size_t i = 0; i < program.size(); ++i)
    if (program[i].code == (BPF_JMP | BPF_JEQ | BPF_K) && program[i].k == zun_sandbox::kOwnPidPlaceholder)
      pid_slots.push_back(i);
  if (pid_slots.size() != pid_comparisons) {
    std::fprintf(stderr,
                 "zun_sandbox_filter_generator: expected %zu comparisons with the process id in %s, found %zu\n",
                 pid_comparisons, name, pid_slots.size());
    return false;
  }
  text += std::string("inline constexpr sock_filter ") + name + "[] = {\n";
  char line[96];
  for (const sock_filter &op : program) {
    std::snprintf(line, sizeof line, "    {0x%04x, %u, %u, 0x%08x},\n", op.code, op.jt, op.jf, op.k);
    text += line;
  }
  text += std::string("};\n// The instruction that compares with the runner's process id.\ninline constexpr size_t ") +
          name + "OwnPidSlot = " + std::to_string(pid_slots.empty() ? program.size() : pid_slots[0]) + ";\n";
  return true;
}

// Both stages' programs as C++ source. The running stage is installed as a
// short program on top of the loading stage, never alone: it is emitted only
// once the two stacked are shown to decide as the running allowlist does.
bool emit_programs(bool sanitized, std::string &text) {
  std::vector<sock_filter> loading, running, running_allowlist;
  if (!compile(zun_sandbox::build_filter_rules(zun_sandbox::Stage::loading, sanitized), "loading", loading) ||
      !compile(zun_sandbox::build_running_stage_on_loading(sanitized), "running", running) ||
      !compile(zun_sandbox::build_filter_rules(zun_sandbox::Stage::running, sanitized), "running allowlist",
               running_allowlist))
    return false;
  std::string mismatch;
  if (!zun_sandbox::stacking_matches(loading, running, running_allowlist, mismatch)) {
    std::fprintf(stderr,
                 "zun_sandbox_filter_generator: the running stage on the loading stage does not decide as the "
                 "running allowlist: %s\n",
                 mismatch.c_str());
    return false;
  }
  return emit_program(loading, "kLoadingProgram", 1, text) && emit_program(running, "kRunningProgram", 0, text);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--sanitized") != 0)) {
    std::fputs("usage: zun_sandbox_filter_generator OUT.inc [--sanitized]\n", stderr);
    return 2;
  }
  const bool sanitized = argc == 3;
  std::string text = "// Generated by zun_sandbox_filter_generator from filter_rules.cpp; do not edit.\n"
                     "#pragma once\n#include <cstddef>\n#include <linux/filter.h>\n"
                     "namespace zun_sandbox::generated {\n";
  if (!emit_programs(sanitized, text))
    return 1;
  text += "} // namespace zun_sandbox::generated\n";
  std::FILE *out = std::fopen(argv[1], "w");
  if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "zun_sandbox_filter_generator: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
