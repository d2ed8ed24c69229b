#!/usr/bin/env python3
"""The cost of a fixed address space, side by side in one run: `zun run` and
`zun batch` of one build against another (a build from before, say), taken in
turn; and, on the first build, a runner with address randomisation against one
without it (`setarch -R`, which the runner's personality inherits), to show what
turning randomisation off costs by itself.

  host/bench/address_space_bench.py --before /path/to/old/build [--after build] [--runs 200]
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, cpu=None):
    """Wall seconds of the command; its CPU seconds (all its processes) are added to cpu[0]."""
    start, start_cpu = time.perf_counter(), children_cpu()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if cpu is not None:
        cpu[0] += children_cpu() - start_cpu
    return time.perf_counter() - start


def in_turn(commands, runs):
    """Median wall seconds and mean CPU seconds of each command, run in turn so
    that machine noise falls on all alike (CPU time is the steadier figure on a
    loaded machine)."""
    times = [[] for _ in commands]
    cpu = [[0.0] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            times[i].append(timed(command, cpu[i]))
    return [statistics.median(t) for t in times], [c[0] / runs for c in cpu]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True, type=pathlib.Path)
    parser.add_argument("--after", default=ROOT / "build", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--batch-seeds", type=int, default=400)
    args = parser.parse_args()
    builds = {"before": args.before, "after": args.after}
    zun = {name: str(build / "host" / "zun") for name, build in builds.items()}
    modules = {name: {m: str(build / "algorithms" / f"lib{m}.so") for m in ("molten_ka", "grasp_tabu")}
               for name, build in builds.items()}

    print(f"{'case':58} {'before':>10} {'after':>10} {'after/before':>12}")

    def report(label, before, after):
        print(f"{label:58} {before * 1e3:9.3f}ms {after * 1e3:9.3f}ms {after / before:12.3f}")

    def report_both(label, walls, cpus):
        report(label + ", wall (median)", *walls)
        report(label + ", CPU (mean)", *cpus)

    run_cases = [
        ("zun run molten_ka (100 items)", "molten_ka", []),
        ("zun run grasp_tabu (200 items, fuel 2e7)", "grasp_tabu",
         ["--track", "item_count=200,nonzero_percent=25", "--fuel", "20000000"]),
    ]
    for label, module, extra in run_cases:
        commands = [[zun[name], "run", "--module", modules[name][module], *extra] for name in builds]
        report_both(label, *in_turn(commands, args.runs))

    with tempfile.TemporaryDirectory() as folder:
        def batch(name, index):
            out = os.path.join(folder, f"{name}-{index}.jsonl")
            return [zun[name], "batch", "--module", modules[name]["molten_ka"], "--seeds", str(args.batch_seeds),
                    "--out", out, "--json"]
        times = {name: [] for name in builds}
        cpu = {name: [0.0] for name in builds}
        batches = max(3, args.runs // 40)
        for index in range(batches):
            for name in builds:
                times[name].append(timed(batch(name, index), cpu[name]))
        before, after = (statistics.median(times[name]) for name in builds)
        print(f"{'zun batch molten_ka, runs per second (median)':58} {args.batch_seeds / before:9.0f}/s "
              f"{args.batch_seeds / after:9.0f}/s {before / after:12.3f}")
        report("zun batch molten_ka, CPU per run (mean)",
               *(cpu[name][0] / batches / args.batch_seeds for name in builds))

    # setarch in both, so that its own exec falls on both sides.
    command = ["setarch", os.uname().machine, zun["before"], "run", "--module", modules["before"]["molten_ka"]]
    (randomised, fixed), (randomised_cpu, fixed_cpu) = in_turn([command, [*command[:2], "-R", *command[2:]]],
                                                               args.runs)
    print(f"\n{'before: zun run molten_ka, randomised vs setarch -R, wall':58} {randomised * 1e3:9.3f}ms "
          f"{fixed * 1e3:9.3f}ms {fixed / randomised:12.3f}")
    print(f"{'before: zun run molten_ka, randomised vs setarch -R, CPU':58} {randomised_cpu * 1e3:9.3f}ms "
          f"{fixed_cpu * 1e3:9.3f}ms {fixed_cpu / randomised_cpu:12.3f}")


if __name__ == "__main__":
    main()
