"""Reads LeakSanitizer reports and prints the leaks whose allocation stack passes
through quorin_nbt's own code; exits 1 if there is any.

A suppression file cannot do this: a suppression matches a leak when any frame of
its stack matches, and every allocation, ours included, goes through the
interpreter's allocators, so suppressing those would hide ours too. The
interpreter leaves many objects unfreed at exit by design; those records never
pass through our code and are only counted.
Usage: python tools/lsan_ours.py REPORT_DIR
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

RECORD = re.compile(r"^(Direct|Indirect) leak of \d+ byte\(s\) in \d+ object\(s\) allocated from:")
FRAME = re.compile(r"^\s+#\d+ ")
OURS = re.compile(r"src/quorin_nbt/|quorin_nbt/_\w+\.cpython|quorin_nbt/_\w+\.so")


def records(text: str):
    current = None
    for line in text.splitlines():
        if RECORD.match(line):
            if current:
                yield current
            current = [line]
        elif current is not None:
            if FRAME.match(line):
                current.append(line)
            elif line.strip():
                yield current
                current = None
    if current:
        yield current


def main() -> int:
    folder = Path(sys.argv[1])
    ours, others, files = [], 0, 0
    for report in sorted(folder.iterdir()):
        files += 1
        for rec in records(report.read_text(errors="replace")):
            if any(OURS.search(line) for line in rec[1:]):
                ours.append((report.name, rec))
            else:
                others += 1
    for name, rec in ours:
        print(f"--- {name}")
        print("\n".join(rec))
    print(f"{files} report files: {len(ours)} leak records through quorin_nbt, "
          f"{others} from the interpreter and other extensions (ignored)")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
