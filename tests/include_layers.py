#!/usr/bin/env python3
# The top-level folders are layers, and an #include points only down: it fails
# on any include of a higher layer's file, and on an include path that files in
# two folders could answer (a prefix must say which folder it comes from).
#   tests/include_layers.py SOURCE_DIR
import collections
import pathlib
import re
import subprocess
import sys

# Bottom first. A folder may include its own files and those of the folders before it.
LAYERS = [
    "include",     # the C interface between hosts and modules
    "metering",    # fuel and signature runtime, memory accounting, the pass, the module's C heap
    "foundation",  # error reports, panics, text helpers, the JSON reader
    "challenges",  # the knapsack challenge library and its text forms
    "algorithms",  # the algorithm hooks, seeded_hasher, molten_ka, grasp_tabu
    "module",      # the module boundary: entry_point and help
    "host",        # the host tooling
    "tests",       # what crosses subsystems
]
# Test, benchmark and fuzzing code stands above the code it drives: it may take
# the host's allocator or build a module. Product code never includes it.
HARNESS = {"tests", "bench", "fuzz"}
SOURCE_SUFFIXES = {".c", ".h", ".cpp", ".hpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def source_files(root):
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "--cached", "--others", "--exclude-standard"],
                                capture_output=True, text=True, check=True).stdout.split("\n")
        paths = [pathlib.PurePosixPath(p) for p in listed if p]
    except (OSError, subprocess.CalledProcessError):
        # Not a git checkout: the layers' own folders only.
        paths = [pathlib.PurePosixPath(p.relative_to(root).as_posix())
                 for layer in LAYERS for p in (root / layer).rglob("*") if p.is_file()]
    return [p for p in paths if p.suffix in SOURCE_SUFFIXES and (root / p).is_file()]


def is_harness(path):
    return any(part in HARNESS for part in path.parts[1:-1])


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    files = source_files(root)
    problems = []
    for folder in sorted({p.parts[0] for p in files if len(p.parts) > 1} - set(LAYERS)):
        problems.append(f"{folder}/ holds sources but has no place in the layer order of {__file__}")

    # Every trailing part of every path, for includes resolved through an include root.
    by_tail = collections.defaultdict(list)
    for path in files:
        for start in range(1, len(path.parts)):
            by_tail["/".join(path.parts[start:])].append(path)
    known = set(files)

    checked = 0
    prefixes = collections.defaultdict(set)  # an include root's first folder: the layers it leads to
    for path in files:
        if path.parts[0] not in LAYERS:
            continue
        layer = LAYERS.index(path.parts[0])
        text = (root / path).read_text(errors="replace")
        for number, line in enumerate(text.split("\n"), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            # Beside the including file first, as the compiler looks for a quoted name.
            beside = (root / path.parent / name).resolve()
            if beside.is_relative_to(root) and pathlib.PurePosixPath(beside.relative_to(root).as_posix()) in known:
                targets = [pathlib.PurePosixPath(beside.relative_to(root).as_posix())]
            else:
                # Through an include root; none: a system header, or one generated in the build tree.
                targets = by_tail.get(name, []) if "/" in name else []
                for target in targets:
                    prefixes[name.split("/")[0]].add(target.parts[0])
            if not targets:
                continue
            checked += 1
            where = f"{path}:{number}: #include \"{name}\""
            if len({t.parts[0] for t in targets}) > 1:
                problems.append(f"{where} could be any of {', '.join(map(str, targets))}: "
                                "one prefix, one folder")
                continue
            target = targets[0]
            if is_harness(path):
                continue
            if is_harness(target):
                problems.append(f"{where} is test code ({target}), which product code never includes")
            elif target.parts[0] in LAYERS and LAYERS.index(target.parts[0]) > layer:
                problems.append(f"{where} points up: {target.parts[0]}/ is above {path.parts[0]}/ "
                                f"(order: {' < '.join(LAYERS)})")

    for prefix, folders in sorted(prefixes.items()):
        if len(folders) > 1:
            problems.append(f"the prefix {prefix}/ leads into {', '.join(sorted(folders))}: one prefix, one folder")
    for problem in problems:
        print(problem)
    print(f"{checked} includes of the project's own files in {len(files)} sources; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
