# The addresses a module sees, end to end: a module that folds every address
# it can see into its work spends the same fuel, and prints the same
# addresses, however and from wherever it is run; and memory mapped past the
# host allocator ends the run.
#   ZUN=... ZUN_ADDRESS_PROBE=... ZUN_ADDRESS_PROBE_MAPS=... python3 -m unittest zun_address_test
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from zun_e2e_test import ZUN, read_records, zun

PROBE = os.environ["ZUN_ADDRESS_PROBE"]
PROFILED = os.environ["ZUN_ADDRESS_PROBE_PROFILED"]
MAPS = os.environ["ZUN_ADDRESS_PROBE_MAPS"]
SANITIZED = os.environ.get("ZUN_SANITIZED") == "1"
FIGURES = ("outcome", "fuel_used", "runtime_signature", "curr_memory_usage", "total_memory_usage",
           "max_memory_usage", "stdout")
TRACK = "item_count=20,nonzero_percent=50"
SETTINGS = ("--fuel", "100000000", "--hyperparameters", '{"depth": 3}')


def figures(record):
    return {key: record[key] for key in FIGURES}


def run_record(module, *args, prefix=(), cwd=None, env=None):
    result = subprocess.run([*prefix, ZUN, "run", "--module", module, "--json", *SETTINGS, *args],
                            capture_output=True, text=True, timeout=60, cwd=cwd, env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


class AddressSpaceTests(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def place(self, *parts):
        path = os.path.join(self.folder, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(PROBE, path)
        return path

    def test_every_way_of_running_the_module_sees_the_same_addresses(self):
        batch_out = os.path.join(self.folder, "runs.jsonl")
        self.assertEqual(zun("batch", "--module", PROBE, "--seeds", "1", "--track", TRACK, *SETTINGS,
                             "--out", batch_out).returncode, 0)
        [batched] = read_records(batch_out)
        self.assertEqual(batched["outcome"], "success", batched)
        instance = ("--seed", batched["seed"], "--track", TRACK)
        instance_file = os.path.join(self.folder, "instance.json")
        self.assertEqual(zun("generate", *instance, "--out", instance_file).returncode, 0)
        short = self.place("a.so")
        long = self.place(*(["a-much-longer-folder-name"] * 6), "libaddress_probe_with_a_long_name.so")
        link = os.path.join(self.folder, "link.so")
        os.symlink(long, link)
        large_environment = dict(os.environ, **{f"ZUN_TEST_PADDING_{i}": "x" * 10_000 for i in range(20)})
        cases = {
            "run": run_record(PROBE, *instance),
            "short path": run_record(short, *instance),
            "long path": run_record(long, *instance),
            "symlink": run_record(link, *instance),
            "no sandbox": run_record(PROBE, *instance, "--no-sandbox"),
            "setarch -R": run_record(PROBE, *instance, prefix=("setarch", "-R")),
            "large environment": run_record(PROBE, *instance, env=large_environment),
            "another directory": run_record(os.path.abspath(PROBE), *instance, cwd="/"),
        }
        expected = figures(batched)
        self.assertIn("record 0x", expected["stdout"])
        for name, record in cases.items():
            with self.subTest(name):
                self.assertEqual(figures(record), expected)
                self.assertEqual(record["address_space"], "fixed")
        self.assertEqual(batched["address_space"], "fixed")
        # verify of the batch with the bytes at another path
        result = zun("verify", "--module", long, "--record", batch_out)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        # An instance from a file lies in shared memory: the same at every path, and when verified.
        from_file = run_record(PROBE, "--instance", instance_file)
        self.assertEqual(figures(run_record(long, "--instance", instance_file, cwd="/")), figures(from_file))
        self.assertEqual(from_file["address_space"], "fixed")
        record_file = os.path.join(self.folder, "from-file.json")
        with open(record_file, "w") as handle:
            handle.write(json.dumps(from_file) + "\n")
        result = zun("verify", "--module", short, "--record", record_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_profiling_runs_see_the_same_addresses_from_any_path(self):
        def figures_of_profile(module):
            out = os.path.join(self.folder, f"profile-{len(module)}")
            result = zun("profile", "--module", module, "--fuel", "100000000", "--out", out)
            self.assertEqual(result.returncode, 0, result.stderr)
            return [line for line in result.stdout.splitlines()
                    if line.startswith(("outcome", "fuel", "runtime signature", "memory"))]
        moved = os.path.join(self.folder, *(["deeper-folder"] * 5), "libmoved_profiled.so")
        os.makedirs(os.path.dirname(moved))
        shutil.copyfile(PROFILED, moved)
        self.assertEqual(figures_of_profile(moved), figures_of_profile(PROFILED))

    @unittest.skipIf(SANITIZED, "the sanitized build maps memory for every allocation")
    def test_memory_mapped_past_the_host_allocator_ends_the_run(self):
        batch_out = os.path.join(self.folder, "runs.jsonl")
        self.assertEqual(zun("batch", "--module", MAPS, "--seeds", "1", "--out", batch_out).returncode, 0)
        for record in (run_record(MAPS), *read_records(batch_out)):
            self.assertEqual((record["outcome"], record["system_call"]["name"]), ("sandbox_violation", "mmap"))
        result = zun("verify", "--module", MAPS, "--record", batch_out)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
