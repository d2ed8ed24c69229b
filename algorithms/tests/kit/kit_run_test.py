# The kit's save in a metered module: the fuel spent before it is committed
# first, so a save past the budget ends the run before the host sees it.
#   ZUN=... ZUN_KIT_PROBE=... ZUN_KIT_PROBE_RAW=... python3 -m unittest kit_run_test
import json
import os
import subprocess
import unittest

ZUN = os.environ["ZUN"]
KIT = os.environ["ZUN_KIT_PROBE"]
RAW = os.environ["ZUN_KIT_PROBE_RAW"]


def run(module, *args):
    result = subprocess.run([ZUN, "run", "--module", module, "--json", *args], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


class KitSaveTests(unittest.TestCase):
    def test_within_the_budget_both_save(self):
        for module in (KIT, RAW):
            record = run(module, "--fuel", "1000000", "--hyperparameters", '{"spin":1000}')
            self.assertEqual((record["outcome"], record["solutions_saved"]), ("success", 1), module)

    def test_past_the_budget_only_the_kit_refuses_to_save(self):
        spin = ["--fuel", "200000", "--hyperparameters", '{"spin":100000}']
        raw = run(RAW, *spin)
        self.assertEqual((raw["outcome"], raw["solutions_saved"]), ("exhausted", 1))
        kit = run(KIT, *spin)
        self.assertEqual((kit["outcome"], kit["solutions_saved"]), ("exhausted", 0))

    def test_unknown_hyperparameter_is_refused_by_name(self):
        record = run(KIT, "--fuel", "1000000", "--hyperparameters", '{"spni":5}')
        self.assertEqual(record["outcome"], "error")
        self.assertEqual(record["message"], 'Unknown hyperparameter "spni"; known: spin.')


if __name__ == "__main__":
    unittest.main()
