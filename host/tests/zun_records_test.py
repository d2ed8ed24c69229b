# Records from elsewhere: verify, merge and batch resume given crafted records,
# outputs that must not be clobbered, and the bounds of the batch options.
#   ZUN=... ZUN_GRASP_TABU=... python3 -m unittest zun_records_test
# (ctest sets these; see CMakeLists.txt beside this file.)
import glob
import hashlib
import json
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

ZUN = os.environ["ZUN"]
GRASP_TABU = os.environ["ZUN_GRASP_TABU"]
FUEL = "20000000"  # enough for grasp_tabu to finish the default track with a solution


def zun(*args, timeout=120):
    return subprocess.run([ZUN, *args], capture_output=True, text=True, timeout=timeout)


def batch(out, seeds=2, *extra):
    result = zun("batch", "--module", GRASP_TABU, "--fuel", FUEL, "--seeds", str(seeds), "--out", out, *extra)
    assert result.returncode == 0, result.stderr
    with open(out) as f:
        return [json.loads(line) for line in f]


def write_lines(path, lines):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))


def changed(record, **fields):
    record = dict(record)
    for key, value in fields.items():
        if value is DELETE:
            del record[key]
        else:
            record[key] = value
    return json.dumps(record)


DELETE = object()


class CraftedRecordTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.records = batch(os.path.join(cls.directory.name, "runs.jsonl"))
        cls.first, cls.second = cls.records
        assert cls.first["best_solution"] != cls.second["best_solution"]

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def verify(self, line):
        path = os.path.join(self.directory.name, "crafted.jsonl")
        # A good record first: the crafted one is line 2.
        write_lines(path, [json.dumps(self.first), line])
        return zun("verify", "--module", GRASP_TABU, "--record", path, "--jobs", "2")

    def test_a_value_of_the_wrong_type_or_range_is_refused_with_its_line_and_field(self):
        signature = self.first["runtime_signature"]
        cases = [
            ("fuel", 2**64), ("fuel", 2**64 - 1), ("fuel", -1), ("fuel", 10000000.7), ("fuel", "100"),
            ("timeout_seconds", 0), ("timeout_seconds", -1), ("timeout_seconds", 1e-6), ("timeout_seconds", 1e30),
            ("index", -1), ("index", 2), ("seeds", 0), ("seeds", 2**40), ("memory_limit", 0), ("memory_limit", 1.5),
            ("outcome", 5), ("outcome", "won"), ("fuel_used", "abc"), ("fuel_used", 2**63),
            ("runtime_signature", "x"), ("runtime_signature", float(signature)),
            ("runtime_signature", signature - 2**64), ("best_value", [1]), ("best_value", 2**32),
            ("solutions_saved", -1), ("solutions_rejected", 0.5), ("exit_status", 256), ("signal", "9"),
            ("leaked_blocks", -1), ("leaked_bytes", 1e3), ("allocator_faults", [1]), ("allocator_faults", "x"),
            ("environment", {}), ("zun_backtrace", "yes"), ("sandbox", "off"), ("system_call", 5),
            ("system_call", {"number": "1", "name": "x", "convention": "x86_64"}),
            ("stdout", 5),
            ("stderr_bytes", -5), ("wall_seconds", "fast"), ("message", 1), ("best_solution", 7),
            ("seed", "abc"), ("base_seed", 1), ("track", "item_count=0"), ("hyperparameters", {"a": 1}),
        ]
        for field, value in cases:
            with self.subTest(field=field, value=value):
                result = self.verify(changed(self.first, **{field: value}))
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                # A field inside another is named by its whole path (system_call.number).
                self.assertRegex(result.stderr, rf'^zun: \S+ line 2: field "{field}(\.\w+)?" is ')
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_text_that_is_no_record_is_refused_in_the_parser_s_words(self):
        text = json.dumps(self.first)
        for line, said in [(text.replace('"memory_limit": null', '"memory_limit": 1e400'), "not JSON"),
                           (text.replace('"memory_limit": null', '"memory_limit": NaN'), "not JSON"),
                           ('[1, 2]', "a run record is a JSON object, not [1,2]"),
                           (changed(self.first, outcome=DELETE), 'field "outcome" is missing')]:
            with self.subTest(line=line[:40]):
                result = self.verify(line)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("line 2: " + said, result.stderr)

    def test_every_field_a_run_determines_is_compared(self):
        cases = [
            ("best_solution", "not-a-solution"), ("best_solution", self.second["best_solution"]),
            ("best_value", self.first["best_value"] + 1), ("best_value", DELETE), ("outcome", "error"),
            ("message", "fine"), ("fuel_used", self.first["fuel_used"] - 1), ("fuel_remaining", 0),
            ("runtime_signature", (self.first["runtime_signature"] + 1) % 2**64), ("max_memory_usage", 1),
            ("exit_status", 1), ("signal", 9), ("solutions_saved", 0), ("solutions_rejected", 1),
            ("evaluation_error", "bad"), ("allocator_faults", ["double free"]), ("leaked_blocks", 1),
            ("leaked_bytes", 8), ("system_call", {"number": 2, "name": "open", "convention": "x86_64"}),
            ("stdout", "hello"), ("stdout_bytes", 5), ("stderr", "oops"), ("backtrace", "frame"),
        ]
        for field, value in cases:
            with self.subTest(field=field, value=value):
                result = self.verify(changed(self.first, **{field: value}))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(f"run {self.first['index']} (seed {self.first['seed']}): {field} recorded ", result.stdout)
                self.assertIn("verified 2 runs: 1 differ", result.stdout)

    def test_what_legitimately_differs_is_not_compared(self):
        line = changed(self.first, wall_seconds=123.0, module="/elsewhere/lib.so", environment=["X=1"],
                       sandbox="filter")
        result = self.verify(line)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("verified 2 runs: all match", result.stdout)

    def test_merge_and_resume_refuse_what_verify_refuses_and_leave_nothing_behind(self):
        for field, value in [("outcome", 5), ("fuel_used", "abc"), ("runtime_signature", "x"), ("best_value", [1])]:
            with self.subTest(field=field), tempfile.TemporaryDirectory() as directory:
                shard = os.path.join(directory, "runs.jsonl")
                write_lines(shard, [json.dumps(self.first), changed(self.second, **{field: value})])
                out = os.path.join(directory, "merged.jsonl")
                merged = zun("merge", out, shard)
                self.assertEqual(merged.returncode, 2, merged.stderr)
                self.assertIn(f'runs.jsonl line 2: field "{field}" is ', merged.stderr)
                resumed = zun("batch", "--module", GRASP_TABU, "--fuel", FUEL, "--seeds", "2", "--out", shard)
                self.assertEqual(resumed.returncode, 2, resumed.stderr)
                self.assertIn(f'runs.jsonl line 2: field "{field}" is ', resumed.stderr)
                self.assertEqual(sorted(os.listdir(directory)), ["runs.jsonl"])


class OutputTests(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.shard = os.path.join(self.directory.name, "runs.jsonl")
        batch(self.shard)

    def tearDown(self):
        self.directory.cleanup()

    def path(self, name):
        return os.path.join(self.directory.name, name)

    def nodes(self):
        """A device node (where this user may make one), a FIFO, a symbolic link and a directory."""
        made = {}
        try:
            os.mknod(self.path("device"), 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
            made["device"] = "a device"
        except PermissionError:
            pass
        os.mkfifo(self.path("fifo"))
        made["fifo"] = "a FIFO"
        with open(self.path("target"), "w") as f:
            f.write("kept\n")
        os.symlink("target", self.path("link"))
        made["link"] = "a symbolic link"
        os.mkdir(self.path("folder"))
        made["folder"] = "a directory"
        return made

    def test_merge_generate_and_report_refuse_anything_but_a_regular_file(self):
        for name, kind in self.nodes().items():
            node = self.path(name)
            before = os.lstat(node)
            for command in (["merge", node, self.shard], ["generate", "--out", node],
                            ["report", self.shard, "--html", node]):
                with self.subTest(command=command[0], node=name):
                    result = zun(*command, timeout=30)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"{node} is {kind}; zun writes only to a regular file or a new one", result.stderr)
                    after = os.lstat(node)
                    self.assertEqual((after.st_mode, after.st_ino, after.st_rdev, after.st_size),
                                     (before.st_mode, before.st_ino, before.st_rdev, before.st_size))
        with open(self.path("target")) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(glob.glob(self.path("*.tmp.*")), [])

    def test_batch_out_refuses_a_symbolic_link(self):
        self.nodes()
        result = zun("batch", "--module", GRASP_TABU, "--seeds", "1", "--out", self.path("link"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("is not a regular file", result.stderr)
        with open(self.path("target")) as f:
            self.assertEqual(f.read(), "kept\n")

    def big_shard(self, runs):
        """RUNS records of one batch (copies of a real one, each with its own index and seed): enough that a
        merge of them is still at work when it is stopped."""
        with open(self.shard) as f:
            record = json.loads(f.readline())
        record["seeds"] = runs
        big = self.path("big.jsonl")
        with open(big, "w") as f:
            for index in range(runs):
                record["index"] = index
                record["seed"] = hashlib.sha256(bytes(32) + index.to_bytes(8, "little")).hexdigest()
                f.write(json.dumps(record) + "\n")
        return big

    def merge_stopped_by(self, number, big, out):
        process = subprocess.Popen([ZUN, "merge", out, big], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not glob.glob(out + ".tmp.*") and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.005)
        self.assertIsNone(process.poll(), "the merge ended before it could be stopped")
        process.send_signal(number)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -number)

    def test_a_stopped_merge_leaves_no_temporary_and_a_killed_one_s_is_removed_next_time(self):
        big = self.big_shard(100_000)
        out = self.path("merged.jsonl")
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                self.merge_stopped_by(number, big, out)
                self.assertEqual(glob.glob(out + "*"), [])

        self.merge_stopped_by(signal.SIGKILL, big, out)
        [leftover] = glob.glob(out + ".tmp.*")
        merged = zun("merge", out, big)
        self.assertEqual(merged.returncode, 0, merged.stderr)
        self.assertIn(f"removed {leftover}, which a stopped write of {out} left", merged.stderr)
        self.assertEqual(glob.glob(out + "*"), [out])

    def test_a_live_merge_s_temporary_is_not_taken_for_a_leftover(self):
        big = self.big_shard(100_000)
        out = self.path("merged.jsonl")
        first = subprocess.Popen([ZUN, "merge", out, big], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        while not glob.glob(out + ".tmp.*") and first.poll() is None:
            time.sleep(0.005)
        second = zun("merge", out, self.shard)
        self.assertNotIn("removed", second.stderr)
        first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0)


class BoundTests(unittest.TestCase):
    def test_options_beyond_what_a_run_can_hold_are_refused_at_once(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            cases = [
                (["--seeds", "1", "--timeout", "1e10"], "--timeout is at most 1e9 s"),
                (["--seeds", "1", "--timeout", "1e30"], "--timeout is at most 1e9 s"),
                (["--seeds", "1", "--timeout", "1e-6"], "--timeout is at least 0.1 s"),
                (["--seeds", "2", "--shard", "1/18446744073709551615"], "--shard K/N takes N up to 17179869184"),
                (["--seeds", "18446744073709551615"], "--seeds is at most 17179869184"),
                (["--seeds", "1000000000000"], "--seeds is at most 17179869184"),
                (["--seeds", "1", "--hyperparameters", "x" * 65537], "at most 65536 bytes"),
            ]
            for extra, said in cases:
                with self.subTest(extra=extra[:4]):
                    result = zun("batch", "--module", GRASP_TABU, "--out", out, *extra, timeout=30)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(said, result.stderr)
                    self.assertFalse(os.path.exists(out))
            timeout = zun("run", "--module", GRASP_TABU, "--timeout", "1e10")
            self.assertIn("--timeout is at most 1e9 s", timeout.stderr)

    def test_a_shard_of_the_largest_batch_runs_only_its_own_runs(self):
        # Its indices are taken one by one: a list of the batch's would not fit.
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            most, shards = 2**34, 2**33
            shard = ["--shard", f"{shards - 1}/{shards}", "--jobs", "2"]
            records = batch(out, most, *shard)
            self.assertEqual(sorted(r["index"] for r in records), [shards - 1, most - 1])
            # Resumed: both are read back, and nothing is left to run.
            again = zun("batch", "--module", GRASP_TABU, "--fuel", FUEL, "--seeds", str(most), "--out", out, *shard,
                        "--json")
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertEqual(json.loads(again.stdout)["runs"], 2)


if __name__ == "__main__":
    unittest.main()
