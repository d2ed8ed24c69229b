#!/usr/bin/env python3
"""Metered over plain for every kernel: time and instructions side by side.

  bench_report.py BENCH COUNTER PLAIN.so METERED.so FLOOR.so [--kernels a,b] [--repetitions N]

Times come from metering_bench (BENCH), whose variants interleave at random
over the repetitions, each figure the fastest; instructions from callgrind
(callgrind_ratios.py) at the size it counts, which is one of the timed sizes.
Plain is built as a module is (the same libc++, libc++abi and libunwind, the
module's own C heap and memory functions), all without the pass; the report
first lists which heap, memory and string functions or C++ runtime either
side takes from the system, so that a library serving one side only shows.
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import callgrind_ratios  # noqa: E402

# A line of metering_bench's closing table: kernel, size, plain us, metered us,
# ratio, and for the recursion the floor's us and ratio.
ROW = re.compile(r"^(\w+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)x(?:\s+([\d.]+)\s+([\d.]+)x)?$")


def time_ratios(bench, names, repetitions):
    args = [bench, f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
            "--benchmark_filter=BM_(" + "|".join(names) + ")/"]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    ratios = {}
    for line in out.splitlines():
        row = ROW.match(line.strip())
        if row:
            ratios[(row.group(1), int(row.group(2)))] = (float(row.group(5)),
                                                         float(row.group(7)) if row.group(7) else None)
    return ratios


# The C library's heap, memory and string functions, which a module defines itself.
C_MEMORY = {"malloc", "calloc", "realloc", "free", "aligned_alloc", "posix_memalign", "memalign",
            "memcpy", "memmove", "memset", "memcmp", "bcmp", "memchr", "strlen", "strcmp", "strncmp",
            "strchr", "strrchr", "strcpy", "strncpy", "strnlen", "__memcpy_chk", "__memset_chk"}


def system_calls(library):
    """What LIBRARY leaves to the system that the two sides must not differ in:
    the C library's heap, memory and string functions, and any of the system's
    C++ library (libstdc++, libgcc_s)."""
    out = subprocess.run(["nm", "--dynamic", "--undefined-only", library], check=True,
                         capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    memory = sorted({n.split("@")[0] for n in names if n.split("@")[0] in C_MEMORY})
    cxx = sorted({n.split("@")[0] for n in names if re.search(r"@(GLIBCXX|CXXABI|GCC)_", n)})
    return memory, cxx


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench")
    parser.add_argument("counter")
    parser.add_argument("plain")
    parser.add_argument("metered")
    parser.add_argument("floor")
    parser.add_argument("--kernels", help="comma-separated kernel names (default: all)")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    kernels = [k for k in callgrind_ratios.KERNELS if not args.kernels or k[1] in args.kernels.split(",")]
    if not kernels:
        parser.error("no such kernel")

    for name, library in (("plain", args.plain), ("metered", args.metered), ("floor", args.floor)):
        memory, cxx = system_calls(library)
        memory = " ".join(memory) or "none (the module's own)"
        cxx = f"libstdc++ or libgcc_s ({len(cxx)} names, {cxx[0]} ...)" if cxx else "none (LLVM libc++)"
        print(f"{name:8} C library heap, memory and string functions: {memory}; system C++ runtime: {cxx}")
    print(f"timing {len(kernels)} kernels, {args.repetitions} interleaved repetitions ...", flush=True)
    times = time_ratios(args.bench, [k[1] for k in kernels], args.repetitions)
    print(f"{'kernel':22} {'size':>10} {'time':>8} {'instr':>8} {'floor time':>11} {'floor instr':>12}")
    for kernel, name, size, _ in kernels:
        base = callgrind_ratios.instructions(args.counter, args.plain, kernel, size)
        metered = callgrind_ratios.instructions(args.counter, args.metered, kernel, size)
        time, floor_time = times.get((name, size), (None, None))
        line = f"{name:22} {size:>10} {fmt(time):>8} {fmt(metered / base):>8}"
        if kernel == 2:
            floor = callgrind_ratios.instructions(args.counter, args.floor, kernel, size)
            line += f" {fmt(floor_time):>11} {fmt(floor / base):>12}"
        print(line, flush=True)
    return 0


def fmt(ratio):
    return "-" if ratio is None else f"{ratio:.3f}x"


if __name__ == "__main__":
    sys.exit(main())
