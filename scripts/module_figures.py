#!/usr/bin/env python3
# Prints the fuel, runtime signature and memory counters of molten_ka and grasp_tabu
# on a fixed set of inputs, one line per run, so that two builds compare with diff.
#   scripts/module_figures.py [--build build] > figures.txt
import argparse
import json
import pathlib
import subprocess
import sys

SEEDS = ["00" * 32, "01" * 32, "5a" * 16 + "c3" * 16]
TRACKS = ["item_count=50,nonzero_percent=25", "item_count=200,nonzero_percent=75"]
QKP_FILE = pathlib.Path("/work/shared/qkp/instances/jeu_100_25_1.txt")
HYPERPARAMETERS = {
    "valid": '{"b": 1, "a": [true, null, "x\\u00e9"], "b": {"c": 2.5}}',
    # Not an object's end: the reader's error becomes a panic in entry_point.
    "panic": '{"a":',
}
FIELDS = ["outcome", "fuel_used", "fuel_remaining", "runtime_signature", "curr_memory_usage",
          "total_memory_usage", "max_memory_usage", "solutions_saved", "best_value", "message", "stderr"]


def cases(module):
    # (label, extra arguments); grasp_tabu paces itself by the budget, so two budgets.
    fuels = ["1000000"] if module == "molten_ka" else ["2000000", "20000000"]
    yield "default-budget", []
    for fuel in fuels:
        yield f"fuel={fuel}", ["--fuel", fuel]
        for seed in SEEDS:
            for track in TRACKS:
                yield f"fuel={fuel} seed={seed[:8]} {track}", ["--fuel", fuel, "--seed", seed, "--track", track]
        if QKP_FILE.exists():
            yield f"fuel={fuel} qkp={QKP_FILE.name}", ["--fuel", fuel, "--instance", str(QKP_FILE)]
        for name, text in HYPERPARAMETERS.items():
            yield f"fuel={fuel} hyperparameters={name}", ["--fuel", fuel, "--hyperparameters", text]
    # A panic under the load budget: raising it costs more than 10000.
    yield "default-budget hyperparameters=panic", ["--hyperparameters", HYPERPARAMETERS["panic"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build", help="the build tree (default: build)")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    zun = build / "host" / "zun"
    status = 0
    for module in ["molten_ka", "grasp_tabu"]:
        library = build / "algorithms" / f"lib{module}.so"
        for label, extra in cases(module):
            run = subprocess.run([str(zun), "run", "--module", str(library), "--json", *extra],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                print(f"{module} | {label} | zun failed ({run.returncode}): {run.stderr.strip()}")
                status = 1
                continue
            record = json.loads(run.stdout)
            figures = " ".join(f"{field}={json.dumps(record.get(field))}" for field in FIELDS)
            print(f"{module} | {label} | {figures}")
    return status


if __name__ == "__main__":
    sys.exit(main())
