#!/usr/bin/env python3
"""Quality and fuel of a knapsack module, run through `zun run --json`: the standard
QKP benchmark instances (100-300 items) and the large ones (1000 items, one graph
with several capacities per file) against their published best values, and
generated instances against the greedy construction alone ({"max_rounds": 0}).

  algorithms/bench/qkp_bench.py [--build build] [--qkp-fuel N ...] [--large-fuel N ...]
                                [--generated-fuel N] [--jobs J] [--only qkp|large|generated]
                                [--match NAME_PART] [--per-instance]
"""

import argparse
import concurrent.futures
import csv
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The shared data sits beside the checkout, or beside the folder of worktrees.
SHARED = next((folder / "shared" for folder in (ROOT.parent, ROOT.parent.parent) if (folder / "shared").is_dir()),
              ROOT.parent / "shared")
SHARED_QKP = SHARED / "qkp"
SHARED_LARGE = SHARED / "qkp-large"
SIZES = (100, 500, 1000, 2000)
PERCENTS = (25, 50, 100)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build", help="build directory")
    parser.add_argument("--zun", type=pathlib.Path, help="the zun tool (default: BUILD/host/zun)")
    parser.add_argument("--module", type=pathlib.Path,
                        help="the module (default: BUILD/algorithms/libgrasp_tabu.so)")
    parser.add_argument("--qkp-fuel", type=int, nargs="+", default=(10**7, 5 * 10**7, 25 * 10**7),
                        help="fuel budgets per QKP run, one table each (default: 10^7, 5*10^7, 2.5*10^8)")
    parser.add_argument("--large-fuel", type=int, nargs="+", default=(10**9, 10**10),
                        help="fuel budgets per large-instance run, one table each (default: 10^9, 10^10)")
    parser.add_argument("--large", type=pathlib.Path, default=SHARED_LARGE,
                        help="folder of the large instances: instances/ and best_known.csv")
    parser.add_argument("--match", help="only instances whose name contains this (quick subsets)")
    parser.add_argument("--per-instance", action="store_true",
                        help="list every instance beside its published best, not only those that differ")
    parser.add_argument("--generated-fuel", type=int, default=10**10,
                        help="fuel budget per generated-instance run (default: 10^10)")
    parser.add_argument("--hyperparameters", help="hyperparameters JSON object for the search runs")
    parser.add_argument("--instances", type=pathlib.Path, default=SHARED_QKP / "instances",
                        help="folder of QKP instance files")
    parser.add_argument("--best-known", type=pathlib.Path, default=SHARED_QKP / "best_known.csv",
                        help="CSV with columns instance, n, density_pct, best_known")
    parser.add_argument("--seed", default="0" * 64, help="seed of the generated instances, 64 hex digits")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES, help="item counts of generated instances")
    parser.add_argument("--percents", type=int, nargs="+", default=PERCENTS,
                        help="nonzero percents of generated instances")
    parser.add_argument("--jobs", type=int, default=min(4, max(1, (os.cpu_count() or 2) // 2)),
                        help="runs at the same time (default: 4 at most, the machine is shared)")
    parser.add_argument("--only", choices=("qkp", "large", "generated"), help="print one set's tables only")
    parser.add_argument("--timeout", type=float, default=3600, help="seconds allowed to each run")
    arguments = parser.parse_args()
    arguments.zun = arguments.zun or arguments.build / "host" / "zun"
    arguments.module = arguments.module or arguments.build / "algorithms" / "libgrasp_tabu.so"
    for path in (arguments.zun, arguments.module):
        if not path.exists():
            parser.error(f"{path} does not exist (build the project first, or pass --build)")
    return arguments


def zun_run(arguments, fuel, instance_options, hyperparameters):
    command = [str(arguments.zun), "run", "--json", "--module", str(arguments.module),
               "--fuel", str(fuel), "--timeout", str(arguments.timeout), *instance_options]
    if hyperparameters is not None:
        command += ["--hyperparameters", hyperparameters]
    finished = subprocess.run(command, capture_output=True, text=True)
    if finished.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({finished.returncode}): {finished.stderr.strip()}")
    report = json.loads(finished.stdout)
    if report["outcome"] not in ("success", "exhausted"):
        raise RuntimeError(f"{' '.join(command)}: outcome {report['outcome']}: {report.get('message')}")
    if report.get("evaluation_error"):
        raise RuntimeError(f"{' '.join(command)}: a saved solution was rejected: {report['evaluation_error']}")
    return report


def run_all(arguments, jobs, label):
    """jobs: {key: (fuel, instance options, hyperparameters)} -> {key: report}, with progress on stderr."""
    reports = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        futures = {pool.submit(zun_run, arguments, *job): key for key, job in jobs.items()}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            key = futures[future]
            reports[key] = future.result()
            if sys.stderr.isatty():
                print(f"\r{label}: {done}/{len(jobs)} runs", end="", file=sys.stderr, flush=True)
            elif done % max(1, len(jobs) // 10) == 0 or done == len(jobs):
                print(f"{label}: {done}/{len(jobs)} runs", file=sys.stderr, flush=True)
    if sys.stderr.isatty():
        print(file=sys.stderr)
    return reports


def best_value(report):
    return report["best_value"] if report["best_value"] is not None else 0


class Instance:
    """One benchmark instance: what --instance names, its group and its published best."""

    def __init__(self, name, argument, group, best):
        self.name, self.argument, self.group, self.best = name, argument, group, best


def standard_instances(arguments):
    with open(arguments.best_known, newline="") as handle:
        known = {row["instance"]: row for row in csv.DictReader(handle)}
    files = sorted(arguments.instances.glob("*.txt"))
    missing = [f.stem for f in files if f.stem not in known]
    if missing:
        sys.exit(f"no best known value for {', '.join(missing)}")
    files.sort(key=lambda f: (int(known[f.stem]["n"]), int(known[f.stem]["density_pct"]), f.stem))
    return [Instance(f.stem, str(f), (f"n {known[f.stem]['n']}", f"{known[f.stem]['density_pct']:>3}%"),
                     int(known[f.stem]["best_known"])) for f in files]


def large_instances(arguments):
    with open(arguments.large / "best_known.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    instances = []
    for row in rows:
        path = arguments.large / "instances" / row["file"]
        if not path.exists():
            sys.exit(f"{path} is listed in best_known.csv but missing")
        # qkp_new_1000_5_0.txt: 1000 items, 5 % edge density
        n, density = path.stem.split("_")[2:4]
        name = f"{path.stem}#{row['budget_index']} ({float(row['budget_percent']):g}%)"
        instances.append(Instance(name, f"{path}#{row['budget_index']}", (f"n {n}", f"{int(density):>3}%"),
                                  int(row["best_known_value"])))
    return sorted(instances, key=lambda i: (int(i.group[1].rstrip("%")), i.name))


def instance_tables(arguments, title, instances, budgets):
    if arguments.match:
        instances = [i for i in instances if arguments.match in i.name]
    jobs = {(fuel, i.name): (fuel, ["--instance", i.argument], arguments.hyperparameters)
            for fuel in budgets for i in instances}
    reports = run_all(arguments, jobs, title)
    for index, fuel in enumerate(budgets):
        if index > 0:
            print()
        print_instance_table(arguments, title, fuel, instances, {name: r for (f, name), r in reports.items() if f == fuel})


def print_instance_table(arguments, title, fuel, instances, reports):
    groups = {}
    rows = []
    for instance in instances:
        report = reports[instance.name]
        value = best_value(report)
        row = (100.0 * (instance.best - value) / instance.best, value >= instance.best, value > instance.best,
               report["fuel_used"], report["wall_seconds"], report["outcome"] == "exhausted")
        groups.setdefault(instance.group, []).append(row)
        rows.append((instance, value, row))

    print(f"{title} ({len(instances)} instances), fuel budget {fuel:,} per run; gap = (published - found) / published")
    print(f"{'group':>12} {'runs':>5} {'matched':>8} {'beaten':>7} {'mean gap %':>11} {'worst gap %':>12} "
          f"{'mean fuel':>15} {'max fuel':>15} {'mean s':>7} {'max s':>7} {'exhausted':>10}")
    everything = []
    for group, group_rows in groups.items():
        everything += group_rows
        print_group_row(" ".join(group), group_rows)
    print_group_row("all", everything)
    differing = [(i, v, r) for i, v, r in rows if arguments.per_instance or v != i.best]
    if differing:
        print(f"{'instance (capacity, % of total weight)':>40} {'published':>10} {'found':>10} {'gap %':>8}")
        for instance, value, row in differing:
            print(f"{instance.name:>40} {instance.best:>10} {value:>10} {row[0]:>8.4f}")


def print_group_row(label, rows):
    gaps = [r[0] for r in rows]
    fuel = [r[3] for r in rows]
    wall = [r[4] for r in rows]
    print(f"{label:>12} {len(rows):>5} {sum(r[1] for r in rows):>8} {sum(r[2] for r in rows):>7} "
          f"{statistics.mean(gaps):>11.5f} {max(gaps):>12.5f} {statistics.mean(fuel):>15,.0f} {max(fuel):>15,} "
          f"{statistics.mean(wall):>7.2f} {max(wall):>7.2f} {sum(r[5] for r in rows):>10}")


def generated_table(arguments):
    jobs = {}
    for n in arguments.sizes:
        for percent in arguments.percents:
            options = ["--seed", arguments.seed, "--track", f"item_count={n},nonzero_percent={percent}"]
            jobs[(n, percent, "greedy")] = (arguments.generated_fuel, options, '{"max_rounds": 0}')
            jobs[(n, percent, "search")] = (arguments.generated_fuel, options, arguments.hyperparameters)
    reports = run_all(arguments, jobs, "generated instances")

    print(f"Generated instances (seed {arguments.seed[:8]}...), fuel budget {arguments.generated_fuel:,} per run")
    print(f"{'n':>5} {'percent':>8} {'greedy value':>13} {'search value':>13} {'value ratio':>12} "
          f"{'greedy fuel':>15} {'search fuel':>15} {'fuel ratio':>11}")
    for n in arguments.sizes:
        for percent in arguments.percents:
            greedy, search = reports[(n, percent, "greedy")], reports[(n, percent, "search")]
            ratio = best_value(search) / best_value(greedy) if best_value(greedy) else float("nan")
            fuel_ratio = search["fuel_used"] / greedy["fuel_used"] if greedy["fuel_used"] else float("nan")
            flag = " (exhausted)" if search["outcome"] == "exhausted" else ""
            print(f"{n:>5} {percent:>7}% {best_value(greedy):>13,} {best_value(search):>13,} {ratio:>12.5f} "
                  f"{greedy['fuel_used']:>15,} {search['fuel_used']:>15,} {fuel_ratio:>11.1f}{flag}")


def main():
    arguments = parse_arguments()
    tables = {
        "qkp": lambda: instance_tables(arguments, "Standard QKP instances", standard_instances(arguments),
                                       arguments.qkp_fuel),
        "large": lambda: instance_tables(arguments, "Large QKP instances", large_instances(arguments),
                                         arguments.large_fuel),
        "generated": lambda: generated_table(arguments),
    }
    try:
        chosen = [arguments.only] if arguments.only else list(tables)
        for index, name in enumerate(chosen):
            if index > 0:
                print()
            tables[name]()
    except RuntimeError as error:
        sys.exit(f"qkp_bench: {error}")


if __name__ == "__main__":
    main()
