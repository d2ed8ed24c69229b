# The README's Slurm recipe, as written, on a private single-node cluster: a
# job array whose merged shards must equal the unsharded batch in every field
# but wall time, and a task cancelled midway and requeued that must leave
# nothing lost, duplicated or wrong. Needs root and Debian's munge, slurmctld,
# slurmd and slurm-client; skipped otherwise (exit status 77).
#   ZUN=... ZUN_MODULE=... ZUN_README=... python3 slurm_recipe_test.py
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recipes import by_index, readme_recipe, records  # noqa: E402
from single_node_cluster import SingleNodeCluster, missing_programs  # noqa: E402

SKIPPED = 77
TASKS = 4
# Settings of the recipe: grasp_tabu runs of about 0.2 s each, twelve per task.
SETTINGS = {"seeds": "48", "track": "item_count=1000,nonzero_percent=25", "fuel": "1000000000"}


def recipe(runs):
    return readme_recipe("#SBATCH --array",
                         dict(SETTINGS, zun=os.environ["ZUN"], module=os.environ["ZUN_MODULE"], runs=runs))


class SlurmRecipeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="zun-slurm-test-")
        os.chmod(cls.directory, 0o755)
        # The unsharded batch, beside the cluster's work.
        cls.whole = os.path.join(cls.directory, "whole.jsonl")
        cls.unsharded = subprocess.Popen(
            [os.environ["ZUN"], "batch", "--module", os.environ["ZUN_MODULE"], "--track", SETTINGS["track"],
             "--seeds", SETTINGS["seeds"], "--fuel", SETTINGS["fuel"], "--jobs", "4", "--out", cls.whole],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @classmethod
    def tearDownClass(cls):
        cls.unsharded.kill()
        cls.unsharded.wait()
        subprocess.run(["rm", "-rf", cls.directory])

    def unsharded_batch(self):
        if not hasattr(self, "_whole"):
            summary, errors = self.unsharded.communicate(timeout=60)
            self.assertEqual(self.unsharded.returncode, 0, errors)
            type(self)._whole = (by_index(records(self.whole)), summary)
        return self._whole

    def submit(self, cluster, runs):
        os.mkdir(runs)
        script = os.path.join(runs, "zun-batch.sh")
        with open(script, "w") as f:
            f.write(recipe(runs))
        return cluster.sbatch(f"--array=0-{TASKS - 1}", "--cpus-per-task=2", f"--output={runs}/slurm-%A_%a.out",
                              script)

    def merge(self, runs):
        shards = sorted(os.path.join(runs, name) for name in os.listdir(runs) if re.fullmatch(r"runs\.\d+\.jsonl", name))
        return subprocess.run([os.environ["ZUN"], "merge", os.path.join(runs, "all.jsonl"), *shards],
                              capture_output=True, text=True, timeout=60)

    def assert_whole_batch(self, runs):
        merged = self.merge(runs)
        self.assertEqual(merged.returncode, 0, merged.stderr)
        whole, summary = self.unsharded_batch()
        self.assertEqual(merged.stdout, summary)
        rows = records(os.path.join(runs, "all.jsonl"))
        self.assertEqual(len(rows), len(whole))
        self.assertEqual(by_index(rows), whole)

    def task_log(self, runs, job, task):
        with open(os.path.join(runs, f"slurm-{job}_{task}.out")) as f:
            return f.read()

    def test_recipe_then_a_cancelled_task_requeued(self):
        started = time.monotonic()
        with SingleNodeCluster() as cluster:
            print(f"cluster up in {time.monotonic() - started:.1f} s", file=sys.stderr)
            # The array as written: every task ends well, the shards make the batch.
            runs = os.path.join(self.directory, "array")
            job = self.submit(cluster, runs)
            self.assertEqual(set(cluster.wait(job, TASKS).values()), {"COMPLETED"}, cluster.logs())
            for task in range(TASKS):
                self.assertNotIn("zun:", self.task_log(runs, job, task))
            self.assert_whole_batch(runs)

            # A task cancelled midway: SIGTERM reaches zun and every runner.
            runs = os.path.join(self.directory, "cancelled")
            job = self.submit(cluster, runs)
            shard = os.path.join(runs, "runs.1.jsonl")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not (os.path.exists(shard) and len(records(shard)) >= 2):
                time.sleep(0.02)
            cluster.run("scancel", f"{job}_1")
            states = cluster.wait(job, TASKS)
            self.assertEqual(states[1], "CANCELLED")
            log = self.task_log(runs, job, 1)
            print(f"the cancelled task said: {log.strip()}", file=sys.stderr)
            self.assertIn("run the same command again to resume", log)
            self.assertIn("ExitCode=130:0", cluster.run("scontrol", "show", "job", f"{job}_1").stdout)
            left = records(shard)
            self.assertLess(len(left), int(SETTINGS["seeds"]) // TASKS)
            whole, _ = self.unsharded_batch()
            for index, row in by_index(left).items():
                self.assertEqual(row, whole[index])  # only true records
            incomplete = self.merge(runs)
            self.assertEqual(incomplete.returncode, 1)
            self.assertIn(f"shard 1/{TASKS} ({shard})", incomplete.stderr)

            # Requeued, it keeps its place in the array and resumes its file.
            # slurmd revokes a killed job's credential to the second: a task
            # requeued within the second of its cancelling is refused ("Job
            # credential revoked") and ends FAILED, so the requeue waits it out.
            time.sleep(1.1)
            cluster.run("scontrol", "requeue", f"{job}_1")
            cluster.run("scontrol", "update", f"jobid={job}_1", "starttime=now")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and cluster.states(job).get(1) == "CANCELLED":
                time.sleep(0.05)
            self.assertEqual(cluster.wait(job, TASKS)[1], "COMPLETED", cluster.logs())
            self.assert_whole_batch(runs)
            self.assertEqual(records(shard)[:len(left)], left)
        print(f"whole test {time.monotonic() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the Slurm test starts munged, slurmctld and slurmd, which needs root")
        sys.exit(SKIPPED)
    if missing_programs():
        print("skipped: the Slurm test needs " + ", ".join(missing_programs()) + " (scripts/setup installs them)")
        sys.exit(SKIPPED)
    unittest.main()
