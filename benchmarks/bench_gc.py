"""What a loaded tree costs the cyclic garbage collector: load, the collector's passes
over the new tree, and freeing it, for quorin_nbt, the same tree as plain Python objects
(`marshal.loads` of the plain form, see plain.py) and rapidnbt.

Each measurement runs as a user has it, with the collector enabled: the documents of a
set are loaded into one list (the load includes any collection that the allocations set
off), then `gc.collect(0)` and `gc.collect(1)` are timed (the first two young passes,
which a program that goes on allocating meets next), then a full `gc.collect()`, then the
list is dropped (free). Documents: every plain document of the corpus (as run.py selects
them; those a peer cannot load are left out for all), the external chunk, and a generated
entity document (--entity-size).

The measurements take turns in fresh workers, one round at a time (with --against
PYTHON, the interpreter of a venv holding a baseline build A: A, B, A, B, ...); each
figure is the best of --rounds rounds. Peers are measured in every worker and reported
at their best.

    python benchmarks/bench_gc.py [--data DIR] [--entity-size 16MiB] [--rounds 7]
                                  [--against PYTHON] [-o FILE]
"""

from __future__ import annotations

import argparse
import gc
import itertools
import json
import marshal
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

PHASES = ("load", "young", "full", "free")


def one_cycle(load_all) -> dict[str, float]:
    """The phases' times for one load of a set, from a clean collector state."""
    gc.collect()
    clock = time.perf_counter
    t0 = clock()
    docs = load_all()
    t1 = clock()
    gc.collect(0)
    gc.collect(1)
    t2 = clock()
    gc.collect()
    t3 = clock()
    del docs
    t4 = clock()
    return {"load": t1 - t0, "young": t2 - t1, "full": t3 - t2, "free": t4 - t3}


# ---------------------------------------------------------------- in a worker

def loaders(raws: list[bytes], plain_blob: bytes) -> dict:
    """{impl: function loading the whole set into one list} for this interpreter."""
    import quorin_nbt as nbt

    out = {"quorin_nbt": lambda: [nbt.load(raw, compressed=False) for raw in raws],
           "plain (marshal)": lambda: marshal.loads(plain_blob)}  # fmt: skip
    try:
        import rapidnbt
    except ImportError:
        return out
    load = rapidnbt.CompoundTag.from_binary_nbt
    out["rapidnbt"] = lambda: [load(raw, little_endian=False) for raw in raws]
    return out


def measure(datafile: Path) -> dict:
    """{set: {impl: {phase: seconds}}}: one cycle per set and impl, the impls in turn."""
    gc.enable()
    out: dict[str, dict[str, dict[str, float]]] = {}
    for set_name, raws, plain_blob in pickle.loads(datafile.read_bytes()):
        fns = loaders(raws, plain_blob)
        out[set_name] = {impl: one_cycle(fn) for impl, fn in fns.items()}
    return out


# ---------------------------------------------------------------- the driver

def rapid_loads(raw: bytes) -> bool:
    try:
        import rapidnbt
    except ImportError:
        return True
    try:
        rapidnbt.CompoundTag.from_binary_nbt(raw, little_endian=False)
    except Exception:
        return False
    return True


def document_sets(data_dir: Path, entity_size: int) -> tuple[list, list[str]]:
    """[(set name, [big-endian raw bytes], marshal of the plain form)] and notes."""
    import plain
    import run  # imports the package of this interpreter, to select the corpus as run.py does

    import quorin_nbt as nbt

    notes: list[str] = []
    corpus, chunk = run.load_corpus(data_dir, run.impls.ours(), notes)
    named = [(ds.name, [(d.name, d.raw_be) for d in ds.docs]) for ds in (corpus, chunk) if ds]
    named.append((f"entity, {run.fmt_size(entity_size)}", [("entity", generate.generate("entity", entity_size))]))
    sets = []
    for set_name, docs in named:
        refused = [name for name, raw in docs if not rapid_loads(raw)]
        if refused:
            notes.append(f"{set_name}: left out (rapidnbt refuses them): " + ", ".join(f"`{n}`" for n in refused))
        raws = [raw for name, raw in docs if name not in refused]
        blob = marshal.dumps([plain.to_plain(nbt.load(raw, compressed=False).tag) for raw in raws])
        size = sum(map(len, raws))
        sets.append((f"{set_name} ({len(raws)} documents, {run.fmt_size(size)})", raws, blob))
    return sets, notes


def run_worker(python: str, datafile: Path, scratch: str) -> dict:
    proc = subprocess.run([python, "-I", str(Path(__file__).resolve()), "--worker", str(datafile)],
                          cwd=scratch, capture_output=True, text=True)  # fmt: skip
    if proc.returncode != 0:
        raise SystemExit(f"{python} failed ({proc.returncode}):\n{proc.stderr[-4000:]}")
    return json.loads(proc.stdout)


def take_turns(pythons: dict[str, str], datafile: Path, scratch: str, count: int) -> dict[str, dict]:
    """Each build's best results over `count` rounds, the builds' workers taking turns."""
    rounds: dict[str, list[dict]] = {tag: [] for tag in pythons}
    for n, tag in itertools.product(range(count), pythons):
        print(f"round {n + 1}, {tag or 'this build'}", file=sys.stderr, flush=True)
        rounds[tag].append(run_worker(pythons[tag], datafile, scratch))
    return {tag: best(r) for tag, r in rounds.items()}


def best(rounds: list[dict]) -> dict:
    """Per set, impl and phase, the best time over the rounds."""
    out: dict = {}
    for r in rounds:
        for s, impls in r.items():
            for impl, phases in impls.items():
                slot = out.setdefault(s, {}).setdefault(impl, {})
                for ph, t in phases.items():
                    slot[ph] = min(slot.get(ph, t), t)
    return out


def fmt_ms(t: float) -> str:
    return f"{t * 1e3:.1f} ms" if t >= 1e-3 else f"{t * 1e6:.0f} µs"


def totals(p: dict[str, float]) -> tuple[float, float]:
    """load + the young passes + free, and load + gc.collect() + free."""
    return p["load"] + p["young"] + p["free"], p["load"] + p["full"] + p["free"]


def report(results: dict[str, dict], notes: list[str], pythons: dict[str, str], rounds: int) -> str:
    lines = ["# A loaded tree and the cyclic collector", ""]
    lines += [f"- {tag}: `{path}`" for tag, path in pythons.items()]
    lines += [f"- best of {rounds} rounds, the measurements taking turns"] + [f"- {n}" for n in notes] + [""]
    head = ["impl", "load", "gc.collect(0) + (1)", "young / load", "gc.collect()", "free",
            "load + young + free", "load + gc.collect() + free"]  # fmt: skip
    for set_name in next(iter(results.values())):
        rows: dict[str, dict[str, float]] = {}
        for tag, res in results.items():
            for impl, phases in res[set_name].items():
                name = f"{impl} {tag}".strip() if impl == "quorin_nbt" else impl
                if name in rows:
                    rows[name] = {ph: min(rows[name][ph], phases[ph]) for ph in PHASES}
                else:
                    rows[name] = phases
        lines += [f"## {set_name}", "", "| " + " | ".join(head) + " |", "|" + " --- |" * len(head)]
        for name, p in rows.items():
            young_total, full_total = totals(p)
            cells = [name] + [fmt_ms(p[ph]) for ph in ("load", "young")] + [f"{p['young'] / p['load']:.2f}×"]
            cells += [fmt_ms(p["full"]), fmt_ms(p["free"]), fmt_ms(young_total), fmt_ms(full_total)]
            lines.append("| " + " | ".join(cells) + " |")
        ours = [n for n in rows if n.startswith("quorin_nbt")]
        for mine in ours:
            for peer in rows:
                if peer in ours:
                    continue
                a, b = totals(rows[mine]), totals(rows[peer])
                lines.append(f"- {mine} / {peer}: load + young + free {a[0] / b[0]:.2f}×, "
                             f"load + gc.collect() + free {a[1] / b[1]:.2f}×")  # fmt: skip
        lines.append("")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", type=Path, default=Path(os.environ.get("QNBT_DATA_DIR") or HERE.parent.parent
                                                          / "shared" / "data"))  # fmt: skip
    ap.add_argument("--entity-size", default="16MiB", help="size of the generated entity document")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--against", help="interpreter of a venv with the baseline build (A)")
    ap.add_argument("-o", "--output", type=Path)
    ap.add_argument("--worker", type=Path, help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.worker:
        json.dump(measure(a.worker), sys.stdout)
        return 0

    sets, notes = document_sets(a.data, generate.parse_size(a.entity_size))
    pythons = {"A": os.path.abspath(a.against), "B": sys.executable} if a.against else {"": sys.executable}
    with tempfile.TemporaryDirectory() as scratch:
        datafile = Path(scratch) / "documents.pickle"
        datafile.write_bytes(pickle.dumps(sets, protocol=pickle.HIGHEST_PROTOCOL))
        results = take_turns(pythons, datafile, scratch, a.rounds)
    text = report(results, notes, {tag or "build": p for tag, p in pythons.items()}, a.rounds)
    if a.output:
        a.output.write_text(text, encoding="utf-8")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
