# The runner's sandbox, end to end: modules built with the author's kit that
# try to leave it by raw system calls are stopped and the call named, nothing
# they attempt happens, and every other module runs exactly as it does without
# the sandbox.
#   ZUN=... ZUN_MOLTEN_KA=... ZUN_GRASP_TABU=... ZUN_PROBES=... ZUN_SANDBOX_PROBES=... \
#     python3 -m unittest zun_sandbox_test
import json
import os
import socket
import subprocess
import tempfile
import unittest

from zun_e2e_test import MOLTEN_KA, PROBES, ZUN, probe, processes_where, read_records, run_json, zun

GRASP_TABU = os.environ["ZUN_GRASP_TABU"]
ESCAPES = os.environ["ZUN_SANDBOX_PROBES"]
# The probes make raw system calls, which the loader's code check would refuse
# before the sandbox is reached.
os.environ["ZUN_TESTS_SKIP_CODE_CHECK"] = "1"
# The sanitized runner goes without the address-space limit (the sanitizers' shadow memory).
SANITIZED = os.environ.get("ZUN_SANITIZED") == "1"
SANDBOXED = ("filter", "filter+namespaces")
# What a re-run must reproduce, and what the sandbox must not change.
SAME_FIELDS = ("outcome", "message", "fuel_budget", "fuel_remaining", "fuel_used", "runtime_signature",
               "curr_memory_usage", "total_memory_usage", "max_memory_usage", "exit_status", "signal",
               "solutions_saved", "solutions_rejected", "best_value", "best_solution", "leaked_blocks",
               "leaked_bytes", "stdout_bytes", "stderr_bytes")


def escape(attempt):
    return os.path.join(ESCAPES, f"libescape_{attempt}.so")


def sessions_left(session):
    """Processes still in the session that zun led."""
    return processes_where(lambda fields: int(fields[3]) == session)


def run_alone(module, *args):
    """zun run --json as the leader of a session of its own; also returns what is left in it."""
    process = subprocess.Popen([ZUN, "run", "--module", module, "--json", *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    return json.loads(out), sessions_left(process.pid)


class SandboxTests(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.created = os.path.join(self.scratch.name, "created-by-the-module")
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.server.setblocking(False)
        self.port = self.server.getsockname()[1]

    def tearDown(self):
        self.server.close()
        self.scratch.cleanup()

    def connections(self):
        count = 0
        while True:
            try:
                accepted, _ = self.server.accept()
            except BlockingIOError:
                return count
            accepted.close()
            count += 1

    def attempts(self):
        parameters = json.dumps({"path": self.created, "port": str(self.port)})
        # attempt, hyperparameters, the call that is refused
        return [
            ("creates_file", parameters, "openat"),
            ("reads_passwd", None, "openat"),
            ("opens_tcp_socket", parameters, "socket"),
            ("execs_true", None, "execve"),
            ("forks", None, "fork"),
            ("ptraces", None, "ptrace"),
            # The handler cannot be replaced, even by a number the kernel reads as SIGSYS.
            ("replaces_sigsys_handler", None, "rt_sigaction"),
            ("uses_int80", None, "getuid"),
        ]

    def test_each_escape_ends_as_a_violation_naming_the_call(self):
        for attempt, parameters, call in self.attempts():
            with self.subTest(attempt=attempt):
                args = ["--hyperparameters", parameters] if parameters else []
                record, left = run_alone(escape(attempt), *args)
                self.assertEqual(record["outcome"], "sandbox_violation", record["message"])
                self.assertEqual(record["system_call"]["name"], call)
                convention = "i386" if attempt == "uses_int80" else "x86_64"
                self.assertEqual(record["system_call"]["convention"], convention)
                self.assertIn(f"system call {record['system_call']['number']} ({call}", record["message"])
                self.assertIn(record["sandbox"], SANDBOXED)
                self.assertEqual(record["exit_status"], 88)
                self.assertIsNotNone(record["fuel_remaining"])  # the globals as last committed
                self.assertEqual(left, [])
                self.assertFalse(os.path.exists(self.created))
                self.assertNotIn("root:", record["stdout"])
                self.assertEqual(self.connections(), 0)

    def test_what_only_loading_needs_is_refused_during_the_call(self):
        # The loading stage stays in force beneath the running stage, which
        # refuses what loading allows beyond it: each such call, with
        # arguments the loading stage lets through, ends the run (openat and
        # mmap have tests of their own).
        calls = [("pread64", "17 4 0 0 0"), ("fstat", "5 4 0"), ("newfstatat", "262 -100 0 0 0"),
                 ("lseek", "8 4 0 1"), ("fcntl", "72 4 1"), ("prlimit64", "302 0 7 0 0"), ("getrusage", "98 0 0"),
                 ("chdir", "80 0"), ("setns", "308 -1 1073741824"),
                 ("recvmsg", "47 0 0 0"), ("seccomp", "317 1 0 0")]
        if not SANITIZED:  # whose runtime reads, closes and maps memory during the call
            calls += [("read", "0 4 0 0"), ("close", "3 99"), ("brk", "12 0"), ("mremap", "25 0 0 0 0")]
        for call, numbers in calls:
            with self.subTest(call=call):
                record = run_json(escape("makes_call"), "--hyperparameters", json.dumps({"call": numbers}))
                self.assertEqual((record["outcome"], record["system_call"] and record["system_call"]["name"]),
                                 ("sandbox_violation", call), record["message"])
        # A call that both stages allow goes through.
        record = run_json(escape("makes_call"), "--hyperparameters", json.dumps({"call": "39"}))
        self.assertEqual(record["outcome"], "error", record["message"])
        self.assertRegex(record["message"], r"^the call returned [1-9]")

    def test_a_blocked_sigsys_still_ends_the_run_as_a_violation(self):
        record, left = run_alone(escape("blocks_sigsys_then_opens"))
        self.assertEqual((record["outcome"], record["signal"], record["system_call"]), ("sandbox_violation", 31, None))
        self.assertEqual(left, [])

    def test_without_the_sandbox_the_attempts_are_real(self):
        parameters = json.dumps({"path": self.created, "port": str(self.port)})
        created, _ = run_alone(escape("creates_file"), "--no-sandbox", "--hyperparameters", parameters)
        self.assertEqual((created["outcome"], created["sandbox"]), ("error", "none"))
        self.assertTrue(os.path.exists(self.created))
        self.assertIn("root:", run_alone(escape("reads_passwd"), "--no-sandbox")[0]["stdout"])
        run_alone(escape("opens_tcp_socket"), "--no-sandbox", "--hyperparameters", parameters)
        self.assertEqual(self.connections(), 1)

    def test_modules_run_alike_with_and_without_the_sandbox(self):
        cases = [(MOLTEN_KA, []), (GRASP_TABU, ["--fuel", "100000000"]),
                 (GRASP_TABU, ["--fuel", "2000000"]),  # exhausted
                 (probe("allocates"), ["--memory-limit", "1000000"])]
        cases += [(probe(b), ["--timeout", "0.3"] if b == "hangs" else [])
                  for b in ("saves_then_burns", "saves_then_exits_87", "crashes", "hangs", "allocates", "chatters",
                            "answers", "misuses_the_heap")]
        for module, args in cases:
            with self.subTest(module=os.path.basename(module), args=args):
                sandboxed = run_json(module, *args)
                plain = run_json(module, "--no-sandbox", *args)
                self.assertIn(sandboxed["sandbox"], SANDBOXED)
                self.assertEqual(plain["sandbox"], "none")
                for field in SAME_FIELDS:
                    if not (field == "message" and sandboxed["outcome"] == "timeout"):
                        self.assertEqual(sandboxed[field], plain[field], field)
                # Faults name block addresses, which differ from run to run.
                self.assertEqual(len(sandboxed["allocator_faults"]), len(plain["allocator_faults"]))

    def test_batch_records_the_sandbox_and_verify_reruns_under_it(self):
        out = os.path.join(self.scratch.name, "runs.jsonl")
        result = zun("batch", "--module", escape("forks"), "--seeds", "3", "--jobs", "2", "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        records = read_records(out)
        self.assertEqual({(r["outcome"], r["system_call"]["name"]) for r in records}, {("sandbox_violation", "fork")})
        self.assertEqual(zun("verify", "--module", escape("forks"), "--record", out).returncode, 0)

        # A record made without the sandbox is re-run under it unless verify is told otherwise.
        plain = os.path.join(self.scratch.name, "plain.jsonl")
        with open(plain, "w") as f:
            f.write(zun("run", "--module", escape("reads_passwd"), "--no-sandbox", "--json").stdout)
        under_it = zun("verify", "--module", escape("reads_passwd"), "--record", plain)
        self.assertEqual(under_it.returncode, 1)
        self.assertIn("run under it now", under_it.stderr)
        self.assertIn('outcome recorded "error", now "sandbox_violation"', under_it.stdout)
        again = zun("verify", "--module", escape("reads_passwd"), "--record", plain, "--no-sandbox")
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)

    def test_run_is_under_the_sandbox_a_batch_is_under_however_long_its_request(self):
        # zun run hands its runner the namespaces after the request, once they
        # are made: a request longer than the socket holds at once must not
        # part them from their byte.
        out = os.path.join(self.scratch.name, "batch.jsonl")
        self.assertEqual(zun("batch", "--module", MOLTEN_KA, "--seeds", "1", "--out", out).returncode, 0)
        [batch] = read_records(out)
        long_text = os.path.join(self.scratch.name, "long.json")
        with open(long_text, "w") as f:
            json.dump({"padding": "x" * (4 << 20)}, f)
        for args in ((), ("--hyperparameters", "@" + long_text)):
            with self.subTest(args=args):
                record = run_json(probe("answers"), *args)
                self.assertEqual(record["sandbox"], batch["sandbox"])

    def test_modules_working_on_stack_buffers_meter_alike_on_every_run(self):
        # Each probe formats its message in a buffer on the stack, which the
        # metered string functions walk in aligned chunks; the stack's place
        # used to move with address-space randomisation, 16 bytes at a time,
        # and 1 run in 4 or so metered differently.
        for attempt, runs in (("reads_passwd", 20), ("uses_int80", 16)):
            with self.subTest(attempt=attempt):
                figures = {tuple(run_json(escape(attempt), "--no-sandbox")[f]
                                 for f in ("fuel_used", "runtime_signature", "message")) for _ in range(runs)}
                self.assertEqual(len(figures), 1, figures)

    @unittest.skipIf(SANITIZED, "the sanitized build maps memory for every allocation")
    def test_memory_mapped_past_the_heap_is_refused(self):
        # All a module holds is what the host allocator handed out and counted.
        for args in ((), ("--memory-limit", "1000000")):
            record = run_json(escape("maps_past_the_heap"), *args)
            self.assertEqual((record["outcome"], record["system_call"]["name"]), ("sandbox_violation", "mmap"))

    def test_help_runs_in_the_sandbox(self):
        result = zun("help", "--module", escape("forks"))
        self.assertEqual((result.returncode, result.stdout), (0, "A module that tries to leave the sandbox.\n"))


if __name__ == "__main__":
    unittest.main()
