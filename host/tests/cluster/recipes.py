# The host README's recipes for spreading a batch over machines, taken as
# written: only the assignments at their top (paths, sizes) get a test's values.
import json
import os
import re


def readme_recipe(containing, values):
    with open(os.environ["ZUN_README"]) as f:
        blocks = re.findall(r"```sh\n(.*?)```", f.read(), re.S)
    script = next(block for block in blocks if containing in block)
    for name, value in values.items():
        script, found = re.subn(rf"^{name}=.*$", f"{name}={value}", script, flags=re.M)
        assert found == 1, f"the README's recipe with {containing!r} no longer sets {name}"
    return script


def records(path):
    """The complete lines of a batch file, as records."""
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def by_index(rows):
    """Records by index, with every field but wall time."""
    return {r["index"]: {k: v for k, v in r.items() if k != "wall_seconds"} for r in rows}
