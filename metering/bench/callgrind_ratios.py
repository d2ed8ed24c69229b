#!/usr/bin/env python3
"""Instruction counts of each kernel in each variant under callgrind, with ratios.

  callgrind_ratios.py COUNTER PLAIN.so METERED.so FLOOR.so [--agree-only]

Counts only inside zun_bench_run, so loading and start-up weigh nothing. The
programs run as copies without debug information, which this valgrind cannot
read from clang 19. With --agree-only it runs each kernel once per variant,
without valgrind, and fails unless all variants compute the same result.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# (id, name, size, size for --agree-only): sizes small enough for valgrind's
# pace, each one of the sizes that metering_bench times.
KERNELS = [(0, "tight_loop", 1_000_000, 10_000), (1, "branchy_loop", 1_000_000, 10_000),
           (2, "call_heavy_recursion", 25, 15), (3, "vector_and_map", 100_000, 1_000),
           (4, "std_sort", 1_000_000, 10_000), (5, "knapsack_dp", 300, 30),
           (6, "unordered_map", 100_000, 1_000), (7, "grasp_tabu", 500, 500),
           (8, "memcpy", 1 << 20, 4096), (9, "memmove", 1 << 20, 4096), (10, "memset", 1 << 20, 4096),
           (11, "memcmp", 1 << 20, 4096), (12, "strlen", 1 << 20, 4096)]


def result(counter, library, kernel, size):
    return subprocess.run([counter, library, str(kernel), str(size)], check=True,
                          capture_output=True, text=True).stdout.strip()


def stripped(path, work):
    copy = os.path.join(work, os.path.basename(path))
    if not os.path.exists(copy):
        subprocess.run(["objcopy", "--strip-debug", path, copy], check=True)
        shutil.copymode(path, copy)
    return copy


def instructions(counter, library, kernel, size):
    with tempfile.TemporaryDirectory() as work:
        counter, library = stripped(counter, work), stripped(library, work)
        out = os.path.join(work, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        "--toggle-collect=zun_bench_run", f"--callgrind-out-file={out}",
                        counter, library, str(kernel), str(size)],
                       check=True, capture_output=True, text=True)
        with open(out) as f:
            totals = re.search(r"^(?:totals|summary): (\d+)", f.read(), re.M)
        return int(totals.group(1))


def main():
    counter, plain, metered, floor = sys.argv[1:5]
    agree_only = "--agree-only" in sys.argv[5:]
    if agree_only:
        failed = False
        for kernel, name, _, size in KERNELS:
            results = {lib: result(counter, lib, kernel, size) for lib in (plain, metered, floor)}
            same = len(set(results.values())) == 1
            print(f"{name:22} {size:>10} {'agree' if same else 'DIFFER'} {results[plain]}")
            failed |= not same
        return 1 if failed else 0
    print(f"{'kernel':22} {'size':>10} {'plain Ir':>14} {'metered Ir':>14} {'ratio':>8} "
          f"{'floor Ir':>14} {'floor ratio':>11}")
    for kernel, name, size, _ in KERNELS:
        base = instructions(counter, plain, kernel, size)
        with_pass = instructions(counter, metered, kernel, size)
        line = f"{name:22} {size:>10} {base:>14} {with_pass:>14} {with_pass / base:>7.3f}x"
        if kernel == 2:
            bare = instructions(counter, floor, kernel, size)
            line += f" {bare:>14} {bare / base:>10.3f}x"
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
