#!/usr/bin/env python3
"""Quality and fuel of a knapsack module, run through `zun run --json`: the QKP
benchmark instances against their best known values, and generated instances
against the greedy construction alone (hyperparameters {"max_rounds": 0}).

  algorithms/bench/qkp_bench.py [--build build] [--qkp-fuel N ...] [--generated-fuel N] [--jobs J]
                                [--only qkp|generated]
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
SHARED_QKP = ROOT.parent / "shared" / "qkp"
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
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="runs at the same time")
    parser.add_argument("--only", choices=("qkp", "generated"), help="print one table only")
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


def qkp_table(arguments):
    with open(arguments.best_known, newline="") as handle:
        known = {row["instance"]: row for row in csv.DictReader(handle)}
    files = sorted(arguments.instances.glob("*.txt"))
    missing = [f.stem for f in files if f.stem not in known]
    if missing:
        sys.exit(f"no best known value for {', '.join(missing)}")
    jobs = {(fuel, f.stem): (fuel, ["--instance", str(f)], arguments.hyperparameters)
            for fuel in arguments.qkp_fuel for f in files}
    reports = run_all(arguments, jobs, "QKP instances")
    for index, fuel in enumerate(arguments.qkp_fuel):
        if index > 0:
            print()
        print_qkp_table(fuel, len(files), known, {name: r for (f, name), r in reports.items() if f == fuel})


def print_qkp_table(fuel, files, known, reports):
    groups = {}
    for name, report in reports.items():
        row = known[name]
        best = int(row["best_known"])
        gap = 100.0 * (best - best_value(report)) / best
        groups.setdefault((int(row["n"]), int(row["density_pct"])), []).append(
            (gap, best_value(report) >= best, report["fuel_used"], report["outcome"] == "exhausted"))

    print(f"QKP benchmark instances ({files} files), fuel budget {fuel:,} per run")
    print(f"{'n':>5} {'density':>8} {'files':>6} {'matched':>8} {'mean gap %':>11} {'worst gap %':>12} "
          f"{'mean fuel':>15} {'max fuel':>15} {'exhausted':>10}")
    everything = []
    for (n, density), rows in sorted(groups.items()):
        everything += rows
        print_qkp_row(f"{n:>5} {density:>7}%", rows)
    print_qkp_row(f"{'all':>5} {'':>8}", everything)


def print_qkp_row(label, rows):
    gaps = [r[0] for r in rows]
    fuel = [r[2] for r in rows]
    print(f"{label} {len(rows):>6} {sum(r[1] for r in rows):>8} {statistics.mean(gaps):>11.4f} "
          f"{max(gaps):>12.4f} {statistics.mean(fuel):>15,.0f} {max(fuel):>15,} {sum(r[3] for r in rows):>10}")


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
    try:
        if arguments.only in (None, "qkp"):
            qkp_table(arguments)
        if arguments.only is None:
            print()
        if arguments.only in (None, "generated"):
            generated_table(arguments)
    except RuntimeError as error:
        sys.exit(f"qkp_bench: {error}")


if __name__ == "__main__":
    main()
