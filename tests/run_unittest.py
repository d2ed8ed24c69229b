#!/usr/bin/env python3
"""Runs Python test modules as `python3 -m unittest -v NAMES...` does, but ends
with exit status 77 when any test was skipped and none failed, so that ctest
(SKIP_RETURN_CODE 77) shows the test as skipped instead of passed.
Run: run_unittest.py MODULE[.CLASS[.TEST]]..."""
import sys
import unittest

SKIPPED = 77


def main(names):
    sys.path.insert(0, ".")
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no tests ran", file=sys.stderr)
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print(f"skipped: {test.id()}: {reason}", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
