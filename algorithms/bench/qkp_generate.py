#!/usr/bin/env python3
"""Writes QKP instances in the large set's graph format and style to a folder
outside the repository, with a best_known.csv that qkp_bench.py --scaling reads
(its values left empty: the bench finds them with ten times the budget).

  algorithms/bench/qkp_generate.py OUT [--items 2000] [--densities 5 10 15 25] [--seed 1]

The rules follow what the 1000-item files show:
- each pair of items i < j is an edge with probability density %, its profit a
  uniform integer from 1 to 100;
- each item has an own profit (a line "i i u") with the same probability, a
  uniform integer from 1 to 100, and none otherwise;
- weights are uniform integers from 1 to 50;
- the capacities are floor(p * total weight) for p = 2.5, 5, 10, 25, 50, 75,
  90 and 95 %; best_known.csv lists the first six, as the large set does;
- profits are written as floats ("64.000000"), lines by i, then j.
One file per density, named qkp_gen_N_D_SEED.txt; the same arguments give the
same files.
"""

import argparse
import fractions
import math
import pathlib
import random

PERCENTS = (2.5, 5, 10, 25, 50, 75, 90, 95)
LISTED = 6  # capacities in best_known.csv, as in the large set


def instance_text(n, density, rng):
    lines = []
    p = density / 100
    for i in range(n):
        if rng.random() < p:
            lines.append(f"{i} {i} {rng.randint(1, 100)}.000000")
        for j in range(i + 1, n):
            if rng.random() < p:
                lines.append(f"{i} {j} {rng.randint(1, 100)}.000000")
    weights = [rng.randint(1, 50) for _ in range(n)]
    total = sum(weights)
    capacities = [math.floor(fractions.Fraction(str(percent)) * total / 100) for percent in PERCENTS]
    text = f"{n} {len(lines)} float\n" + "\n".join(lines) + "\n" + " ".join(map(str, weights)) + "\n" + \
        " ".join(map(str, capacities)) + "\n"
    return text, capacities


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=pathlib.Path, help="folder to write instances/ and best_known.csv to")
    parser.add_argument("--items", type=int, default=2000)
    parser.add_argument("--densities", type=int, nargs="+", default=(5, 10, 15, 25), help="edge densities, %%")
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    (arguments.out / "instances").mkdir(parents=True, exist_ok=True)
    rows = ["file,budget_index,budget_percent,budget,best_known_value"]
    for density in arguments.densities:
        rng = random.Random(f"{arguments.items}/{density}/{arguments.seed}")
        name = f"qkp_gen_{arguments.items}_{density}_{arguments.seed}.txt"
        text, capacities = instance_text(arguments.items, density, rng)
        (arguments.out / "instances" / name).write_text(text)
        for index in range(LISTED):
            rows.append(f"{name},{index},{PERCENTS[index]:g},{capacities[index]},")
    (arguments.out / "best_known.csv").write_text("\n".join(rows) + "\n")
    print(f"{len(arguments.densities)} files, {len(rows) - 1} instances in {arguments.out}")


if __name__ == "__main__":
    main()
