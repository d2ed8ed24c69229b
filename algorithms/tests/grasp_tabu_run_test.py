# The grasp_tabu module run by `zun run`: a budget is used and the run still
# returns, runs repeat exactly, memory stays clean, both QKP text forms are solved.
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

    def test_a_cut_budget_is_used_and_the_run_returns(self):
        self.assertGreater(self.full["solutions_saved"], 1, "the search should improve on the greedy solution")
        budget = (self.greedy["fuel_used"] + self.full["fuel_used"]) // 2
        cut = generated("--fuel", str(budget))
        self.assertEqual(cut["outcome"], "success")
        self.assertLessEqual(cut["fuel_used"], budget)
        self.assertGreater(cut["fuel_used"], 0.9 * budget, "the search paces itself to use the budget")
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

    def test_no_budget_is_overrun_and_a_tiny_one_still_gives_a_solution(self):
        # Below the cost of the first construction the run saves a packing by
        # own values alone; above it, every step stops short of the budget.
        short = self.greedy["fuel_used"] // 2
        for track in (TRACK, "item_count=2000,nonzero_percent=25"):
            for budget in (10**5, 3 * 10**5, 10**6, short, 3 * 10**6, 10**7, 3 * 10**7, 10**8):
                with self.subTest(track=track, budget=budget):
                    cut = run("--seed", SEED, "--track", track, "--fuel", str(budget))
                    self.assertEqual(cut["outcome"], "success")
                    self.assertLessEqual(cut["fuel_used"], budget)
                    self.assertGreaterEqual(cut["solutions_saved"], 1)
                    assert_clean(self, cut)
        cut = generated("--fuel", str(short))
        self.assertEqual(cut["solutions_saved"], 1)
        self.assertLessEqual(cut["best_value"], self.full["best_value"])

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
                if limit == needed // 8 or report["outcome"] != "success":
                    # An eighth of what the search needs cannot be enough: a
                    # success there would mean the limit is not enforced.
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

    def test_solves_qkp_text_in_both_forms(self):
        values = [9, 0, 4, 7, 1, 3, 8, 2]
        weights = [6, 3, 8, 5, 2, 7, 4, 9]
        capacities = [20, 11]
        pair = {(i, j): (3 * i + 5 * j) % 11 for i in range(8) for j in range(i + 1, 8)}

        def optimum(capacity):
            return max(
                sum(values[i] for i in chosen) + sum(pair[i, j] for i, j in itertools.combinations(chosen, 2))
                for k in range(9) for chosen in itertools.combinations(range(8), k)
                if sum(weights[i] for i in chosen) <= capacity)

        triangle = "\n".join(" ".join(str(pair[i, j]) for j in range(i + 1, 8)) for i in range(7))
        one_instance = (f"r_8_100_1\n8\n{' '.join(map(str, values))}\n{triangle}\n\n0\n{capacities[0]}\n"
                        f"{' '.join(map(str, weights))}\n\nComments\n")
        # The graph form: own profits on the diagonal lines, floats written whole, pairs in either order.
        lines = [f"{i} {i} {v}.000000" for i, v in enumerate(values) if v] + \
                [f"{j} {i} {p}.000000" for (i, j), p in pair.items() if p]
        graph = (f"8 {len(lines)} float\n" + "\n".join(lines) + f"\n{' '.join(map(str, weights))}\n"
                 f"{' '.join(map(str, capacities))}")
        with tempfile.TemporaryDirectory() as folder:
            for name, text in (("one.txt", one_instance), ("graph.txt", graph)):
                with open(os.path.join(folder, name), "w") as handle:
                    handle.write(text)
            cases = ((("one.txt", capacities[0]), ("one.txt#0", capacities[0]), ("graph.txt#0", capacities[0]),
                      ("graph.txt#1", capacities[1])))
            for argument, capacity in cases:
                with self.subTest(argument=argument):
                    report = run("--instance", os.path.join(folder, argument))
                    self.assertEqual(report["outcome"], "success")
                    self.assertEqual(report["best_value"], optimum(capacity))
                    assert_clean(self, report)
            for argument, message in (("graph.txt", "holds 2 capacities (20 11); choose one by its index, 0 to 1."),
                                      ("graph.txt#2", "so there is no capacity 2."),
                                      ("one.txt#1", "so there is no capacity 1.")):
                with self.subTest(argument=argument):
                    refused = subprocess.run([ZUN, "run", "--module", MODULE, "--instance",
                                              os.path.join(folder, argument)], capture_output=True, text=True)
                    self.assertEqual(refused.returncode, 2)
                    self.assertIn(message, refused.stderr)


if __name__ == "__main__":
    unittest.main()
