#!/usr/bin/env python3
"""Quality and fuel of a knapsack module, run through `zun run --json`: the standard
QKP benchmark instances (100-300 items) and the large ones (1000 items, one graph
with several capacities per file) against their published best values, beside an
upper bound of each (qkp_bound.py); generated instances against the greedy
construction alone ({"max_rounds": 0}); a table of budgets from 10^5 to 10^10 on
100, 1000 and 2000 items, none of which may end exhausted; and, with --scaling
FOLDER (instances written by qkp_generate.py), the hit rate at each budget against
the best found with ten times the largest.

  algorithms/bench/qkp_bench.py [--build build] [--qkp-fuel N ...] [--large-fuel N ...]
                                [--generated-fuel N] [--jobs J]
                                [--only qkp|large|generated|budgets|scaling]
                                [--scaling FOLDER] [--scaling-fuel N ...]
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

import qkp_bound

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The shared data sits beside the checkout, or beside the folder of worktrees.
SHARED = next((folder / "shared" for folder in (ROOT.parent, ROOT.parent.parent) if (folder / "shared").is_dir()),
              ROOT.parent / "shared")
SHARED_QKP = SHARED / "qkp"
SHARED_LARGE = SHARED / "qkp-large"
SIZES = (100, 500, 1000, 2000)
BUDGETS = tuple(float(f"{m}e{e}") for e in range(5, 10) for m in (1, 2, 5)) + (1e10,)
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
    parser.add_argument("--bound-rounds", type=int, default=60,
                        help="subgradient rounds of each upper bound; 0 gives the plain upper-plane bound")
    parser.add_argument("--only", choices=("qkp", "large", "generated", "budgets", "scaling"),
                        help="print one set's tables only")
    parser.add_argument("--budgets", type=float, nargs="+", default=BUDGETS,
                        help="fuel budgets of the budget table (default: 10^5 to 10^10, three per decade)")
    parser.add_argument("--scaling", type=pathlib.Path,
                        help="folder of generated instances (qkp_generate.py): instances/ and best_known.csv")
    parser.add_argument("--scaling-fuel", type=int, nargs="+", default=(10**9, 10**10),
                        help="budgets of the scaling table; the reference runs get ten times the largest "
                             "(default: 10^9, 10^10)")
    parser.add_argument("--timeout", type=float, default=3600, help="seconds allowed to each run")
    return with_built_paths(parser, parser.parse_args())


def with_built_paths(parser, arguments):
    """zun and the module from the build folder unless given, both required to exist."""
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


def large_instances(folder):
    """The instances of a folder in the large set's layout; a best_known_value left empty gives best None."""
    with open(folder / "best_known.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    instances = []
    for row in rows:
        path = folder / "instances" / row["file"]
        if not path.exists():
            sys.exit(f"{path} is listed in best_known.csv but missing")
        # qkp_new_1000_5_0.txt: 1000 items, 5 % edge density
        n, density = path.stem.split("_")[2:4]
        name = f"{path.stem}#{row['budget_index']} ({float(row['budget_percent']):g}%)"
        best = int(row["best_known_value"]) if row["best_known_value"] else None
        instances.append(Instance(name, f"{path}#{row['budget_index']}", (f"n {n}", f"{int(density):>3}%"), best))
    return sorted(instances, key=lambda i: (int(i.group[1].rstrip("%")), i.name))


def matching(arguments, instances):
    return [i for i in instances if arguments.match in i.name] if arguments.match else instances


def _bound(job):
    return qkp_bound.instance_bound(*job)


def bounds_of(arguments, instances, reports):
    """qkp_bound's upper bound of each instance, by name, aimed at the best value its runs found: seconds
    an instance of 1000 items, side by side in --jobs processes."""
    found = {}
    for (_, name), report in reports.items():
        found[name] = max(found.get(name, 0), best_value(report))
    jobs = [(i.argument, found.get(i.name), arguments.bound_rounds) for i in instances]
    print(f"bounds of {len(jobs)} instances...", file=sys.stderr, flush=True)
    with concurrent.futures.ProcessPoolExecutor(max_workers=arguments.jobs) as pool:
        return dict(zip((i.name for i in instances), pool.map(_bound, jobs)))


def instance_tables(arguments, title, instances, budgets):
    instances = matching(arguments, instances)
    jobs = {(fuel, i.name): (fuel, ["--instance", i.argument], arguments.hyperparameters)
            for fuel in budgets for i in instances}
    reports = run_all(arguments, jobs, title)
    bounds = bounds_of(arguments, instances, reports)
    for index, fuel in enumerate(budgets):
        if index > 0:
            print()
        print(f"{title} ({len(instances)} instances), fuel budget {fuel:,} per run; "
              "gap = (published - found) / published")
        print_instance_table(arguments, "published", instances, bounds,
                             {name: r for (f, name), r in reports.items() if f == fuel})


def print_instance_table(arguments, reference, instances, bounds, reports):
    """Results against instance.best (the `reference` value); bound gap = (bound - found) / bound."""
    groups = {}
    rows = []
    for instance in instances:
        report = reports[instance.name]
        value = best_value(report)
        bound = bounds[instance.name]
        row = (100.0 * (instance.best - value) / instance.best, value >= instance.best, value > instance.best,
               report["fuel_used"], report["wall_seconds"], report["outcome"] == "exhausted",
               100.0 * (bound - value) / bound if bound else 0.0)
        groups.setdefault(instance.group, []).append(row)
        rows.append((instance, value, row))

    print(f"{'group':>12} {'runs':>5} {'matched':>8} {'beaten':>7} {'mean gap %':>11} {'worst gap %':>12} "
          f"{'bound gap %':>12} {'mean fuel':>15} {'max fuel':>15} {'mean s':>7} {'max s':>7} {'exhausted':>10}")
    everything = []
    for group, group_rows in groups.items():
        everything += group_rows
        print_group_row(" ".join(group), group_rows)
    print_group_row("all", everything)
    listed = [(i, v, r) for i, v, r in rows if arguments.per_instance or v != i.best]
    if listed:
        print(f"{'instance (capacity, % of total weight)':>40} {reference:>10} {'found':>10} {'gap %':>8} "
              f"{'bound':>10} {'bound gap %':>12}")
        for instance, value, row in listed:
            print(f"{instance.name:>40} {instance.best:>10} {value:>10} {row[0]:>8.4f} "
                  f"{bounds[instance.name]:>10} {row[6]:>12.3f}")


def print_group_row(label, rows):
    gaps = [r[0] for r in rows]
    fuel = [r[3] for r in rows]
    wall = [r[4] for r in rows]
    print(f"{label:>12} {len(rows):>5} {sum(r[1] for r in rows):>8} {sum(r[2] for r in rows):>7} "
          f"{statistics.mean(gaps):>11.5f} {max(gaps):>12.5f} {statistics.mean(r[6] for r in rows):>12.3f} "
          f"{statistics.mean(fuel):>15,.0f} {max(fuel):>15,} "
          f"{statistics.mean(wall):>7.2f} {max(wall):>7.2f} {sum(r[5] for r in rows):>10}")


def scaling_tables(arguments):
    """Hit rates at each budget against the best found at all, ten times the largest budget included."""
    instances = matching(arguments, large_instances(arguments.scaling))
    budgets = sorted(arguments.scaling_fuel)
    reference_fuel = 10 * budgets[-1]
    jobs = {(fuel, i.name): (fuel, ["--instance", i.argument], arguments.hyperparameters)
            for fuel in budgets + [reference_fuel] for i in instances}
    reports = run_all(arguments, jobs, "scaling instances")
    bounds = bounds_of(arguments, instances, reports)
    for instance in instances:
        found = max(best_value(r) for (f, name), r in reports.items() if name == instance.name)
        instance.best = max(found, instance.best or 0)
    print(f"Scaling: {len(instances)} instances in {arguments.scaling}; reference = the best found by any run, "
          f"the one at {reference_fuel:,} fuel included")
    for fuel in budgets + [reference_fuel]:
        print(f"\nfuel budget {fuel:,} per run; gap = (reference - found) / reference")
        print_instance_table(arguments, "reference", instances, bounds,
                             {name: r for (f, name), r in reports.items() if f == fuel})


def budget_table(arguments):
    """Every budget on instances of 100, 1000 and 2000 items: none may end exhausted or use more than its budget."""
    instances = [("n 100", ["--instance", str(arguments.instances / f"jeu_100_{d}_1.txt")]) for d in (25, 100)]
    instances += [("n 1000", ["--instance", f"{arguments.large / 'instances' / 'qkp_new_1000_25_0.txt'}#{k}"])
                  for k in (0, 5)]
    instances += [("n 2000", ["--seed", arguments.seed, "--track", f"item_count=2000,nonzero_percent={p}"])
                  for p in (25, 100)]
    budgets = [int(b) for b in arguments.budgets]
    jobs = {(fuel, k): (fuel, options, arguments.hyperparameters)
            for fuel in budgets for k, (_, options) in enumerate(instances)}
    reports = run_all(arguments, jobs, "budgets")
    sizes = list(dict.fromkeys(size for size, _ in instances))
    print(f"Budgets: per size, {len(instances) // len(sizes)} instances (QKP files, the large set's 2.5% and 75% "
          "capacities, generated tracks of 25% and 100%); used = most fuel used / budget")
    print(f"{'budget':>15} " + " ".join(f"{size + ' success':>15} {'used %':>8} {'first value':>12}" for size in sizes))
    failures = 0
    for fuel in budgets:
        cells = []
        for size in sizes:
            mine = [reports[(fuel, k)] for k, (s, _) in enumerate(instances) if s == size]
            good = sum(r["outcome"] == "success" and r["fuel_used"] <= fuel for r in mine)
            failures += len(mine) - good
            used = max(r["fuel_used"] for r in mine) / fuel
            cells.append(f"{f'{good}/{len(mine)}':>15} {100 * used:>8.2f} {best_value(mine[0]):>12,}")
        print(f"{fuel:>15,} " + " ".join(cells))
    print(f"runs ending exhausted or past their budget: {failures}")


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
        "large": lambda: instance_tables(arguments, "Large QKP instances", large_instances(arguments.large),
                                         arguments.large_fuel),
        "generated": lambda: generated_table(arguments),
        "budgets": lambda: budget_table(arguments),
        "scaling": lambda: scaling_tables(arguments),
    }
    if arguments.only == "scaling" and not arguments.scaling:
        sys.exit("qkp_bench: --only scaling needs --scaling FOLDER")
    try:
        chosen = [arguments.only] if arguments.only else [t for t in tables if t != "scaling" or arguments.scaling]
        for index, name in enumerate(chosen):
            if index > 0:
                print()
            tables[name]()
    except RuntimeError as error:
        sys.exit(f"qkp_bench: {error}")


if __name__ == "__main__":
    main()
