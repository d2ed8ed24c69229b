#!/usr/bin/env python3
"""What shapes the generator's programs have once optimised, as the pass sees them.

  cfg_shapes.py --count N [--first-seed S] [--config PATH]

Compiles each seed's program at the metered options without the pass, then
counts from LLVM's cycle analysis the cycles, those with more than one entry
(irreducible: a loop entered in its middle), those nested in another, and the
programs that keep an invoke, a musttail call, an indirectbr or a callbr; a
change to the generator should not lose any of them.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cfg_generator  # noqa: E402
import differential  # noqa: E402
from run_random import DEFAULT_CONFIG  # noqa: E402

CYCLE = re.compile(r"^(\s*)depth=(\d+): entries\(([^)]*)\)", re.M)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--config", default=DEFAULT_CONFIG)
    args = parser.parse_args()
    config = differential.load_config(args.config)
    opt = os.path.join(os.path.dirname(os.path.realpath(config["cc"])), "opt")
    totals = dict(programs=0, cxx=0, cycles=0, multi_entry=0, nested=0, with_multi_entry=0, with_invoke=0,
                  with_musttail=0, with_indirectbr=0, with_callbr=0)
    with tempfile.TemporaryDirectory() as work:
        for seed in range(args.first_seed, args.first_seed + args.count):
            text, cxx = cfg_generator.generate(seed)
            source = os.path.join(work, "case.cpp" if cxx else "case.c")
            with open(source, "w") as f:
                f.write(text)
            ir = os.path.join(work, "case.ll")
            options = [o for o in differential.compile_options(config, "plain", cxx) if o != "-fPIC"]
            subprocess.run([config["cxx"] if cxx else config["cc"], *options, "-S", "-emit-llvm", source, "-o", ir],
                           check=True)
            cycles = subprocess.run([opt, "-passes=print<cycles>", "-disable-output", ir], check=True,
                                    capture_output=True, text=True).stderr
            with open(ir) as f:
                code = f.read()
            found = CYCLE.findall(cycles)
            multi = sum(1 for _, _, entries in found if len(entries.split()) > 1)
            totals["programs"] += 1
            totals["cxx"] += cxx
            totals["cycles"] += len(found)
            totals["multi_entry"] += multi
            totals["with_multi_entry"] += multi > 0
            totals["nested"] += sum(1 for _, depth, _ in found if int(depth) > 1)
            totals["with_invoke"] += " invoke " in code
            totals["with_musttail"] += "musttail call" in code
            totals["with_indirectbr"] += "indirectbr " in code
            totals["with_callbr"] += "callbr " in code
    print(", ".join(f"{value} {name.replace('_', ' ')}" for name, value in totals.items()))


if __name__ == "__main__":
    main()
