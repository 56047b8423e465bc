"""copy.deepcopy of a loaded tree against load of the same bytes, for the record
(`copy.deepcopy(named_tag)`) and for its root tag (`copy.deepcopy(named_tag.tag)`).

Documents: every plain document of the corpus (as run.py selects them, in big-endian
raw form), the external chunk, and the generated shapes at --sizes. Reported per
document set: the time of a load and of each copy (best of batched runs), and each
copy's time over the load's; for the corpus, the sums over its documents, the
geometric mean of the per-document ratios and the worst document.

With --against PYTHON, the interpreter of a venv holding another build (the baseline,
A), both builds are measured in fresh workers taking turns, A, B, A, B, ... for
--rounds rounds (B is this interpreter's build; each worker runs with -I from a
scratch folder, so it imports the installed package), and the table gives both
builds' ratios side by side, each over its own load in the same run.

    python benchmarks/bench_deepcopy.py [--data DIR] [--sizes 64KiB,1MiB,16MiB] [--seconds 0.3]
                                        [--against PYTHON] [--rounds 3] [-o FILE]
"""

from __future__ import annotations

import argparse
import copy
import json
import math
import os
import pickle
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

OPS = (("load", "load"), ("named", "deepcopy(named_tag)"), ("tag", "deepcopy(named_tag.tag)"))


def best_times(fns: dict, seconds: float) -> dict[str, float]:
    """The best time of one call of each fn. The fns take turns, each timing a batch of
    calls (~5 ms), until the budget is spent (three turns at least): all of them meet
    the same spells of load on a shared machine, so their ratios hold up better than
    their times."""
    batch, best = {}, {}
    for op, fn in fns.items():
        start = time.perf_counter()
        fn()
        best[op] = time.perf_counter() - start
        batch[op] = max(1, int(0.005 / max(best[op], 1e-9)))
    deadline = time.perf_counter() + seconds
    turns = 0
    while turns < 3 or time.perf_counter() < deadline:
        for op, fn in fns.items():
            start = time.perf_counter()
            for _ in range(batch[op]):
                fn()
            best[op] = min(best[op], (time.perf_counter() - start) / batch[op])
        turns += 1
    return best


# ---------------------------------------------------------------- in a worker

def measure(datafile: Path, seconds: float) -> dict:
    """{set: {doc: {op: seconds}}} of the build this interpreter imports. The copies are
    checked once: each saves back to the loaded bytes."""
    import quorin_nbt as nbt

    sets = pickle.loads(datafile.read_bytes())
    out: dict[str, dict[str, dict[str, float]]] = {}
    for set_name, docs in sets:
        out[set_name] = {}
        for name, raw in docs:
            named = nbt.load(raw, compressed=False)
            for dup in (copy.deepcopy(named), nbt.NamedTag(copy.deepcopy(named.tag), named.name)):
                if dup.to_nbt(compressed=False) != raw:
                    raise SystemExit(f"bench_deepcopy: the copy of {name} saves back to other bytes")
            fns = {
                "load": lambda: nbt.load(raw, compressed=False),
                "named": lambda: copy.deepcopy(named),
                "tag": lambda: copy.deepcopy(named.tag),
            }
            out[set_name][name] = best_times(fns, seconds)
    return out


# ---------------------------------------------------------------- the driver

def document_sets(data_dir: Path, sizes: list[int]) -> tuple[list, list[str]]:
    """[(set name, [(doc name, big-endian raw bytes)])] and notes on what was left out."""
    import run  # imports the package of this interpreter, to select the corpus as run.py does

    notes: list[str] = []
    corpus, chunk = run.load_corpus(data_dir, run.impls.ours(), notes)
    sets = [(ds.name, [(d.name, d.raw_be) for d in ds.docs]) for ds in (corpus, chunk) if ds]
    for shape in generate.SHAPES:
        for size in sizes:
            sets.append((f"{shape}, {run.fmt_size(size)}", [(shape, generate.generate(shape, size))]))
    return sets, notes


def run_worker(python: str, datafile: Path, seconds: float, scratch: str) -> dict:
    proc = subprocess.run([python, "-I", str(Path(__file__).resolve()), "--worker", str(datafile),
                           "--seconds", str(seconds)], cwd=scratch, capture_output=True, text=True)  # fmt: skip
    if proc.returncode != 0:
        raise SystemExit(f"{python} failed ({proc.returncode}):\n{proc.stderr[-4000:]}")
    return json.loads(proc.stdout)


def best_of(rounds: list[dict]) -> dict:
    """Per set, document and op, the best time over the rounds."""
    first = rounds[0]
    return {s: {d: {op: min(r[s][d][op] for r in rounds) for op in ops} for d, ops in docs.items()}
            for s, docs in first.items()}  # fmt: skip


def fmt_time(t: float) -> str:
    return f"{t * 1e3:.2f} ms" if t >= 1e-3 else f"{t * 1e6:.1f} µs"


def set_cells(docs: dict[str, dict[str, float]]) -> list[str]:
    """load, and per copy its time and time / load, for one set (sums over a corpus)."""
    total = {op: sum(d[op] for d in docs.values()) for op, _ in OPS}
    cells = [fmt_time(total["load"])]
    for op in ("named", "tag"):
        cells += [fmt_time(total[op]), f"{total[op] / total['load']:.2f}×"]
    if len(docs) > 1:
        for op in ("named", "tag"):
            ratios = {name: d[op] / d["load"] for name, d in docs.items()}
            worst = max(ratios, key=ratios.get)
            geo = math.exp(sum(map(math.log, ratios.values())) / len(ratios))
            cells.append(f"geo. mean {geo:.2f}×, worst {ratios[worst]:.2f}× (`{worst}`)")
    return cells


def report(builds: dict[str, dict], notes: list[str], python: dict[str, str]) -> str:
    lines = ["# deepcopy against load of the same tree", ""]
    lines += [f"- {tag}: `{path}`" for tag, path in python.items()]
    lines += [f"- {n}" for n in notes] + [""]
    head = ["documents"]
    for tag in builds:
        prefix = f"{tag}: " if len(builds) > 1 else ""
        head += [f"{prefix}load", f"{prefix}named", f"{prefix}named/load", f"{prefix}tag", f"{prefix}tag/load"]
    lines += ["| " + " | ".join(head) + " |", "|" + " --- |" * len(head)]
    per_doc = []
    for set_name in next(iter(builds.values())):
        cells = [set_name]
        for tag, results in builds.items():
            got = set_cells(results[set_name])
            cells += got[:5]
            if len(got) > 5:
                per_doc.append(f"- {set_name}, {tag or 'this build'}: named {got[5]}; tag {got[6]}")
        lines.append("| " + " | ".join(cells) + " |")
    if per_doc:
        lines += ["", "Per-document ratios (copy / load of the same document):", ""] + per_doc
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", type=Path, default=Path(os.environ.get("QNBT_DATA_DIR") or HERE.parent.parent
                                                          / "shared" / "data"))  # fmt: skip
    ap.add_argument("--sizes", default="64KiB,1MiB,16MiB", help="generated sizes, comma-separated")
    ap.add_argument("--seconds", type=float, default=0.3, help="timing budget per document")
    ap.add_argument("--against", help="interpreter of a venv with the baseline build (A)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("-o", "--output", type=Path)
    ap.add_argument("--worker", type=Path, help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.worker:
        json.dump(measure(a.worker, a.seconds), sys.stdout)
        return 0

    sets, notes = document_sets(a.data, [generate.parse_size(s) for s in a.sizes.split(",") if s])
    pythons = {"A": os.path.abspath(a.against), "B": sys.executable} if a.against else {"": sys.executable}
    with tempfile.TemporaryDirectory() as scratch:
        datafile = Path(scratch) / "documents.pickle"
        datafile.write_bytes(pickle.dumps(sets, protocol=pickle.HIGHEST_PROTOCOL))
        rounds: dict[str, list[dict]] = {tag: [] for tag in pythons}
        for n in range(a.rounds if a.against else 1):
            for tag, python in pythons.items():
                print(f"round {n + 1}, {tag or 'this build'}", file=sys.stderr, flush=True)
                rounds[tag].append(run_worker(python, datafile, a.seconds, scratch))
    text = report({tag: best_of(r) for tag, r in rounds.items()}, notes,
                  {tag or "build": p for tag, p in pythons.items()})  # fmt: skip
    print(text)
    if a.output:
        a.output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
