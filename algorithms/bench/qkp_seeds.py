#!/usr/bin/env python3
"""Long runs of a knapsack module on the large QKP instances under many seeds, to
tell whether a better packing than the published best is within the search's reach:
each instance is written as Challenge JSON once per seed (the seed is all the
search's randomness comes from), run with `zun run --json`, and the best value
over its seeds printed beside the published best, per instance, with the least
share of the budget a seed's run used (the search stops by itself after
stall_rounds fruitless rounds unless the hyperparameters say otherwise).

  algorithms/bench/qkp_seeds.py [--build build] [--fuel N] [--seeds K] [--first-seed S]
                                [--jobs J] [--match NAME_PART] [--skip NAME_PART ...]
"""

import argparse
import concurrent.futures
import json
import pathlib
import sys
import tempfile

import qkp_bench
import qkp_bound


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=qkp_bench.ROOT / "build", help="build directory")
    parser.add_argument("--zun", type=pathlib.Path, help="the zun tool (default: BUILD/host/zun)")
    parser.add_argument("--module", type=pathlib.Path,
                        help="the module (default: BUILD/algorithms/libgrasp_tabu.so)")
    parser.add_argument("--large", type=pathlib.Path, default=qkp_bench.SHARED_LARGE,
                        help="folder of the large instances: instances/ and best_known.csv")
    parser.add_argument("--fuel", type=int, default=10**11, help="fuel budget per run (default: 10^11)")
    parser.add_argument("--seeds", type=int, default=4, help="seeds per instance (default: 4)")
    parser.add_argument("--first-seed", type=int, default=0,
                        help="the seeds are numbers from this one on, each byte of a seed its number plus 1 "
                             "(default: 0, seed 01...01)")
    parser.add_argument("--jobs", type=int, default=4, help="runs at the same time (default: 4)")
    parser.add_argument("--match", help="only instances whose name contains this")
    parser.add_argument("--skip", nargs="+", default=(), help="leave out instances whose name contains any of these")
    parser.add_argument("--hyperparameters", help="hyperparameters JSON object for every run")
    parser.add_argument("--timeout", type=float, default=36000, help="seconds allowed to each run")
    return qkp_bench.with_built_paths(parser, parser.parse_args())


def challenge_json(argument, seed):
    """The instance `zun run --instance` would read from `argument` (file#k), as Challenge JSON under `seed`."""
    path, _, index = argument.partition("#")
    graph = qkp_bound._graph(path)
    n = len(graph.weights)
    rows = [[0] * n for _ in range(n)]
    for i, j, p in graph.pairs:
        rows[i][j] = rows[j][i] = p
    if any(p < 0 for p in graph.own):
        raise ValueError(f"{argument}: a negative own profit, which this form cannot carry")
    return json.dumps({"seed": seed, "item_count": n, "weights": graph.weights, "values": graph.own,
                       "pair_values": rows, "max_weight": graph.capacities[int(index or 0)]})


def seed_of(k):
    if not 0 <= k < 255:
        raise ValueError(f"seed number {k} is not from 0 to 254")
    return f"{k + 1:02x}" * 32


def main():
    arguments = parse_arguments()
    instances = qkp_bench.large_instances(arguments.large)
    instances = [i for i in instances if (not arguments.match or arguments.match in i.name)
                 and not any(part in i.name for part in arguments.skip)]
    with tempfile.TemporaryDirectory(prefix="qkp_seeds.") as work:
        jobs = {}
        for instance in instances:
            for k in range(arguments.seeds):
                file = pathlib.Path(work) / f"{len(jobs)}.json"
                file.write_text(challenge_json(instance.argument, seed_of(arguments.first_seed + k)))
                jobs[(instance.name, k)] = (arguments.fuel, ["--instance", str(file)], arguments.hyperparameters)
        reports = qkp_bench.run_all(arguments, jobs, f"{len(instances)} instances x {arguments.seeds} seeds")
    print(f"{len(instances)} large instances, {arguments.seeds} seeds each, fuel {arguments.fuel:,} per run")
    print(f"{'instance':<34} {'published':>9} {'best':>9} {'diff':>6} {'fuel used':>9}  per seed")
    above = 0
    at_best = 0
    for instance in instances:
        values = [qkp_bench.best_value(reports[(instance.name, k)]) for k in range(arguments.seeds)]
        best = max(values)
        diff = best - instance.best if instance.best is not None else 0
        above += diff > 0
        at_best += sum(value >= max(best, instance.best or 0) for value in values)
        used = min(reports[(instance.name, k)]["fuel_used"] for k in range(arguments.seeds)) / arguments.fuel
        print(f"{instance.name:<34} {instance.best or '-':>9} {best:>9} {diff:>+6} {used:>9.0%}  "
              f"{' '.join(map(str, values))}")
    exhausted = sum(r["outcome"] == "exhausted" for r in reports.values())
    print(f"above the published best: {above}; runs at the best of all runs and the published: "
          f"{at_best}/{len(reports)}; runs exhausted: {exhausted}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
