# zun end to end, through real processes: run, help, generate, evaluate, batch
# (interrupted and resumed, sharded), verify, and every bad input.
#   ZUN=... ZUN_MOLTEN_KA=... ZUN_PROBES=... ZUN_NOT_A_MODULE=... python3 -m unittest zun_e2e_test
# (ctest sets these; see CMakeLists.txt beside this file.)
import hashlib
import json
import os
import pty
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

ZUN = os.environ["ZUN"]
MOLTEN_KA = os.environ["ZUN_MOLTEN_KA"]
PROBES = os.environ["ZUN_PROBES"]
NOT_A_MODULE = os.environ["ZUN_NOT_A_MODULE"]

ZERO_SEED = "0" * 64
RUN_KEYS = {
    "outcome", "message", "fuel_budget", "fuel_remaining", "fuel_used", "runtime_signature",
    "curr_memory_usage", "total_memory_usage", "max_memory_usage", "exit_status", "wall_seconds",
    "solutions_saved", "best_value", "best_solution", "environment",
}


def probe(behaviour):
    return os.path.join(PROBES, f"libzun_probe_{behaviour}.so")


def zun(*args, env=None, input=None, timeout=120):
    return subprocess.run([ZUN, *args], capture_output=True, text=True, env=env, input=input, timeout=timeout)


def run_json(module, *args):
    result = zun("run", "--module", module, "--json", *args)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def evaluate(solution, *instance):
    result = zun("evaluate", "--solution", solution, *instance)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def derived_seed(base_hex, index):
    return hashlib.sha256(bytes.fromhex(base_hex) + index.to_bytes(8, "little")).hexdigest()


def read_records(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def bounded_memory():
    # Old faults read or allocate without end; this keeps such a test from
    # taking the machine with it. (AddressSanitizer reserves more address
    # space than any such bound for its shadow memory.)
    if os.environ.get("ZUN_SANITIZED") != "1":
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def replace_module_during(command, module, replacement, records, how):
    """Runs zun COMMAND and, once RECORDS holds two lines, puts REPLACEMENT's
    bytes in MODULE's place: as a new file renamed over it, or written over
    its bytes in place."""
    process = subprocess.Popen([ZUN, *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None and (
            not os.path.exists(records) or len(read_records(records)) < 2):
        time.sleep(0.005)
    finished_early = process.poll() is not None
    if how == "rename":
        shutil.copyfile(replacement, module + ".new")
        os.replace(module + ".new", module)
    else:
        with open(replacement, "rb") as source, open(module, "r+b") as target:
            target.write(source.read())
            target.truncate()
    stdout, stderr = process.communicate(timeout=120)
    return finished_early, process.returncode, stdout, stderr


def modules_are_metered():
    return run_json(MOLTEN_KA)["fuel_used"] > 0


class RunTests(unittest.TestCase):
    def test_molten_ka_on_the_default_instance(self):
        record = run_json(MOLTEN_KA)
        self.assertLessEqual(RUN_KEYS, set(record))
        self.assertEqual(record["outcome"], "error")
        self.assertEqual(record["message"], "This algorithm is no longer compatible.")
        self.assertEqual(record["exit_status"], 0)
        self.assertEqual(record["fuel_budget"], 10000)
        self.assertEqual(record["fuel_used"], record["fuel_budget"] - record["fuel_remaining"])
        self.assertEqual((record["seed"], record["track"]), (ZERO_SEED, "item_count=100,nonzero_percent=50"))
        self.assertEqual(record["environment"], ["LC_ALL=C", "PATH=/usr/bin:/bin"])
        self.assertEqual((record["leaked_blocks"], record["leaked_bytes"], record["allocator_faults"]), (0, 0, []))

        human = zun("run", "--module", MOLTEN_KA)
        self.assertEqual(human.returncode, 0)
        for expected in ("This algorithm is no longer compatible.", "runtime signature", "memory (bytes)"):
            self.assertIn(expected, human.stdout)

    def test_fuel_budget_is_written_before_the_call(self):
        record = run_json(MOLTEN_KA, "--fuel", "5000")
        self.assertEqual(record["fuel_budget"], 5000)
        self.assertEqual(record["fuel_remaining"], 5000 - record["fuel_used"])

    def test_each_way_a_module_ends_is_an_outcome(self):
        cases = [
            ("crashes", [], {"outcome": "crashed", "signal": 11, "exit_status": None}),
            ("hangs", ["--timeout", "0.3"], {"outcome": "timeout", "exit_status": None}),
            ("allocates", ["--memory-limit", "1000000"], {"outcome": "memory_limit", "exit_status": 86}),
            ("allocates", [], {"outcome": "success", "total_memory_usage": 64 << 20}),
            # 2 MiB on each stream: more than a pipe holds, so an undrained
            # child would block, and could not end with its own status. Its
            # first byte is not UTF-8, which the JSON must survive.
            ("chatters", [], {"outcome": "success", "exit_status": 0, "stdout_bytes": (2 << 20) + 2,
                              "stderr_bytes": 2 << 20}),
            # The runner ends without the C library's exit: what the module
            # left buffered must still be written first.
            ("prints_unflushed", [], {"outcome": "success", "exit_status": 0, "stdout": "left in the buffer\n",
                                      "leaked_blocks": 0}),
            # zun stops waiting at the runner's last word, which must not be
            # taken from the module before the run is reported.
            ("forges_last_word", [], {"outcome": "crashed", "signal": 11, "exit_status": None}),
        ]
        for behaviour, args, expected in cases:
            with self.subTest(behaviour=behaviour, args=args):
                record = run_json(probe(behaviour), *args)
                for key, value in expected.items():
                    self.assertEqual(record[key], value, key)
        # The first 1 MiB of each stream is kept, byte for byte (the byte that
        # is not UTF-8 shown as U+FFFD); the counts say how much more came.
        chatter = run_json(probe("chatters"))
        self.assertEqual(chatter["stdout"], "\ufffd\n" + "o" * ((1 << 20) - 2))
        self.assertEqual(chatter["stderr"], "e" * (1 << 20))
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            self.assertEqual(zun(*batch_args(probe("chatters"), out, 1)).returncode, 0)
            [batched] = read_records(out)[-1:]
            # A batch keeps 64 KiB of each.
            self.assertEqual((batched["stdout"], batched["stdout_bytes"]), ("\ufffd\n" + "o" * (65536 - 2), (2 << 20) + 2))
            self.assertEqual((batched["stderr"], batched["stderr_bytes"]), ("e" * 65536, 2 << 20))
        limited = run_json(probe("allocates"), "--memory-limit", "1000000")
        self.assertIn("67108864 bytes", limited["message"])
        self.assertIsNotNone(limited["fuel_remaining"])  # globals reported before the exit

    def test_a_release_that_never_finishes_changes_no_figure(self):
        # The figures are taken before the report is released, on a budget of
        # its own: a release that crashes, spends that budget or exits leaves
        # the run as it returned, with no leak figures (the release never ended).
        figures = ("outcome", "message", "fuel_used", "runtime_signature", "curr_memory_usage",
                   "total_memory_usage", "max_memory_usage", "leaked_blocks", "leaked_bytes")
        expected = None
        for behaviour, ending in (("release_crashes", (None, 11)), ("release_burns", (87, None)),
                                  ("release_exits", (0, None))):
            with self.subTest(behaviour=behaviour):
                record = run_json(probe(behaviour))
                self.assertEqual((record["exit_status"], record["signal"]), ending)
                self.assertEqual((record["outcome"], record["message"]), ("error", "a report that cannot be released"))
                self.assertEqual((record["leaked_blocks"], record["leaked_bytes"]), (None, None))
                got = {key: record[key] for key in figures}
                expected = expected or got
                self.assertEqual(got, expected)

    def test_a_module_that_writes_its_instance_changes_only_its_own_view(self):
        # Generated by the runner or sent by zun, the instance a module sees is
        # its own copy: writing it ends neither run, both end alike, and the
        # forged solution (every weight made 0, every item saved) is scored
        # against zun's own instance and refused.
        with tempfile.TemporaryDirectory() as directory:
            challenge = os.path.join(directory, "challenge.json")
            self.assertEqual(zun("generate", "--out", challenge).returncode, 0)
            records = [run_json(probe("writes_the_instance")),
                       run_json(probe("writes_the_instance"), "--instance", challenge)]
        for record in records:
            self.assertEqual((record["outcome"], record["solutions_saved"], record["solutions_rejected"]),
                             ("success", 1, 1))
            self.assertRegex(record["evaluation_error"], r"^Total weight \(\d+\) exceeded max weight")
        figures = ("fuel_used", "runtime_signature", "evaluation_error", "max_memory_usage")
        self.assertEqual(*[{key: record[key] for key in figures} for record in records])

    def test_heap_misuse_is_reported(self):
        record = run_json(probe("misuses_the_heap"))
        self.assertEqual(record["outcome"], "success")
        self.assertEqual((record["leaked_blocks"], record["leaked_bytes"]), (2, 40))
        self.assertEqual(len(record["allocator_faults"]), 1)
        self.assertIn("wrong size", record["allocator_faults"][0])

    def check_saved_solutions(self, record):
        self.assertEqual(record["solutions_saved"], 3)
        self.assertEqual(record["solutions_rejected"], 1)
        self.assertEqual(record["evaluation_error"], "Duplicate items selected.")
        status, best, _ = evaluate("[7, 9, 10]")
        self.assertEqual((status, record["best_value"]), (0, int(best)))
        self.assertGreater(record["best_value"], 0)
        self.assertEqual(evaluate(record["best_solution"])[1], best)

    def test_solutions_saved_before_an_exit_87_are_all_reported(self):
        record = run_json(probe("saves_then_exits_87"))
        self.assertEqual((record["outcome"], record["exit_status"]), ("exhausted", 87))
        self.check_saved_solutions(record)
        self.assertTrue(record["stdout"].endswith(f"\nRuntime signature: {record['runtime_signature']}\n"))
        self.assertIsNotNone(record["fuel_remaining"])

    @unittest.skipUnless(modules_are_metered(), "modules are not metered in this build")
    def test_exhausted_budget_reports_globals_and_solutions(self):
        record = run_json(probe("saves_then_burns"), "--fuel", "200000", "--timeout", "60")
        self.assertEqual((record["outcome"], record["exit_status"]), ("exhausted", 87))
        self.check_saved_solutions(record)
        self.assertLess(record["fuel_remaining"], 0)
        self.assertGreater(record["fuel_used"], 200000)
        self.assertTrue(record["stdout"].endswith(f"\nRuntime signature: {record['runtime_signature']}\n"))

    def test_environment_is_fixed_and_backtrace_only_on_request(self):
        env = dict(os.environ, ZUN_BACKTRACE="full", LANG="de_DE.UTF-8")
        result = zun("run", "--module", MOLTEN_KA, "--json", env=env)
        record = json.loads(result.stdout)
        self.assertEqual(record["environment"], ["LC_ALL=C", "PATH=/usr/bin:/bin"])
        self.assertNotIn("backtrace", record)
        # zun run starts its runner before it reads its options, guessing
        # --backtrace from the words alone: a guess proved wrong is not used.
        for words in (["--backtrace"], ["--backtrace=true"]):
            asked = run_json(MOLTEN_KA, *words)
            self.assertIn("ZUN_BACKTRACE=1", asked["environment"])
            self.assertTrue(asked["backtrace"])
        self.assertNotIn("backtrace", run_json(MOLTEN_KA, "--backtrace=false"))

    def test_hyperparameters_as_text_and_from_a_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write('{"b": 1, "a": [true, null]}')
            f.flush()
            for argument in ['{"x": 1}', "@" + f.name]:
                with self.subTest(argument=argument):
                    record = run_json(MOLTEN_KA, "--hyperparameters", argument)
                    self.assertEqual(record["message"], "This algorithm is no longer compatible.")
        # Raising and unwinding the panic are metered: more than the load budget.
        rejected = run_json(MOLTEN_KA, "--hyperparameters", "[1]", "--fuel", "1000000")
        self.assertEqual(rejected["message"], "Panic occurred calling solve_challenge")
        self.assertIn("hyperparameters", rejected["stderr"])

    def test_an_import_outside_the_list_runs_only_when_allowed(self):
        record = run_json(probe("imports_qsort"), "--allow-import", "qsort")
        self.assertEqual(record["outcome"], "success")
        self.assertEqual(zun("help", "--module", probe("imports_qsort"), "--allow-import", "qsort").returncode, 0)

    def test_instance_file_gives_the_same_run_as_its_seed(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "challenge.json")
            self.assertEqual(zun("generate", "--seed", "ab" * 32, "--track", "item_count=30,nonzero_percent=20",
                                 "--out", path).returncode, 0)
            from_file = run_json(probe("answers"), "--instance", path)
            from_seed = run_json(probe("answers"), "--seed", "ab" * 32, "--track", "item_count=30,nonzero_percent=20")
            for key in ("outcome", "best_value", "total_memory_usage", "runtime_signature"):
                self.assertEqual(from_file[key], from_seed[key], key)
            self.assertEqual(from_file["instance"], path)

    @unittest.skipUnless(modules_are_metered(), "modules are not metered in this build")
    def test_a_call_that_spends_its_whole_budget_is_not_exhausted(self):
        cost = run_json(MOLTEN_KA)["fuel_used"]
        record = run_json(MOLTEN_KA, "--fuel", str(cost))
        self.assertEqual((record["outcome"], record["exit_status"]), ("error", 0))
        self.assertEqual((record["fuel_remaining"], record["fuel_used"]), (0, cost))
        self.assertEqual(record["message"], "This algorithm is no longer compatible.")

    def test_a_backtrace_does_not_depend_on_where_the_module_sits(self):
        with tempfile.TemporaryDirectory() as directory:
            places = [os.path.join(directory, "a"), os.path.join(directory, "a", "much", "longer", "directory")]
            records = []
            for place in places:
                os.makedirs(place, exist_ok=True)
                copy = shutil.copy(MOLTEN_KA, place)
                records.append(run_json(copy, "--backtrace"))
            for key in ("fuel_used", "runtime_signature", "curr_memory_usage", "total_memory_usage",
                        "max_memory_usage", "backtrace"):
                self.assertEqual(records[0][key], records[1][key], key)
            self.assertNotIn(directory, records[0]["backtrace"])
            self.assertIn("module+0x", records[0]["backtrace"])
            # The host's frames below entry_point stay out: another build of the
            # runner must give the same fuel.
            self.assertTrue(records[0]["backtrace"].rstrip("\n").endswith("(entry_point)"),
                            records[0]["backtrace"])

    def test_a_modules_children_end_with_the_run(self):
        # fork is no import a module may have, and the sandbox refuses the fork
        # itself (zun_sandbox_test): an operator may accept both.
        record = run_json(probe("forks"), "--allow-import", "fork", "--no-sandbox")
        child = int(record["stdout"].split()[1])
        try:
            deadline = time.monotonic() + 5
            while not process_gone(child) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(process_gone(child), "the module's child outlived the run")
        finally:
            if not process_gone(child):
                os.kill(child, signal.SIGKILL)

    def test_a_run_started_with_standard_descriptors_closed(self):
        # zun starts its runner before anything else; its pipes must not take
        # the numbers 0 to 2, which the runner's own standard streams get.
        for closed in ((0,), (0, 2), (2,)):
            with self.subTest(closed=closed):
                result = subprocess.run([ZUN, "run", "--module", probe("chatters"), "--json"], capture_output=True,
                                        text=True, timeout=120, preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(result.returncode, 0, result.stderr)
                record = json.loads(result.stdout)
                self.assertEqual((record["outcome"], record["stdout_bytes"], record["stderr_bytes"]),
                                 ("success", (2 << 20) + 2, 2 << 20))

    def test_a_remembered_digest_follows_every_change_of_the_module(self):
        def digest_of(path):
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()

        with tempfile.TemporaryDirectory() as directory:
            cache = os.path.join(directory, "cache")
            module = shutil.copy(probe("answers"), os.path.join(directory, "module.so"))

            settle_ms = 1000
            env = dict(os.environ, ZUN_TEST_DIGEST_SETTLE_MS=str(settle_ms))

            def recorded(cache_dir=cache):
                result = zun("run", "--module", module, "--json", env=dict(env, ZUN_CACHE_DIR=cache_dir))
                self.assertEqual(result.returncode, 0, result.stderr)
                return json.loads(result.stdout)["module_sha256"]

            def wait_until_settled():
                info = os.stat(module)
                changed = max(info.st_mtime_ns, info.st_ctime_ns)
                while time.time_ns() - changed < settle_ms * 1_000_000:
                    time.sleep(0.05)

            def entries():
                entry_dir = os.path.join(cache, "module_digests")
                return os.listdir(entry_dir) if os.path.isdir(entry_dir) else []

            # A cache that cannot be written costs only the hashing.
            self.assertEqual(recorded(cache_dir=module), digest_of(module))
            # A file changed a moment ago is not entered: a second write in
            # the same clock tick would leave its times as they were.
            self.assertEqual(recorded(), digest_of(module))
            self.assertEqual(entries(), [])
            # Entries of modules long rebuilt, beyond the cache's bound.
            entry_dir = os.path.join(cache, "module_digests")
            os.makedirs(entry_dir)
            for i in range(600):
                stale = os.path.join(entry_dir, f"stale-{i}")
                with open(stale, "w") as f:
                    f.write("zun-module-digest1 stale\n")
                os.utime(stale, (1000 + i, 1000 + i))
            wait_until_settled()
            self.assertEqual(recorded(), digest_of(module))
            # The oldest go; the new entry and the newest stale ones stay.
            left = entries()
            self.assertEqual(len(left), 384)
            self.assertNotIn("stale-215", left)
            self.assertIn("stale-599", left)
            for name in left:
                if name.startswith("stale-"):
                    os.unlink(os.path.join(entry_dir, name))
            self.assertEqual(len(entries()), 1)
            self.assertEqual(recorded(), digest_of(module))

            # verify hashes what it runs: an entry forged in the cache reaches
            # a single run's record, never verify's check of the module.
            [entry] = entries()
            entry_path = os.path.join(cache, "module_digests", entry)
            with open(entry_path) as f:
                text = f.read()
            with open(entry_path, "w") as f:
                f.write(text[:-65] + "0" * 64 + "\n")
            self.assertEqual(recorded(), "0" * 64)
            # The record and the forged entry agree; only the bytes tell.
            record_path = os.path.join(directory, "run.json")
            result = zun("run", "--module", module, "--json", env=dict(env, ZUN_CACHE_DIR=cache))
            with open(record_path, "w") as f:
                f.write(result.stdout)
            checked = zun("verify", "--module", module, "--record", record_path, env=dict(env, ZUN_CACHE_DIR=cache))
            self.assertIn("is not the module recorded", checked.stderr)
            with open(entry_path, "w") as f:
                f.write(text)

            # The same size, another byte where no loader looks, and the old
            # modification time put back: the status-change time still tells.
            before = os.stat(module)
            with open(module, "r+b") as f:
                at = f.read().index(b"clang version")
                f.seek(at)
                f.write(b"C")
            os.utime(module, ns=(before.st_atime_ns, before.st_mtime_ns))
            changed = digest_of(module)
            self.assertNotEqual(changed, digest_of(probe("answers")))
            self.assertEqual(recorded(), changed)
            wait_until_settled()
            self.assertEqual(recorded(), changed)

    def test_help_prints_the_modules_own_text(self):
        for module, text in ((MOLTEN_KA, "No help information available.\n"), (probe("answers"), "probe help\n")):
            with self.subTest(module=module):
                result = zun("help", "--module", module)
                self.assertEqual((result.returncode, result.stdout), (0, text))


class BadInputTests(unittest.TestCase):
    def test_files_beyond_their_bound_are_refused_unread(self):
        # Sparse files one byte past each bound: refused from their size
        # alone, so the test reads nothing and costs no disk.
        with tempfile.TemporaryDirectory() as directory:
            def sparse(name, size):
                path = os.path.join(directory, name)
                with open(path, "wb") as f:
                    f.truncate(size)
                return path

            cases = [
                ("module", 1 << 30, lambda path: ["run", "--module", path]),
                ("instance", 4 << 30, lambda path: ["run", "--module", MOLTEN_KA, "--instance", path]),
                ("hyperparameters", 256 << 20, lambda path: ["run", "--module", MOLTEN_KA,
                                                             "--hyperparameters", "@" + path]),
                ("solution", 256 << 20, lambda path: ["evaluate", "--solution", "@" + path]),
                ("record", 16 << 30, lambda path: ["verify", "--module", MOLTEN_KA, "--record", path]),
            ]
            for what, bound, command in cases:
                with self.subTest(what=what):
                    path = sparse(what, bound + 1)
                    result = zun(*command(path))
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stderr, f"zun: {what} file {path} is too large: {bound + 1} bytes "
                                                    f"(at most {bound})\n")
                    os.unlink(path)

    def test_each_bad_input_is_one_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as directory:
            text_file = os.path.join(directory, "notes.txt")
            with open(text_file, "w") as f:
                f.write("not a library\n")
            missing = os.path.join(directory, "missing")
            cases = [
                (["run", "--module", missing], "module not found"),
                (["run", "--module", text_file], "not a loadable shared library"),
                (["run", "--module", NOT_A_MODULE], "lacks the exports help"),
                (["run", "--module", MOLTEN_KA, "--seed", "00"], "bad seed"),
                (["run", "--module", MOLTEN_KA, "--seed", "g" * 64], "bad seed"),
                (["run", "--module", MOLTEN_KA, "--track", "item_count=ten"], "bad track"),
                (["run", "--module", MOLTEN_KA, "--track", "item_count=5,nonzero_percent=101"], "bad track"),
                (["run", "--module", MOLTEN_KA, "--hyperparameters", "@" + missing], "cannot read hyperparameters"),
                (["run", "--module", MOLTEN_KA, "--instance", missing], "cannot read instance"),
                (["run", "--module", MOLTEN_KA, "--instance", text_file], "bad instance file"),
                (["run", "--module", MOLTEN_KA, "--fuel", "-5"], "--fuel"),
                (["run", "--module", MOLTEN_KA, "--fuel", "9223372036854775808"], "--fuel is at most"),
                (["run", "--module", MOLTEN_KA, "--fuel", "99999999999999999999"], "--fuel is at most"),
                (["batch", "--module", MOLTEN_KA, "--seeds", "99999999999999999999"], "--seeds is at most"),
                (["run", "--module", MOLTEN_KA, "--timeout", "0"], "--timeout"),
                (["run", "--module", MOLTEN_KA, "--memory-limit", "1k"], "--memory-limit"),
                (["run", "--module", MOLTEN_KA, "--frobnicate"], "frobnicate"),
                (["batch", "--module", MOLTEN_KA], "--seeds is required (see zun batch --help)"),
                (["frobnicate"], "frobnicate"),
                (["evaluate", "--solution", "not base64!"], "bad solution"),
                (["evaluate", "--solution", "[1, -2]"], "bad solution"),
                (["evaluate", "--solution", "[1,"], "bad solution"),
                (["batch", "--module", MOLTEN_KA, "--seeds", "3", "--shard", "3/3"], "--shard"),
                (["batch", "--module", MOLTEN_KA, "--seeds", "3", "--jobs", "0"], "--jobs"),
                (["verify", "--module", MOLTEN_KA, "--record", missing], "cannot read record"),
                (["help", "--module", NOT_A_MODULE], "lacks the exports"),
                (["run", "--module", probe("imports_qsort")], "imports what a module may not: qsort ("),
                (["help", "--module", probe("imports_qsort")], "imports what a module may not: qsort ("),
                (["run", "--module", probe("imports_qsort"), "--allow-import", "bsearch"], "may not: qsort ("),
            ]
            for args, expected in cases:
                with self.subTest(args=args):
                    result = zun(*args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith("zun: "), lines[0])
                    self.assertIn(expected, lines[0])

    def test_unbounded_and_mistyped_inputs_are_refused(self):
        with tempfile.TemporaryDirectory() as directory:
            fifo = os.path.join(directory, "fifo")
            os.mkfifo(fifo)
            not_objects = []
            for i, text in enumerate(["5", "[1,2]", '"x"', "null"]):
                not_objects.append(os.path.join(directory, f"not_object{i}.json"))
                with open(not_objects[-1], "w") as f:
                    f.write(text + "\n")
            seed_record = run_json(MOLTEN_KA, "--track", "item_count=3,nonzero_percent=5")
            mistyped_tracks = []
            for i, track in enumerate([5, {"item_count": 3}]):
                mistyped_tracks.append(os.path.join(directory, f"record{i}.json"))
                with open(mistyped_tracks[-1], "w") as f:
                    f.write(json.dumps(dict(seed_record, track=track)) + "\n")
            track_form = "a string of the form 'key=value,key=value'"
            cases = [
                (["run", "--module", "/dev/zero"], "not a regular file"),
                (["run", "--module", MOLTEN_KA, "--instance", "/dev/zero"], "not a regular file"),
                (["run", "--module", MOLTEN_KA, "--instance", fifo], "not a regular file"),
                (["run", "--module", MOLTEN_KA, "--hyperparameters", "@/dev/zero"], "not a regular file"),
                (["evaluate", "--challenge", "/dev/zero", "--solution", "[]"], "not a regular file"),
                (["verify", "--module", MOLTEN_KA, "--record", fifo], "not a regular file"),
                (["run", "--module", MOLTEN_KA, "--track", "item_count=100000000,nonzero_percent=5"],
                 "memory available"),
                (["batch", "--module", MOLTEN_KA, "--seeds", "1", "--track", "item_count=100000000,nonzero_percent=5"],
                 "memory available"),
                (["run", "--module", MOLTEN_KA, "--track", "item_count=1000,nonzero_percent=5", "--memory-limit",
                  str(1 << 62)], "memory available"),
                *[(["run", "--module", MOLTEN_KA, "--instance", path], "struct Challenge") for path in not_objects],
                *[(["verify", "--module", MOLTEN_KA, "--record", path], track_form) for path in mistyped_tracks],
                (["evaluate", "--solution", "[18446744073709551616]"], "(18446744073709551616)"),
                (["evaluate", "--solution", "[1, 2.50]"], "(2.50)"),
            ]
            for args, expected in cases:
                with self.subTest(args=args):
                    result = subprocess.run([ZUN, *args], capture_output=True, text=True, timeout=20,
                                            preexec_fn=bounded_memory)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith("zun: "), lines[0])
                    self.assertIn(expected, lines[0])
                    self.assertNotIn("json.exception", lines[0])
                    self.assertNotIn("e+", lines[0])

    def test_nothing_is_half_written(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "challenge.json")
            self.assertEqual(zun("generate", "--track", "item_count=3", "--out", out).returncode, 2)
            batch_out = os.path.join(directory, "runs.jsonl")
            self.assertEqual(zun("batch", "--module", NOT_A_MODULE, "--seeds", "2", "--out", batch_out).returncode, 2)
            self.assertEqual(os.listdir(directory), [])
            self.assertEqual(zun("generate", "--out", os.path.join(directory, "no", "such", "dir")).returncode, 2)
            self.assertEqual(os.listdir(directory), [])


class GenerateEvaluateTests(unittest.TestCase):
    WORKED = ["--seed", ZERO_SEED, "--track", "item_count=4,nonzero_percent=50"]

    def test_generate_writes_the_challenge_record_as_json(self):
        result = zun("generate", *self.WORKED)
        self.assertEqual(result.returncode, 0)
        challenge = json.loads(result.stdout)
        self.assertEqual(set(challenge), {"seed", "item_count", "weights", "values", "pair_values", "max_weight"})
        self.assertEqual(challenge["seed"], ZERO_SEED)
        self.assertEqual(challenge["weights"], [17, 20, 1, 25])
        self.assertEqual(challenge["max_weight"], 31)

    def test_evaluate_scores_or_rejects(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "worked.json")
            self.assertEqual(zun("generate", *self.WORKED, "--out", path).returncode, 0)
            cases = [
                ("[2, 0]", 0, "135"),
                ("[2, 3]", 0, "20"),
                ("[]", 0, "0"),
                ("[0, 1]", 1, "Total weight (37) exceeded max weight (31)"),
                ("[4]", 1, "Item (4) is out of bounds"),
                ("[0, 0]", 1, "Duplicate items selected."),
            ]
            for instance in (["--challenge", path], self.WORKED):
                for solution, status, expected in cases:
                    with self.subTest(instance=instance[0], solution=solution):
                        result = zun("evaluate", *instance, "--solution", solution)
                        self.assertEqual(result.returncode, status)
                        self.assertEqual((result.stdout if status == 0 else result.stderr).strip(), expected)
                        as_json = json.loads(zun("evaluate", *instance, "--solution", solution, "--json").stdout)
                        self.assertEqual(as_json, {"total_value": int(expected)} if status == 0
                                         else {"error": expected})

    def test_solution_from_a_file_in_either_form(self):
        text = run_json(probe("answers"), *self.WORKED)["best_solution"]
        with tempfile.NamedTemporaryFile("w") as f:
            f.write(text + "\n")
            f.flush()
            self.assertEqual(evaluate("@" + f.name, *self.WORKED), evaluate("[1, 2]", *self.WORKED))


def batch_args(module, out, seeds, *extra):
    return ["batch", "--module", module, "--seeds", str(seeds), "--out", out, *extra]


class BatchTests(unittest.TestCase):
    def test_every_seed_recorded_once_with_the_documented_seed(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            base = "12" * 32
            result = zun(*batch_args(MOLTEN_KA, out, 12, "--jobs", "4", "--base-seed", base))
            self.assertEqual(result.returncode, 0, result.stderr)
            records = read_records(out)
            self.assertEqual(sorted(r["index"] for r in records), list(range(12)))
            for r in records:
                self.assertEqual(r["seed"], derived_seed(base, r["index"]))
                self.assertEqual(r["outcome"], "error")
            self.assertIn("error", result.stdout)
            self.assertIn("distinct runtime signatures: 1", result.stdout)
            summary = json.loads(zun(*batch_args(MOLTEN_KA, out, 12, "--json", "--base-seed", base)).stdout)
            self.assertEqual((summary["runs"], summary["outcomes"]["error"]["runs"]), (12, 12))
            self.assertEqual(len(read_records(out)), 12)  # all recorded: nothing run again

    def test_outcomes_do_not_stop_a_batch(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            self.assertEqual(zun(*batch_args(probe("crashes"), out, 4)).returncode, 0)
            self.assertEqual([r["outcome"] for r in read_records(out)], ["crashed"] * 4)

    def test_interrupted_batch_resumes_without_loss_or_duplicates(self):
        # Each run times out after 0.2 s, so the batch (2 s in all) is still
        # going when it is stopped.
        args = ["--timeout", "0.2", "--jobs", "4"]
        seeds = 40
        for how in (signal.SIGKILL, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=how.name), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "runs.jsonl")
                process = subprocess.Popen([ZUN, *batch_args(probe("hangs"), out, seeds, *args)],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and (not os.path.exists(out) or len(read_records(out)) < 3):
                    time.sleep(0.02)
                process.send_signal(how)
                _, stderr = process.communicate(timeout=30)
                interrupted = read_records(out)
                self.assertGreaterEqual(len(interrupted), 3)
                self.assertLess(len(interrupted), seeds)
                if how != signal.SIGKILL:
                    self.assertEqual(process.returncode, 130)
                    self.assertIn("run the same command again to resume", stderr)
                # What a kill in the middle of a write leaves behind.
                with open(out, "a") as f:
                    f.write('{"index": 39, "outc')
                result = zun(*batch_args(probe("hangs"), out, seeds, *args))
                self.assertEqual(result.returncode, 0, result.stderr)
                records = read_records(out)
                self.assertEqual(sorted(r["index"] for r in records), list(range(seeds)))
                self.assertEqual(records[:len(interrupted)], interrupted)
                self.assertTrue(all(r["outcome"] == "timeout" for r in records))

    def test_records_carry_the_module_they_were_hashed_from(self):
        # A new file put in the module's place is never run; a rewrite in place
        # stops the batch at the first run it may have reached, unrecorded.
        reference = run_json(probe("answers"))
        for how in ("rename", "in place"):
            with self.subTest(how=how), tempfile.TemporaryDirectory() as directory:
                module = shutil.copy(probe("answers"), os.path.join(directory, "libprobe.so"))
                out = os.path.join(directory, "runs.jsonl")
                early, status, _, stderr = replace_module_during(
                    batch_args(module, out, 300, "--jobs", "2"), module, probe("answers_changed"), out, how)
                self.assertFalse(early, "the batch ended before the module was replaced")
                records = read_records(out)
                if how == "rename":
                    self.assertEqual((status, len(records)), (0, 300), stderr)
                else:
                    self.assertEqual(status, 2)
                    self.assertIn("was rewritten while zun was running it", stderr)
                    self.assertLess(len(records), 300)
                for r in records:
                    self.assertEqual(r["module_sha256"], reference["module_sha256"])
                    self.assertEqual((r["outcome"], r["total_memory_usage"]),
                                     ("success", reference["total_memory_usage"]), r["index"])

    def test_a_failed_write_leaves_only_complete_records(self):
        # Files may grow to a little more than the module (which zun copies
        # into memory first): the records run out of room part way.
        limit = os.path.getsize(probe("answers")) + 50000

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            # Each record carries these 2000 bytes; together they need more room than there is.
            padding = ["--hyperparameters", json.dumps({"pad": "x" * 2000})]
            seeds = limit // 2000
            result = subprocess.run([ZUN, *batch_args(probe("answers"), out, seeds, "--jobs", "2", *padding)],
                                    capture_output=True, text=True, timeout=60, preexec_fn=small_files)
            self.assertEqual(result.returncode, 2)
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            with open(out) as f:
                text = f.read()
            self.assertTrue(text.endswith("\n"), "half a record was left at the end")
            self.assertGreater(len(read_records(out)), 0)
            resumed = zun(*batch_args(probe("answers"), out, seeds, "--jobs", "2", *padding))
            self.assertEqual(resumed.returncode, 0, resumed.stderr)
            self.assertEqual(sorted(r["index"] for r in read_records(out)), list(range(seeds)))

    def test_resume_refuses_another_batchs_file(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            self.assertEqual(zun(*batch_args(MOLTEN_KA, out, 3)).returncode, 0)
            with open(out) as f:
                before = f.read()
            for seeds, extra in ((3, ["--track", "item_count=5,nonzero_percent=5"]), (3, ["--fuel", "7"]),
                                 (3, ["--base-seed", "01" * 32]), (2, [])):
                with self.subTest(extra=extra, seeds=seeds):
                    result = zun(*batch_args(MOLTEN_KA, out, seeds, *extra))
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(len(result.stderr.splitlines()), 1)
                    with open(out) as f:
                        self.assertEqual(f.read(), before)
            other_module = zun(*batch_args(probe("answers"), out, 3))
            self.assertEqual(other_module.returncode, 2)
            self.assertIn("module_sha256", other_module.stderr)

    def test_shards_together_make_the_whole_batch(self):
        def key(r):
            return (r["index"], r["seed"], r["outcome"], r["best_value"], r["total_memory_usage"])

        with tempfile.TemporaryDirectory() as directory:
            whole = os.path.join(directory, "whole.jsonl")
            self.assertEqual(zun(*batch_args(probe("answers"), whole, 10)).returncode, 0)
            union = []
            for k in range(3):
                part = os.path.join(directory, f"shard{k}.jsonl")
                self.assertEqual(zun(*batch_args(probe("answers"), part, 10, "--shard", f"{k}/3")).returncode, 0)
                records = read_records(part)
                self.assertTrue(all(r["index"] % 3 == k for r in records))
                union += records
            self.assertEqual(sorted(map(key, union)), sorted(map(key, read_records(whole))))

    def test_shard_auto_takes_the_slurm_array_task(self):
        def array(task, low, high, count, step="1"):
            return {"SLURM_ARRAY_TASK_ID": task, "SLURM_ARRAY_TASK_MIN": low, "SLURM_ARRAY_TASK_MAX": high,
                    "SLURM_ARRAY_TASK_COUNT": count, "SLURM_ARRAY_TASK_STEP": step}

        cases = [
            (array("1", "0", "3", "4"), [1, 5, 9]),
            (array("0", "0", "0", "1"), list(range(10))),
            ({}, "not a task of one"),
            (array("5", "5", "5", "1"), "scontrol requeue"),  # a task resubmitted alone
            (array("2", "1", "4", "4"), "numbered 0 to N-1"),
            (array("2", "0", "6", "4", "2"), "numbered 0 to N-1"),
        ]
        plain = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        for variables, expected in cases:
            with self.subTest(variables=variables), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "runs.jsonl")
                result = zun(*batch_args(MOLTEN_KA, out, 10, "--shard", "auto"), env=dict(plain, **variables))
                if isinstance(expected, list):
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(sorted(r["index"] for r in read_records(out)), expected)
                else:
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(expected, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1)

    def test_progress_on_a_terminal_and_lines_on_stdout_without_out(self):
        leader, follower = pty.openpty()
        try:
            result = subprocess.run([ZUN, "batch", "--module", MOLTEN_KA, "--seeds", "3"], stdout=subprocess.PIPE,
                                    stderr=follower, text=True, timeout=60)
            os.close(follower)
            follower = -1
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(sorted(json.loads(line)["index"] for line in result.stdout.splitlines()), [0, 1, 2])
        self.assertIn(b"runs/s", shown)
        self.assertIn(b"3/3", shown)
        self.assertIn(b"distinct runtime signatures", shown)


def processes_where(test):
    """The processes whose /proc stat fields after the command name (state, parent, group, session, ...)
    pass test; one that ends while being read is left out."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if test(fields):
                found.append(int(entry))
    return found


def children_of(pid, running_only=False):
    """The processes whose parent is pid (the runners of a zun); with running_only, those not waiting
    (a runner prepared for the next run waits until it may call the module)."""
    return processes_where(lambda fields: int(fields[1]) == pid and (not running_only or fields[0] == "R"))


class SchedulerTests(unittest.TestCase):
    """What a cluster scheduler does to a batch: an allocation of CPUs, and a cancel that sends SIGTERM to
    every process, runners included."""

    # Each run burns fuel for about 0.2 s and then ends exhausted.
    BURN = ["--fuel", "100000000", "--jobs", "4"]

    def start_burning_batch(self, out, seeds, env=None):
        process = subprocess.Popen([ZUN, *batch_args(probe("saves_then_burns"), out, seeds, *self.BURN)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not os.path.exists(out) or len(read_records(out)) < 2
                                               or not children_of(process.pid)):
            time.sleep(0.01)
        return process

    def test_signals_from_outside_leave_no_false_records(self):
        seeds = 16
        orders = {"runners, then zun": ("runners", "zun"), "zun, then runners": ("zun", "runners"),
                  "runners only": ("runners",)}
        for name, order in orders.items():
            with self.subTest(order=name), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "runs.jsonl")
                process = self.start_burning_batch(out, seeds)
                runners = children_of(process.pid)
                self.assertTrue(runners)
                for target in order:
                    for pid in (runners if target == "runners" else [process.pid]):
                        try:
                            os.kill(pid, signal.SIGTERM)
                        except ProcessLookupError:
                            pass
                    time.sleep(0.05)
                _, stderr = process.communicate(timeout=30)
                self.assertEqual(process.returncode, 130, stderr)
                self.assertIn("run the same command again to resume", stderr)
                interrupted = read_records(out)
                self.assertEqual({r["outcome"] for r in interrupted}, {"exhausted"})
                self.assertLess(len(interrupted), seeds)

                resumed = zun(*batch_args(probe("saves_then_burns"), out, seeds, *self.BURN))
                self.assertEqual(resumed.returncode, 0, resumed.stderr)
                records = read_records(out)
                self.assertEqual(sorted(r["index"] for r in records), list(range(seeds)))
                self.assertEqual({r["outcome"] for r in records}, {"exhausted"})

    def test_jobs_default_follows_the_allocation(self):
        def most_runners(env=None, preexec_fn=None):
            with tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "runs.jsonl")
                process = subprocess.Popen(
                    [ZUN, *batch_args(probe("saves_then_burns"), out, 6, "--fuel", "700000000")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, preexec_fn=preexec_fn)
                # A burning runner runs throughout its half second; one prepared for the next run
                # runs only while it starts.
                most, running_for = 0, {}
                while process.poll() is None:
                    now = set(children_of(process.pid, running_only=True))
                    running_for = {pid: running_for.get(pid, 0) + 1 for pid in now}
                    most = max(most, sum(1 for samples in running_for.values() if samples >= 6))
                    time.sleep(0.03)
                self.assertEqual(process.returncode, 0)
                return most

        slurm = dict(os.environ, SLURM_CPUS_PER_TASK="2")
        self.assertEqual(most_runners(env=slurm), 2)
        if len(os.sched_getaffinity(0)) >= 4:
            cpus = sorted(os.sched_getaffinity(0))[:3]
            self.assertEqual(most_runners(preexec_fn=lambda: os.sched_setaffinity(0, cpus)), 3)

    def test_a_single_run_ended_from_outside_has_no_result(self):
        process = subprocess.Popen([ZUN, "run", "--module", probe("saves_then_burns"), "--fuel", "10000000000",
                                    "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not children_of(process.pid, running_only=True):
            time.sleep(0.01)
        for pid in children_of(process.pid):
            os.kill(pid, signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=30)
        self.assertEqual((process.returncode, stdout), (130, ""))
        self.assertIn("ended by signal 15 (SIGTERM", stderr)
        self.assertIn("not by zun", stderr)

    def test_a_module_that_signals_itself_still_crashes(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            # getpid and kill are no imports a module may have, and the sandbox
            # refuses kill (it cannot tell the runner's own pid); an operator
            # may accept both.
            result = zun(*batch_args(probe("terminates_itself"), out, 3), "--allow-import", "getpid",
                         "--allow-import", "kill", "--no-sandbox")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual({(r["outcome"], r["signal"]) for r in read_records(out)}, {("crashed", 15)})


class LaunchTests(unittest.TestCase):
    """The runner as it really starts, read from /proc while its module hangs, against what the record
    says of it: the environment, no signal ignored (the test's Python ignores SIGPIPE, which zun passes
    on), every signal unblocked after the runner's first step, and its layout fixed. zun run starts its
    runner one way (before the C library's start in a static zun), zun batch another; with ZUN_BACKTRACE
    and without."""

    def running_runner(self, process):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and process.poll() is None:
            for pid in children_of(process.pid):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() != "zun_runner":
                            continue  # not yet exec'd
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        environment = [entry.decode() for entry in f.read().split(b"\0") if entry]
                    with open(f"/proc/{pid}/personality") as f:
                        personality = int(f.read(), 16)
                    with open(f"/proc/{pid}/status") as f:
                        status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
                except OSError:
                    continue
                # Every signal is blocked from before the fork to the runner's first step.
                if int(status["SigBlk"], 16) == 0:
                    return environment, personality, status
            time.sleep(0.002)
        self.fail("no runner was seen past its first step with every signal unblocked")

    def test_the_runner_starts_as_its_record_says(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "runs.jsonl")
            launches = {
                "run": ["run", "--module", probe("hangs"), "--timeout", "1", "--json"],
                "batch": batch_args(probe("hangs"), out, 1, "--timeout", "1", "--jobs", "1"),
            }
            # zun's own environment never reaches the runner.
            env = dict(os.environ, ZUN_LAUNCH_TEST_MARK="1")
            for (command, args), extra in [(launch, extra) for launch in launches.items()
                                           for extra in ([], ["--backtrace"])]:
                with self.subTest(command=command, extra=extra):
                    if os.path.exists(out):
                        os.remove(out)
                    process = subprocess.Popen([ZUN, *args, *extra], stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, text=True, env=env)
                    environment, personality, status = self.running_runner(process)
                    stdout, stderr = process.communicate(timeout=60)
                    record = json.loads(stdout) if command == "run" else read_records(out)[0]
                    self.assertEqual(record["outcome"], "timeout", stderr)
                    self.assertEqual(environment, record["environment"])
                    self.assertEqual("ZUN_BACKTRACE=1" in environment, extra == ["--backtrace"])
                    self.assertEqual(int(status["SigIgn"], 16), 0)
                    self.assertTrue(personality & 0x0040000, "address randomisation is on in the runner")


class MergeTests(unittest.TestCase):
    SEEDS = 12

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.whole = self.path("whole.jsonl")
        self.whole_summary = zun(*batch_args(probe("answers"), self.whole, self.SEEDS)).stdout
        self.shards = []
        for k in range(3):
            self.shards.append(self.path(f"runs.{k}.jsonl"))
            shard = zun(*batch_args(probe("answers"), self.shards[-1], self.SEEDS, "--shard", f"{k}/3"))
            self.assertEqual(shard.returncode, 0, shard.stderr)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.directory])

    def path(self, name):
        return os.path.join(self.directory, name)

    def test_merged_shards_are_the_whole_batch(self):
        out = self.path("merged.jsonl")
        merged = zun("merge", out, *self.shards)
        self.assertEqual(merged.returncode, 0, merged.stderr)
        self.assertEqual(merged.stdout, self.whole_summary)

        def by_index(path):
            return {r["index"]: {k: v for k, v in r.items() if k != "wall_seconds"} for r in read_records(path)}
        self.assertEqual(by_index(out), by_index(self.whole))
        self.assertEqual(len(read_records(out)), self.SEEDS)

    def test_what_is_missing_is_named_with_its_shard(self):
        with open(self.shards[1]) as f:
            lines = f.readlines()
        dropped = json.loads(lines[1])["index"]
        with open(self.shards[1], "w") as f:
            f.writelines(lines[:1] + lines[2:])
            f.write(lines[1][:40])  # and an unfinished last line, as a kill leaves
        cases = [
            (self.shards, [f"shard 1/3 ({self.shards[1]}): run {dropped}"]),
            ([self.shards[0], self.shards[2]], ["shard 1/3 (no file given holds it): runs 1, 4, 7, 10"]),
        ]
        for shards, expected in cases:
            with self.subTest(shards=shards):
                out = self.path("merged.jsonl")
                merged = zun("merge", out, *shards)
                self.assertEqual(merged.returncode, 1)
                for text in expected:
                    self.assertIn(text, merged.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertIn("distinct runtime signatures", merged.stdout)

    def test_files_that_are_not_one_batch_are_refused(self):
        other = self.path("other.jsonl")
        self.assertEqual(zun(*batch_args(probe("answers"), other, self.SEEDS, "--fuel", "5000")).returncode, 0)
        bigger = self.path("bigger.jsonl")
        self.assertEqual(zun(*batch_args(probe("answers"), bigger, 13, "--shard", "1/3")).returncode, 0)
        cases = [
            ([self.shards[0], other], "its fuel is 5000, not null"),
            ([self.shards[0], bigger], "its seeds is 13, not 12"),
            ([self.shards[0], self.shards[0]], "a second time"),
            ([self.shards[0], self.path("absent.jsonl")], "cannot read"),
            ([self.shards[0], self.path("merged.jsonl")], "cannot read"),
        ]
        for shards, expected in cases:
            with self.subTest(shards=shards):
                merged = zun("merge", self.path("merged.jsonl"), *shards)
                self.assertEqual(merged.returncode, 2)
                self.assertIn(expected, merged.stderr)
                self.assertFalse(os.path.exists(self.path("merged.jsonl")))
        into_a_shard = zun("merge", self.shards[0], *self.shards)
        self.assertEqual(into_a_shard.returncode, 2)
        self.assertIn("is one of the shard files", into_a_shard.stderr)
        self.assertEqual(os.listdir(self.directory).count("merged.jsonl"), 0)
        self.assertFalse([name for name in os.listdir(self.directory) if ".tmp." in name])


class VerifyTests(unittest.TestCase):
    def test_an_interrupted_verify_ends_130(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            self.assertEqual(zun(*batch_args(probe("hangs"), out, 8, "--timeout", "0.2", "--jobs", "8")).returncode, 0)
            for how in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
                with self.subTest(signal=how.name):
                    process = subprocess.Popen([ZUN, "verify", "--module", probe("hangs"), "--record", out,
                                                "--jobs", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               text=True)
                    deadline = time.monotonic() + 30
                    while not children_of(process.pid):
                        self.assertIsNone(process.poll(), "verify ended before its first run")
                        self.assertLess(time.monotonic(), deadline, "verify started no run")
                        time.sleep(0.005)
                    process.send_signal(how)
                    stdout, stderr = process.communicate(timeout=30)
                    self.assertEqual(process.returncode, 130, stdout + stderr)
                    self.assertNotIn("all match", stdout)

    def test_verify_catches_a_changed_module(self):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            self.assertEqual(zun(*batch_args(probe("answers"), out, 5)).returncode, 0)
            same = zun("verify", "--module", probe("answers"), "--record", out)
            self.assertEqual(same.returncode, 0, same.stdout + same.stderr)
            self.assertIn("verified 5 runs: all match", same.stdout)

            changed = zun("verify", "--module", probe("answers_changed"), "--record", out, "--json")
            self.assertEqual(changed.returncode, 1)
            report = json.loads(changed.stdout)
            self.assertEqual(report["differing_runs"], 5)
            self.assertIn("total_memory_usage", {d["field"] for d in report["differences"]})

            other = zun("verify", "--module", MOLTEN_KA, "--record", out)
            self.assertEqual(other.returncode, 1)
            self.assertIn("outcome recorded \"success\", now \"error\"", other.stdout)

    def test_verify_runs_the_module_it_hashed(self):
        # A new file put in the module's place while verify runs is not seen.
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "runs.jsonl")
            # Enough runs that verify (a millisecond or two each) is still at
            # work when the module is replaced.
            self.assertEqual(zun(*batch_args(probe("answers"), out, 1000)).returncode, 0)
            module = shutil.copy(probe("answers"), os.path.join(directory, "libprobe.so"))
            # Once verify's first runner is up, verify has opened and hashed the
            # module; it is held stopped while the module is replaced, so the
            # replacement lands before its remaining runs however fast they are.
            process = subprocess.Popen([ZUN, "verify", "--module", module, "--record", out, "--jobs", "1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            children = f"/proc/{process.pid}/task/{process.pid}/children"
            deadline = time.monotonic() + 60
            while not open(children).read().strip():
                self.assertIsNone(process.poll(), "verify ended before its first runner was seen")
                self.assertLess(time.monotonic(), deadline, "verify started no runner")
                time.sleep(0.001)
            os.kill(process.pid, signal.SIGSTOP)
            shutil.copyfile(probe("answers_changed"), module + ".new")
            os.replace(module + ".new", module)
            os.kill(process.pid, signal.SIGCONT)
            stdout, stderr = process.communicate(timeout=120)
            self.assertEqual(process.returncode, 0, stdout + stderr)
            self.assertIn("verified 1000 runs: all match", stdout)

    def test_verify_reads_a_single_run_record(self):
        with tempfile.TemporaryDirectory() as directory:
            record = os.path.join(directory, "run.json")
            result = zun("run", "--module", probe("saves_then_exits_87"), "--json", "--fuel", "777")
            with open(record, "w") as f:
                f.write(result.stdout)
            verified = zun("verify", "--module", probe("saves_then_exits_87"), "--record", record)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
            tampered = json.loads(result.stdout)
            tampered["runtime_signature"] += 1
            with open(record, "w") as f:
                f.write(json.dumps(tampered) + "\n")
            verified = zun("verify", "--module", probe("saves_then_exits_87"), "--record", record)
            self.assertEqual(verified.returncode, 1)
            self.assertIn("runtime_signature", verified.stdout)


if __name__ == "__main__":
    unittest.main()
