#!/usr/bin/env python3
"""zun merge at scale: writes N synthetic batch records (default 10^6) shaped like
a grasp_tabu run at item_count=500,nonzero_percent=25, spread over S shard files
(default 100, one per node), then merges them and reports time, throughput and
peak memory, with `cat` of the same files side by side as the floor; then the
same merge with --json (every distinct signature listed), and a batch resumed
from the merged file (every run recorded, so it reads the records and runs none).

  host/bench/merge_bench.py [--build build] [--against BUILD] [--records N] [--shards S] [--directory DIR]
"""

import argparse
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from verify_bench import measured

ROOT = pathlib.Path(__file__).resolve().parents[2]
TRACK = "item_count=500,nonzero_percent=25"


def template_record(zun, module, records):
    """One real run's record, as a format string for the fields that differ from run to run."""
    run = subprocess.run([str(zun), "run", "--module", str(module), "--track", TRACK, "--fuel", "100000000", "--json"],
                         capture_output=True, text=True, check=True)
    record = {"index": 0, "seeds": records, "base_seed": "0" * 64, **json.loads(run.stdout)}
    varying = ["index", "seed", "fuel_remaining", "fuel_used", "runtime_signature", "best_value", "wall_seconds"]
    for key in varying:
        record[key] = f"@{key}@"
    text = json.dumps(record, separators=(",", ":")).replace("{", "{{").replace("}", "}}")
    for key in varying:
        quoted = key == "seed"
        text = text.replace(f'"@{key}@"', ('"{' + key + '}"') if quoted else ("{" + key + "}"))
    return text + "\n"


def write_shards(directory, template, records, shards):
    files = [open(directory / f"runs.{k}.jsonl", "w", buffering=1 << 20) for k in range(shards)]
    base = bytes(32)
    for index in range(records):
        budget = 100_000_000
        used = 50_000_000 + (index * 7919) % 50_000_000
        files[index % shards].write(template.format(
            index=index, seed=hashlib.sha256(base + index.to_bytes(8, "little")).hexdigest(),
            fuel_remaining=budget - used, fuel_used=used, runtime_signature=(index * 0x9E3779B97F4A7C15) % 2**64,
            best_value=100_000 + (index * 31) % 5_000, wall_seconds=0.5))
    for f in files:
        f.close()
    return sorted(directory.glob("runs.*.jsonl"))


def timed(argv, stdout):
    """Wall seconds, the command's peak resident KiB and its CPU seconds; a failure ends the bench."""
    seconds, peak, status, cpu = measured(argv, stdout)
    if status != 0:
        sys.exit(f"{' '.join(argv[:2])} ended with status {status}")
    return seconds, peak, cpu


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def measure(zun, module, shards, records, directory):
    """Each command's (wall seconds, peak KiB, CPU seconds), and what it printed and wrote."""
    figures, outputs = {}, {}
    merged = directory / "all.jsonl"
    for name, extra in (("merge", []), ("merge --json", ["--json"])):
        out = directory / "merge.out"
        with open(out, "w") as stdout:
            figures[name] = timed([str(zun), "merge", str(merged), *map(str, shards), *extra], stdout=stdout)
        outputs[name] = out.read_text()
        outputs[name + " file"] = digest(merged)
    with open(os.devnull, "w") as null:
        figures["batch resume"] = timed([str(zun), "batch", "--module", str(module), "--track", TRACK, "--fuel",
                                         "100000000", "--seeds", str(records), "--out", str(merged)], stdout=null)
    merged.unlink()
    return figures, outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--against", help="another build whose zun runs the same commands in turn, for ratios")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--shards", type=int, default=100)
    parser.add_argument("--directory", help="where the shard files go (default: a temporary directory)")
    args = parser.parse_args()
    zun = pathlib.Path(args.build) / "host" / "zun"
    module = pathlib.Path(args.build) / "algorithms" / "libgrasp_tabu.so"

    directory = pathlib.Path(tempfile.mkdtemp(prefix="zun-merge-bench-", dir=args.directory))
    try:
        start = time.monotonic()
        shards = write_shards(directory, template_record(zun, module, args.records), args.records, args.shards)
        total = sum(f.stat().st_size for f in shards)
        print(f"wrote {args.records} records in {len(shards)} shard files: {total / 1e9:.2f} GB, "
              f"{total / args.records:.0f} bytes per record ({time.monotonic() - start:.1f} s)")
        # cat first: every command then reads from the page cache.
        cat_seconds, _, _ = timed(["cat", *map(str, shards)], stdout=open(directory / "cat.jsonl", "w"))
        (directory / "cat.jsonl").unlink()
        print(f"cat of the same files: {cat_seconds:.2f} s")

        figures, outputs = measure(zun, module, shards, args.records, directory)
        for name, (seconds, peak, cpu) in figures.items():
            print(f"zun {name}: {seconds:.2f} s ({cpu:.2f} s CPU), {args.records / seconds / 1e3:.0f}k records/s, "
                  f"peak memory {peak / 1024:.0f} MiB ({peak * 1024 / args.records:.1f} bytes per record)"
                  + (f", {seconds / cat_seconds:.1f}x cat" if name == "merge" else ""), flush=True)
        if args.against:
            other, other_outputs = measure(pathlib.Path(args.against) / "host" / "zun", module, shards, args.records,
                                           directory)
            for name, (seconds, peak, cpu) in figures.items():
                o_seconds, o_peak, o_cpu = other[name]
                print(f"--against zun {name}: {o_seconds:.2f} s ({o_cpu:.2f} s CPU), peak memory {o_peak / 1024:.0f} "
                      f"MiB; this build's time {seconds / o_seconds:.2f}x, CPU {cpu / o_cpu:.2f}x, "
                      f"peak {peak / o_peak:.2f}x")
            for name in outputs:
                print(f"{name}: {'the same' if outputs[name] == other_outputs[name] else 'DIFFERENT'} as --against's")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
