"""A module's bytes follow its sources, the compiler and the kit, and nothing
of where they were built:
- two copies of the checkout, in folders of different depth, each building
  the default preset into a build folder of another name, give byte-identical
  modules, zun, its runner and the build manifests;
- the kit, installed from each copy under a prefix of its own, building the
  same author sources in two folders of different depth (build folders of
  other names, one Debug and one Release build) gives byte-identical modules,
  whose panics name the author's file relative to the project's root and
  whose batch from one verifies with the other.
No built file names a folder of the machine.
Slow: it builds the project twice.
  python3 reproducible_build_test.py SOURCE_DIR WORK_DIR CMAKE CXX
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys

SOURCE, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
CMAKE, CXX = sys.argv[3:5]
# What the two builds of the checkout compare, relative to their build folders.
BUILT = ["algorithms/libmolten_ka.so", "algorithms/libgrasp_tabu.so", "algorithms/libgrasp_tabu_profiled.so",
         "algorithms/libmolten_ka.so.build.json", "algorithms/libgrasp_tabu.so.build.json", "host/zun",
         "host/zun_runner"]
TARGETS = ["molten_ka", "grasp_tabu", "grasp_tabu_profiled", "molten_ka_profiled", "zun", "zun_runner"]
AUTHOR = ["libmine.so", "libmine_profiled.so"]
AUTHOR_FILES = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(mine LANGUAGES CXX)
find_package(zun CONFIG REQUIRED)
zun_add_metered_module(mine PROFILE SOURCES src/solver.cpp)
""",
    "src/solver.cpp": """#include <cstdio>

#include "zun_algorithms/algorithm.hpp"
#include "zun_foundation/panic.hpp"

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t, uint64_t,
                       const Hyperparameters &) {
  if (challenge.item_count > 0)
    zun::panic("declined");
  return Status::success();
}

void help() { std::fputs("Mine.\\n", stdout); }

} // namespace zun::module_algorithm
""",
}
PANIC = "panic at src/solver.cpp:11:5: declined"
# Nothing here changes a byte of what is built, only how fast it is built.
JOBS = ["-DZUN_CXX_RUNTIME_JOBS=2"]


def run(*command, cwd=None):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(command)}\n{result.stdout}{result.stderr}")
    return result.stdout


def copy_checkout(to):
    """The checkout's files as git sees them (untracked ones too, ignored
    ones not), or the whole folder less its build folders without git."""
    try:
        listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                capture_output=True, check=True).stdout.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        listed = None
    if listed is None:
        shutil.copytree(SOURCE, to, symlinks=True,
                        ignore=lambda folder, names: [n for n in names if folder == SOURCE and n.startswith("build")])
        return
    for name in filter(None, listed):
        source = os.path.join(SOURCE, name)
        if not os.path.lexists(source):
            continue  # deleted but not yet committed
        target = os.path.join(to, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def compare(label, first_dir, second_dir, names):
    differing = [n for n in names if digest(os.path.join(first_dir, n)) != digest(os.path.join(second_dir, n))]
    for name in names:
        print(f"{label}: {name} {digest(os.path.join(first_dir, name))}")
    if differing:
        sys.exit(f"{label}: {', '.join(differing)} differ between {first_dir} and {second_dir}")
    for name in names:
        with open(os.path.join(first_dir, name), "rb") as f:
            if WORK.encode() in f.read():
                sys.exit(f"{label}: {name} names the folder it was built in")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    checkouts = [os.path.join(WORK, "a", "zun"), os.path.join(WORK, "b", "much", "deeper", "folders", "checkout")]
    # One build folder inside its checkout, one outside it.
    builds = [os.path.join(checkouts[0], "build"), os.path.join(WORK, "b", "another-build-name")]
    kits = [os.path.join(WORK, "kit"), os.path.join(WORK, "b", "elsewhere", "prefix")]
    for checkout, build, kit in zip(checkouts, builds, kits):
        copy_checkout(checkout)
        run(CMAKE, "--preset", "default", "-B", build, *JOBS, cwd=checkout)
        run(CMAKE, "--build", build, "-j", "4", "--target", *TARGETS)
        run(CMAKE, "--install", build, "--component", "module_kit", "--prefix", kit)
    compare("checkout", builds[0], builds[1], BUILT)

    authors = [os.path.join(WORK, "au1", "mine"), os.path.join(WORK, "au2", "a", "longer", "path", "to", "mine")]
    author_builds = [os.path.join(authors[0], "build"), os.path.join(authors[1], "out")]
    for author, build, kit, build_type in zip(authors, author_builds, kits, ["Debug", "Release"]):
        for name, text in AUTHOR_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(author, name)), exist_ok=True)
            with open(os.path.join(author, name), "w") as f:
                f.write(text)
        run(CMAKE, "-S", author, "-B", build, "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={CXX}",
            f"-DCMAKE_PREFIX_PATH={kit}", f"-DCMAKE_BUILD_TYPE={build_type}")
        run(CMAKE, "--build", build)
    compare("author", author_builds[0], author_builds[1], AUTHOR)
    for build, name in [(builds[1], "algorithms/libgrasp_tabu.so"), (author_builds[1], AUTHOR[0])]:
        with open(os.path.join(build, name + ".build.json")) as f:
            manifest = json.load(f)
        if manifest["sha256"] != digest(os.path.join(build, name)):
            sys.exit(f"the build manifest of {name} gives another digest: {manifest}")

    zun = os.path.join(builds[0], "host", "zun")
    modules = [os.path.join(build, AUTHOR[0]) for build in author_builds]
    record = json.loads(run(zun, "run", "--module", modules[0], "--json", "--fuel", "1000000"))
    if record["message"] != "Panic occurred calling solve_challenge" or PANIC not in record["stderr"]:
        sys.exit(f"the author's panic does not name its file relative to the project: {record['stderr']!r}")
    batch = os.path.join(WORK, "runs.jsonl")
    run(zun, "batch", "--module", modules[0], "--seeds", "5", "--fuel", "1000000", "--out", batch)
    print(run(zun, "verify", "--module", modules[1], "--record", batch).strip())
    shutil.rmtree(WORK, ignore_errors=True)
    print("all byte-identical")


main()
