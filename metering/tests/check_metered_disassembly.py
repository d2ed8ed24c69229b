#!/usr/bin/env python3
"""Proves from the disassembly that a module is metered throughout.

  check_metered_disassembly.py [--objdump PATH] MODULE.so...

Every function in the module's code must be metered (it commits or charges the
thread's accumulators), and on every path into each of its returns the last call
must be `call __commit_tls`, or the commit made inline: a locked subtraction
from __fuel_remaining, or a plain write of it where the process has one thread (the budget, by the runtime's hidden name or its own),
whose overdrawn path goes on in `call __check_fuel`; only the runtime itself, the platform's start-up
and teardown glue, and the unwinder's register save and restore are exempt. A
function that only traps (never returns and does nothing) needs no commit.
Paths follow direct jumps, conditional branches and jump tables. A tail jump
out of a function is a return too: it passes only into a metered function of
the module (a musttail call, whose callee commits at its own return), after
the commit, like any return. Prints one line per fault and exits 1 when there
is any.
"""

import argparse
import re
import struct
import subprocess
import sys

COMMIT = "__commit_tls"
CHECK_FUEL = "__check_fuel"
# __check_count: check mode's comparison of a derived count, unmetered like the commit.
RUNTIME = {COMMIT, CHECK_FUEL, "__check_count"}
# The budget, by either name: an inline commit subtracts from it.
BUDGET = {"__fuel_remaining", "__zun_fuel_remaining"}
# crti/crtn and crtbeginS/crtendS: the platform's shared-library glue.
GLUE = {"_init", "_fini", "deregister_tm_clones", "register_tm_clones",
        "__do_global_dtors_aux", "frame_dummy"}
# libunwind's assembly that saves and restores the machine registers: it must
# leave every register as it found it, so it cannot call the commit; its callers,
# the unwinder's C++ code, are metered.
UNWINDER_REGISTERS = {"__unw_getcontext", "__libunwind_Registers_x86_64_jumpto"}
TRAPS = {"ud2", "int3", "hlt", "nop", "nopw", "nopl", "xchg"}
LINKER_SECTIONS = {".init", ".fini", ".plt", ".plt.got", ".plt.sec"}
# External functions that never return: the path ends at their call.
NORETURN_EXTERNAL = re.compile(
    r"^(__cxa_throw|__cxa_rethrow|_Unwind_Resume|abort|exit|_exit|_Exit|"
    r"__stack_chk_fail|__assert_fail|_ZSt9terminatev|__cxa_bad_cast|"
    r"__cxa_bad_typeid|__cxa_pure_virtual|__zun_alloc_error_handler|"
    r"_ZSt\d+__throw_\w+)$")

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
SECTION = re.compile(r"^Disassembly of section (\S+):$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
TARGET = re.compile(r"^([0-9a-f]+) <([^>]+)>")
RIP_COMMENT = re.compile(r"# ([0-9a-f]+)")
# %fs-relative access through a register: the initial-exec accumulators.
TLS_ACCESS = re.compile(r"%fs:(?:0x0)?\(%r\w+\)")
BUDGET_OPERAND = re.compile(r"\(%rip\)\s+# [0-9a-f]+ <([^>+]+)>$")


class Elf:
    """Reads bytes at virtual addresses of a 64-bit little-endian ELF file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 2 or self.data[5] != 1:
            raise SystemExit(f"{path}: not a 64-bit little-endian ELF file")
        shoff, = struct.unpack_from("<Q", self.data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", self.data, 0x3A)
        self.sections = []
        for i in range(shnum):
            base = shoff + i * shentsize
            sh_type, = struct.unpack_from("<I", self.data, base + 4)
            addr, offset, size = struct.unpack_from("<QQQ", self.data, base + 0x10)
            if addr and sh_type != 8:  # NOBITS holds no file bytes
                self.sections.append((addr, offset, size))

    def int32(self, address):
        for addr, offset, size in self.sections:
            if addr <= address and address + 4 <= addr + size:
                return struct.unpack_from("<i", self.data, offset + address - addr)[0]
        return None


class Function:
    def __init__(self, name, start, section):
        self.name = name
        self.start = start
        self.section = section
        self.instructions = []  # (address, mnemonic, operands)

    @property
    def end(self):
        return self.instructions[-1][0] + 1 if self.instructions else self.start

    def contains(self, address):
        return self.start <= address < self.end


def disassemble(objdump, path):
    text = subprocess.run([objdump, "-d", "-w", "--no-show-raw-insn", path],
                          check=True, capture_output=True, text=True).stdout
    functions, section, current = [], None, None
    for line in text.splitlines():
        if m := SECTION.match(line):
            section, current = m.group(1), None
        elif m := FUNCTION.match(line):
            current = Function(m.group(2), int(m.group(1), 16), section)
            functions.append(current)
        elif current and (m := INSTRUCTION.match(line)):
            mnemonic, _, operands = m.group(2).strip().partition(" ")
            if mnemonic in ("notrack", "bnd", "rex.W", "cs", "ds"):
                mnemonic, _, operands = operands.strip().partition(" ")
            current.instructions.append((int(m.group(1), 16), mnemonic, operands.strip()))
    return functions


def commits_inline(mnemonic, operands):
    """The inline commit's own update of the budget: a locked subtraction, or
    (while the process has one thread) a plain write of the budget."""
    if mnemonic == "lock":
        op, _, rest = operands.partition(" ")
        m = BUDGET_OPERAND.search(rest)
        return bool(m) and m.group(1) in BUDGET and re.match(r"^(sub|dec)[bwlq]?$", op) is not None
    m = BUDGET_OPERAND.search(operands)
    if not m or m.group(1) not in BUDGET or "," not in operands \
            or not operands.rsplit(",", 1)[1].strip().startswith(tuple("0123456789-")):
        return False
    if re.match(r"^(mov|sub|dec)[bwlq]?$", mnemonic):
        return True
    # An addition in place is a commit only of a negative constant.
    amount = re.match(r"^\$(0x[0-9a-f]+|-?\d+),", operands)
    return (re.match(r"^add[bwlq]?$", mnemonic) is not None and amount is not None
            and (int(amount.group(1), 0) < 0 or int(amount.group(1), 0) >= 1 << 63))


def call_target(operands):
    m = TARGET.match(operands)
    return (int(m.group(1), 16), m.group(2)) if m else (None, None)


REGISTER_FAMILY = {}
for family in ("ax", "bx", "cx", "dx", "si", "di", "bp", "sp"):
    for name in (f"r{family}", f"e{family}", family, family[0] + "l" if family[1] == "x" else family + "l"):
        REGISTER_FAMILY[name] = f"r{family}"
for n in range(8, 16):
    for suffix in ("", "d", "w", "b"):
        REGISTER_FAMILY[f"r{n}{suffix}"] = f"r{n}"


def family(register):
    name = register.lstrip("%")
    return REGISTER_FAMILY.get(name, name)


def jump_table_targets(elf, function, index):
    """Targets of `jmp *%reg` fed by LLVM's PIC jump-table sequence:
    lea TABLE(%rip),%base ... movslq (%base,%index,4),%reg; add %base,%reg; jmp *%reg.
    The lea may stand anywhere in the function (hoisted out of a loop): every
    table loaded into the base register counts, which can only add paths."""
    _, _, operands = function.instructions[index]
    target_reg = family(operands.lstrip("*"))
    base = index_reg = None
    bound = None
    for back in range(index - 1, max(index - 8, -1), -1):
        _, mnemonic, ops = function.instructions[back]
        if m := re.match(r"^movslq (?:0x0)?\((%\w+),(%\w+),4\),(%\w+)$", f"{mnemonic} {ops}"):
            if family(m.group(3)) == target_reg:
                base, index_reg = family(m.group(1)), family(m.group(2))
                for before in range(back - 1, max(back - 6, -1), -1):
                    _, mn, o = function.instructions[before]
                    if cm := re.match(r"^cmp \$0x([0-9a-f]+),(%\w+)$", f"{mn} {o}"):
                        # Only an unsigned range check bounds the table; an
                        # equality test (a variant's "valueless" index, say) does not.
                        branch = function.instructions[before + 1][1]
                        if family(cm.group(2)) == index_reg and branch in ("ja", "jae"):
                            bound = int(cm.group(1), 16) + (1 if branch == "ja" else 0)
                        break
                break
    if base is None:
        return None
    tables = []
    for _, mnemonic, ops in function.instructions:
        if mnemonic.startswith("lea") and "(%rip)" in ops and family(ops.split("#")[0].strip().split(",")[-1]) == base:
            if m := RIP_COMMENT.search(ops):
                tables.append(int(m.group(1), 16))
    targets = set()
    for table in tables:
        for entry in range(bound if bound is not None else 4096):
            offset = elf.int32(table + 4 * entry)
            if offset is None:
                break
            target = table + offset
            if not function.contains(target):
                if bound is not None and len(tables) == 1:
                    return None  # a bounded table points outside: not understood
                break
            targets.add(target)
    return targets or None


class Checker:
    def __init__(self, elf, functions):
        self.elf = elf
        self.functions = [f for f in functions if f.section not in LINKER_SECTIONS]
        self.by_start = {f.start: f for f in functions}
        self.noreturn = set()
        self.faults = []

    def never_returns(self, target_address, target_name):
        name = target_name.split("@")[0]
        if target_name.endswith("@plt"):
            return bool(NORETURN_EXTERNAL.match(name))
        return target_address in self.noreturn

    def successors(self, function, index, positions):
        """(successor indices, exits): exits are 'ret' or 'tail' at this instruction."""
        address, mnemonic, operands = function.instructions[index]
        next_index = [index + 1] if index + 1 < len(function.instructions) else []
        if mnemonic.startswith("ret"):
            return [], "ret"
        if mnemonic in ("ud2", "hlt", "int3"):
            return [], None
        if mnemonic.startswith("call"):
            target, name = call_target(operands)
            if target is not None and self.never_returns(target, name):
                return [], None
            return next_index, None
        if mnemonic.startswith("j"):
            if operands.startswith("*"):
                targets = jump_table_targets(self.elf, function, index)
                if targets is None:
                    self.fault(function, address, "indirect jump whose targets are not known")
                    return [], None
                return [positions[t] for t in sorted(targets) if t in positions], None
            target, _ = call_target(operands)
            if target is None or not function.contains(target):
                callee = self.by_start.get(target)
                if callee is None or callee.section in LINKER_SECTIONS or callee.name in RUNTIME | GLUE:
                    return [], "tail"
                return [], "metered tail"
            succ = [positions[target]] if target in positions else []
            if mnemonic not in ("jmp", "jmpq"):
                succ += next_index
            return succ, None
        return next_index, None

    def fault(self, function, address, problem):
        self.faults.append(f"{function.name} at {address:#x}: {problem}")

    def may_return(self, function):
        positions = {a: i for i, (a, _, _) in enumerate(function.instructions)}
        seen, work = {0}, [0] if function.instructions else []
        while work:
            index = work.pop()
            succ, exit_kind = self.successors(function, index, positions)
            if exit_kind:
                return True
            for s in succ:
                if s not in seen:
                    seen.add(s)
                    work.append(s)
        return False

    def find_noreturn(self):
        changed = True
        while changed:
            changed = False
            for function in self.functions:
                if function.start not in self.noreturn and not self.may_return(function):
                    self.noreturn.add(function.start)
                    changed = True

    def check_returns(self, function):
        """Must-analysis: True where every path has called the commit since its last other call."""
        positions = {a: i for i, (a, _, _) in enumerate(function.instructions)}
        state = {0: False}
        work = [0]
        exits = []
        while work:
            index = work.pop()
            address, mnemonic, operands = function.instructions[index]
            committed = state[index]
            if mnemonic.startswith("call"):
                _, name = call_target(operands)
                committed = name in (COMMIT, CHECK_FUEL)
            elif commits_inline(mnemonic, operands):
                committed = True
            succ, exit_kind = self.successors(function, index, positions)
            if exit_kind:
                exits.append((index, exit_kind))
            for s in succ:
                merged = state[s] and committed if s in state else committed
                if s not in state or merged != state[s]:
                    state[s] = merged
                    work.append(s)
        for index, exit_kind in sorted(set(exits)):
            address, _, _ = function.instructions[index]
            if exit_kind == "tail":
                self.fault(function, address, "tail jump out of the module's metered code")
            elif not state[index]:
                self.fault(function, address, "a path reaches this return without calling "
                           f"{COMMIT} after its last other call")

    def run(self):
        self.find_noreturn()
        self.faults = []  # the search for noreturn functions reports nothing itself
        counts = {"metered": 0, "exempt": 0}
        for function in self.functions:
            if function.name in RUNTIME or function.name in GLUE or function.name in UNWINDER_REGISTERS:
                counts["exempt"] += 1
                continue
            if all(m in TRAPS for _, m, _ in function.instructions):
                counts["exempt"] += 1
                continue
            metered = any(
                (m.startswith("call") and call_target(o)[1] == COMMIT) or TLS_ACCESS.search(o)
                or commits_inline(m, o)
                for _, m, o in function.instructions)
            if not metered:
                self.fault(function, function.start, "not metered: neither commits nor charges")
                continue
            counts["metered"] += 1
            self.check_returns(function)
        return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("modules", nargs="+")
    args = parser.parse_args()
    failed = False
    for path in args.modules:
        checker = Checker(Elf(path), disassemble(args.objdump, path))
        counts = checker.run()
        for fault in checker.faults:
            print(f"{path}: {fault}")
        failed |= bool(checker.faults)
        print(f"{path}: {counts['metered']} metered functions, {counts['exempt']} exempt, "
              f"{len(checker.faults)} faults")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
