# zun profile end to end: exact figures on a fixture whose fuel per function
# follows from its block charges, totals equal to the normal build's fuel_used
# (also on an exhausted budget and through a panic), byte-identical profiles,
# grasp_tabu at 500 items, and the flame graph rendered in headless Chromium.
#   (ctest sets the environment; see CMakeLists.txt beside this file.)
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

ZUN = os.environ["ZUN"]
FIXTURE = os.environ["ZUN_PROFILE_FIXTURE"]
FIXTURE_PROFILED = os.environ["ZUN_PROFILE_FIXTURE_PROFILED"]
GRASP_TABU = os.environ["ZUN_GRASP_TABU"]
GRASP_TABU_PROFILED = os.environ["ZUN_GRASP_TABU_PROFILED"]
MOLTEN_KA = os.environ["ZUN_MOLTEN_KA"]
MOLTEN_KA_PROFILED = os.environ["ZUN_MOLTEN_KA_PROFILED"]
COMPILE_COMMANDS = os.environ["ZUN_COMPILE_COMMANDS"]
FIXTURE_SOURCE = os.environ["ZUN_PROFILE_FIXTURE_SOURCE"]

ROOT = "entry_point;zun::module_algorithm::solve_challenge"
GRASP_TABU_500 = ["--track", "item_count=500,nonzero_percent=50"]
OUTPUTS = ["profile.folded", "profile.speedscope.json", "flamegraph.svg"]


def zun(*args):
    return subprocess.run([ZUN, *args], capture_output=True, text=True, timeout=120)


# What the profile runtime imports: zun profile accepts it by itself, zun run
# only when told.
PROFILE_IMPORTS = [flag for name in ("mmap", "mremap", "munmap", "__errno_location", "__cxa_atexit")
                   for flag in ("--allow-import", name)]


def run_json(module, *args):
    allow = PROFILE_IMPORTS if module.endswith("_profiled.so") else []
    result = zun("run", "--module", module, "--json", *allow, *args)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def profile(module, out, *args):
    result = zun("profile", "--module", module, "--out", out, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    with open(os.path.join(out, "profile.folded")) as f:
        stacks = {}
        for line in f:
            stack, fuel = line.rsplit(" ", 1)
            stacks[stack] = int(fuel)
    return result.stdout, stacks


def self_fuel(stacks, name):
    return sum(fuel for stack, fuel in stacks.items() if stack.split(";")[-1] == name)


def inclusive_fuel(stacks, name):
    return sum(fuel for stack, fuel in stacks.items() if name in stack.split(";"))


def fixture_charges():
    """Fuel per call of each fixture function: the sum of its blocks' costs, as
    the metering pass prints them when the profiled object is compiled again."""
    with open(COMPILE_COMMANDS) as f:
        entries = [e for e in json.load(f) if e["file"] == FIXTURE_SOURCE and "_profiled" in e["command"]]
    assert len(entries) == 1, entries
    args = shlex.split(entries[0]["command"])
    args[args.index("-o") + 1] = os.devnull
    args[1:1] = ["-mllvm", "-zun-metering-print-charges"]
    compiled = subprocess.run(args, cwd=entries[0]["directory"], capture_output=True, text=True, check=True)
    costs = {}
    for name, cost in re.findall(r"^zun-metering: (\S+) block \d+ cost (\d+) ", compiled.stderr, re.M):
        costs[name] = costs.get(name, 0) + int(cost)
    demangled = subprocess.run(["c++filt"], input="\n".join(costs), capture_output=True, text=True, check=True)
    names = [n.replace("(anonymous namespace)::", "").removesuffix("()") for n in demangled.stdout.splitlines()]
    return dict(zip(names, costs.values()))


class FixtureTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cost = fixture_charges()
        cls.scratch = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def out(self, name):
        return os.path.join(self.scratch.name, name)

    def test_nested_calls_give_exact_self_and_inclusive_fuel(self):
        c = self.cost
        _, stacks = profile(FIXTURE_PROFILED, self.out("calls"), "--track", "item_count=1,nonzero_percent=0")
        middle_inclusive = c["middle"] + 3 * c["leaf"]
        outer_inclusive = c["outer"] + 2 * middle_inclusive + c["leaf"]
        for name, self_expected, inclusive_expected in [
            ("leaf", 14 * c["leaf"], 14 * c["leaf"]),
            ("middle", 4 * c["middle"], 4 * middle_inclusive),
            ("outer", 2 * c["outer"], 2 * outer_inclusive),
        ]:
            with self.subTest(function=name):
                self.assertEqual(self_fuel(stacks, name), self_expected)
                self.assertEqual(inclusive_fuel(stacks, name), inclusive_expected)
        # Along each path of calls.
        self.assertEqual(stacks[ROOT + ";outer;middle;leaf"], 12 * c["leaf"])
        self.assertEqual(stacks[ROOT + ";outer;leaf"], 2 * c["leaf"])
        self.assertEqual(stacks[ROOT + ";outer;middle"], 4 * c["middle"])

    def test_totals_equal_the_normal_builds_fuel_used(self):
        for name, track, fuel in [
            ("returns", "item_count=1,nonzero_percent=0", []),
            # Unwinding a panic is metered and costs more than the load budget.
            ("panics", "item_count=2,nonzero_percent=0", ["--fuel", "1000000"]),
            ("exhausted", "item_count=1,nonzero_percent=0", ["--fuel", str(self.fuel_of_calls() - 5)]),
            ("memory_limit", "item_count=3,nonzero_percent=0", ["--memory-limit", "65536"]),
        ]:
            with self.subTest(case=name):
                normal = run_json(FIXTURE, "--track", track, *fuel)
                profiled = run_json(FIXTURE_PROFILED, "--track", track, *fuel)
                # The metered unwinder reads each frame's unwinding records:
                # the profiled build keeps the normal build's code and records.
                for key in ["outcome", "fuel_used", "runtime_signature", "max_memory_usage", "total_memory_usage"]:
                    self.assertEqual(profiled[key], normal[key], key)
                _, stacks = profile(FIXTURE_PROFILED, self.out(name), "--track", track, *fuel)
                self.assertEqual(sum(stacks.values()), profiled["fuel_used"])
                self.assertEqual(profiled["outcome"], name if name in ("exhausted", "memory_limit") else
                                 "error" if name == "panics" else "success")

    def fuel_of_calls(self):
        return run_json(FIXTURE, "--track", "item_count=1,nonzero_percent=0")["fuel_used"]

    def test_a_panic_pops_the_unwound_frames(self):
        c = self.cost
        _, stacks = profile(FIXTURE_PROFILED, self.out("panic"), "--track", "item_count=2,nonzero_percent=0",
                            "--fuel", "1000000")
        # The clean-up run while unwinding is the unwound frame's own, and so is
        # the work of the metered unwinder (which has no hooks) on its way.
        self.assertGreaterEqual(stacks[ROOT + ";unwound"], c["unwound"])
        self.assertEqual(stacks[ROOT + ";unwound;middle;leaf"], 3 * c["leaf"])
        self.assertEqual(stacks[ROOT + ";unwound;fails"], c["fails"])
        self.assertGreater(inclusive_fuel(stacks, "zun::panic"), 0)
        # After the catch, entry_point goes on as the only frame: nothing
        # hangs below the frames that were unwound.
        self.assertFalse([s for s in stacks if s.startswith(ROOT + ";unwound;fails;") and "panic" not in s])
        self.assertNotIn("outer", ";".join(stacks))
        self.assertGreater(stacks["entry_point"], 0)


class ModuleTests(unittest.TestCase):
    def test_grasp_tabu_at_500_items(self):
        with tempfile.TemporaryDirectory() as scratch:
            # Paced by its budget, the solver ends in success short of it; a budget
            # below what reading the instance's shape costs ends exhausted.
            for name, fuel in [("complete", "100000000000"), ("paced", "100000000"), ("exhausted", "2000")]:
                with self.subTest(case=name):
                    normal = run_json(GRASP_TABU, "--fuel", fuel, *GRASP_TABU_500)
                    self.assertEqual(normal["outcome"] == "exhausted", name == "exhausted")
                    first, second = os.path.join(scratch, name + "1"), os.path.join(scratch, name + "2")
                    table, stacks = profile(GRASP_TABU_PROFILED, first, "--fuel", fuel, *GRASP_TABU_500)
                    profile(GRASP_TABU_PROFILED, second, "--fuel", fuel, *GRASP_TABU_500)
                    self.assertEqual(sum(stacks.values()), normal["fuel_used"])
                    self.assertIn(f"Profile: {normal['fuel_used']} fuel", table)
                    self.assertRegex(table, r"Top functions by self fuel\n.*\n +\d+ +\d+\.\d% +\d+ +\d+\.\d% +\d+  "
                                            r"zun_algorithms::knapsack::grasp_tabu::\S+\n")
                    self.assertIn("Top functions by inclusive fuel", table)
                    for output in OUTPUTS:
                        with open(os.path.join(first, output), "rb") as a:
                            with open(os.path.join(second, output), "rb") as b:
                                self.assertEqual(a.read(), b.read(), output)
            # A rejected hyperparameters text panics in the reader, deep in
            # grasp_tabu's profiled libraries: unwound at the normal build's fuel.
            args = ["--fuel", "1000000", "--hyperparameters", '{"a": [1, 2', *GRASP_TABU_500]
            normal = run_json(GRASP_TABU, *args)
            profiled = run_json(GRASP_TABU_PROFILED, *args)
            self.assertEqual(normal["outcome"], "error")
            for key in ["outcome", "fuel_used", "runtime_signature"]:
                self.assertEqual(profiled[key], normal[key], key)
            _, stacks = profile(GRASP_TABU_PROFILED, os.path.join(scratch, "panics"), *args)
            self.assertEqual(sum(stacks.values()), normal["fuel_used"])
            with open(os.path.join(scratch, "complete1", "profile.speedscope.json")) as f:
                speedscope = json.load(f)
            self.assertEqual(sum(speedscope["profiles"][0]["weights"]), speedscope["profiles"][0]["endValue"])

    def test_molten_ka(self):
        with tempfile.TemporaryDirectory() as scratch:
            normal = run_json(MOLTEN_KA)
            table, stacks = profile(MOLTEN_KA_PROFILED, scratch)
            self.assertEqual(sum(stacks.values()), normal["fuel_used"])
            self.assertIn("zun_algorithms::knapsack::molten_ka::solve_challenge", table)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as scratch:
            not_a_directory = os.path.join(scratch, "file")
            open(not_a_directory, "w").close()
            for args, message in [
                (["--module", MOLTEN_KA, "--out", scratch], "is not a profiling build"),
                (["--module", MOLTEN_KA_PROFILED, "--out", not_a_directory], "is not a directory"),
                (["--module", MOLTEN_KA_PROFILED], "--out is required"),
                (["--module", FIXTURE_PROFILED, "--out", scratch, "--track", "item_count=5,nonzero_percent=0"],
                 "the module wrote no profile (the run's outcome: crashed, killed by signal"),
            ]:
                with self.subTest(args=args):
                    result = zun("profile", *args)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(message, result.stderr)


def png_pixels(path):
    """Width, height and rows of RGB triples of an 8-bit, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    step = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(chunks), width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class FlameGraphRenderTests(unittest.TestCase):
    def test_chromium_shows_the_flame_graph(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium is not installed (scripts/setup installs it); the flame graph is not rendered")
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "profile")
            profile(GRASP_TABU_PROFILED, out, "--fuel", "100000000000", *GRASP_TABU_500)
            svg_path = os.path.join(out, "flamegraph.svg")
            svg = ElementTree.parse(svg_path).getroot()
            ns = {"s": "http://www.w3.org/2000/svg"}
            groups = list(svg.iterfind("s:g", ns))
            frames = {g.get("data-n"): g.find("s:rect", ns) for g in reversed(groups)}
            width, height = int(svg.get("width")), int(svg.get("height"))
            browser = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                       "--user-data-dir=" + os.path.join(scratch, "chromium"), f"--window-size={width},{height}"]
            dom = subprocess.run([*browser, "--dump-dom", "file://" + svg_path], capture_output=True, text=True,
                                 timeout=120)
            # The script ran over every frame.
            self.assertTrue(f'data-ready="{len(groups)}"' in dom.stdout, "the flame graph's script did not run")
            # Zoomed into construct: it fills the width, its callers stay below
            # it at full width, and the sort beside it is hidden.
            construct = "zun_algorithms::knapsack::grasp_tabu::construct"
            zoomed = subprocess.run([*browser, "--dump-dom", "file://" + svg_path + "#zoom=" + construct],
                                    capture_output=True, text=True, timeout=120).stdout
            shown = {}
            for g in ElementTree.fromstring(zoomed).iterfind("s:g", ns):
                rect = g.find("s:rect", ns)
                shown.setdefault(g.get("data-n"), (rect.get("x"), rect.get("width"), "none" in (g.get("style") or "")))
            full = ("10.00", f"{width - 20}.00", False)
            for name, expected in [(construct, full), ("entry_point", full),
                                   ("std::__introsort<...>", (None, None, True))]:
                with self.subTest(zoomed_frame=name):
                    if expected[0] is None:
                        self.assertTrue(shown[name][2])
                    else:
                        self.assertEqual(shown[name], expected)
            shot = os.path.join(scratch, "shot.png")
            subprocess.run([*browser, "--screenshot=" + shot, "file://" + svg_path], capture_output=True,
                           timeout=120, check=True)
            shot_width, shot_height, rows = png_pixels(shot)
            self.assertEqual((shot_width, shot_height), (width, height))
            # The bottom frame and the top function's frame are drawn where the
            # SVG puts them, in their colours, with a label of dark text.
            for name in ["all", "entry_point"]:
                with self.subTest(frame=name):
                    rect = frames[name]
                    fill = tuple(int(v) for v in re.findall(r"\d+", rect.get("fill")))
                    y = int(rect.get("y")) + int(rect.get("height")) // 2
                    x0, x1 = int(float(rect.get("x"))), int(float(rect.get("x")) + float(rect.get("width")))
                    row = rows[y][x0:x1]
                    self.assertGreater(sum(1 for p in row if p == fill), 0.8 * len(row))
                    self.assertTrue(any(max(p) < 90 for p in row[:120]), "no label")


if __name__ == "__main__":
    unittest.main()
