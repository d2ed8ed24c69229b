#!/usr/bin/env python3
"""Checks a built module's symbol tables: it exports exactly the seven names of the
module interface, takes no memory from the C or C++ heap, uses no std::string,
iostream or locale, initialises nothing lazily, and runs none of its own code at load.
Run: module_hygiene.py path/to/libmodule.so"""
import re
import subprocess
import sys

EXPORTS = {"entry_point", "help", "__fuel_remaining", "__runtime_signature",
           "__curr_memory_usage", "__total_memory_usage", "__max_memory_usage"}

# Imports that would mean memory outside the host's heap, state kept between
# calls, or library code that allocates from its own heap.
FORBIDDEN_IMPORTS = [
    (r"^_Zn[wa]m", "global operator new"),
    (r"^_Zd[la]Pv", "global operator delete"),
    (r"^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|strdup)$", "the C heap"),
    (r"^__cxa_guard_(acquire|release)$", "a function-local static initialised lazily"),
    (r"basic_string|__cxx11", "std::string"),
    (r"locale|ios_base|basic_ostream|basic_istream", "iostream or locale"),
]


def symbols(module, *flags):
    out = subprocess.run(["nm", *flags, module], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()]


def main(module):
    problems = []
    exported = set(symbols(module, "-D", "--defined-only"))
    if exported != EXPORTS:
        problems.append(f"exports {sorted(exported ^ EXPORTS)} differ from the interface's seven names")
    for name in symbols(module, "-D", "--undefined-only"):
        for pattern, what in FORBIDDEN_IMPORTS:
            if re.search(pattern, name):
                problems.append(f"imports {name}: {what}")
    for name in symbols(module):
        if name.startswith("_GLOBAL__sub_I") or name.startswith("__cxx_global_var_init"):
            problems.append(f"has a dynamic initialiser {name}, which would run at load")
    sections = subprocess.run(["readelf", "-SW", module], check=True, capture_output=True, text=True).stdout
    for line in sections.splitlines():
        match = re.search(r"\.init_array\s+\S+\s+\S+\s+\S+\s+([0-9a-f]+)", line)
        # crtbegin's frame_dummy is the platform's one entry.
        if match and int(match.group(1), 16) > 8:
            problems.append(f".init_array holds {int(match.group(1), 16) // 8} entries; only the platform's one is allowed")
    for problem in problems:
        print(f"{module}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
