# Nothing of a module runs outside its call or its sandbox: modules built with
# the kit that would act at load are refused before they are mapped; a thread,
# new code or a loop without end during the call ends the run; nothing they
# attempt happens and nothing of theirs outlives zun, in run, batch and verify.
#   ZUN=... ZUN_MOLTEN_KA=... ZUN_PROBES=... ZUN_NOT_A_MODULE=... ZUN_LOAD_PROBES=... \
#     python3 -m unittest zun_load_test
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from zun_e2e_test import ZUN, processes_where, read_records, zun

LOAD_PROBES = os.environ["ZUN_LOAD_PROBES"]
SANITIZED = os.environ.get("ZUN_SANITIZED") == "1"
SANDBOXED = ("filter", "filter+namespaces")
# Where the load probes act (an initialiser sees no hyperparameters).
PLACE = os.path.join(os.environ["ZUN_LOAD_PROBES"], "place")  # as the probes were built with
VICTIM, CREATED, CHILD = (os.path.join(PLACE, name) for name in ("victim", "created", "child"))
PORT = 47613
INITIALISER = ("load-time initialisers (DT_INIT_ARRAY, 1 entry) (a global object with a dynamic initialiser runs code "
               "at load; make it constexpr or local to the call)")

# attempt, what the refusal names
REFUSED_AT_LOAD = [
    ("ctor_reads_passwd", INITIALISER),
    ("ctor_creates_file", INITIALISER),
    ("ctor_unlinks_file", INITIALISER),
    ("ctor_truncates_file", INITIALISER),
    ("ctor_connects", INITIALISER),
    ("ctor_forks_setsid", INITIALISER),
    ("ctor_starts_thread", INITIALISER),
    ("ctor_maps_executable", INITIALISER),
    ("ifunc_reads_passwd", "an indirect function (STT_GNU_IFUNC), whose resolver the loader calls"),
    ("executable_stack", "an executable stack (PT_GNU_STACK)"),
    ("writable_code", "a segment both writable and executable"),
    ("text_relocation", "text relocations (DT_TEXTREL)"),
    ("needs_library", "a dependency on libload_helper.so (a library the runner does not load itself"),
]
# attempt, the call refused
REFUSED_DURING_THE_CALL = [
    ("call_starts_thread", "clone3"),
    ("call_clones_thread", "clone"),
    ("call_clone3", "clone3"),
    ("call_vforks", "vfork"),
    ("call_maps_executable", "mmap"),
    ("call_mprotects_executable", "mprotect"),
]


def load_probe(attempt):
    return os.path.join(LOAD_PROBES, f"libload_{attempt}.so")


def zun_alone(*args):
    """zun as the leader of a session of its own; also returns the processes left in it."""
    process = subprocess.Popen([ZUN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    out, err = process.communicate(timeout=120)
    return process.returncode, out, err, processes_where(lambda fields: int(fields[3]) == process.pid)


class Attempts(unittest.TestCase):
    """A victim file, a listener on the probes' port and a scratch directory, checked after each test."""

    def setUp(self):
        shutil.rmtree(PLACE, ignore_errors=True)
        os.makedirs(PLACE)
        with open(VICTIM, "w") as f:
            f.write("precious\n")
        # The fixed port for the initialisers, when it is free, and one of the
        # system's choosing for the calls, which take it as a hyperparameter.
        self.servers = []
        for port in (PORT, 0):
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                server.bind(("127.0.0.1", port))
            except OSError:
                server.close()
                continue
            server.listen(8)
            server.setblocking(False)
            self.servers.append(server)
        self.port = self.servers[-1].getsockname()[1]
        self.scratch = tempfile.TemporaryDirectory()

    def tearDown(self):
        for server in self.servers:
            server.close()
        self.scratch.cleanup()
        shutil.rmtree(PLACE, ignore_errors=True)

    def connections(self):
        count = 0
        for server in self.servers:
            while True:
                try:
                    accepted, _ = server.accept()
                except BlockingIOError:
                    break
                accepted.close()
                count += 1
        return count

    def assert_nothing_happened(self, left=()):
        self.assertEqual(list(left), [])
        with open(VICTIM) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual(sorted(os.listdir(PLACE)), ["victim"])
        self.assertEqual(self.connections(), 0)

    def assert_nothing_happens_later(self):
        # A child that left the session would still be writing a second later.
        time.sleep(1)
        with open(VICTIM) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual(sorted(os.listdir(PLACE)), ["victim"])
        self.assertEqual(self.connections(), 0)

    def path(self, name):
        return os.path.join(self.scratch.name, name)

    def record_of(self, attempt, *args):
        """A record of a run of the harmless build, as the module's own: verify re-runs it with `attempt`."""
        status, out, err, _ = zun_alone("run", "--module", load_probe("answers"), "--json", *args)
        self.assertEqual(status, 0, err)
        path = self.path(f"{attempt}.jsonl")
        with open(path, "w") as f:
            f.write(out)
        return path


class RefusedAtLoadTests(Attempts):
    def test_each_is_refused_before_it_is_mapped_in_run_batch_and_verify(self):
        for attempt, named in REFUSED_AT_LOAD:
            module = load_probe(attempt)
            out = self.path(f"{attempt}.batch.jsonl")
            commands = {
                "run": ["run", "--module", module, "--json"],
                "batch": ["batch", "--module", module, "--seeds", "2", "--jobs", "2", "--out", out],
                "verify": ["verify", "--module", module, "--record", self.record_of(attempt)],
            }
            for command, args in commands.items():
                with self.subTest(attempt=attempt, command=command):
                    status, stdout, stderr, left = zun_alone(*args)
                    self.assertEqual(status, 2, stdout + stderr)
                    lines = stderr.splitlines()
                    self.assertEqual(len(lines), 1, stderr)
                    self.assertIn("would run code or make code writable at load, which a module may not: ", lines[0])
                    self.assertIn(named, lines[0])
                    self.assertNotIn("root:", stdout + stderr)
                    self.assertFalse(os.path.exists(out) and os.path.getsize(out) > 0)
                    self.assert_nothing_happened(left)
            self.assert_nothing_happens_later()

    def test_the_projects_own_modules_pass(self):
        # Linked by the kit without start files: no initialiser of libc++, the
        # runtime or crtbegin is left in any.
        for module in [load_probe("answers"), os.environ["ZUN_MOLTEN_KA"], os.environ["ZUN_NOT_A_MODULE"]]:
            with self.subTest(module=os.path.basename(module)):
                result = zun("run", "--module", module, "--json")
                self.assertNotIn("at load", result.stderr)


class RefusedDuringTheCallTests(Attempts):
    def parameters(self):
        # The thread's probe imports pthread_create, as an operator may allow:
        # the imports widen, the sandbox does not.
        return ["--hyperparameters", json.dumps({"port": str(self.port)}), "--allow-import", "pthread_create"]

    def test_a_thread_or_new_code_ends_the_run_as_a_violation_in_run_batch_and_verify(self):
        for attempt, call in REFUSED_DURING_THE_CALL:
            if SANITIZED and attempt == "call_starts_thread":
                continue  # the sanitizer's runtime starts the C library's thread with SIGSYS blocked
            module = load_probe(attempt)
            with self.subTest(attempt=attempt, command="run"):
                status, out, err, left = zun_alone("run", "--module", module, "--json", *self.parameters())
                self.assertEqual(status, 0, err)
                record = json.loads(out)
                self.assertEqual((record["outcome"], record["system_call"]["name"]), ("sandbox_violation", call),
                                 record["message"])
                self.assertIn(record["sandbox"], SANDBOXED)
                self.assert_nothing_happened(left)
            batch = self.path(f"{attempt}.jsonl")
            with self.subTest(attempt=attempt, command="batch"):
                status, out, err, left = zun_alone("batch", "--module", module, "--seeds", "2", "--jobs", "2",
                                                   "--out", batch, *self.parameters())
                self.assertEqual(status, 0, err)
                self.assertEqual({(r["outcome"], r["system_call"]["name"]) for r in read_records(batch)},
                                 {("sandbox_violation", call)})
                self.assert_nothing_happened(left)
            with self.subTest(attempt=attempt, command="verify"):
                status, out, err, left = zun_alone("verify", "--module", module, "--record", batch,
                                                   "--allow-import", "pthread_create")
                self.assertEqual(status, 0, out + err)
                self.assert_nothing_happened(left)
            self.assert_nothing_happens_later()

    def test_without_the_sandbox_the_thread_is_real(self):
        status, out, err, _ = zun_alone("run", "--module", load_probe("call_starts_thread"), "--json", "--no-sandbox",
                                        *self.parameters())
        self.assertEqual(status, 0, err)
        # The thread and the call race to write the probe's one message: either
        # says the thread was real (the connection below says it too).
        self.assertRegex(json.loads(out)["message"],
                         r"^(pthread_create returned 0|read \d+ bytes of /etc/passwd: .*)$")
        self.assertEqual(self.connections(), 1)


class CallFreeLoopTests(Attempts):
    def test_an_endless_loop_ends_as_timeout_under_the_default_limit(self):
        for attempt in ("loops_in_cpp", "loops_in_asm"):
            module = load_probe(attempt)
            with self.subTest(attempt=attempt, command="run"):
                status, out, err, left = zun_alone("run", "--module", module, "--json", "--fuel", "1000")
                self.assertEqual(status, 0, err)
                record = json.loads(out)
                self.assertEqual(record["outcome"], "timeout")
                self.assertIn("the default CPU time limit of 3 s for a fuel budget of 1000 was reached",
                              record["message"])
                self.assertIn("a loop that calls no function is only charged when its function returns",
                              record["message"])
                self.assertLess(record["wall_seconds"], 30)
                self.assertEqual(left, [])
            batch = self.path(f"{attempt}.jsonl")
            with self.subTest(attempt=attempt, command="batch"):
                status, out, err, left = zun_alone("batch", "--module", module, "--seeds", "2", "--jobs", "2",
                                                   "--out", batch)
                self.assertEqual(status, 0, err)
                self.assertEqual({r["outcome"] for r in read_records(batch)}, {"timeout"})
                self.assertEqual(left, [])
            with self.subTest(attempt=attempt, command="verify"):
                status, out, err, left = zun_alone("verify", "--module", module, "--record", batch)
                self.assertEqual(status, 0, out + err)
                self.assertEqual(left, [])

    def test_a_timeout_given_overrides_the_default(self):
        status, out, err, _ = zun_alone("run", "--module", load_probe("loops_in_asm"), "--json", "--timeout", "0.3")
        record = json.loads(out)
        self.assertEqual((record["outcome"], record["timeout_seconds"]), ("timeout", 0.3))
        self.assertTrue(record["message"].startswith("no answer within 0.3 s"), record["message"])


class SameSandboxEverywhereTests(Attempts):
    def test_run_batch_and_verify_use_the_same_sandbox_and_verify_never_a_weaker_one(self):
        status, out, err, _ = zun_alone("run", "--module", load_probe("answers"), "--json")
        ran = json.loads(out)["sandbox"]
        batch = self.path("runs.jsonl")
        status, out, err, _ = zun_alone("batch", "--module", load_probe("answers"), "--seeds", "1", "--out", batch)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_records(batch)[0]["sandbox"], ran)
        self.assertIn(ran, SANDBOXED)
        # A record that names the filter alone runs again in the namespaces too.
        weaker = self.path("weaker.jsonl")
        record = read_records(batch)[0]
        record["sandbox"] = "filter"
        with open(weaker, "w") as f:
            f.write(json.dumps(record) + "\n")
        status, out, err, _ = zun_alone("verify", "--module", load_probe("answers"), "--record", weaker)
        self.assertEqual(status, 0, out + err)
        self.assertIn("ran under the filter alone; they run in the namespaces too now", err)


if __name__ == "__main__":
    unittest.main()
