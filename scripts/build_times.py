#!/usr/bin/env python3
"""Where a clean build's time goes, from Ninja's own records.

  scripts/build_times.py BUILD_DIR [--top N]

Reads BUILD_DIR/.ninja_log of a clean build and the build graph
(ninja -t query), and those of every ExternalProject build found below it
(any .ninja_log in a subfolder). Prints:
  - the edges' total time by target (CMakeFiles/T.dir, or the file's folder),
    a fair guess at CPU, as nearly every edge runs one single-threaded process;
  - the path that ended the build: from the last edge to finish, each step back
    is the input that finished last, with the time it waited for a free slot;
  - the longest chain of edge times through the graph, what the build would
    take with unlimited slots;
  - for an ExternalProject, the same of its inner build, and its configure step.
"""
import argparse
import collections
import os
import re
import subprocess
import sys


def read_log(path):
    """Output -> (start_ms, end_ms, command hash) from a .ninja_log."""
    entries = []
    with open(path) as log:
        header = log.readline()
        if not header.startswith("# ninja log"):
            sys.exit(f"{path}: not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 5:
                entries.append((int(fields[0]), int(fields[1]), fields[3], fields[4]))
    # A clean build: every entry counts (an ExternalProject's steps are
    # separate runs of its Ninja into the one log); a later entry of an
    # output replaces an earlier one.
    times = {}
    for start, end, output, command in entries:
        times[output] = (start, end, command)
    return times


def read_graph(build_dir, outputs):
    """Output -> set of its inputs (explicit, implicit and order-only), for
    OUTPUTS and every node they reach, from ninja -t query."""
    inputs = {}
    pending = set(outputs)
    while pending:
        batch = sorted(pending)[:400]
        pending -= set(batch)
        text = subprocess.run(["ninja", "-C", build_dir, "-t", "query", *batch],
                              capture_output=True, text=True).stdout
        node = None
        section = None
        for line in text.splitlines():
            if not line.startswith(" "):
                node = line.rstrip(":")
                inputs.setdefault(node, set())
            elif line.startswith("  input:"):
                section = "input"
            elif line.startswith("  outputs:"):
                section = "outputs"
            elif section == "input" and node is not None:
                item = line.strip().lstrip("|").strip()
                inputs[node].add(item)
                if item not in inputs:
                    pending.add(item)
        for item in batch:
            inputs.setdefault(item, set())
    return inputs


def target_of(output):
    if "/include/c++/v1" in output or output.startswith("include/c++/v1"):
        return "(libc++ headers copied)"
    match = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if match:
        return match.group(1)
    match = re.search(r"([^/]+)-prefix/src/\1-stamp/\1-(\w+)$", output)
    if match:
        return f"{match.group(1)} ({match.group(2)} step)"
    return os.path.dirname(output) or output


def seconds(ms):
    return f"{ms / 1000:7.1f}"


def by_target(times, top):
    total = collections.Counter()
    count = collections.Counter()
    seen = set()
    for output, (start, end, command) in sorted(times.items()):
        if (start, end, command) in seen:  # one edge, several outputs
            continue
        seen.add((start, end, command))
        total[target_of(output)] += end - start
        count[target_of(output)] += 1
    print(f"  sum of edge times {sum(total.values()) / 1000:.1f} s over {sum(count.values())} edges")
    for name, ms in total.most_common(top):
        print(f"  {seconds(ms)} s  {count[name]:4d}  {name}")


def timed_inputs(output, inputs, times, seen=None):
    """The timed edges OUTPUT waits on, looking through phony and source nodes."""
    seen = set() if seen is None else seen
    found = set()
    for item in inputs.get(output, ()):
        if item in seen:
            continue
        seen.add(item)
        if item in times:
            found.add(item)
        else:
            found |= timed_inputs(item, inputs, times, seen)
    return found


def ending_path(times, inputs):
    output = max(times, key=lambda o: times[o][1])
    path = []
    while output:
        path.append(output)
        before = timed_inputs(output, inputs, times)
        output = max(before, key=lambda o: times[o][1]) if before else None
    path.reverse()
    print("  the path that ended the build (start, time, waited for a slot):")
    previous_end = 0
    for output in path:
        start, end, _ = times[output]
        print(f"  {seconds(start)} {seconds(end - start)} {seconds(start - previous_end)}  {output}")
        previous_end = end


def longest_chain(times, inputs):
    memo = {}

    def chain(output):
        if output in memo:
            return memo[output]
        memo[output] = (0, [])  # breaks a cycle, if the graph had one
        best = (0, [])
        for item in timed_inputs(output, inputs, times):
            candidate = chain(item)
            if candidate[0] > best[0]:
                best = candidate
        start, end, _ = times.get(output, (0, 0, None))
        memo[output] = (best[0] + end - start, best[1] + [output])
        return memo[output]

    sys.setrecursionlimit(100000)
    length, path = max((chain(o) for o in times), key=lambda c: c[0])
    print(f"  longest chain of edge times: {length / 1000:.1f} s")
    for output in path:
        start, end, _ = times[output]
        print(f"  {seconds(end - start)}  {output}")


def report(build_dir, top):
    times = read_log(os.path.join(build_dir, ".ninja_log"))
    if not times:
        return
    span = max(t[1] for t in times.values()) - min(t[0] for t in times.values())
    print(f"== {build_dir}: {span / 1000:.1f} s from first edge start to last edge end")
    by_target(times, top)
    inputs = read_graph(build_dir, times)
    ending_path(times, inputs)
    longest_chain(times, inputs)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    report(args.build_dir, args.top)
    for root, dirs, files in os.walk(args.build_dir):
        if root != args.build_dir and ".ninja_log" in files:
            report(root, args.top)
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
    # ExternalProject configure steps: their duration from the outer log above;
    # their own log says what they ran.
    for root, _, files in os.walk(args.build_dir):
        for name in files:
            if name.endswith("-configure-out.log"):
                print(f"configure log: {os.path.join(root, name)}")


if __name__ == "__main__":
    main()
