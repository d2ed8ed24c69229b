#!/usr/bin/env python3
"""Checks a built module's symbol tables: it exports exactly the seven names of the
module interface, imports only what the import list allows (so it takes no memory
from the C heap and runs no library code outside its own metered code),
initialises nothing lazily, and runs none of its own code at load.
Run: module_hygiene.py IMPORT_LIST path/to/libmodule.so"""
import re
import subprocess
import sys

EXPORTS = {"entry_point", "help", "__fuel_remaining", "__runtime_signature",
           "__curr_memory_usage", "__total_memory_usage", "__max_memory_usage"}

# Why some imports that the list leaves out would be wrong, for a clearer report.
REASONS = [
    (r"^_Zn[wa]m|^_Zd[la]Pv", "the system's operator new or delete"),
    (r"^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|strdup)$", "the C heap"),
    (r"^(mem|str|bcmp)", "an unmetered C library function"),
    (r"^_Z|^__cxa_|^_Unwind_", "the system's C++ runtime"),
]


def allowed_imports(path):
    with open(path, encoding="utf-8") as f:
        return {name for line in f for name in line.split("#", 1)[0].split()}


def symbols(module, *flags):
    out = subprocess.run(["nm", *flags, module], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()]


def main(import_list, module):
    allowed = allowed_imports(import_list)
    problems = []
    exported = set(symbols(module, "-D", "--defined-only"))
    if exported != EXPORTS:
        problems.append(f"exports {sorted(exported ^ EXPORTS)} differ from the interface's seven names")
    for name in symbols(module, "-D", "--undefined-only"):
        if name not in allowed:
            why = next((what for pattern, what in REASONS if re.search(pattern, name)), "not in the import list")
            problems.append(f"imports {name}: {why}")
    for name in symbols(module):
        if name.startswith("_GLOBAL__sub_I") or name.startswith("__cxx_global_var_init"):
            problems.append(f"has a dynamic initialiser {name}, which would run at load")
        # The metered runtime defines the guard only when module code asks for it.
        if name == "__cxa_guard_acquire":
            problems.append("has a function-local static initialised lazily (__cxa_guard_acquire)")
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
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
