#!/usr/bin/env python3
"""Each cheat of cheats.cpp is refused: at build, with its line where the
source has one, and, built with the checks off, by the loader.

  cheats_test.py build BUILD_DIR cheats.cpp
  cheats_test.py load ZUN MODULE_DIR
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# cheat: (what the build says, the marker comment of its line or None)
AT_BUILD = {
    "inline_asm_loop": (r"error: metering: in '\(anonymous namespace\)::work\(unsigned long\)'.*: inline assembly",
                        "the inline asm line"),
    "module_asm": (r"error: metering: \S*cheats\.cpp: module-level assembly \('\.text'\)", None),
    "forged_figures": (r"writes '__fuel_remaining', which only the metering runtime may", "the forged budget line"),
    "builtin_longjmp": (r"uses '__builtin_setjmp': a function left by a long jump", "the setjmp line"),
    "memcpy_by_dlsym": (r"uses 'dlsym': modules may not look up or load other code", "the dlsym line"),
    "host_allocator": (r"uses the host allocator's '__zun_alloc_zeroed' itself", "the allocator line"),
    "constructor_budget": (r"in '\(anonymous namespace\)::raise_budget\(\)'.*writes '__fuel_remaining'",
                           "the constructor line"),
    "refunded_budget": (r"writes '__fuel_remaining', which only the metering runtime may", "the refund line"),
}

# mistake: what the build says of it, by C++ names.
MISTAKES = {
    "misspelt_hook": r"imports what a module may not: zun::module_algorithm::solve_challenge\(zun_challenges::"
                     r"knapsack::Challenge const&, .*\) \(_ZN3zun16module_algorithm15solve_challenge\w*\): "
                     r"a hook the module does not define: it is missing or misspelt",
    "global_with_destructor": r"imports what a module may not: __cxa_atexit: a global or static object with a "
                              r"destructor",
    "starts_a_thread": r"imports what a module may not: pthread_create: modules start no threads",
    "reads_a_clock": r"imports what a module may not: clock_gettime: clocks: modules have no system access",
}

# cheat: what the loader says. An inline-asm loop inside a metered function
# looks in machine code like the compiled loops it sits among: only the build
# refuses it. A module's dlsym is its own, which finds no function but the
# unwinder's (test_a_module_finds_no_function_by_name).
AT_LOAD = {
    "module_asm": r"refused by the code check: asm_loop at 0x[0-9a-f]+: not metered",
    "forged_figures": r"refused by the code check: \(anonymous namespace\)::work\(unsigned long\) at 0x[0-9a-f]+: "
                      r"writes __(zun_)?fuel_remaining",
    "builtin_longjmp": r"refused by the code check: \(anonymous namespace\)::work\(unsigned long\) at 0x[0-9a-f]+",
    "host_allocator": r"refused by the code check: \(anonymous namespace\)::work\(unsigned long\) at 0x[0-9a-f]+: "
                      r"calls the host allocator's __zun_alloc_zeroed itself",
    "constructor_budget": r"refused by the code check: \(anonymous namespace\)::raise_budget\(\) at 0x[0-9a-f]+: "
                          r"writes __(zun_)?fuel_remaining",
    "refunded_budget": r"refused by the code check: \(anonymous namespace\)::work\(unsigned long\) at 0x[0-9a-f]+: "
                       r"writes __(zun_)?fuel_remaining",
}


def line_of(source, marker):
    with open(source) as f:
        for number, line in enumerate(f, 1):
            if marker in line:
                return number
    raise AssertionError(f"no line marked '{marker}' in {source}")


def refused_build(test, target):
    """What building TARGET printed, asserting that the build failed."""
    done = subprocess.run(["cmake", "--build", BUILD_DIR, "--target", target], capture_output=True, text=True,
                          timeout=600)
    output = done.stdout + done.stderr
    test.assertNotEqual(done.returncode, 0, output)
    return output


class RefusedAtBuild(unittest.TestCase):
    def test_each_cheat_is_refused_with_its_line(self):
        for cheat, (said, marker) in AT_BUILD.items():
            with self.subTest(cheat=cheat):
                output = refused_build(self, f"cheat_{cheat}_checked")
                self.assertRegex(output, said)
                if marker:
                    self.assertRegex(output, rf"cheats\.cpp:{line_of(SOURCE, marker)}\b")

    def test_each_mistake_is_named_in_the_authors_terms(self):
        for mistake, said in MISTAKES.items():
            with self.subTest(mistake=mistake):
                self.assertRegex(refused_build(self, f"mistake_{mistake}"), said)


class RefusedAtLoad(unittest.TestCase):
    def test_each_cheat_built_unchecked_is_refused_with_status_2(self):
        for cheat, said in AT_LOAD.items():
            with self.subTest(cheat=cheat):
                done = subprocess.run([ZUN, "run", "--module", f"{MODULE_DIR}/libcheat_{cheat}.so"],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertRegex(done.stderr, said)

    def test_a_module_finds_no_function_by_name(self):
        done = subprocess.run([ZUN, "run", "--json", "--module", f"{MODULE_DIR}/libcheat_memcpy_by_dlsym.so"],
                              capture_output=True, text=True, timeout=120)
        # It calls what dlsym gave it: nothing.
        self.assertIn('"outcome":"crashed"', done.stdout.replace(" ", ""), done.stdout + done.stderr)

    def test_a_module_rewritten_after_its_verdict_is_checked_again(self):
        with tempfile.TemporaryDirectory() as work:
            module = os.path.join(work, "libmodule.so")
            # One the code check passes (its loop is the build's to refuse).
            shutil.copyfile(f"{MODULE_DIR}/libcheat_inline_asm_loop.so", module)
            time.sleep(3.5)  # older than a file time's tick: its verdict is kept
            done = subprocess.run([ZUN, "run", "--module", module], capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            info = os.stat(module)
            # In the test's own cache, which zun names to the runner.
            verdict = os.path.join(os.environ["ZUN_CACHE_DIR"], "module-checks", f"{info.st_dev:x}-{info.st_ino:x}")
            self.assertTrue(os.path.exists(verdict))
            # The same file, rewritten in place with a module the check refuses.
            with open(f"{MODULE_DIR}/libcheat_forged_figures.so", "rb") as cheat, open(module, "r+b") as f:
                f.truncate(0)
                f.write(cheat.read())
            done = subprocess.run([ZUN, "run", "--module", module], capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
            self.assertRegex(done.stderr, AT_LOAD["forged_figures"])

    def test_the_build_steps_verdict_is_found_by_the_modules_digest(self):
        checker = os.path.join(os.path.dirname(ZUN), "zun-module-check")
        imports = os.path.join(os.path.dirname(__file__), "../../../cmake/module_imports.list")
        # A cache of its own: the pass it forges must reach no other test.
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, ZUN_CACHE_DIR=os.path.join(work, "cache"))
            verdicts = os.path.join(work, "cache", "module-checks")
            passing, refused = os.path.join(work, "libpassing.so"), os.path.join(work, "librefused.so")
            shutil.copyfile(f"{MODULE_DIR}/libcheat_inline_asm_loop.so", passing)
            shutil.copyfile(f"{MODULE_DIR}/libcheat_forged_figures.so", refused)
            digest = {path: hashlib.sha256(open(path, "rb").read()).hexdigest() for path in (passing, refused)}
            done = subprocess.run([checker, "--imports", imports, passing], capture_output=True, text=True, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(verdicts, f"sha256-{digest[passing]}")) as f:
                kept = f.read()
            # Another file's pass is none for these bytes.
            done = subprocess.run([ZUN, "run", "--module", refused], capture_output=True, text=True, timeout=120,
                                  env=env)
            self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
            # A pass under their digest is taken without a check (the file is
            # not settled: nothing keyed by its times could be).
            with open(os.path.join(verdicts, f"sha256-{digest[refused]}"), "w") as f:
                f.write(kept.replace(digest[passing], digest[refused]))
            done = subprocess.run([ZUN, "run", "--module", refused], capture_output=True, text=True, timeout=120,
                                  env=env)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_module_rewritten_in_place_during_a_batch_is_checked_again(self):
        # The build step's pass names the bytes zun hashed when the batch began;
        # bytes written over them later, of the same size and with the old
        # modification time put back, are not those, and the check refuses them.
        checker = os.path.join(os.path.dirname(ZUN), "zun-module-check")
        imports = os.path.join(os.path.dirname(__file__), "../../../cmake/module_imports.list")
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, ZUN_CACHE_DIR=os.path.join(work, "cache"))
            module, out = os.path.join(work, "libmodule.so"), os.path.join(work, "runs.jsonl")
            with open(f"{MODULE_DIR}/libcheat_inline_asm_loop.so", "rb") as f:
                passing = f.read()
            with open(f"{MODULE_DIR}/libcheat_forged_figures.so", "rb") as f:
                refused = f.read()
            # Both the same size: bytes past the section headers, which no loader reads.
            size = max(len(passing), len(refused)) + 64
            with open(module, "wb") as f:
                f.write(passing.ljust(size, b"\0"))
            done = subprocess.run([checker, "--imports", imports, module], capture_output=True, text=True, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            runs = 200
            batch = subprocess.Popen([ZUN, "batch", "--module", module, "--seeds", str(runs), "--out", out, "--jobs",
                                      "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and batch.poll() is None and (
                    not os.path.exists(out) or open(out).read().count("\n") < 2):
                time.sleep(0.005)
            self.assertIsNone(batch.poll(), "the batch ended before the module was rewritten")
            before = os.stat(module)
            with open(module, "r+b") as f:
                f.write(refused.ljust(size, b"\0"))
            os.utime(module, ns=(before.st_atime_ns, before.st_mtime_ns))
            _, stderr = batch.communicate(timeout=120)
            # Refused by the check, or, where the write met a run, as a rewrite
            # or torn bytes; never run on the kept pass.
            self.assertEqual(batch.returncode, 2, stderr)
            with open(out) as f:
                records = [json.loads(line) for line in f]
            self.assertLess(len(records), runs)
            self.assertFalse([r["index"] for r in records if (r["fuel_remaining"] or 0) >= 1 << 62], "the forged budget ran")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "build":
        BUILD_DIR, SOURCE = sys.argv[2], sys.argv[3]
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(RefusedAtBuild)
    else:
        ZUN, MODULE_DIR = sys.argv[2], sys.argv[3]
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(RefusedAtLoad)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
