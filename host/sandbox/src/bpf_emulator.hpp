// A classic BPF interpreter for seccomp programs, for the filter generator's
// checks at build time: what a program answers for one system call.
#pragma once

#include <cstdint>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <vector>

namespace zun_sandbox {

// The program's return value for `call`; nullopt when the program uses an
// instruction this interpreter does not know, or runs off its end.
std::optional<uint32_t> run_bpf(const std::vector<sock_filter> &program, const seccomp_data &call);

// What the kernel decides when several filters are in force: the most
// restrictive of their actions (the lowest action value).
uint32_t strictest(uint32_t a, uint32_t b);

} // namespace zun_sandbox
