# The grasp_tabu module run by `zun run`: the best saved solution survives an
# exhausted budget, runs repeat exactly, memory stays clean, QKP text is solved.
#   ZUN=build/host/zun ZUN_GRASP_TABU=build/algorithms/libgrasp_tabu.so python3 -m unittest grasp_tabu_run_test
import itertools
import json
import os
import subprocess
import tempfile
import unittest

ZUN = os.environ["ZUN"]
MODULE = os.environ["ZUN_GRASP_TABU"]
SEED = "5a" * 32
TRACK = "item_count=200,nonzero_percent=50"
REPEATED_KEYS = ("outcome", "fuel_used", "runtime_signature", "solutions_saved", "best_value", "best_solution",
                 "curr_memory_usage", "total_memory_usage", "max_memory_usage")


def zun(*args):
    result = subprocess.run([ZUN, *args], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, f"zun {' '.join(args)}: {result.stderr}"
    return result.stdout


def run(*args):
    """One run; a budget that never runs out unless --fuel is given."""
    budget = () if "--fuel" in args else ("--fuel", str(10**12))
    return json.loads(zun("run", "--module", MODULE, "--json", *budget, *args))


def generated(*args):
    return run("--seed", SEED, "--track", TRACK, *args)


def assert_clean(test, report):
    test.assertEqual(report["allocator_faults"], [])
    test.assertIsNone(report["evaluation_error"])
    if report["outcome"] != "exhausted" and report.get("leaked_blocks") is not None:
        test.assertEqual(report["leaked_blocks"], 0)


class BudgetTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.greedy = generated("--hyperparameters", '{"max_rounds": 0}')
        cls.full = generated()
        if cls.full["fuel_used"] == 0:
            raise unittest.SkipTest("modules are built unmetered here: no budget can run out")

    def test_an_exhausted_budget_keeps_the_best_saved_solution(self):
        self.assertGreater(self.full["solutions_saved"], 1, "the search should improve on the greedy solution")
        budget = (self.greedy["fuel_used"] + self.full["fuel_used"]) // 2
        cut = generated("--fuel", str(budget))
        self.assertEqual(cut["outcome"], "exhausted")
        self.assertGreaterEqual(cut["solutions_saved"], 1)
        self.assertGreaterEqual(cut["best_value"], self.greedy["best_value"])
        self.assertLessEqual(cut["best_value"], self.full["best_value"])
        assert_clean(self, cut)
        # The challenge library, through zun evaluate, scores the reported solution alike.
        with tempfile.TemporaryDirectory() as folder:
            challenge = os.path.join(folder, "challenge.json")
            zun("generate", "--seed", SEED, "--track", TRACK, "--out", challenge)
            scored = json.loads(zun("evaluate", "--challenge", challenge, "--solution", cut["best_solution"],
                                    "--json"))
        self.assertEqual(scored, {"total_value": cut["best_value"]})

    def test_runs_repeat_exactly(self):
        budget = (self.greedy["fuel_used"] + self.full["fuel_used"]) // 2
        for args in ((), ("--fuel", str(budget)), ("--hyperparameters", '{"tabu_tenure": 5, "stall_rounds": 10}')):
            with self.subTest(args=args):
                first, second = generated(*args), generated(*args)
                self.assertEqual({k: first[k] for k in REPEATED_KEYS}, {k: second[k] for k in REPEATED_KEYS})


class RunTests(unittest.TestCase):
    def test_memory_stays_clean_on_every_ending(self):
        for args in ((), ("--hyperparameters", '{"rounds": 1}'), ("--hyperparameters", "[1]")):
            with self.subTest(args=args):
                report = generated(*args)
                assert_clean(self, report)

    def test_too_little_memory_is_an_error_never_a_failed_allocation(self):
        needed = generated()["max_memory_usage"]
        for limit in range(needed // 8, needed + 4000, max(1, needed // 8)):
            with self.subTest(limit=limit):
                report = generated("--memory-limit", str(limit))
                if report["outcome"] != "success":
                    self.assertEqual((report["outcome"], report["message"]),
                                     ("error", "Not enough memory for the search."))
                assert_clean(self, report)

    def test_bad_hyperparameters_are_reported_as_errors(self):
        report = generated("--hyperparameters", '{"tabu_tenure": "long"}')
        self.assertEqual(report["outcome"], "error")
        self.assertEqual(report["message"],
                         'Hyperparameter "tabu_tenure" must be an integer from 0 to 18446744073709551615.')
        self.assertEqual(report["solutions_saved"], 0)

    def test_help_documents_every_hyperparameter(self):
        message = generated("--hyperparameters", '{"?": 0}')["message"]
        known = message.split("; known: ")[1].rstrip(".").split(", ")
        self.assertGreater(len(known), 1)
        text = zun("help", "--module", MODULE)
        for key in known:
            self.assertIn(f"\n  {key} ", text)

    def test_solves_a_qkp_text_instance(self):
        values = [9, 0, 4, 7, 1, 3, 8, 2]
        weights = [6, 3, 8, 5, 2, 7, 4, 9]
        capacity = 20
        pair = {(i, j): (3 * i + 5 * j) % 11 for i in range(8) for j in range(i + 1, 8)}
        triangle = "\n".join(" ".join(str(pair[i, j]) for j in range(i + 1, 8)) for i in range(7))
        text = (f"r_8_100_1\n8\n{' '.join(map(str, values))}\n{triangle}\n\n0\n{capacity}\n"
                f"{' '.join(map(str, weights))}\n\nComments\n")
        optimum = max(
            sum(values[i] for i in chosen) + sum(pair[i, j] for i, j in itertools.combinations(chosen, 2))
            for k in range(9) for chosen in itertools.combinations(range(8), k)
            if sum(weights[i] for i in chosen) <= capacity)
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as instance:
            instance.write(text)
            instance.flush()
            report = run("--instance", instance.name)
        self.assertEqual(report["outcome"], "success")
        self.assertEqual(report["best_value"], optimum)
        assert_clean(self, report)


if __name__ == "__main__":
    unittest.main()
