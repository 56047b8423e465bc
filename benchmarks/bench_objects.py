"""What a load costs beyond its time, for two builds side by side: the memory the loaded
tree keeps (tracemalloc), the blocks it keeps allocated (objects and buffers), the
instructions of one load and of one deepcopy of the loaded root (callgrind), and the
times of both.

Documents: every plain document of the corpus (as run.py selects them, big-endian raw
form, summed over the documents) and the generated shapes at --size. PYTHON_A (the
baseline) and PYTHON_B (the candidate) are the interpreters of two venvs, each with a
build installed (not editable). Times are the best over --rounds rounds of fresh
workers taking turns, A, B, A, B, ...; memory, blocks and instructions do not vary
between runs and are measured once per build. Instructions per load (per deepcopy)
are the difference between workers loading (copying) every document 1 + k times and
once, over k (k from 2 to 20, by the set's size), so that start-up and import cancel
out.

    python benchmarks/bench_objects.py PYTHON_A PYTHON_B [--rounds 7] [--size 1MiB]
                                      [--shapes entity,array,chunk] [--data DIR] [-o FILE]
"""

from __future__ import annotations

import argparse
import copy
import gc
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
import run  # noqa: E402

MIN_SAMPLE = 0.005  # short calls are batched to at least this long
EXTRA_BYTES = 16 << 20  # the documents the callgrind workers read beyond their first pass


# ---------------------------------------------------------------- in a worker

def _sets(datafile: str) -> list[tuple[str, list[bytes]]]:
    return pickle.loads(Path(datafile).read_bytes())


def _best(fn, seconds: float) -> float:
    t0 = time.perf_counter()
    fn()
    number = max(1, int(MIN_SAMPLE / max(time.perf_counter() - t0, 1e-7)))
    best, deadline, turns = float("inf"), time.perf_counter() + seconds, 0
    while turns < 3 or time.perf_counter() < deadline:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
        turns += 1
    return best


def worker_times(datafile: str, seconds: float) -> dict:
    """{set: {"load": s, "deepcopy": s}}: the best time of one pass over the set's documents
    (a load of each, a deepcopy of each loaded root)."""
    import quorin_nbt as nbt

    out = {}
    for name, docs in _sets(datafile):
        roots = [nbt.load(raw, compressed=False).tag for raw in docs]

        def load_all(docs=docs):
            for raw in docs:
                nbt.load(raw, compressed=False)

        def copy_all(roots=roots):
            for root in roots:
                copy.deepcopy(root)

        out[name] = {"load": _best(load_all, seconds), "deepcopy": _best(copy_all, seconds)}
    return out


def worker_memory(datafile: str) -> dict:
    """{set: {"bytes": retained, "blocks": allocated blocks kept}} of one load of each document,
    the trees kept until the set is measured."""
    import quorin_nbt as nbt

    out = {}
    for name, docs in _sets(datafile):
        nbt.load(docs[0], compressed=False)  # caches and lazy bindings filled beforehand
        gc.collect()
        blocks = sys.getallocatedblocks()
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        trees = [nbt.load(raw, compressed=False) for raw in docs]
        kept = tracemalloc.get_traced_memory()[0] - base
        tracemalloc.stop()
        gc.collect()
        out[name] = {"bytes": kept, "blocks": sys.getallocatedblocks() - blocks}
        del trees
    return out


def worker_repeat(datafile: str, set_name: str, op: str, times: int) -> None:
    """`times` loads of each document of the set (op "load"), or deep copies of each
    loaded root (op "deepcopy")."""
    import quorin_nbt as nbt

    docs = dict(_sets(datafile))[set_name]
    roots = [nbt.load(raw, compressed=False).tag for raw in docs] if op == "deepcopy" else []
    for _ in range(times):
        if op == "deepcopy":
            for root in roots:
                copy.deepcopy(root)
        else:
            for raw in docs:
                nbt.load(raw, compressed=False)


# ---------------------------------------------------------------- the driver

def _worker(python: str, scratch: Path, *args: str, valgrind: list[str] | None = None) -> str:
    cmd = (valgrind or []) + [python, "-I", str(Path(__file__).resolve()), "--worker", *args]
    # numpy's BLAS threads spin while idle, which callgrind would count as the load's.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=scratch, timeout=3600, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"bench_objects: worker {args[0]} of {python} failed:\n{proc.stderr[-3000:]}")
    return proc.stdout if not valgrind else proc.stderr


def instructions(python: str, scratch: Path, datafile: Path, set_name: str, op: str, extra: int) -> float:
    """Instructions of one pass of `op` over the set: the difference between workers making
    1 + extra passes and 1, over extra."""
    counts = []
    for times in (1, 1 + extra):
        err = _worker(python, scratch, "repeat", str(datafile), set_name, op, str(times),
                      valgrind=["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"])
        counts.append(int(re.search(r"Collected : (\d+)", err).group(1)))
    return (counts[1] - counts[0]) / extra


def prepare(datafile: Path, data_dir: Path, size: int, shapes: list[str]) -> list[str]:
    notes: list[str] = []
    corpus, _ = run.load_corpus(data_dir, run.impls.ours(), notes)
    sets = [corpus] if corpus else []
    sets += [run.generated(shape, size, size) for shape in shapes]
    datafile.write_bytes(pickle.dumps([(ds.name, [d.raw_be for d in ds.docs]) for ds in sets]))
    return {ds.name: ds.nbytes for ds in sets}


def ratio(a: float, b: float) -> str:
    return f"{b / a:.3f}" if a else "—"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("python_a", metavar="PYTHON_A", help="interpreter with the baseline build")
    ap.add_argument("python_b", metavar="PYTHON_B", help="interpreter with the candidate build")
    ap.add_argument("--rounds", type=int, default=7, help="rounds of timing workers per build (default 7)")
    ap.add_argument("--seconds", type=float, default=1.0, help="timing budget per operation and set (default 1)")
    ap.add_argument("--size", default="1MiB", help="size of the generated documents (default 1MiB)")
    ap.add_argument("--shapes", default="entity,array,chunk", help="comma-separated generated shapes")
    ap.add_argument("--data", type=Path, default=None, help="the corpus folder (default: run.py's)")
    ap.add_argument("--no-instructions", action="store_true", help="skip the callgrind runs")
    ap.add_argument("-o", "--output", type=Path, default=None, help="also write the report here")
    args = ap.parse_args(argv)
    if not args.no_instructions and not shutil.which("valgrind"):
        raise SystemExit("bench_objects: valgrind is not on PATH (or pass --no-instructions)")
    pythons = {"A": args.python_a, "B": args.python_b}
    with tempfile.TemporaryDirectory() as tmp:
        scratch = Path(tmp)
        datafile = scratch / "docs.pickle"
        names = prepare(datafile, args.data or run.default_data_dir(), generate.parse_size(args.size),
                        [s for s in args.shapes.split(",") if s])
        best: dict[str, dict] = {"A": {}, "B": {}}
        for _ in range(args.rounds):
            for build, python in pythons.items():
                got = json.loads(_worker(python, scratch, "times", str(datafile), str(args.seconds)))
                for name, ops in got.items():
                    mine = best[build].setdefault(name, {})
                    for op, s in ops.items():
                        mine[op] = min(mine.get(op, s), s)
        memory = {b: json.loads(_worker(p, scratch, "memory", str(datafile))) for b, p in pythons.items()}
        instr = {b: {} for b in pythons}
        if not args.no_instructions:
            for build, python in pythons.items():
                for name, nbytes in names.items():
                    # Enough passes (2 to 20) that the allocator's and collector's own
                    # variations between workers stay small beside them.
                    extra = max(2, min(20, EXTRA_BYTES // max(nbytes, 1)))
                    instr[build][name] = {op: instructions(python, scratch, datafile, name, op, extra)
                                          for op in ("load", "deepcopy")}

    rows = [f"A: {args.python_a}", f"B: {args.python_b}",
            f"times: best of {args.rounds} interleaved rounds; ratio is B/A", "",
            "| documents | load A | load B | ratio | deepcopy A | deepcopy B | ratio | deepcopy B / load B "
            "| tree KiB A | B | ratio | blocks A | B | ratio | instructions/load A | B | ratio "
            "| instructions/deepcopy A | B | ratio |",
            "|" + " --- |" * 20]
    for name in names:
        ta, tb, ma, mb = best["A"][name], best["B"][name], memory["A"][name], memory["B"][name]
        counted = []
        for op in ("load", "deepcopy"):
            ia, ib = instr["A"].get(name, {}).get(op), instr["B"].get(name, {}).get(op)
            counted.append(f"{ia / 1e6:.2f} M | {ib / 1e6:.2f} M | {ratio(ia, ib)}" if ia and ib else "— | — | —")
        rows.append(
            f"| {name} | {ta['load'] * 1e3:.3f} ms | {tb['load'] * 1e3:.3f} ms | {ratio(ta['load'], tb['load'])} "
            f"| {ta['deepcopy'] * 1e3:.3f} ms | {tb['deepcopy'] * 1e3:.3f} ms | "
            f"{ratio(ta['deepcopy'], tb['deepcopy'])} | {tb['deepcopy'] / tb['load']:.2f} "
            f"| {ma['bytes'] / 1024:.0f} | {mb['bytes'] / 1024:.0f} | {ratio(ma['bytes'], mb['bytes'])} "
            f"| {ma['blocks']} | {mb['blocks']} | {ratio(ma['blocks'], mb['blocks'])} "
            f"| {' | '.join(counted)} |")
    report = "\n".join(rows) + "\n"
    print(report)
    if args.output:
        args.output.write_text(report)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        mode, rest = sys.argv[2], sys.argv[3:]
        if mode == "times":
            print(json.dumps(worker_times(rest[0], float(rest[1]))))
        elif mode == "memory":
            print(json.dumps(worker_memory(rest[0])))
        else:
            worker_repeat(rest[0], rest[1], rest[2], int(rest[3]))
        sys.exit(0)
    sys.exit(main())
