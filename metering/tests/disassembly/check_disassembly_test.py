#!/usr/bin/env python3
"""The disassembly check on hand-written cases: reports each bad_* function, no other.

  check_disassembly_test.py CHECKER CASES.so
"""

import re
import subprocess
import sys

checker, library = sys.argv[1], sys.argv[2]
result = subprocess.run([sys.executable, checker, library], capture_output=True, text=True)
print(result.stdout, end="")
flagged = set(re.findall(r": (\w+) at 0x", result.stdout))
expected = {"bad_path_without_commit", "bad_call_after_commit", "bad_jump_table",
            "bad_tail_jump", "bad_tail_jump_without_commit", "bad_unmetered",
            "bad_inline_commit_elsewhere", "bad_call_after_inline_commit"}
if result.returncode != 1 or flagged != expected:
    print(f"exit status {result.returncode}; flagged {sorted(flagged)}, expected {sorted(expected)}")
    sys.exit(1)
