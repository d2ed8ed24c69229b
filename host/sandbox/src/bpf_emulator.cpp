// Interprets the classic BPF that libseccomp emits (loads of the call's
// words, scratch memory, ALU with constants, conditional jumps, returns), as
// the kernel runs it on a system call.
#include "bpf_emulator.hpp"

#include <cstring>

namespace zun_sandbox {

std::optional<uint32_t> run_bpf(const std::vector<sock_filter> &program, const seccomp_data &call) {
  uint32_t a = 0, x = 0;
  uint32_t memory[BPF_MEMWORDS] = {};
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter &op = program[pc];
    switch (op.code) {
    case BPF_LD | BPF_W | BPF_ABS:
      if (op.k % 4 != 0 || op.k + 4 > sizeof call)
        return std::nullopt;
      std::memcpy(&a, reinterpret_cast<const char *>(&call) + op.k, 4);
      break;
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
    case BPF_ST:
    case BPF_STX:
      if (op.k >= BPF_MEMWORDS)
        return std::nullopt;
      if (op.code == (BPF_LD | BPF_MEM))
        a = memory[op.k];
      else if (op.code == (BPF_LDX | BPF_MEM))
        x = memory[op.k];
      else
        memory[op.k] = op.code == BPF_ST ? a : x;
      break;
    case BPF_LD | BPF_IMM:
      a = op.k;
      break;
    case BPF_MISC | BPF_TAX:
      x = a;
      break;
    case BPF_MISC | BPF_TXA:
      a = x;
      break;
    case BPF_ALU | BPF_AND | BPF_K:
      a &= op.k;
      break;
    case BPF_ALU | BPF_OR | BPF_K:
      a |= op.k;
      break;
    case BPF_JMP | BPF_JA:
      pc += op.k;
      break;
    case BPF_JMP | BPF_JEQ | BPF_K:
      pc += a == op.k ? op.jt : op.jf;
      break;
    case BPF_JMP | BPF_JGT | BPF_K:
      pc += a > op.k ? op.jt : op.jf;
      break;
    case BPF_JMP | BPF_JGE | BPF_K:
      pc += a >= op.k ? op.jt : op.jf;
      break;
    case BPF_JMP | BPF_JSET | BPF_K:
      pc += (a & op.k) != 0 ? op.jt : op.jf;
      break;
    case BPF_RET | BPF_K:
      return op.k;
    case BPF_RET | BPF_A:
      return a;
    default:
      return std::nullopt;
    }
  }
  return std::nullopt;
}

uint32_t strictest(uint32_t a, uint32_t b) {
  // The action's bits, signed as the kernel compares them (KILL_PROCESS is
  // the lowest); the data bits decide nothing.
  const auto action = [](uint32_t value) { return static_cast<int32_t>(value & SECCOMP_RET_ACTION_FULL); };
  return action(b) < action(a) ? b : a;
}

} // namespace zun_sandbox
