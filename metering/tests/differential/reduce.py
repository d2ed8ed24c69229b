#!/usr/bin/env python3
"""Shrinks a failing differential case by deleting lines while it fails alike.

  reduce.py SOURCE OUTPUT [--config PATH]

Deletes ever smaller runs of lines (delta debugging over lines, which suits
the generator's one statement a line) and keeps a deletion when the case
still fails with the same kind and, for a build failure, the same first error.
A deletion that leaves undefined behaviour the compiler can see (a path off
the end of a function, an uninitialised read) is refused. The inputs are those of a "file" case, so OUTPUT can be listed as one.
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cfg_generator  # noqa: E402
import differential  # noqa: E402
from run_random import DEFAULT_CONFIG  # noqa: E402


SOUNDNESS = ["-Werror=return-type", "-Werror=uninitialized", "-Werror=sometimes-uninitialized",
             "-Werror=implicit-function-declaration"]


def signature(outcome):
    if outcome.ok:
        return None
    if outcome.kind == "build-failed":
        variant = outcome.detail.split(":", 1)[0]
        lines = [line for line in outcome.detail.splitlines() if "error" in line]
        return outcome.kind, variant, lines[1] if len(lines) > 1 else ""
    return (outcome.kind,)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source")
    parser.add_argument("output")
    parser.add_argument("--config", default=DEFAULT_CONFIG)
    args = parser.parse_args()
    config = differential.load_config(args.config)
    cxx = args.source.endswith(".cpp")
    inputs = cfg_generator.inputs(0)

    with tempfile.TemporaryDirectory(prefix="zun-reduce-") as work:
        def outcome_of(lines):
            source = os.path.join(work, "case.cpp" if cxx else "case.c")
            with open(source, "w") as f:
                f.write("".join(lines))
            compiler = config["cxx"] if cxx else config["cc"]
            if subprocess.run([compiler, "-fsyntax-only", *SOUNDNESS, source], capture_output=True).returncode:
                return None
            return signature(differential.check(config, source, cxx, inputs, os.path.join(work, "build")))

        with open(args.source) as f:
            lines = f.readlines()
        wanted = outcome_of(lines)
        if wanted is None or wanted[0] == "skipped":
            sys.exit(f"{args.source} does not fail on the file inputs")
        print(f"reducing {len(lines)} lines failing as {wanted}", flush=True)
        chunk = len(lines) // 2
        while chunk >= 1:
            start = 0
            while start < len(lines):
                candidate = lines[:start] + lines[start + chunk:]
                if outcome_of(candidate) == wanted:
                    lines = candidate
                    print(f"  {len(lines)} lines", flush=True)
                else:
                    start += chunk
            chunk //= 2
        with open(args.output, "w") as f:
            f.write("".join(lines))
        print(f"{len(lines)} lines in {args.output}")


if __name__ == "__main__":
    main()
