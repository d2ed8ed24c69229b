#!/usr/bin/env python3
"""Differential testing of the metering pass on generated programs.

  run_random.py --count N [--generator cfg|csmith] [--first-seed S]
  run_random.py --cases FILE... [--expect-fault]
  either with [--check all|each|DERIVATION [--break-derivation DERIVATION]]

Each case is built plain, metered per block and metered in the default mode
(differential.py); the builds must agree. --count runs N fresh seeds of one
generator (random control-flow graphs, or csmith's random C programs); --cases
runs the cases a file lists, one a line: "cfg SEED", "csmith SEED" or
"file PATH" (relative to this folder), then for a known fault the kind of
failure it shows, then an optional "# note". With
--expect-fault every listed case must still fail: the list documents faults
of today's pass, and a case that passes is reported so that it moves over to
the cases that must pass. Failing cases are kept under --keep (default
./differential-failures). A csmith program whose plain build runs too long or
crashes, or in which the optimiser found undefined behaviour (code made
unreachable), is skipped and counted as such. Exit status 0 when all went as
expected, 1 otherwise, 77 when csmith is needed and not installed.

--check adds check-mode builds of each case, which must meter as the default
build does and whose every derived count must equal the plain counter as
the program runs: with every derivation (all), with each alone and then all
(each), or with one alone. --break-derivation makes that derivation count one
too many in the check builds: every case that it reaches must then fail,
naming it (check-failed).
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cfg_generator  # noqa: E402
import differential  # noqa: E402

DEFAULT_CONFIG = os.path.join(HERE, "..", "..", "..", "build", "metering", "tests", "differential", "config.json")
CSMITH_INCLUDE = "/usr/include/csmith"
# Programs of a few hundred to a few thousand lines, whose loops mostly end
# soon; the plain run's time limit skips the rest.
CSMITH_OPTIONS = ["--max-funcs", "6", "--max-block-depth", "4"]
CSMITH_PLAIN_TIMEOUT = 5
SKIPPED = 77

# Renames csmith's main and exports it as the one function of the interface.
CSMITH_DRIVER = """\
#define main zun_csmith_main
#include "{program}"
#undef main
__attribute__((visibility("default"))) uint32_t zun_diff_functions(void) {{ return 1; }}
__attribute__((visibility("default"))) uint64_t zun_diff_call(uint32_t function, uint64_t input) {{
  char name[] = "csmith";
  char *argv[] = {{name, 0}};
  (void)function;
  (void)input;
  return (uint64_t)zun_csmith_main(1, argv);
}}
"""


def read_cases(path):
    cases = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) not in (2, 3) or fields[0] not in ("cfg", "csmith", "file"):
                sys.exit(f"{path}:{number}: expected 'cfg SEED', 'csmith SEED' or 'file PATH', "
                         "then the kind of failure expected, if any")
            cases.append((fields[0], fields[1], fields[2] if len(fields) == 3 else None))
    return cases


def prepare(kind, ident, work):
    """(source, is C++, inputs, plain time limit, extra compile options) of one case."""
    if kind == "cfg":
        seed = int(ident)
        text, cxx = cfg_generator.generate(seed)
        source = os.path.join(work, f"cfg_{seed}.{'cpp' if cxx else 'c'}")
        with open(source, "w") as f:
            f.write(text)
        return source, cxx, cfg_generator.inputs(seed), differential.HOST_TIMEOUT, ()
    if kind == "csmith":
        program = os.path.join(work, f"csmith_{ident}.c")
        # In the case's own folder: csmith writes its platform.info where it
        # runs, and cases run side by side.
        with open(program, "w") as f:
            subprocess.run(["csmith", "--seed", ident, *CSMITH_OPTIONS], stdout=f, check=True, cwd=work)
        source = os.path.join(work, f"csmith_{ident}_driver.c")
        with open(source, "w") as f:
            f.write(CSMITH_DRIVER.format(program=os.path.basename(program)))
        return source, False, [0], CSMITH_PLAIN_TIMEOUT, ("-I", CSMITH_INCLUDE)
    source = os.path.join(HERE, ident)
    return source, source.endswith(".cpp"), cfg_generator.inputs(0), differential.HOST_TIMEOUT, ()


def run_case(config, case, keep_into, checks=None):
    kind, ident, _ = case
    with tempfile.TemporaryDirectory(prefix="zun-differential-") as work:
        source, cxx, inputs, plain_timeout, extra = prepare(kind, ident, work)
        outcome = differential.check(config, source, cxx, inputs, os.path.join(work, "build"), plain_timeout, extra,
                                     trust_plain=kind != "csmith", checks=checks)
        kept = None
        if not outcome.ok and outcome.kind != "skipped" and keep_into:
            kept = differential.keep(outcome, source, keep_into, f"{kind}_{os.path.basename(ident)}")
            if kind == "csmith":
                shutil.copy(os.path.join(work, f"csmith_{ident}.c"), kept)
        return case, outcome, kept


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", default=DEFAULT_CONFIG, help="the build tree's differential config.json")
    parser.add_argument("--generator", choices=["cfg", "csmith"], default="cfg")
    parser.add_argument("--count", type=int, help="fresh seeds to run")
    parser.add_argument("--first-seed", type=int, help="the first of the --count seeds (default: random)")
    parser.add_argument("--cases", nargs="+", default=[], help="files of cases to run")
    parser.add_argument("--expect-fault", action="store_true", help="every case must fail")
    parser.add_argument("--keep", default="differential-failures", help="where failing cases go ('' for nowhere)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--quiet", action="store_true", help="print failures and the summary only")
    parser.add_argument("--check", choices=["all", "each", *differential.DERIVATIONS],
                        help="add check-mode builds: every derivation, each alone then all, or one alone")
    parser.add_argument("--break-derivation", choices=differential.DERIVATIONS,
                        help="with --check: that derivation counts one too many, which check mode must catch")
    args = parser.parse_args()
    if args.break_derivation and not args.check:
        parser.error("--break-derivation needs --check")
    checks = differential.check_settings(args.check, args.break_derivation) if args.check else None

    cases = [case for path in args.cases for case in read_cases(path)]
    if args.count:
        first = args.first_seed if args.first_seed is not None else random.randrange(1 << 31)
        cases += [(args.generator, str(seed), None) for seed in range(first, first + args.count)]
    if not cases:
        if args.cases:
            sys.exit(f"no cases listed in {', '.join(args.cases)}")
        parser.error("nothing to run: give --count or --cases")
    if any(case[0] == "csmith" for case in cases) and not (shutil.which("csmith") and os.path.isdir(CSMITH_INCLUDE)):
        print("csmith is not installed (Debian: csmith, libcsmith-dev): skipping the csmith cases")
        return SKIPPED
    config = differential.load_config(args.config)

    tally = {}
    unexpected = []
    compared = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for case, outcome, kept in pool.map(lambda c: run_case(config, c, args.keep, checks), cases):
            name = " ".join(case[:2])
            expected = case[2]
            verdict = "passed" if outcome.ok else outcome.kind
            if outcome.kind == "skipped":
                verdict += f" ({outcome.detail})"
            tally[verdict] = tally.get(verdict, 0) + 1
            failed = not outcome.ok and outcome.kind != "skipped"
            compared += outcome.kind != "skipped"
            if args.expect_fault and not failed:
                unexpected.append(name)
                print(f"{name}: now passes (fault fixed?): move it from the known faults to the passing cases")
            elif args.expect_fault and expected and outcome.kind != expected:
                unexpected.append(name)
                print(f"{name}: {outcome.kind}, not {expected} as known\n{outcome.detail}")
            elif args.expect_fault and args.break_derivation and f"derivation {args.break_derivation} " not in outcome.detail:
                unexpected.append(name)
                print(f"{name}: the check does not name the broken derivation {args.break_derivation}\n{outcome.detail}")
            elif failed and not args.expect_fault:
                unexpected.append(name)
                print(f"{name}: {outcome.kind}\n{outcome.detail}" + (f"\n  kept in {kept}" if kept else ""))
            elif not args.quiet:
                print(f"{name}: {verdict}" + (" (known fault)" if args.expect_fault else ""), flush=True)
    summary = ", ".join(f"{count} {verdict}" for verdict, count in sorted(tally.items()))
    print(f"{len(cases)} cases: {summary}")
    if compared == 0:
        # Every case skipped: nothing was checked, which must not read as a pass.
        print("no case was compared")
        return 1
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
