#!/usr/bin/env python3
"""zun verify at scale: writes N records (default 10^6) of a real molten_ka run,
then verifies them and reports time and peak memory, side by side with a
tenth as many records (memory should not follow the file) and with the same N
records ending in a bad line (refused before any run, after reading them all).

  host/bench/verify_bench.py [--build build] [--records N] [--jobs J] [--directory DIR]
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def real_record(zun, module, directory):
    out = directory / "one.jsonl"
    subprocess.run([str(zun), "batch", "--module", str(module), "--seeds", "1", "--out", str(out)],
                   capture_output=True, check=True)
    return json.loads(out.read_text())


def write_records(path, record, count, bad_last_line=False):
    """COUNT copies of RECORD, run 0's seed each time under its own index: each verifies as a match."""
    record = dict(record, seeds=count)
    head, tail = json.dumps(dict(record, index=0), separators=(",", ":")).split('"index":0', 1)
    with open(path, "w", buffering=1 << 20) as f:
        for index in range(count - 1 if bad_last_line else count):
            f.write(f'{head}"index":{index}{tail}\n')
        if bad_last_line:
            f.write(f'{head}"index":"last"{tail}\n')
    return path.stat().st_size


def peak_kib(pid):
    """The process's own peak resident memory so far (not its children's, nor that of the Python it was forked from)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    except (FileNotFoundError, StopIteration, ProcessLookupError):
        return 0


def measured(argv, stdout=subprocess.DEVNULL):
    """Wall seconds, the command's peak resident KiB (read as it runs), exit status and CPU seconds."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL)
    peak = 0
    while True:
        # A zombie still shows its figures until it is waited for.
        peak = max(peak, peak_kib(process.pid))
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid != 0:
            break
        time.sleep(0.01)
    return time.monotonic() - start, peak, os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--directory", help="where the record files go (default: a temporary directory)")
    args = parser.parse_args()
    zun = pathlib.Path(args.build) / "host" / "zun"
    module = pathlib.Path(args.build) / "algorithms" / "libmolten_ka.so"

    directory = pathlib.Path(tempfile.mkdtemp(prefix="zun-verify-bench-", dir=args.directory))
    try:
        record = real_record(zun, module, directory)
        rows = []
        for count, bad in ((args.records // 10, False), (args.records, False), (args.records, True)):
            path = directory / f"records.{count}.{'bad' if bad else 'good'}.jsonl"
            size = write_records(path, record, count, bad)
            seconds, peak_kib, status, _ = measured(
                [str(zun), "verify", "--module", str(module), "--record", str(path), "--jobs", str(args.jobs)])
            if status != (2 if bad else 0):
                sys.exit(f"zun verify of {path.name} ended with {status}")
            path.unlink()
            rows.append((count, bad, size, seconds, peak_kib))
            what = "ending in a bad line (refused)" if bad else "all match"
            print(f"{count:>9} records, {size / 1e6:7.1f} MB, {what:<31}: {seconds:7.1f} s, "
                  f"peak {peak_kib / 1024:6.1f} MiB ({peak_kib * 1024 / size:.3f} of the file)")
        small, large, bad = rows
        print(f"peak memory, {large[0]} records / {small[0]} records: {large[4] / small[4]:.2f}x "
              f"(the file: {large[2] / small[2]:.1f}x)")
        print(f"refused after reading all: peak {bad[4] / 1024:.1f} MiB, verify of all: {large[4] / 1024:.1f} MiB")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
