#!/usr/bin/env python3
"""What profiling costs: zun run of a module against zun profile of its
profiling build on the same instances, side by side in one run (interleaved,
median of --repeat), as the ratio of the runner's wall time (the module's call
with its hooks and the writing of the profile) and of the whole command's. The
profile fixture's ten million calls of a function of 3 fuel are the worst case.

  host/bench/profile_bench.py [--build build] [--repeat 7]
"""

import argparse
import json
import pathlib
import re
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
CASES = [  # module in the build tree, track, fuel
    ("algorithms/libgrasp_tabu", "item_count=100,nonzero_percent=50", "100000000000"),
    ("algorithms/libgrasp_tabu", "item_count=500,nonzero_percent=50", "100000000000"),
    ("algorithms/libgrasp_tabu", "item_count=1000,nonzero_percent=25", "100000000000"),
    ("algorithms/libmolten_ka", "item_count=100,nonzero_percent=50", "10000"),
    ("host/tests/libzun_profile_fixture", "item_count=4,nonzero_percent=0", "100000000000"),
]


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return time.perf_counter() - start, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build", help="build directory")
    parser.add_argument("--repeat", type=int, default=7, help="runs of each, interleaved")
    args = parser.parse_args()
    zun = str(args.build / "host" / "zun")
    print(f"{'module':24} {'track':36} {'fuel used':>12} {'run s':>9} {'profile s':>9} {'ratio':>6}"
          f" {'zun run s':>9} {'zun profile s':>13} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as out:
        for name, track, fuel in CASES:
            normal = str(args.build / f"{name}.so")
            profiled = str(args.build / f"{name}_profiled.so")
            runner_normal, runner_profiled, command_normal, command_profiled = [], [], [], []
            fuel_used = None
            for _ in range(args.repeat):
                seconds, text = timed([zun, "run", "--module", normal, "--track", track, "--fuel", fuel, "--json"])
                record = json.loads(text)
                fuel_used = record["fuel_used"]
                command_normal.append(seconds)
                runner_normal.append(record["wall_seconds"])
                seconds, text = timed([zun, "profile", "--module", profiled, "--track", track, "--fuel", fuel,
                                       "--out", out])
                command_profiled.append(seconds)
                wall = re.search(r"^wall time +([\d.]+) (ms|s)$", text, re.M)
                runner_profiled.append(float(wall.group(1)) / (1000 if wall.group(2) == "ms" else 1))
            r_n, r_p = statistics.median(runner_normal), statistics.median(runner_profiled)
            c_n, c_p = statistics.median(command_normal), statistics.median(command_profiled)
            print(f"{name.split('/lib')[-1]:24} {track:36} {fuel_used:>12} {r_n:9.4f} {r_p:9.4f} {r_p / r_n:6.2f}"
                  f" {c_n:9.4f} {c_p:13.4f} {c_p / c_n:6.2f}")


if __name__ == "__main__":
    main()
