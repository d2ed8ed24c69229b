#!/usr/bin/env python3
"""Random control-flow graphs as C or C++ programs, one per seed.

  cfg_generator.py SEED [--language c|c++]   prints the program

Each function is a list of labelled blocks joined by goto, if and switch, so
that its cycles come out in every shape: entered in the middle, with several
exits, nested, irreducible, left by computed and asm gotos, with calls,
indirect calls, musttail calls and (in C++) throws and invoked calls inside them. Every edge back to a block at or
before its source spends one step of the function's budget and leaves by an
exit when none is left: every cycle holds such an edge, so every run ends. The
program exports the interface that differential_host drives.
"""

import argparse
import random

MASK = (1 << 64) - 1
CALL_BUDGET = 48  # calls of generated functions per top-level call
MAX_DEPTH = 3


class Function:
    def __init__(self, rng, index, count, cxx, features):
        self.rng = rng
        self.index = index
        self.count = count
        self.cxx = cxx
        self.blocks = rng.randint(2, 12)
        self.exits = rng.randint(1, 3)
        # Rare enough that a fault of musttail alone does not hide all others.
        self.musttail = rng.random() < 0.15
        # Styles from straight chains with latches to a tangle of branches, from
        # call-free cycles (charges can wait for the exit) to calls everywhere.
        self.straight = rng.choice([0.1, 0.4, 0.7])
        self.calls = rng.choice([0.0, 0.1, 0.3])
        self.exit_rate = rng.choice([0.03, 0.12])
        # Edges that cannot be split: a computed goto (indirectbr) and an asm
        # goto (callbr). Drawn apart, so that the other seeds keep their programs.
        self.computed_goto = features.random() < 0.15
        self.asm_goto = features.random() < 0.15
        # Calls into cold code inside loops: where a cycle settles its counts
        # before each, flushes them and takes them back after.
        self.cold_calls = features.random() < 0.3
        # Counted loops whose blocks run on the passes below or past a bound
        # (a row's cells past a weight), unrolled or not by the optimizer.
        self.guarded_loops = features.random() < 0.3

    def constant(self):
        return f"0x{self.rng.getrandbits(64):016x}ull"

    def edge(self, source, target):
        """A jump from block source to block target; a backward one is counted."""
        if target >= self.blocks:
            return f"goto X{target - self.blocks};"
        if target > source:
            return f"goto L{target};"
        return f"{{ if (--steps < 0) goto X{self.rng.randrange(self.exits)}; goto L{target}; }}"

    def any_target(self):
        # Exits are rarer than blocks, so that most paths loop a while.
        if self.rng.random() < self.exit_rate:
            return self.blocks + self.rng.randrange(self.exits)
        return self.rng.randrange(self.blocks)

    def callee(self):
        return f"f{self.rng.randrange(self.count)}"

    def guard(self):
        return f"depth < {MAX_DEPTH} && calls_left > 0"

    def statement(self, block):
        r = self.rng
        s = r.randint(1, 63)
        work = [
            lambda: f"x = x * {self.constant()} + y;",
            lambda: f"y ^= x >> {s};",
            lambda: f"acc += x ^ (y << {s});",
            lambda: f"y = (y << {s}) | (y >> {64 - s});",
            lambda: f"acc = acc * 31 + (x & {self.constant()});",
            lambda: f"buf[x & 7] += y;",
            lambda: f"y += buf[(acc >> {s}) & 7];",
            lambda: "x = x / ((y & 255) | 1);",
            lambda: (f"for (i = 0; i < (x & 7); ++i) {{ acc += y ^ i; y = y * {self.constant()} + 1; "
                     f"if ((acc & 15) == {r.randrange(16)}) {self.edge(block, self.any_target())} }}"),
        ]
        calls = [
            lambda: (f"if ({self.guard()}) {{ --calls_left; "
                     f"acc += {self.callee()}(x, y ^ acc, depth + 1); }}"),
            lambda: (f"if ({self.guard()}) {{ --calls_left; "
                     f"acc ^= table[(x >> {s % 8}) % {self.count}](y, acc, depth + 1); }}"),
        ]
        if self.musttail:
            calls.append(lambda: (f"if ({self.guard()} && (x & 3) == {r.randrange(4)}) {{ --calls_left; "
                                    f"{'[[clang::musttail]]' if self.cxx else '__attribute__((musttail))'} "
                                    f"return {self.callee()}(x ^ acc, y, depth + 1); }}"))
        if self.cxx:
            calls += [
                lambda: f"if ((x & 31) == {r.randrange(32)}) throw (int)(acc & 1023);",
                lambda: (f"try {{ acc += thrower(x ^ y, depth); }} catch (int e) {{ acc ^= (uint64_t)e; "
                         f"{self.edge(block, self.any_target())} }}"),
                lambda: f"{{ counted_guard g{{&acc}}; acc += thrower(y + {s}, depth); }}",
                lambda: (f"if ({self.guard()}) {{ --calls_left; try {{ acc += {self.callee()}(y, x, depth + 1); }} "
                         f"catch (int e) {{ acc += (uint64_t)e * 3; }} }}"),
            ]
        if self.guarded_loops and r.random() < 0.25:
            k, step = r.randrange(16), r.choice([1, 1, 2, 3])
            guard = r.choice([f"i >= (y & {k | 7})", f"i < (x & {k | 7})", "(y & 15) > i", f"i + {k} >= (acc & 31)"])
            return (f"for (i = {r.randrange(3)}; i < (x & 31); i += {step}) {{ acc += i; "
                    f"if ({guard}) buf[(i + {k}) & 7] += i * {self.constant()}; }}")
        if self.cold_calls and r.random() < 0.25:
            k = r.randrange(8)
            return r.choice([
                lambda: f"if ((acc & 7) == {k}) acc ^= cold_note(acc, y);",
                lambda: (f"for (i = 0; i < (x & 15); ++i) {{ acc += y ^ i; "
                         f"if (((acc >> 3) & 7) == {k}) acc = cold_note(acc, i); }}"),
                lambda: (f"for (i = 0; i < (x & 15); ++i) {{ if ((y & 7) == {k}) y = cold_note(y, i); "
                         f"y = y * {self.constant()} + 1; if ((y & 31) == {k}) {self.edge(block, self.any_target())} }}"),
            ])()
        if self.asm_goto and r.random() < 0.2:
            # Taken on an odd x, and only forward: an asm cannot spend a step.
            target = r.randint(block + 1, self.blocks + self.exits - 1)
            label = f"L{target}" if target < self.blocks else f"X{target - self.blocks}"
            return f'__asm__ goto("testq $1, %0\\n\\tjnz %l1" : : "r"(x) : "cc" : {label});'
        return r.choice(calls if r.random() < self.calls else work)()

    def terminator(self, block):
        r = self.rng
        if self.computed_goto and r.random() < 0.3:
            targets = [self.any_target() for _ in range(r.randint(2, 5))]
            labels = ", ".join(f"&&L{t}" if t < self.blocks else f"&&X{t - self.blocks}" for t in targets)
            # Counted whichever way it goes: some targets may lie behind.
            return (f"{{ static void *const targets[] = {{{labels}}}; "
                    f"if (--steps < 0) goto X{r.randrange(self.exits)}; "
                    f"goto *targets[(x >> {r.randint(0, 60)}) % {len(targets)}]; }}")
        if r.random() < self.straight:
            # A chain, often closed by a latch: structured loops, entered
            # wherever the entry or another block jumps in.
            after = min(block + 1, self.blocks)
            if r.random() < 0.5:
                return self.edge(block, after)
            return (f"if (((x >> {r.randint(0, 60)}) & 3) != {r.randrange(4)}) "
                    f"{self.edge(block, r.randrange(block + 1))} else {self.edge(block, after)}")
        kind = r.random()
        if kind < 0.25:
            return self.edge(block, self.any_target())
        if kind < 0.75:
            s = r.randint(0, 60)
            return (f"if (((x >> {s}) & 3) == {r.randrange(4)}) {self.edge(block, self.any_target())} "
                    f"else {self.edge(block, self.any_target())}")
        cases = r.randint(2, 6)
        arms = " ".join(f"case {c}: {self.edge(block, self.any_target())}" for c in range(cases))
        return (f"switch ((x ^ acc) % {cases + 1}) {{ {arms} "
                f"default: {self.edge(block, self.any_target())} }}")

    def emit(self):
        r = self.rng
        out = [f"ZUN_NOINLINE static uint64_t f{self.index}(uint64_t a, uint64_t b, uint32_t depth) {{",
               f"  uint64_t x = a ^ {self.constant()}, y = b + {self.constant()}, acc = {self.constant()};",
               "  uint64_t buf[8] = {0};",
               "  uint64_t i = 0;",
               f"  int64_t steps = {r.randint(2, 40)} + (int64_t)(a & 7);",
               "  (void)i; (void)buf;"]
        # Two or three ways in, so that cycles often have more than one entry.
        entries = [r.randrange(self.blocks) for _ in range(r.randint(1, 3))]
        arms = " ".join(f"case {c}: goto L{t};" for c, t in enumerate(entries))
        out.append(f"  switch (a % {len(entries)}) {{ {arms} default: goto L{entries[0]}; }}")
        for block in range(self.blocks):
            out.append(f"L{block}:")
            for _ in range(r.randint(1, 3)):
                out.append("  " + self.statement(block))
            out.append("  " + self.terminator(block))
        results = ["acc ^ x", "acc + y * 3", "(acc << 1) ^ (x >> 3) ^ y"]
        for e in range(self.exits):
            out.append(f"X{e}:")
            out.append(f"  return {results[e]};")
        out.append("}")
        return "\n".join(out)


COLD_NOTE = """
// Cold: a cycle that calls it only on a rare path still counts its blocks.
ZUN_NOINLINE __attribute__((cold)) static uint64_t cold_note(uint64_t a, uint64_t b) {
  return (a ^ (b << 7)) * 0x2545f4914f6cdd1dull + 1;
}
"""

PRELUDE_C = """\
#include <stdint.h>
#define ZUN_NOINLINE __attribute__((noinline))
#define ZUN_EXPORT __attribute__((visibility("default")))
""" + COLD_NOTE

PRELUDE_CXX = """\
#include <stdint.h>
#define ZUN_NOINLINE __attribute__((noinline))
#define ZUN_EXPORT extern "C" __attribute__((visibility("default")))

// A clean-up with work of its own, run on the way out of a throw too.
struct counted_guard {
  uint64_t *into;
  ~counted_guard() { *into = *into * 5 + 1; }
};

ZUN_NOINLINE static uint64_t thrower(uint64_t v, uint32_t depth) {
  if (v % 5 == 2)
    throw (int)(v & 1023);
  return v * 0x9e3779b97f4a7c15ull + depth;
}
""" + COLD_NOTE


def generate(seed, language=None):
    rng = random.Random(seed)
    cxx = (rng.random() < 0.35) if language is None else language == "c++"
    count = rng.randint(1, 5)
    parts = [f"// Generated by cfg_generator.py, seed {seed}.", PRELUDE_CXX if cxx else PRELUDE_C]
    parts.append(f"static uint64_t calls_left;")
    for k in range(count):
        parts.append(f"ZUN_NOINLINE static uint64_t f{k}(uint64_t a, uint64_t b, uint32_t depth);")
    table = ", ".join(f"f{k}" for k in range(count))
    parts.append(f"static uint64_t (*const table[{count}])(uint64_t, uint64_t, uint32_t) = {{{table}}};")
    for k in range(count):
        parts.append(Function(rng, k, count, cxx, random.Random(f"{seed}/{k}")).emit())
    parts.append(f"ZUN_EXPORT uint32_t zun_diff_functions(void) {{ return {count}; }}")
    arms = " ".join(f"case {k}: return f{k}(input, b, 0);" for k in range(count))
    body = f"switch (function) {{ {arms} }}\n  return 0;"
    if cxx:
        body = (f"try {{\n    {body}\n  }} catch (int e) {{\n    return 0xdead0000ull + (uint64_t)e;\n  }}")
    parts.append("ZUN_EXPORT uint64_t zun_diff_call(uint32_t function, uint64_t input) {\n"
                 f"  calls_left = {CALL_BUDGET};\n"
                 "  uint64_t b = input * 0x9e3779b97f4a7c15ull ^ function;\n"
                 f"  {body}\n}}")
    return "\n".join(parts) + "\n", cxx


def inputs(seed):
    """The inputs every function of a seed's program runs on."""
    rng = random.Random(seed ^ 0x5eed)
    return [0, 1, 7, rng.getrandbits(64), rng.getrandbits(16)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seed", type=int)
    parser.add_argument("--language", choices=["c", "c++"])
    args = parser.parse_args()
    print(generate(args.seed, args.language)[0], end="")


if __name__ == "__main__":
    main()
