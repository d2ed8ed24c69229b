#!/usr/bin/env python3
# Checks that the metered challenge library, which goes into modules, refers to
# no heap, string, stream or exception-throwing symbol of its own.
#   library_hygiene.py <nm> <libzun_challenges_metered.a>
import re
import subprocess
import sys

FORBIDDEN = [
    r"^(malloc|calloc|realloc|free|posix_memalign|aligned_alloc)$",
    r"^operator (new|delete)",
    r"__cxa_throw|__cxa_allocate_exception|std::__throw_",
    r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
    r"std::ios_base|std::basic_ostream|std::locale",
]


def main():
    nm, library = sys.argv[1], sys.argv[2]
    listing = subprocess.run([nm, "-C", "--undefined-only", library], capture_output=True, text=True, check=True)
    symbols = {line.split(" U ", 1)[1].strip() for line in listing.stdout.splitlines() if " U " in line}
    bad = sorted(s for s in symbols if any(re.search(p, s) for p in FORBIDDEN))
    for symbol in bad:
        print("forbidden reference:", symbol)
    print("%d undefined symbols, %d forbidden" % (len(symbols), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
