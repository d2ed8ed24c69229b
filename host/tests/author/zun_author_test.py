# An algorithm author's first hour, through real processes and the installed
# kit: zun new, an out-of-tree build, run, batch, verify, profile, compare,
# show and report (rendered in headless Chromium); the mistakes a new author
# makes, each with what it now says; and the guide's commands and costs.
#   ZUN=... ZUN_BUILD_DIR=... ZUN_SOURCE_DIR=... ZUN_CXX=... ZUN_GRASP_TABU=...
#   ZUN_MOLTEN_KA=... ZUN_FUEL_COSTS=... python3 -m unittest zun_author_test
# (ctest sets these; see CMakeLists.txt beside this file.)
import functools
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from xml.etree import ElementTree

BUILD_DIR = os.environ["ZUN_BUILD_DIR"]
SOURCE_DIR = os.environ["ZUN_SOURCE_DIR"]
CXX = os.environ["ZUN_CXX"]
BUILD_ZUN = os.environ["ZUN"]
GRASP_TABU = os.environ["ZUN_GRASP_TABU"]
MOLTEN_KA = os.environ["ZUN_MOLTEN_KA"]
FUEL_COSTS = os.environ["ZUN_FUEL_COSTS"]

FUEL = "10000000"
SCRATCH = tempfile.TemporaryDirectory(prefix="zun_author_")


def run(*args, cwd=None, env=None, timeout=300, check=True):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=cwd, env=env,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


@functools.cache
def prefix():
    """The kit and the tool, installed as the README says, once per process."""
    path = os.path.join(SCRATCH.name, "prefix")
    run("cmake", "--install", BUILD_DIR, "--prefix", path)
    return path


def zun():
    return os.path.join(prefix(), "bin", "zun")


def build(folder, build_folder, target=None):
    """Configures and builds an author's project; the result of the build step."""
    run("cmake", "-S", folder, "-B", build_folder, "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={CXX}")
    return run("cmake", "--build", build_folder, *(["--target", target] if target else []), check=False)


@functools.cache
def template_module():
    """zun new's module, built out of tree from the installed kit."""
    work = os.path.join(SCRATCH.name, "first")
    os.makedirs(work)
    run(zun(), "new", "greedy", cwd=work)
    built = build(os.path.join(work, "greedy"), os.path.join(work, "build"))
    assert built.returncode == 0, built.stdout + built.stderr
    return os.path.join(work, "build", "libgreedy.so")


def records(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def batch(zun_path, module, out, *args, seeds=20):
    run(zun_path, "batch", "--module", module, "--seeds", seeds, "--out", out, *args)
    return records(out)


def chromium_command(scratch):
    chromium = shutil.which("chromium")
    if chromium is None:
        return None
    command = [chromium, "--headless", "--disable-gpu", "--user-data-dir=" + os.path.join(scratch, "chromium"),
               "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command


def render(browser, page):
    """The page's DOM after loading, and the console messages it gave."""
    shown = subprocess.run([*browser, "--dump-dom", "file://" + page], capture_output=True, text=True, timeout=120)
    return shown.stdout, [line for line in shown.stderr.splitlines() if "CONSOLE" in line]


def svg_marks(dom, chart):
    """The marks of one chart: each element's attributes, from the rendered DOM."""
    match = re.search(r'<svg id="' + chart + r'".*?</svg>', dom, re.S)
    assert match, f"no chart {chart} in the page"
    root = ElementTree.fromstring(match.group(0))
    return [element.attrib for element in root.iter() if "data-batch" in element.attrib]


class FirstHourTests(unittest.TestCase):
    def test_from_an_empty_folder_to_a_rendered_report(self):
        z = zun()
        module = template_module()
        work = os.path.dirname(os.path.dirname(module))
        self.assertEqual(sorted(os.listdir(os.path.join(prefix(), "bin"))), ["zun", "zun-module-check", "zun_runner"])
        # Runs to success at once, with its paced budget and a saved solution.
        once = json.loads(run(z, "run", "--module", module, "--fuel", FUEL, "--json").stdout)
        self.assertEqual(once["outcome"], "success")
        self.assertGreaterEqual(once["solutions_saved"], 1)
        self.assertIn("passes", run(z, "help", "--module", module).stdout)

        greedy = batch(z, module, os.path.join(work, "greedy.jsonl"), "--fuel", FUEL)
        self.assertEqual([r["outcome"] for r in greedy], ["success"] * 20)
        verified = run(z, "verify", "--module", module, "--record", os.path.join(work, "greedy.jsonl"))
        self.assertIn("verified 20 runs: all match", verified.stdout)

        profiled = run(z, "profile", "--module", module.replace(".so", "_profiled.so"), "--fuel", FUEL,
                       "--out", os.path.join(work, "profile"))
        self.assertIn(f"Profile: {once['fuel_used']} fuel", profiled.stdout)
        self.assertTrue(os.path.exists(os.path.join(work, "profile", "flamegraph.svg")))

        tabu = batch(z, GRASP_TABU, os.path.join(work, "tabu.jsonl"), "--fuel", FUEL)
        compared = json.loads(run(z, "compare", os.path.join(work, "greedy.jsonl"), os.path.join(work, "tabu.jsonl"),
                                  "--json").stdout)
        [c] = compared["comparisons"]
        self.assertEqual(compared["pairs"], 20)
        self.assertEqual(c["wins"] + c["ties"] + c["losses"], 20)
        self.assertGreater(c["losses"], c["wins"])  # the tabu search finds more than the greedy packing
        self.assertLess(c["relative_gap"]["median"], 0)

        page = os.path.join(work, "report.html")
        run(z, "report", os.path.join(work, "greedy.jsonl"), os.path.join(work, "tabu.jsonl"), "--html", page)
        browser = chromium_command(work)
        if browser is None:
            self.skipTest("chromium is not installed (scripts/setup installs it); the report is not rendered")
        dom, console = render(browser, page)
        self.assertEqual(console, [])
        values = {(m["data-batch"], m["data-key"]): int(m["data-value"]) for m in svg_marks(dom, "best-value")}
        expected = {(letter, f"seed {r['seed']}, {r['track']}"): r["best_value"]
                    for letter, runs in (("A", greedy), ("B", tabu)) for r in runs}
        self.assertEqual(values, expected)


TRIVIAL = """#include "zun_algorithms/kit.hpp"
{includes}
namespace zun::module_algorithm {{
Status solve_challenge(const zun_challenges::knapsack::Challenge &, uint64_t, uint64_t, const Hyperparameters &) {{
  {body}
  return Status::success();
}}
void help() {{}}
}} // namespace zun::module_algorithm
"""


class MistakeTests(unittest.TestCase):
    def build_mistake(self, name, includes, body):
        work = os.path.join(SCRATCH.name, "mistake_" + name)
        os.makedirs(work)
        run(zun(), "new", name, cwd=work)
        with open(os.path.join(work, name, name + ".cpp"), "w") as f:
            f.write(TRIVIAL.format(includes=includes, body=body))
        # The module alone: its profiling twin would say everything twice.
        built = build(os.path.join(work, name), os.path.join(work, "build"), target=name)
        return built.returncode, built.stdout + built.stderr

    def test_what_modules_cannot_use_is_refused_in_one_line_at_build_time(self):
        cases = [
            ("file_stream", "#include <fstream>", "", True,
             "<fstream>: a zun module cannot open files"),
            ("threads", "#include <thread>", "std::thread([] {}).join();", True,
             "<thread>: a zun module runs on one thread"),
            ("entropy", "#include <random>", "std::random_device device; (void)device();", True,
             "'random_device' is unavailable: a zun module has no source of entropy"),
            # A warning where it is written, then the build's import check
            # refuses the clock the call needs.
            ("clock", "#include <chrono>", "(void)std::chrono::steady_clock::now();", True,
             "'steady_clock' is deprecated: a zun module has no clock"),
            # What is allowed of the same headers still builds, without a word.
            ("engine", "#include <random>\n#include <chrono>",
             "std::mt19937 engine(7); (void)engine(); (void)std::chrono::milliseconds(3).count();", None, None),
        ]
        for name, includes, body, fails, message in cases:
            with self.subTest(name):
                status, output = self.build_mistake(name, includes, body)
                if message is None:
                    self.assertEqual(status, 0, output)
                    self.assertNotIn("zun module", output)
                    continue
                self.assertEqual(status != 0, fails, output)
                self.assertIn(message, output)
                # One diagnostic, not pages of the library's internals.
                self.assertLessEqual(len(re.findall(r"\b(error|warning):", output)), 1, output)

    def test_run_time_mistakes_tell_their_cause(self):
        z = zun()
        module = template_module()
        # The reader's refusal, the run's result string unchanged.
        for fuel, outcome in [(FUEL, "error"), (None, "exhausted")]:
            with self.subTest(fuel=fuel):
                budget = ["--fuel", fuel] if fuel else []
                args = ["run", "--module", module, "--hyperparameters", '{"passes":3,}', *budget]
                record = json.loads(run(z, *args, "--json").stdout)
                self.assertEqual(record["outcome"], outcome)
                self.assertEqual(record["hyperparameters_error"],
                                 {"message": "trailing comma before a closing bracket", "line": 1, "column": 13})
                if outcome == "error":
                    self.assertEqual(record["message"], "Panic occurred calling solve_challenge")
                text = run(z, *args).stdout
                self.assertIn("hyperparameters    refused by the reader: trailing comma before a closing bracket "
                              "(line 1, column 13)", text)
                # Run at the budget a module has at load, what to do about it is said.
                self.assertEqual("budget             the module's own 10000 at load: give one with --fuel N" in text,
                                 fuel is None, text)
        misspelt = json.loads(run(z, "run", "--module", module, "--fuel", FUEL, "--hyperparameters",
                                  '{"pases":3}', "--json").stdout)
        self.assertEqual(misspelt["message"], 'Unknown hyperparameter "pases"; known: passes.')
        wrong = json.loads(run(z, "run", "--module", module, "--fuel", FUEL, "--hyperparameters",
                               '{"passes":-1}', "--json").stdout)
        self.assertEqual(wrong["message"], 'Hyperparameter "passes" must be an integer from 0 to 4294967295.')

    def test_new_refuses_bad_names_and_never_writes_over_a_folder(self):
        work = os.path.join(SCRATCH.name, "new_refusals")
        os.makedirs(os.path.join(work, "taken"))
        with open(os.path.join(work, "taken", "notes.txt"), "w") as f:
            f.write("mine")
        for args, message in [
            (["9lives"], "a module name is a letter or '_'"),
            (["two-words"], "a module name is a letter or '_'"),
            (["fine", "taken"], "taken exists and is not empty: nothing was written"),
        ]:
            with self.subTest(args=args):
                refused = run(zun(), "new", *args, cwd=work, check=False)
                self.assertEqual(refused.returncode, 2)
                self.assertIn(message, refused.stderr)
        self.assertEqual(os.listdir(os.path.join(work, "taken")), ["notes.txt"])
        self.assertEqual(sorted(os.listdir(work)), ["taken"])

    def test_an_exceptions_text_reaches_standard_error(self):
        status, output = self.build_mistake("throws", "#include <stdexcept>",
                                            'throw std::runtime_error("passes must be odd");')
        self.assertEqual(status, 0, output)
        module = os.path.join(SCRATCH.name, "mistake_throws", "build", "libthrows.so")
        record = json.loads(run(zun(), "run", "--module", module, "--fuel", FUEL, "--json").stdout)
        self.assertEqual(record["message"], "Panic occurred calling solve_challenge")
        self.assertIn("panic: exception thrown out of solve_challenge: passes must be odd\n", record["stderr"])

    def test_batch_summary_groups_errors_and_counts_in_words(self):
        z = zun()
        module = template_module()
        work = os.path.join(SCRATCH.name, "summary")
        os.makedirs(work)
        summary = run(z, "batch", "--module", module, "--seeds", 3, "--fuel", FUEL, "--hyperparameters",
                      '{"passes":3,}', "--out", os.path.join(work, "bad.jsonl")).stdout
        self.assertIn("errors by message:\n  3 runs: invalid hyperparameters: trailing comma before a closing "
                      "bracket (line 1, column 13)\n", summary)
        # Shards merged back say the same.
        for shard in ("0/2", "1/2"):
            run(z, "batch", "--module", module, "--seeds", 3, "--fuel", FUEL, "--hyperparameters", '{"passes":3,}',
                "--shard", shard, "--out", os.path.join(work, f"shard{shard[0]}.jsonl"))
        merged = run(z, "merge", os.path.join(work, "merged.jsonl"), os.path.join(work, "shard0.jsonl"),
                     os.path.join(work, "shard1.jsonl")).stdout
        self.assertIn("errors by message:\n  3 runs: invalid hyperparameters: trailing comma", merged)
        grouped = run(z, "batch", "--module", module, "--seeds", 3, "--fuel", FUEL, "--hyperparameters",
                      '{"passes":3,}', "--out", os.path.join(work, "bad.jsonl"), "--json").stdout
        self.assertEqual(json.loads(grouped)["error_messages"], {
            "invalid hyperparameters: trailing comma before a closing bracket (line 1, column 13)": 3})
        single = run(z, "batch", "--module", module, "--seeds", 1, "--fuel", FUEL,
                     "--out", os.path.join(work, "one.jsonl")).stdout
        self.assertRegex(single, r"\n +\d+  1 run\n")
        self.assertNotIn("1 runs", single)
        verified = run(z, "verify", "--module", module, "--record", os.path.join(work, "one.jsonl")).stdout
        self.assertIn("verified 1 run: all match", verified)

    def test_verify_reports_differences_in_index_order(self):
        z = zun()
        module = template_module()
        work = os.path.join(SCRATCH.name, "verify_order")
        os.makedirs(work)
        runs = batch(z, module, os.path.join(work, "runs.jsonl"), "--fuel", FUEL, seeds=4)
        shuffled = os.path.join(work, "shuffled.jsonl")
        with open(shuffled, "w") as f:
            for r in sorted(runs, key=lambda r: -r["index"]):
                r["fuel_used"] += 1
                f.write(json.dumps(r) + "\n")
        out = run(z, "verify", "--module", module, "--record", shuffled, check=False).stdout
        indices = [int(m) for m in re.findall(r"^run (\d+) .*: fuel_used", out, re.M)]
        self.assertEqual(indices, [0, 1, 2, 3], out)

    def test_a_commands_help_lists_only_its_own_options(self):
        for command in ["run", "batch", "compare", "new", "show", "report"]:
            with self.subTest(command):
                text = run(zun(), command, "--help").stdout
                self.assertNotIn("Exit status:", text)
                self.assertNotIn("Batch seeds:", text)
                self.assertIn("zun --help", text.splitlines()[-1])
                self.assertLess(len(text.splitlines()), 40)

    def test_the_compiler_check_says_so_in_one_sentence(self):
        work = os.path.join(SCRATCH.name, "compiler")
        os.makedirs(work)
        run(zun(), "new", "plain", cwd=work)
        gxx = shutil.which("g++")
        if gxx is None:
            self.skipTest("no g++ to configure with")
        configured = run("cmake", "-S", os.path.join(work, "plain"), "-B", os.path.join(work, "build"),
                         f"-DCMAKE_CXX_COMPILER={gxx}", check=False)
        self.assertNotEqual(configured.returncode, 0)
        output = re.sub(r"\s+", " ", configured.stdout + configured.stderr)
        self.assertIn("the metering pass is a clang 19 plugin", output)
        self.assertNotIn(";clang", output)


def synthetic_batch(path, rows):
    """A batch file of (seed number, outcome, best value, fuel used) rows."""
    with open(path, "w") as f:
        for index, (seed, outcome, value, fuel) in enumerate(rows):
            f.write(json.dumps({"index": index, "module": os.path.basename(path), "seed": f"{seed:064x}",
                                "track": "item_count=100,nonzero_percent=50", "outcome": outcome,
                                "best_value": value, "fuel_used": fuel, "fuel_budget": 1000}) + "\n")
    return path


class CompareTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.join(SCRATCH.name, "compare")
        os.makedirs(cls.work)
        cls.tabu = os.path.join(cls.work, "tabu.jsonl")
        cls.molten = os.path.join(cls.work, "molten.jsonl")
        batch(BUILD_ZUN, GRASP_TABU, cls.tabu, "--fuel", FUEL)
        batch(BUILD_ZUN, MOLTEN_KA, cls.molten)

    def compare(self, *files):
        return json.loads(run(BUILD_ZUN, "compare", *files, "--json").stdout)

    def test_known_answers(self):
        [self_] = self.compare(self.tabu, self.tabu)["comparisons"]
        self.assertEqual((self_["wins"], self_["ties"], self_["losses"], self_["sign_test_p"]), (0, 20, 0, 1.0))
        self.assertEqual(self_["fuel_used_ratio"], {"median": 1.0, "min": 1.0, "max": 1.0, "pairs": 20})
        [against] = self.compare(self.tabu, self.molten)["comparisons"]
        self.assertEqual((against["wins"], against["ties"], against["losses"]), (20, 0, 0))
        self.assertAlmostEqual(against["sign_test_p"], 2 * 0.5 ** 20)
        self.assertEqual(against["errors"], [0, 20])
        self.assertIsNone(against["relative_gap"])  # molten_ka saves nothing to measure a gap from

    def test_figures_of_a_batch_with_known_numbers(self):
        a = synthetic_batch(os.path.join(self.work, "a.jsonl"), [
            (1, "success", 110, 200), (2, "success", 100, 100), (3, "exhausted", 90, 1000),
            (4, "success", 120, 50), (5, "error", None, 10), (6, "success", 105, 300), (7, "success", 130, 400)])
        b = synthetic_batch(os.path.join(self.work, "b.jsonl"), [
            (7, "success", 100, 100), (6, "success", 100, 100), (5, "success", 100, 100),
            (4, "success", 100, 100), (3, "success", 100, 100), (2, "success", 100, 100), (1, "success", 100, 100)])
        [c] = self.compare(a, b)["comparisons"]
        # Wins on 1, 4, 6, 7; a tie on 2; losses on 3 and 5 (no solution is below every value).
        self.assertEqual((c["wins"], c["ties"], c["losses"]), (4, 1, 2))
        self.assertAlmostEqual(c["sign_test_p"], 2 * (1 + 6 + 15) / 64)
        gaps = sorted([0.10, 0.0, -0.10, 0.20, 0.05, 0.30])
        self.assertAlmostEqual(c["relative_gap"]["median"], (gaps[2] + gaps[3]) / 2)
        self.assertAlmostEqual(c["relative_gap"]["mean"], sum(gaps) / 6)
        self.assertEqual(c["fuel_used_ratio"], {"median": 2.0, "min": 0.1, "max": 10.0, "pairs": 7})
        self.assertEqual((c["exhausted"], c["errors"]), ([1, 0], [1, 0]))
        text = run(BUILD_ZUN, "compare", a, b).stdout
        self.assertIn("A better 4, ties 1, B better 2; sign test p = 0.6875", text)

    def test_batches_that_do_not_pair_are_refused_with_the_reason(self):
        other = os.path.join(self.work, "other_seeds.jsonl")
        batch(BUILD_ZUN, MOLTEN_KA, other, "--base-seed", "11" * 32, seeds=3)
        twice = synthetic_batch(os.path.join(self.work, "twice.jsonl"), [(1, "success", 1, 1), (1, "success", 2, 1)])
        for files, message in [
            ([self.tabu, other], "do not pair run for run"),
            ([self.tabu, twice], "a second run of seed"),
            ([self.tabu], "compare takes two batch files or more"),
        ]:
            with self.subTest(message):
                refused = run(BUILD_ZUN, "compare", *files, check=False)
                self.assertEqual(refused.returncode, 2)
                self.assertIn(message, refused.stderr)


class ShowTests(unittest.TestCase):
    def test_a_record_and_a_solution_text_decode_alike(self):
        work = os.path.join(SCRATCH.name, "show")
        os.makedirs(work)
        out = os.path.join(work, "runs.jsonl")
        runs = batch(BUILD_ZUN, GRASP_TABU, out, "--fuel", "1000000", seeds=3)
        record = runs[1]
        shown = json.loads(run(BUILD_ZUN, "show", "@" + out, "--index", record["index"], "--json").stdout)
        self.assertEqual(shown["value"], record["best_value"])
        self.assertLessEqual(shown["weight"], shown["max_weight"])
        self.assertEqual(shown["items"], sorted(shown["items"]))
        text = json.loads(run(BUILD_ZUN, "show", record["best_solution"], "--seed", record["seed"], "--json").stdout)
        self.assertEqual(text, shown)
        evaluated = run(BUILD_ZUN, "evaluate", "--solution", json.dumps(shown["items"]), "--seed", record["seed"])
        self.assertEqual(int(evaluated.stdout), record["best_value"])
        # On another instance the same items are refused, saying why.
        wrong = run(BUILD_ZUN, "show", record["best_solution"], "--seed", "ab" * 32, check=False)
        if wrong.returncode != 0:
            self.assertEqual(wrong.returncode, 1)
            self.assertIn("rejected", wrong.stdout)
        many = run(BUILD_ZUN, "show", "@" + out, check=False)
        self.assertEqual(many.returncode, 2)
        self.assertIn("choose one with --index", many.stderr)


class ReportTests(unittest.TestCase):
    def test_the_page_plots_the_records(self):
        work = os.path.join(SCRATCH.name, "report")
        os.makedirs(work)
        files, batches = [], {}
        for letter, (module, fuel) in zip("ABCD", [(GRASP_TABU, "1000000"), (GRASP_TABU, "3000000"),
                                                   (MOLTEN_KA, None), (FUEL_COSTS, "1000")]):
            path = os.path.join(work, f"{letter}.jsonl")
            hyper = ["--hyperparameters", '{"case":"loop","n":1000}'] if module == FUEL_COSTS else []
            batches[letter] = batch(BUILD_ZUN, module, path, *(["--fuel", fuel] if fuel else []), *hyper, seeds=6)
            files.append(path)
        page = os.path.join(work, "report.html")
        run(BUILD_ZUN, "report", *files, "--html", page)
        with open(page) as f:
            html = f.read()
        # Self-contained: nothing fetched, nothing run.
        for needle in ["<script", "src=", "href=", "url(", "@import"]:
            self.assertNotIn(needle, html)
        browser = chromium_command(work)
        if browser is None:
            self.skipTest("chromium is not installed (scripts/setup installs it); the report is not rendered")
        dom, console = render(browser, page)
        self.assertEqual(console, [])
        key = lambda r: f"seed {r['seed']}, {r['track']}"
        values = {(m["data-batch"], m["data-key"]): int(m["data-value"]) for m in svg_marks(dom, "best-value")}
        self.assertEqual(values, {(b, key(r)): r["best_value"] for b, runs in batches.items() for r in runs
                                  if r["best_value"] is not None})
        fuel = {(m["data-batch"], m["data-key"]): int(m["data-fuel-used"]) for m in svg_marks(dom, "fuel-used")}
        self.assertEqual(fuel, {(b, key(r)): r["fuel_used"] for b, runs in batches.items() for r in runs})
        outcomes = {(m["data-batch"], m["data-outcome"]): int(m["data-count"]) for m in svg_marks(dom, "outcomes")}
        expected = {}
        for b, runs in batches.items():
            for r in runs:
                expected[(b, r["outcome"])] = expected.get((b, r["outcome"]), 0) + 1
        self.assertEqual(outcomes, expected)
        self.assertIn(("D", "exhausted"), outcomes)
        quality = {m["data-budget"]: float(m["data-mean-best"]) for m in svg_marks(dom, "quality-fuel")}
        mean = lambda runs: round(sum(r["best_value"] for r in runs) / len(runs), 2)
        self.assertEqual(quality, {"1000000": mean(batches["A"]), "3000000": mean(batches["B"])})


GUIDE = os.path.join(SOURCE_DIR, "docs", "authoring.md")


class GuideTests(unittest.TestCase):
    def test_every_command_of_the_guide_runs(self):
        with open(GUIDE) as f:
            guide = f.read()
        blocks = re.findall(r"```sh\n(.*?)```", guide, re.S)
        self.assertGreater(len(blocks), 5)
        # A checkout of the guide's own: its build folder is this build.
        checkout = os.path.join(SCRATCH.name, "guide")
        home = os.path.join(checkout, "home")
        os.makedirs(home)
        os.symlink(BUILD_DIR, os.path.join(checkout, "build"))
        script = "set -euo pipefail\n" + "".join(f"echo '+ block {i}'\n{block}" for i, block in enumerate(blocks))
        env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C"}
        done = subprocess.run(["bash", "-c", script], cwd=checkout, env=env, capture_output=True, text=True,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-4000:])
        self.assertIn("verified 20 runs: all match", done.stdout)
        self.assertTrue(os.path.exists(os.path.join(home, "report.html")))
        self.assertTrue(os.path.exists(os.path.join(home, "profile", "flamegraph.svg")))

    def test_the_table_of_costs_is_measured(self):
        def fuel(hyperparameters=None):
            args = [BUILD_ZUN, "run", "--module", FUEL_COSTS, "--fuel", "100000000000", "--json"]
            record = json.loads(run(*args, *(["--hyperparameters", hyperparameters] if hyperparameters else [])).stdout)
            self.assertEqual(record["outcome"], "success", record)
            return record["fuel_used"]

        def case(name, n):
            return fuel(json.dumps({"case": name, "n": n}, separators=(",", ":")))

        def per(name, a, b):
            return (case(name, b) - case(name, a)) / (b - a)

        measured = {
            "a call that returns at once, no hyperparameters": fuel(),
            "the same with a 20-byte hyperparameters text read through `zun::Params`": case("none", 1),
            "one turn of a loop adding to a variable": per("loop", 1000, 2000),
            "`std::vector<uint64_t>::push_back`, per element (growth included)": per("push_back", 10000, 20000),
            "`std::unordered_map<uint64_t, uint64_t>` insertion, per element": per("unordered_map", 10000, 20000),
            "`std::sort` of 1000 random `uint32_t`": case("sort", 1000) - case("shuffled", 1000),
            "`zun::save_solution` of 100 items, the solution built included": case("save", 100) - case("none", 100),
            "`zun::fuel_left()`": per("fuel_left", 1000, 2000),
            "throwing and catching one `std::runtime_error`": per("throw", 10, 20),
        }
        with open(GUIDE) as f:
            table = dict(re.findall(r"^\| (.+?) \| ([0-9.]+) \|$", f.read(), re.M))
        self.assertEqual(set(table), set(measured))
        for work, figure in measured.items():
            with self.subTest(work):
                # The guide's figures are rounded, and stay true to a quarter
                # across changes of the pass that move a block's cost a little.
                self.assertAlmostEqual(float(table[work]), figure, delta=max(0.25 * figure, 0.5),
                                       msg=f"measured {figure}")


if __name__ == "__main__":
    unittest.main()
