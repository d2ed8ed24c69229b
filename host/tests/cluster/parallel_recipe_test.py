# The README's GNU parallel recipe, as written, on this machine (-S :): one
# shard's zun is killed outright midway, parallel's --retries runs it again,
# and the merged batch must equal the unsharded one in every field but wall
# time. Skipped (exit status 77) without GNU parallel.
#   ZUN=... ZUN_MODULE=... ZUN_README=... python3 parallel_recipe_test.py
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recipes import by_index, readme_recipe, records  # noqa: E402

SKIPPED = 77
# grasp_tabu runs of about 0.2 s of CPU each, ten per shard; four CPUs for all
# four shards stretch each shard to a few seconds, long enough to kill one.
SETTINGS = {"seeds": "40", "track": "item_count=1000,nonzero_percent=25", "fuel": "1000000000"}
CPUS = 4


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, p in parents.items() if p == parent]
        found += children
        frontier += children
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


class ParallelRecipeTest(unittest.TestCase):
    def test_a_killed_shard_is_retried_and_the_merge_is_the_whole_batch(self):
        zun, module = os.environ["ZUN"], os.environ["ZUN_MODULE"]
        cpus = sorted(os.sched_getaffinity(0))[:CPUS]
        with tempfile.TemporaryDirectory() as directory:
            runs = os.path.join(directory, "runs")
            os.mkdir(runs)
            whole = os.path.join(directory, "whole.jsonl")
            unsharded = subprocess.Popen([zun, "batch", "--module", module, "--track", SETTINGS["track"],
                                          "--seeds", SETTINGS["seeds"], "--fuel", SETTINGS["fuel"], "--out", whole],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))

            script = readme_recipe("parallel -S", dict(SETTINGS, zun=zun, module=module, runs=runs, hosts=":"))
            recipe = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=dict(os.environ, PARALLEL_HOME=os.path.join(directory, "parallel")),
                                      preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            try:
                shard = os.path.join(runs, "runs.1.jsonl")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not (os.path.exists(shard) and len(records(shard)) >= 2):
                    time.sleep(0.02)
                victims = [pid for pid in descendants(recipe.pid) if b"1/4" in command_line(pid)
                           and os.path.basename(command_line(pid)[0]) == b"zun"]
                self.assertEqual(len(victims), 1)
                os.kill(victims[0], signal.SIGKILL)
                killed_with = records(shard)
                output, errors = recipe.communicate(timeout=90)
            finally:
                if recipe.poll() is None:
                    recipe.kill()
                    recipe.wait()
            self.assertEqual(recipe.returncode, 0, errors)
            summary, unsharded_errors = unsharded.communicate(timeout=60)
            self.assertEqual(unsharded.returncode, 0, unsharded_errors)

            self.assertLess(len(killed_with), int(SETTINGS["seeds"]) // 4)
            retried = records(shard)
            self.assertEqual(retried[:len(killed_with)], killed_with)  # resumed, not begun again
            merged = records(os.path.join(runs, "all.jsonl"))
            self.assertEqual(len(merged), int(SETTINGS["seeds"]))
            self.assertEqual(by_index(merged), by_index(records(whole)))
            self.assertIn(summary, output)  # the merge ends with the unsharded batch's summary


if __name__ == "__main__":
    if shutil.which("parallel") is None:
        print("skipped: the GNU parallel recipe test needs parallel (scripts/setup installs it)")
        sys.exit(SKIPPED)
    unittest.main()
