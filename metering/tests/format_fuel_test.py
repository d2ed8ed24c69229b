#!/usr/bin/env python3
"""Formatting costs fuel in proportion to the bytes formatted: 10^6 snprintf
calls padded to a width, at three widths.

  format_fuel_test.py ZUN FORMAT_FIXTURE.so
"""
import json
import subprocess
import sys
import unittest


def fuel_used(width):
    done = subprocess.run([ZUN, "run", "--json", "--module", MODULE, "--fuel", str(10**12),
                           "--track", f"item_count={width},nonzero_percent=50"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    record = json.loads(done.stdout)
    assert record["outcome"] == "success", record
    return record["fuel_used"]


class FormattingFuel(unittest.TestCase):
    def test_fuel_grows_with_the_bytes_formatted(self):
        narrow, middle, wide = fuel_used(8), fuel_used(40), fuel_used(168)
        # Per byte past the number's own digits (at most 6 of them), alike at
        # both steps: 10^6 calls each 32, then 128 bytes wider.
        first, second = (middle - narrow) / 32e6, (wide - middle) / 128e6
        self.assertGreaterEqual(first, 1)
        self.assertAlmostEqual(first, second, delta=0.25 * first)


if __name__ == "__main__":
    ZUN, MODULE = sys.argv[1], sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(FormattingFuel)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
