# A module's figures travel with its bytes: --backtrace records made with the
# module at one path verify with the same bytes stored under any other name
# (a digest, a short name, a long one, a symlink).
#   ZUN=... ZUN_MOLTEN_KA=... ZUN_GRASP_TABU=... python3 -m unittest zun_module_name_test
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ZUN = os.environ["ZUN"]
MOLTEN_KA = os.environ["ZUN_MOLTEN_KA"]
GRASP_TABU = os.environ["ZUN_GRASP_TABU"]

FIGURES = ("outcome", "fuel_used", "runtime_signature", "curr_memory_usage", "total_memory_usage",
           "max_memory_usage", "backtrace", "stderr")


def zun(*args):
    return subprocess.run([ZUN, *args], capture_output=True, text=True, timeout=300)


def stored_under_other_names(module, directory):
    """The module's bytes under a digest, a short name, a long name and a symlink."""
    with open(module, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    os.makedirs(os.path.join(directory, "store"))
    long_dir = os.path.join(directory, "a" * 40, "b" * 40)
    os.makedirs(long_dir)
    copies = [shutil.copyfile(module, os.path.join(directory, "store", digest + ".so")),
              shutil.copyfile(module, os.path.join(directory, "x.so")),
              shutil.copyfile(module, os.path.join(long_dir, "lib" + "c" * 60 + ".so"))]
    link = os.path.join(directory, "link.so")
    os.symlink(copies[1], link)
    return copies + [link]


class ModuleNameTests(unittest.TestCase):
    # molten_ka's refusal and grasp_tabu's panic over an unreadable text both
    # carry a backtrace.
    CASES = [("molten_ka", MOLTEN_KA, []),
             ("grasp_tabu panic", GRASP_TABU, ["--fuel", "1000000", "--hyperparameters", '{"x'])]

    def test_backtrace_records_verify_under_any_name(self):
        for label, module, extra in self.CASES:
            with self.subTest(label), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "runs.jsonl")
                made = zun("batch", "--module", module, "--seeds", "5", "--out", out, "--backtrace", *extra)
                self.assertEqual(made.returncode, 0, made.stderr)
                with open(out) as f:
                    records = [json.loads(line) for line in f if line.strip()]
                for other in stored_under_other_names(module, directory):
                    verified = zun("verify", "--module", other, "--record", out)
                    self.assertEqual(verified.returncode, 0, f"{other}:\n{verified.stdout}{verified.stderr}")
                    self.assertIn("verified 5 runs: all match", verified.stdout)
                self.assertTrue(all("module+0x" in r["backtrace"] for r in records), records[0])

    def test_single_runs_under_any_name_spend_alike(self):
        label, module, extra = self.CASES[1]
        with tempfile.TemporaryDirectory() as directory:
            first = None
            for place in [module] + stored_under_other_names(module, directory):
                result = zun("run", "--module", place, "--json", "--backtrace", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                record = json.loads(result.stdout)
                figures = {key: record[key] for key in FIGURES}
                self.assertNotIn(os.path.basename(place), record["backtrace"])
                if first is None:
                    first = figures
                self.assertEqual(figures, first, place)


if __name__ == "__main__":
    unittest.main()
