"""One differential case: a program built plain, metered per block and metered in
the default mode, each run by differential_host on the same inputs. The three
must return the same results; the two metered builds must also spend the same
fuel and fold the same signature part on every call.

The build tree's config.json names the compilers, the pass plugin, the metering
runtime, the metered compile options and the host.
"""

import json
import os
import re
import shutil
import subprocess
import time
from dataclasses import dataclass, field

VARIANTS = ("plain", "per-block", "default")
HOST_TIMEOUT = 20  # seconds for one run of generated code, far above its need
# The pass's exit status where check mode finds a derived count wrong.
CHECK_FAILED_STATUS = 86
DERIVATIONS = ("guarded-blocks", "exits", "variable-webs", "induction-variables", "twin-variables", "distances")


def check_settings(which, broken=None):
    """The check-mode builds to add to the default one, by name: "all" (every
    derivation), "each" (each derivation alone, then all), or one derivation
    alone. Each is the default mode with its derivations' counts compared with
    the plain counters as the program runs. broken names a derivation that
    is made to count one too many, to show that check mode catches it."""
    names = {"all": ["all"], "each": [*DERIVATIONS, "all"]}.get(which, [which])
    settings = {}
    for name in names:
        options = ["-zun-metering-check"]
        if name != "all":
            options += [f"-zun-metering-derive-{d}={'true' if d == name else 'false'}" for d in DERIVATIONS]
        if broken:
            options.append(f"-zun-metering-break-derivation={broken}")
        settings["check:" + name] = options
    return settings


def load_config(path):
    with open(path) as f:
        return json.load(f)


@dataclass
class Outcome:
    """ok, or the first difference found; skipped when the plain run took too long."""
    ok: bool
    kind: str = ""  # build-failed, crashed, timed-out, results-differ, metering-differs, skipped
    detail: str = ""
    outputs: dict = field(default_factory=dict)


def compile_options(config, variant, cxx, checks=None):
    # The metered options' code generation only: the cases include no library
    # header and throw with the language runtime alone, so that they build
    # alike whichever C++ library module code is given.
    codegen = [o for o in config["metered_options"] if o.startswith(("-O", "-D", "-f", "-m", "-g"))]
    options = codegen + ["-fPIC", "-w", "-fno-crash-diagnostics"]
    options += ["-std=c++20", "-fexceptions"] if cxx else ["-std=gnu11"]
    if variant != "plain":
        options.append(f"-fpass-plugin={config['plugin']}")
    # The plugin's options exist only once it is loaded, before -mllvm is read.
    # The generated asm gotos (a test and a jump, a shape of control flow) are
    # what the pass would refuse in a module.
    load = ["-Xclang", "-load", "-Xclang", config["plugin"]]
    if variant != "plain":
        options += [*load, "-mllvm", "-zun-metering-allow-unmeterable"]
    if variant == "per-block":
        options += ["-mllvm", "-zun-metering-mode=per-block"]
    if variant.startswith("check:"):
        options += [o for option in checks[variant] for o in ("-mllvm", option)]
    return options


def build(config, source, cxx, variant, work, extra_options=(), checks=None):
    """The shared library of one variant, or an Outcome saying why there is none."""
    library = os.path.join(work, variant.replace(":", "-") + ".so")
    compiler = config["cxx"] if cxx else config["cc"]
    cmd = [compiler, *compile_options(config, variant, cxx, checks), *extra_options, "-shared", source]
    if variant != "plain":
        cmd += ["-Wl,--whole-archive", config["runtime"], "-Wl,--no-whole-archive"]
    cmd += ["-o", library]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        return Outcome(False, "build-failed", f"{variant}: {cmd[0]} took over 300 s")
    if done.returncode != 0:
        return Outcome(False, "build-failed", f"{variant}: {' '.join(cmd)}\n{errors(done.stderr)}")
    return library


def errors(text):
    """A compiler's error lines without its stack dump."""
    found = [line for line in text.splitlines() if "error" in line and not line.lstrip().startswith("#")]
    return "\n".join(found[:10]) or tail(text)


def tail(text, lines=25):
    return "\n".join(text.strip().splitlines()[-lines:])


def run(config, library, inputs, timeout):
    """(status, stdout, seconds); status None when the run timed out."""
    start = time.monotonic()
    try:
        done = subprocess.run([config["host"], library, *map(str, inputs)], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "", timeout
    out = done.stdout
    if done.returncode != 0:
        out += done.stderr
    return done.returncode, out, time.monotonic() - start


METERING_FIELDS = re.compile(r" fuel -?\d+ signature [0-9a-f]{16}$", re.M)


def results_only(output):
    return METERING_FIELDS.sub("", output)


def first_difference(a, b):
    for line_a, line_b in zip(a.splitlines(), b.splitlines()):
        if line_a != line_b:
            return f"  {line_a}\n  {line_b}"
    return f"  ({len(a.splitlines())} lines against {len(b.splitlines())})"


def made_unreachable(config, source, cxx, extra_options=()):
    """Whether the optimiser turned some of source's code into `unreachable`:
    it does so where it proves undefined behaviour, after which a run may do
    anything (run off the end of a function, for one), so that its builds need
    not agree."""
    cmd = [config["cxx"] if cxx else config["cc"], *compile_options(config, "plain", cxx), *extra_options,
           "-S", "-emit-llvm", "-o", "-", source]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    return done.returncode == 0 and re.search(r"^\s+unreachable\s*$", done.stdout, re.M) is not None


def check(config, source, cxx, inputs, work, plain_timeout=HOST_TIMEOUT, extra_options=(), trust_plain=True,
          checks=None):
    """Builds and runs the three variants of source in work and compares them,
    and the check-mode builds of checks (check_settings), each of which must
    meter as the default build does.
    Without trust_plain, a plain build that crashes skips the case, and so
    does a program in which the optimiser found undefined behaviour: the
    program (not ours) is at fault, and there is no reference to compare with."""
    os.makedirs(work, exist_ok=True)
    if not trust_plain and made_unreachable(config, source, cxx, extra_options):
        return Outcome(False, "skipped", "undefined behaviour (the optimiser made code unreachable)")
    libraries = {}
    checks = checks or {}
    for variant in (*VARIANTS, *checks):
        built = build(config, source, cxx, variant, work, extra_options, checks)
        if isinstance(built, Outcome):
            return built
        libraries[variant] = built
    outputs = {}
    status, outputs["plain"], seconds = run(config, libraries["plain"], inputs, plain_timeout)
    if status is None:
        return Outcome(False, "skipped", f"plain ran over {plain_timeout} s")
    if status != 0 and not trust_plain:
        return Outcome(False, "skipped", "plain crashed", outputs)
    if status != 0:
        return Outcome(False, "crashed", f"plain: status {status}\n{tail(outputs['plain'])}", outputs)
    # Metering may slow a program down a few times, never by much more.
    metered_timeout = max(HOST_TIMEOUT, 20 * seconds)
    for variant in ("per-block", "default", *checks):
        status, outputs[variant], _ = run(config, libraries[variant], inputs, metered_timeout)
        if status is None:
            return Outcome(False, "timed-out", f"{variant}: over {metered_timeout:.0f} s", outputs)
        if status == CHECK_FAILED_STATUS and variant in checks:
            return Outcome(False, "check-failed", f"{variant}:\n{tail(outputs[variant])}", outputs)
        if status != 0:
            return Outcome(False, "crashed", f"{variant}: status {status}\n{tail(outputs[variant])}", outputs)
    for variant in ("per-block", "default"):
        if results_only(outputs[variant]) != outputs["plain"]:
            return Outcome(False, "results-differ",
                           f"plain against {variant}:\n"
                           f"{first_difference(outputs['plain'], results_only(outputs[variant]))}", outputs)
    for variant in ("default", *checks):
        if outputs["per-block"] != outputs[variant]:
            return Outcome(False, "metering-differs",
                           f"per-block against {variant}:\n"
                           f"{first_difference(outputs['per-block'], outputs[variant])}", outputs)
    return Outcome(True, outputs=outputs)


def keep(outcome, source, into, name):
    """Copies a failing case's source and what went wrong into into/name."""
    target = os.path.join(into, name)
    os.makedirs(target, exist_ok=True)
    shutil.copy(source, target)
    with open(os.path.join(target, "outcome.txt"), "w") as f:
        f.write(f"{outcome.kind}\n{outcome.detail}\n")
        for variant, output in outcome.outputs.items():
            f.write(f"\n--- {variant}\n{output}")
    return target
