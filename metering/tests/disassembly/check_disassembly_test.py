#!/usr/bin/env python3
"""The disassembly check on hand-written cases: reports each bad_* function, no other.

  check_disassembly_test.py CHECKER CASES.so

CHECKER is check_metered_disassembly.py, or zun-module-check, which refuses
more (system calls, the allocator called directly, figures written).
"""

import re
import subprocess
import sys

checker, library = sys.argv[1], sys.argv[2]
expected = {"bad_path_without_commit", "bad_call_after_commit", "bad_jump_table",
            "bad_tail_jump", "bad_tail_jump_without_commit", "bad_unmetered",
            "bad_inline_commit_elsewhere", "bad_call_after_inline_commit", "bad_plain_addition_in_place"}
if checker.endswith(".py"):
    command = [sys.executable, checker, library]
else:
    command = [checker, "--code-only", "--library", library]
    expected |= {"bad_system_call", "bad_int80", "bad_allocator_call", "bad_figure_write",
                 "bad_figure_write_through_pointer", "bad_negative_inline_commit",
                 "bad_plain_store_of_any_value", "bad_plain_addition_to_budget",
                 "bad_plain_subtraction_of_register", "bad_plain_subtraction_of_register_in_place",
                 "bad_plain_store_of_nothing_spent", "bad_plain_store_of_stale_budget",
                 "bad_plain_store_of_overwritten_register", "bad_plain_store_entered_midway",
                 "bad_plain_store_of_low_half", "bad_locked_subtraction_of_register",
                 "bad_locked_subtraction_from_low_half"}
result = subprocess.run(command, capture_output=True, text=True)
print(result.stdout, end="")
flagged = set(re.findall(r"(?:^|: )(\w+) at 0x", result.stdout, re.M))
if result.returncode != 1 or flagged != expected:
    print(f"exit status {result.returncode}; flagged {sorted(flagged)}, expected {sorted(expected)}")
    sys.exit(1)
