#!/usr/bin/env python3
"""What the module check costs, side by side in one run (interleaved, median
of --repeat):
  - at load: `zun run` of molten_ka with the runner that checks (its verdict
    kept, as every run after a module's first finds it; with only the build
    step's verdict, as the first run of a module built by the kit; and with
    no verdict, as the first run of a module from elsewhere) against the
    runner built without the check (host/tests/unchecked_runner), as ratios
    of wall time;
  - at build: zun-module-check, the step of every module's build, on each
    module of the tree, in seconds.

  host/bench/module_check_bench.py [--build build] [--repeat 41]
"""

import argparse
import hashlib
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def verdict_files(module):
    """The runner's verdict, by the file's identity, and the build step's, by its digest."""
    info = os.stat(module)
    folder = pathlib.Path(os.environ["ZUN_CACHE_DIR"], "module-checks")
    digest = hashlib.sha256(module.read_bytes()).hexdigest()
    return folder / f"{info.st_dev:x}-{info.st_ino:x}", folder / f"sha256-{digest}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--repeat", type=int, default=41)
    args = parser.parse_args()
    # A cache of its own: the user's verdicts and digests stay as they were.
    cache = tempfile.TemporaryDirectory(prefix="zun-check-bench-")
    os.environ["ZUN_CACHE_DIR"] = cache.name
    build = pathlib.Path(args.build)
    module = build / "algorithms/libmolten_ka.so"
    run = ["run", "--module", str(module)]
    checked, unchecked = build / "host/zun", build / "host/tests/unchecked_runner/zun"
    checker = build / "host/zun-module-check"
    imports = ROOT / "cmake/module_imports.list"
    by_identity, by_digest = verdict_files(module)

    times = {"unchecked": [], "checked, verdict kept": [], "checked, build's verdict": [], "checked, first run": []}
    timed([str(checked), *run])  # the verdict, and warm caches
    subprocess.run([str(checker), "--imports", str(imports), str(module)], check=True, stdout=subprocess.DEVNULL)
    build_verdict = by_digest.read_bytes()
    for _ in range(args.repeat):
        times["unchecked"].append(timed([str(unchecked), *run]))
        times["checked, verdict kept"].append(timed([str(checked), *run]))
        by_identity.unlink(missing_ok=True)
        times["checked, build's verdict"].append(timed([str(checked), *run]))
        by_identity.unlink(missing_ok=True)
        by_digest.unlink(missing_ok=True)
        times["checked, first run"].append(timed([str(checked), *run]))
        by_digest.write_bytes(build_verdict)
    base = statistics.median(times["unchecked"])
    print(f"zun run of molten_ka, median of {args.repeat}:")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"  {name:24} {median * 1e3:7.2f} ms  {median / base:5.3f}x")

    modules = sorted(p for p in build.glob("**/lib*.so") if "_deps" not in p.parts and "cheat" not in p.name
                     and "cxx_runtime" not in p.parts and "package_test" not in p.parts and "second_tree" not in p.parts)
    worst = (0.0, None)
    for path in modules:
        seconds = min(timed_allowing_refusal([str(checker), "--imports", str(imports), str(path)]) for _ in range(3))
        worst = max(worst, (seconds, path.name))
    print(f"zun-module-check on {len(modules)} libraries: at most {worst[0]:.3f} s ({worst[1]})")


def timed_allowing_refusal(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
