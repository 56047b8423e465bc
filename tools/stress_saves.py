"""Kills processes that are saving documents, at random moments, and counts lost files.

Each round starts a child that keeps replacing one file by one of two documents, in
turn (through `NamedTag.save_to`, or through `quorin-nbt convert`), and SIGKILLs it
after a random delay. Afterwards the file must load and be one of the two documents;
anything else is a loss. Leftover temporary files are counted too (a kill can only
leave one in the instant between naming the finished file and renaming it).

    python tools/stress_saves.py [--rounds N] [--mib SIZE] [--seed S]

Needs the package installed in the running interpreter. Exit status 1 on any loss.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from quorin_nbt import CompoundTag, LongArrayTag, NamedTag, StringTag, load
from quorin_nbt._files import TEMP_PREFIX

SAVER = """
import sys
from quorin_nbt import load
path, sources = sys.argv[1], sys.argv[2:]
docs = [load(s) for s in sources]
print("ready", flush=True)
i = 0
while True:
    i ^= 1
    docs[i].save_to(path, compressed=i == 0)
"""

CONVERTER = """
import sys
from quorin_nbt._cli import main
path, sources = sys.argv[1], sys.argv[2:]
print("ready", flush=True)
i = 0
while True:
    i ^= 1
    if main(["convert", sources[i], path]) != 0:
        sys.exit("convert failed")
"""


def documents(mib: int) -> list[NamedTag]:
    n = mib * (1 << 20) // 8
    return [
        NamedTag(CompoundTag({"which": StringTag(str(i)), "data": LongArrayTag([i] * n)}), f"doc{i}")
        for i in range(2)
    ]


def one_round(script: str, target: Path, sources: list[Path], max_delay: float, rng: random.Random) -> str | None:
    """Runs one kill; returns None when the target is intact, else what was wrong."""
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), str(target), *map(str, sources)],
        stdout=subprocess.PIPE,
    ) as child:
        assert child.stdout is not None
        if child.stdout.readline() != b"ready\n":
            return "child did not start"
        time.sleep(rng.uniform(0, max_delay))
        child.kill()
    try:
        loaded = load(str(target))
    except Exception as e:  # a loss: report what the file looks like
        return f"{type(e).__name__}: {e} ({target.stat().st_size} bytes)"
    if loaded.name not in ("doc0", "doc1"):
        return f"unexpected document {loaded.name!r}"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=100, help="kills per writer (default 100)")
    parser.add_argument("--mib", type=int, default=16, help="size of each document in MiB (default 16)")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"seed {seed}, {args.rounds} rounds per writer, documents of {args.mib} MiB")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="stress-saves-") as folder:
        work = Path(folder)
        sources = []
        for i, doc in enumerate(documents(args.mib)):
            sources.append(work / f"source{i}.nbt")
            doc.save_to(str(sources[-1]), compressed=False)
        # Time one save, so the kills spread over several whole saves.
        start = time.perf_counter()
        load(str(sources[0])).save_to(str(work / "timing.nbt"))
        max_delay = 3 * (time.perf_counter() - start) + 0.3
        for label, script, target_name in [
            ("save_to", SAVER, "saved.nbt"),
            ("quorin-nbt convert", CONVERTER, "converted.nbt"),
        ]:
            target = work / target_name
            load(str(sources[0])).save_to(str(target))
            losses: list[str] = []
            for _ in range(args.rounds):
                problem = one_round(script, target, sources, max_delay, rng)
                if problem:
                    losses.append(problem)
                    load(str(sources[0])).save_to(str(target))  # start the next round whole
            leftover = [p.name for p in work.iterdir() if p.name.startswith(TEMP_PREFIX)]
            print(f"{label}: {args.rounds} kills, {len(losses)} losses, "
                  f"{len(leftover)} temporary files left")
            for problem in losses[:10]:
                print(f"  {problem}")
            for name in leftover:
                os.unlink(work / name)
            failures += len(losses)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
