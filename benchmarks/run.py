"""Benchmark suite of quorin_nbt: operations, peers, baselines, memory, scaling.

Runs every operation on the real corpus (when present), on the 24 MB external
chunk, and on generated documents of four shapes and several sizes; measures
the peers where they offer the operation; prints a Markdown report and writes
it to benchmarks/results.md. See benchmarks/README.md.

    python benchmarks/run.py [--data DIR] [--quick | --full] [--no-peers] [--budget S] [-o FILE]
"""

from __future__ import annotations

import argparse
import csv
import gc
import gzip
import json
import marshal
import os
import pickle
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
import impls  # noqa: E402
import plain  # noqa: E402

KiB = 1 << 10
MiB = 1 << 20
MB = 1e6
MCC_NAME = "mcworldlib__c.-96.-8.mcc"
DEFAULT_SIZES = (1 * KiB, 64 * KiB, 1 * MiB, 16 * MiB)
FULL_SIZE = 100 * MiB
# Generated sizes that go into the per-operation tables (and to the peers);
# the others feed only the scaling table.
TABLE_SIZES = (1 * MiB, 16 * MiB, 100 * MiB)
# The pure-Python peers run at 2-5 MB/s; documents above this size are left
# to the fast implementations unless --full is given.
SLOW_PEER_MAX = 2 * MiB
SLOW_PEER_MAX_FULL = 32 * MiB
SLOW_PEERS = {"nbtlib", "NBT", "pynbt"}

OPS = (
    ("load_be", "load raw, big-endian"),
    ("load_le", "load raw, little-endian"),
    ("load_gz", "load gzip, big-endian"),
    ("save_be", "save raw, big-endian"),
    ("save_le", "save raw, little-endian"),
    ("save_gz", "save gzip, big-endian"),
    ("snbt", "to_snbt()"),
    ("snbt_indent", "to_snbt(indent=2)"),
    ("parse_snbt", "from_snbt"),
    ("parse_snbt_1215", 'from_snbt(syntax="1.21.5")'),
    ("deepcopy", "deepcopy"),
    ("equal", "== of two equal trees"),
)
OP_LABEL = dict(OPS)
SCALING_OPS = ("load_be", "save_be", "snbt", "parse_snbt", "deepcopy", "equal")


# ------------------------------------------------------------------ data

@dataclass
class Doc:
    name: str
    raw_be: bytes
    raw_le: bytes
    gz_be: bytes
    stored: Optional[bytes] = None  # the file as found (corpus only)
    stored_gz: bool = False
    stored_le: bool = False
    size: int = 0
    gz_size: int = 0

    def __post_init__(self) -> None:
        self.size = len(self.raw_be)
        self.gz_size = len(self.gz_be)

    def drop(self) -> None:
        """Frees the bytes once measured; the sizes stay for the report."""
        self.raw_be = self.raw_le = self.gz_be = b""
        self.stored = None


@dataclass
class Dataset:
    name: str
    docs: list[Doc]
    shape: str = ""
    size: int = 0
    in_tables: bool = True
    memory: bool = False

    @property
    def nbytes(self) -> int:
        return sum(d.size for d in self.docs)


def _gz(raw: bytes) -> bytes:
    return gzip.compress(raw, compresslevel=6, mtime=0)


def default_data_dir() -> Path:
    env = os.environ.get("QNBT_DATA_DIR")
    if env:
        return Path(env)
    return HERE.parent.parent / "shared" / "data"


def load_corpus(data_dir: Path, ours: impls.Impl, notes: list[str]):
    """(corpus dataset, external chunk dataset), from MANIFEST.tsv; None where absent."""
    manifest = data_dir / "MANIFEST.tsv"
    if not manifest.is_file():
        notes.append(f"No corpus at `{data_dir}`: corpus rows skipped.")
        return None, None
    docs: list[Doc] = []
    skipped: dict[str, list[str]] = {}
    mismatched: list[str] = []
    mcc = None
    with manifest.open(newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    for row in rows:
        name, comp, order = row["file"], row["compression"], row["byte_order"]
        path = data_dir / name
        if not path.is_file():
            skipped.setdefault("missing", []).append(name)
            continue
        if name == MCC_NAME:
            raw = zlib.decompress(path.read_bytes())
            try:
                nt = ours.load(raw, False)
                mcc = Doc(name, raw, ours.save(nt, True), _gz(raw))
            except Exception as exc:
                notes.append(f"The external chunk did not load: {type(exc).__name__}: {exc}")
            continue
        if comp not in ("gzip", "none"):
            key = "region file" if "region" in comp else f"{comp.split(' ')[0]} wrapper"
            skipped.setdefault(key, []).append(name)
            continue
        if "varint" in order or not order.startswith(("big", "little", "either")):
            skipped.setdefault("not plain NBT", []).append(name)
            continue
        le = order.startswith("little")
        data = path.read_bytes()
        stored = data
        if "8-byte" in order:
            data = data[8:]  # Bedrock level.dat: storage version and payload length
            stored = data
        raw = gzip.decompress(data) if comp == "gzip" else data
        try:
            nt = ours.load(raw, le)
            be, lo = ours.save(nt, False), ours.save(nt, True)
        except Exception as exc:
            skipped.setdefault(f"does not load with quorin_nbt ({type(exc).__name__})", []).append(name)
            continue
        if (lo if le else be) != raw:
            mismatched.append(name)
        docs.append(Doc(name, be, lo, _gz(be), stored=stored, stored_gz=comp == "gzip", stored_le=le))
    for reason, names in sorted(skipped.items()):
        listed = ": " + ", ".join(f"`{n}`" for n in names) if reason.startswith("does not") else ""
        notes.append(f"Corpus files left out ({reason}): {len(names)}{listed}.")
    if mismatched:
        notes.append("Corpus files whose re-save differs from the input (trailing bytes or a fault): "
                     + ", ".join(f"`{n}`" for n in mismatched) + ".")
    corpus = Dataset("real corpus", docs, memory=True) if docs else None
    chunk = Dataset("external chunk (24 MB)", [mcc], memory=True) if mcc else None
    return corpus, chunk


def generated(shape: str, size: int, memory_size: int) -> Dataset:
    be = generate.generate(shape, size)
    le = generate.generate(shape, size, little_endian=True)
    doc = Doc(f"{shape}-{size}", be, le, _gz(be))
    return Dataset(f"{shape}, {fmt_size(size)}", [doc], shape=shape, size=size,
                   in_tables=size in TABLE_SIZES, memory=size == memory_size)


# --------------------------------------------------------------- timing

@dataclass
class Timing:
    median: float
    best: float
    runs: int


def measure(fn: Callable[[], object], budget: float, first: Optional[float] = None) -> Timing:
    """Median and best of repeated runs of fn; short runs are batched like timeit."""
    if first is None:
        t0 = time.perf_counter()
        fn()
        first = time.perf_counter() - t0
    if first >= 1.0:  # long: two runs, so that one disturbed run (a full collection, another job) is not the figure
        t0 = time.perf_counter()
        fn()
        second = time.perf_counter() - t0
        return Timing((first + second) / 2, min(first, second), 2)
    if first >= 0.2:  # slow: three runs in all, the first one included
        samples = [first]
        for _ in range(2):
            t0 = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - t0)
        return Timing(statistics.median(samples), min(samples), 3)
    number = max(1, int(0.005 / max(first, 1e-7))) if first < 0.005 else 1
    samples: list[float] = []
    deadline = time.perf_counter() + budget
    while len(samples) < 3 or (time.perf_counter() < deadline and len(samples) < 30):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - t0) / number)
    return Timing(statistics.median(samples), min(samples), len(samples) * number)


# ------------------------------------------------------- preparing ops

class Unsupported(Exception):
    pass


class Prepared:
    """Per implementation and dataset: the loaded trees and per-document op callables."""

    def __init__(self, impl: impls.Impl, ds: Dataset, allowed: Callable[[Doc], bool]):
        self.impl = impl
        self.ds = ds
        self.allowed = allowed
        self._docs: dict[int, object] = {}
        self.flags: dict[str, set[str]] = {}

    def doc(self, i: int):
        if i not in self._docs:
            d = self.impl.load(self.ds.docs[i].raw_be, False)
            if not self._whole(d, self.ds.docs[i].size):
                raise Unsupported("returned no tree or a partial one")
            self._docs[i] = d
        return self._docs[i]

    def op(self, key: str, i: int) -> tuple[Callable[[], object], float]:
        """(callable, seconds of its first, checked run) for one document."""
        impl, d = self.impl, self.ds.docs[i]
        le = key.endswith("_le")
        if le and not impl.little_endian:
            raise Unsupported("no little-endian byte order")
        if key in ("load_be", "load_le", "load_gz"):
            f = impl.load_gz if key == "load_gz" else impl.load
            if f is None:
                raise Unsupported("not offered")
            data = d.gz_be if key == "load_gz" else (d.raw_le if le else d.raw_be)
            fn = lambda: f(data, le)  # noqa: E731
            check = lambda r: self._whole(r, d.size)  # noqa: E731
        elif key in ("save_be", "save_le", "save_gz"):
            f = impl.save_gz if key == "save_gz" else impl.save
            if f is None:
                raise Unsupported("not offered")
            doc = self.doc(i)
            fn = lambda: f(doc, le)  # noqa: E731
            want = None if key == "save_gz" else (d.raw_le if le else d.raw_be)
            if key == "save_gz":
                check = lambda r: self._same(key, gzip.decompress(r), d.raw_be)  # noqa: E731
            else:
                check = lambda r: self._same(key, r, want)  # noqa: E731
        else:
            tree = impl.root(self.doc(i))
            if key in ("snbt", "snbt_indent"):
                f = impl.snbt if key == "snbt" else impl.snbt_indent
                if f is None:
                    raise Unsupported("not offered")
                fn = lambda: f(tree)  # noqa: E731
                check = lambda r: isinstance(r, str)  # noqa: E731
            elif key in ("parse_snbt", "parse_snbt_1215"):
                # Each grammar reads the text its own printer gives for the same document.
                current = key == "parse_snbt_1215"
                show = impl.snbt_1215 if current else impl.snbt
                parse = impl.parse_snbt_1215 if current else impl.parse_snbt
                if parse is None or show is None:
                    raise Unsupported("not offered")
                try:
                    text = show(tree)
                except ValueError as e:  # an empty key, a NaN: no text in that grammar
                    raise Unsupported(f"no such text: {e}") from None
                fn = lambda: parse(text)  # noqa: E731
                if impl.name == "quorin_nbt":
                    check = lambda r: r == tree or self._flag(key, "reads back unequal")  # noqa: E731
                else:
                    check = lambda r: r is not None  # noqa: E731
            elif key == "deepcopy":
                if impl.deepcopy is None:
                    raise Unsupported("not offered")
                cp = impl.deepcopy
                fn = lambda: cp(tree)  # noqa: E731
                check = lambda r: r is not tree  # noqa: E731
            elif key == "equal":
                if impl.equal is None:
                    raise Unsupported("not offered")
                other = impl.root(impl.load(d.raw_be, False))  # an independent equal tree
                eq = impl.equal
                fn = lambda: eq(tree, other)  # noqa: E731
                check = lambda r: r is True  # noqa: E731
            else:  # pragma: no cover
                raise KeyError(key)
        t0 = time.perf_counter()
        result = fn()
        first = time.perf_counter() - t0
        if not check(result):
            if key == "equal":
                raise Unsupported("no value equality (equal trees compare unequal)")
            if key.startswith("parse_snbt"):
                raise Unsupported("returned no tree for its own compact SNBT")
            if key.startswith("load"):
                raise Unsupported("returned no tree or a partial one")
            raise Unsupported(f"returned {type(result).__name__}")
        return fn, first

    def _whole(self, doc, size: int) -> bool:
        """A loaded document that saves back to about its input's size: not None, and not a
        silently empty or partial tree (a peer that drops the root name or writes other
        string bytes still passes)."""
        if doc is None:
            return False
        if self.impl.save is None:
            return True
        try:
            n = len(self.impl.save(doc, False))
        except Exception:
            return True
        return abs(n - size) <= 64 + size // 100

    def _same(self, key: str, got: bytes, want: bytes) -> bool:
        if got != want:
            self._flag(key, "≠ same size" if len(got) == len(want) else "≠ other size")
        return True

    def _flag(self, key: str, what: str) -> bool:
        self.flags.setdefault(key, set()).add(what)
        return True


@dataclass
class OpResult:
    timing: Optional[Timing] = None
    docs: frozenset = frozenset()
    error: str = ""
    flags: set = field(default_factory=set)
    per_doc: Optional[dict] = None  # document index -> Timing

    def on(self, docs: frozenset) -> "OpResult":
        """The result restricted to some documents (per-document results only)."""
        ts = [self.per_doc[i] for i in docs]
        timing = Timing(sum(t.median for t in ts), sum(t.best for t in ts), min(t.runs for t in ts))
        return OpResult(timing, docs, self.error, self.flags, self.per_doc)


def run_op(prep: Prepared, key: str, budget: float, subset: Optional[frozenset] = None,
           per_doc: bool = False) -> OpResult:
    """Times one op over the data set's documents: as passes over all of them, or
    (per_doc) each document on its own, so that any subset's time is a sum."""
    fns: list[Callable] = []
    firsts: list[float] = []
    used: set[int] = set()
    error = ""
    for i, d in enumerate(prep.ds.docs):
        if subset is not None and i not in subset:
            continue
        if subset is None and not prep.allowed(d):
            continue
        cap = prep.impl.caps.get(key)
        if cap is not None and d.size > cap:
            error = error or "size cap"
            continue
        try:
            fn, first = prep.op(key, i)
        except Unsupported as exc:
            error = error or str(exc)
            continue
        except Exception as exc:
            error = error or f"{type(exc).__name__}: {str(exc)[:120]}"
            continue
        fns.append(fn)
        firsts.append(first)
        used.add(i)
    if not fns:
        return OpResult(error=error or "no documents")
    flags = prep.flags.get(key, set())
    if len(fns) == 1:
        return OpResult(measure(fns[0], budget, firsts[0]), frozenset(used), error, flags)
    if per_doc:
        each = max(0.01, budget / len(fns))
        timings = {i: measure(fn, each, first) for i, fn, first in zip(sorted(used), fns, firsts)}
        return OpResult(None, frozenset(used), error, flags, timings).on(frozenset(used))

    def passes():
        for fn in fns:
            fn()
    timing = measure(passes, budget, sum(firsts) if sum(firsts) >= 1.0 else None)
    return OpResult(timing, frozenset(used), error, flags)


# -------------------------------------------------------------- formatting

def fmt_size(n: float) -> str:
    for unit, div in (("MiB", MiB), ("KiB", KiB)):
        if n >= div:
            v = n / div
            return f"{v:.0f} {unit}" if abs(v - round(v)) < 0.05 else f"{v:.1f} {unit}"
    return f"{n:.0f} B"


def fmt_time(s: float) -> str:
    if s < 1e-3:
        return f"{s * 1e6:.1f} µs"
    if s < 1:
        return f"{s * 1e3:.2f} ms" if s < 0.1 else f"{s * 1e3:.0f} ms"
    return f"{s:.2f} s"


def fmt_x(r: float) -> str:
    return f"{r:.0f}×" if r >= 100 else (f"{r:.1f}×" if r >= 10 else f"{r:.2f}×")


def table(header: list[str], rows: list[list[str]], align: Optional[str] = None) -> str:
    align = align or ("l" + "r" * (len(header) - 1))
    sep = ["---:" if a == "r" else "---" for a in align]
    lines = ["| " + " | ".join(header) + " |", "| " + " | ".join(sep) + " |"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


# ------------------------------------------------------------------ memory

def traced(fn: Callable[[], object]) -> tuple[int, int]:
    """(peak, retained) bytes allocated while fn runs, as tracemalloc sees them."""
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = fn()
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del result
    return peak - base, current - base


_RSS_CHILD = r"""
import gc, json, sys
import quorin_nbt
data = open(sys.argv[1], "rb").read()
gc.collect()
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
before = status("VmRSS:")
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")   # resets the high-water mark to the current size
except OSError:
    pass
doc = quorin_nbt.load(data, compressed=False, little_endian=False)
print(json.dumps({"before": before, "hwm": status("VmHWM:"), "after": status("VmRSS:")}))
"""


def rss_growth(raw: bytes) -> Optional[int]:
    """Peak resident-set growth of one load in a fresh interpreter (Linux only)."""
    if not Path("/proc/self/status").exists():
        return None
    with tempfile.NamedTemporaryFile(suffix=".nbt", delete=False) as f:
        f.write(raw)
        path = f.name
    try:
        out = subprocess.run([sys.executable, "-c", _RSS_CHILD, path], capture_output=True,
                             text=True, timeout=600)
        if out.returncode != 0:
            return None
        r = json.loads(out.stdout.strip().splitlines()[-1])
        return r["hwm"] - r["before"]
    finally:
        os.unlink(path)


# -------------------------------------------------------------- the suite

class Suite:
    def __init__(self, args):
        self.args = args
        self.ours = impls.ours()
        self.peers = [] if args.no_peers else impls.peers()
        self.notes: list[str] = []
        self.results: dict[str, dict[str, OpResult]] = {}          # ds -> op -> ours
        self.peer_results: dict[str, dict[tuple[str, str], tuple[OpResult, OpResult]]] = {}
        self.baselines: dict[str, dict[str, float]] = {}
        self.memory: list[dict] = []
        self.datasets: list[Dataset] = []
        self.stored_load: Optional[tuple[float, int]] = None
        self.gz_sizes: dict[str, tuple[int, int]] = {}
        self.argv: list[str] = []  # the options worth naming in the report's header

    def log(self, msg: str) -> None:
        print(msg, file=sys.stderr, flush=True)

    def peer_allowed(self, peer: impls.Impl) -> Callable[[Doc], bool]:
        if peer.name not in SLOW_PEERS:
            return lambda d: True
        cap = SLOW_PEER_MAX_FULL if self.args.full else SLOW_PEER_MAX
        return lambda d: d.size <= cap

    def bench(self, ds: Dataset) -> None:
        self.log(f"== {ds.name}: {len(ds.docs)} document(s), {fmt_size(ds.nbytes)}")
        budget = self.args.budget
        ours = Prepared(self.ours, ds, lambda d: True)
        res: dict[str, OpResult] = {}
        for key, _ in OPS:
            t0 = time.perf_counter()
            res[key] = run_op(ours, key, budget, per_doc=len(ds.docs) > 1)
            r = res[key]
            self.log(f"   {key:12s} {fmt_time(r.timing.best) if r.timing else r.error}"
                     f"  [{time.perf_counter() - t0:.1f}s]")
        self.results[ds.name] = res
        self.datasets.append(ds)

        t0 = time.perf_counter()
        if ds.docs and ds.docs[0].stored is not None:
            self._stored_load(ds, budget)
        if res["load_be"].timing:
            self._baselines(ds, ours, budget)
        self.log(f"   baselines [{time.perf_counter() - t0:.1f}s]")
        if ds.in_tables:
            self._peers(ds, ours, res, budget)
        t0 = time.perf_counter()
        if ds.memory and res["load_be"].timing:
            self._memory(ds, ours)
            self.log(f"   memory [{time.perf_counter() - t0:.1f}s]")
        if ds.in_tables and res["save_gz"].timing:
            ours_gz = sum(len(self.ours.save_gz(ours.doc(i), False)) for i in res["save_gz"].docs)
            ref = sum(ds.docs[i].gz_size for i in res["save_gz"].docs)
            self.gz_sizes[ds.name] = (ours_gz, ref)
        for d in ds.docs:
            d.drop()

    def _stored_load(self, ds: Dataset, budget: float) -> None:
        q = self.ours
        items = [(d.stored, d.stored_gz, d.stored_le) for d in ds.docs]

        def passes():
            for data, gz, le in items:
                (q.load_gz if gz else q.load)(data, le)
        self.stored_load = (measure(passes, budget).best, ds.nbytes)

    def _peers(self, ds: Dataset, ours: Prepared, res: dict[str, OpResult], budget: float) -> None:
        out: dict[tuple[str, str], tuple[OpResult, OpResult]] = {}
        subset_cache: dict[tuple[str, frozenset], OpResult] = {}
        for peer in self.peers:
            if not peer.available:
                continue
            allowed = self.peer_allowed(peer)
            if not any(allowed(d) for d in ds.docs):
                for key, _ in OPS:
                    out[(peer.name, key)] = (OpResult(error="size cap"), OpResult())
                continue
            prep = Prepared(peer, ds, allowed)
            for key, _ in OPS:
                t0 = time.perf_counter()
                mine = res[key]
                # the peer gets the documents quorin_nbt handled, so both time the same work
                subset = (frozenset(i for i in mine.docs if allowed(ds.docs[i]))
                          if mine.timing else None)
                pr = run_op(prep, key, budget, subset=subset)
                if pr.timing and mine.timing and pr.docs != mine.docs and mine.per_doc:
                    mine = mine.on(pr.docs)
                elif pr.timing and mine.timing and pr.docs != mine.docs:
                    if (key, pr.docs) not in subset_cache:
                        subset_cache[(key, pr.docs)] = run_op(ours, key, budget, subset=pr.docs)
                    mine = subset_cache[(key, pr.docs)]
                out[(peer.name, key)] = (pr, mine)
                self.log(f"   {peer.name:9s} {key:12s} "
                         f"{fmt_time(pr.timing.best) if pr.timing else pr.error}"
                         f"  [{time.perf_counter() - t0:.1f}s]")
            del prep
            gc.collect()
        self.peer_results[ds.name] = out

    def _baselines(self, ds: Dataset, ours: Prepared, budget: float) -> None:
        docs = sorted(self.results[ds.name]["load_be"].docs)
        plains = [plain.to_plain(self.ours.root(ours.doc(i))) for i in docs]
        m_blobs = [marshal.dumps(p) for p in plains]
        p_blobs = [pickle.dumps(p, protocol=5) for p in plains]
        gzs = [ds.docs[i].gz_be for i in docs]

        def over(items, f):
            def passes():
                for x in items:
                    f(x)
            return measure(passes, budget).best

        b = {
            "marshal.loads": over(m_blobs, marshal.loads),
            "marshal.dumps": over(plains, marshal.dumps),
            "pickle.loads": over(p_blobs, pickle.loads),
            "pickle.dumps": over(plains, lambda p: pickle.dumps(p, protocol=5)),
            "gzip.decompress": over(gzs, gzip.decompress),
            "docs": len(docs),
        }
        self.baselines[ds.name] = b

    def _memory(self, ds: Dataset, ours: Prepared) -> None:
        q = self.ours
        docs = sorted(self.results[ds.name]["load_be"].docs)
        peak = tree = plain_sz = size = 0
        worst = (0.0, "")
        for i in docs:
            d = ds.docs[i]
            p, t = traced(lambda: q.load(d.raw_be, False))
            blob = pickle.dumps(plain.to_plain(q.root(ours.doc(i))), protocol=5)
            _, pl = traced(lambda: pickle.loads(blob))  # noqa: F821 (called before the del)
            del blob
            peak += p
            tree += t
            plain_sz += pl
            size += d.size
            if d.size >= 64 * KiB and p / d.size > worst[0]:
                worst = (p / d.size, d.name)
        rss = rss_growth(ds.docs[docs[0]].raw_be) if len(docs) == 1 else None
        self.memory.append(dict(name=ds.name, size=size, peak=peak, tree=tree,
                                plain=plain_sz, rss=rss, worst=worst if len(docs) > 1 else None))

    # ----------------------------------------------------------- report

    def report(self, elapsed: float) -> str:
        out: list[str] = []
        q = self.ours
        import numpy
        out.append("# quorin_nbt benchmarks\n")
        out.append(
            f"Python {platform.python_version()} on {platform.machine()} "
            f"({os.cpu_count()} CPUs, {platform.platform(terse=True)}), quorin_nbt {q.version}, "
            f"numpy {numpy.__version__}. Made by `benchmarks/run.py"
            f"{''.join(' ' + a for a in self.argv)}` in {elapsed / 60:.1f} min.\n")
        out.append(
            "Times are the best of repeated runs (short runs batched like timeit, runs of a second "
            "or more taken twice; garbage collector on): on a shared machine the best run is the "
            "one least disturbed. "
            "MB/s is decompressed NBT bytes per second (1 MB = 10⁶ bytes). A peer's cell gives "
            "its time and, in brackets, how many times longer it takes than quorin_nbt on the "
            "same documents (above 1× quorin_nbt is faster). — : the library does not offer it.\n")

        out.append("## Libraries\n")
        rows = [["quorin_nbt", q.version, "measured" if q.available else q.status]]
        for p in self.peers:
            note = "; ".join(p.notes)
            st = "measured" + (f" ({note})" if note else "") if p.available else f"skipped: {p.status}"
            if p.available and p.name in SLOW_PEERS:
                cap = SLOW_PEER_MAX_FULL if self.args.full else SLOW_PEER_MAX
                st += f"; pure Python, given documents up to {fmt_size(cap)}"
            rows.append([p.name, p.version or "—", st])
        if self.args.no_peers:
            rows.append(["peers", "—", "skipped (--no-peers)"])
        out.append(table(["library", "version", "status"], rows, "lll") + "\n")

        out.append("## Data\n")
        rows = []
        for ds in self.datasets:
            gz = sum(d.gz_size for d in ds.docs)
            rows.append([ds.name, str(len(ds.docs)), fmt_size(ds.nbytes), fmt_size(gz)])
        out.append(table(["data set", "documents", "NBT", "gzip (level 6)"], rows) + "\n")
        if self.notes:
            out.append("\n".join(f"- {n}" for n in self.notes) + "\n")

        out.append(self._targets())
        for ds in self.datasets:
            if ds.in_tables:
                out.append(self._op_table(ds))
        out.append(self._baseline_table())
        out.append(self._array_table())
        out.append(self._memory_table())
        out.append(self._scaling_table())
        return "\n".join(out)

    def _op_table(self, ds: Dataset) -> str:
        res = self.results[ds.name]
        peers = [p for p in self.peers if p.available]
        header = ["operation", "quorin_nbt", "MB/s"] + [p.name for p in peers]
        rows = []
        footnotes: list[str] = []
        differs: dict[str, set[str]] = {}
        pres = self.peer_results.get(ds.name, {})
        for key, label in OPS:
            r = res[key]
            if r.timing:
                cell = fmt_time(r.timing.best)
                if r.flags:
                    cell += " (" + ", ".join(sorted(r.flags)) + "!)"
                mbs = f"{sum(ds.docs[i].size for i in r.docs) / r.timing.best / MB:,.0f}"
                if len(r.docs) != len(ds.docs):
                    cell += f" ({len(r.docs)}/{len(ds.docs)} docs)"
            else:
                cell, mbs = f"failed: {r.error}", "—"
            row = [label, cell, mbs]
            for p in peers:
                pr, mine = pres.get((p.name, key), (OpResult(error="not run"), OpResult()))
                if pr.timing and mine.timing:
                    c = f"{fmt_time(pr.timing.best)} ({fmt_x(pr.timing.best / mine.timing.best)})"
                    if len(pr.docs) != len(ds.docs):
                        c += f" [{len(pr.docs)}/{len(ds.docs)}]"
                    if pr.flags:
                        c += " ≠"
                        differs.setdefault(p.name, set()).update(pr.flags)
                elif pr.timing:
                    c = fmt_time(pr.timing.best)
                elif pr.error in ("not offered", "no little-endian byte order") or pr.error.startswith("no value"):
                    c = "—"
                    if pr.error.startswith("no value"):
                        fn = f"{p.name}: no value equality (equal trees compare unequal)"
                        if fn not in footnotes:
                            footnotes.append(fn)
                elif pr.error == "size cap":
                    c = "(size cap)"
                else:
                    c = "failed"
                    footnotes.append(f"{p.name}, {label}: {pr.error}")
                row.append(c)
            rows.append(row)
        text = f"## {ds.name}: {len(ds.docs)} document(s), {fmt_size(ds.nbytes)} of NBT\n\n"
        text += table(header, rows) + "\n"
        if any(len(pres.get((p.name, k), (OpResult(),))[0].docs or ds.docs) != len(ds.docs)
               for p in peers for k, _ in OPS):
            text += ("\n[n/m]: the peer was timed on n of the m documents (left out: those over "
                     "its size cap, those it cannot read, and those quorin_nbt failed on); its "
                     "ratio compares both libraries on those n only.\n")
        if ds.name in self.gz_sizes:
            mine, ref = self.gz_sizes[ds.name]
            text += (f"\nquorin_nbt's gzip output: {fmt_size(mine)}; `gzip.compress` at level 6: "
                     f"{fmt_size(ref)} (peers without gzip of their own are given level 6).\n")
        for name, flags in differs.items():
            what = " or ".join(sorted(f[2:] for f in flags))
            footnotes.append(f"{name}: ≠ marks saves whose bytes differ from the input ({what}; "
                             "for example keys written in another order)")
        if footnotes:
            text += "\n" + "\n".join(f"- {f}" for f in footnotes) + "\n"
        return text

    def _ratio_rows(self):
        for ds in self.datasets:
            if not ds.in_tables or ds.name not in self.baselines:
                continue
            r, b = self.results[ds.name], self.baselines[ds.name]
            t = {k: (v.timing.best if v.timing else None) for k, v in r.items()}
            yield ds, t, b

    def _baseline_table(self) -> str:
        rows = []
        for ds, t, b in self._ratio_rows():
            def ratio(a, base):
                return fmt_x(a / base) if a and base else "—"
            gz = (t["load_gz"] / (b["gzip.decompress"] + t["load_be"])
                  if t["load_gz"] and t["load_be"] else None)
            rows.append([
                ds.name,
                ratio(t["load_be"], b["marshal.loads"]),
                ratio(t["save_be"], b["marshal.dumps"]),
                ratio(t["load_be"], b["pickle.loads"]),
                ratio(t["save_be"], b["pickle.dumps"]),
                fmt_time(b["gzip.decompress"]),
                fmt_x(gz) if gz else "—",
            ])
        return ("## Against the limits\n\nquorin_nbt's time divided by the baseline's on the same "
                "tree (below 1× quorin_nbt is faster). The baselines load and dump the same tree "
                "as plain Python objects (dict, list, int, float, str, arrays as bytes).\n\n"
                + table(["data set", "raw load / marshal.loads", "raw save / marshal.dumps",
                         "raw load / pickle.loads", "raw save / pickle.dumps", "gzip.decompress",
                         "gzip load / (gzip.decompress + raw load)"], rows) + "\n")

    def _array_ds(self) -> Optional[Dataset]:
        arr = [ds for ds in self.datasets if ds.shape == "array" and self.results[ds.name]["load_be"].timing]
        return max(arr, key=lambda d: d.size) if arr else None

    def _array_rates(self) -> dict[str, float]:
        ds = self._array_ds()
        if not ds:
            return {}
        r = self.results[ds.name]
        return {k: ds.nbytes / r[k].timing.best / 1e9 for k in ("load_be", "load_le", "save_be", "save_le")
                if r[k].timing}

    def _array_table(self) -> str:
        ds = self._array_ds()
        if not ds:
            return ""
        rows = [[OP_LABEL[k], f"{v:.2f}"] for k, v in self._array_rates().items()]
        return (f"## Arrays\n\nArray decode and encode on the array-heavy document ({fmt_size(ds.size)}, "
                f"nearly all of it long/int/byte array payload), in GB/s (10⁹ bytes per second).\n\n"
                + table(["operation", "GB/s"], rows) + "\n")

    def _memory_table(self) -> str:
        if not self.memory:
            return ""
        rows = []
        for m in self.memory:
            rss = f"{fmt_size(m['rss'])} ({m['rss'] / m['size']:.2f}×)" if m["rss"] else "—"
            worst = f"; worst file ≥ 64 KiB: {m['worst'][0]:.2f}× (`{m['worst'][1]}`)" if m["worst"] and m["worst"][1] else ""
            rows.append([
                m["name"], fmt_size(m["size"]),
                f"{fmt_size(m['peak'])} ({m['peak'] / m['size']:.2f}×){worst}",
                f"{fmt_size(m['peak'] - m['tree'])} ({(m['peak'] - m['tree']) / m['size']:.2f}×)",
                rss,
                fmt_size(m["tree"]), fmt_size(m["plain"]), f"{m['tree'] / m['plain']:.2f}×",
            ])
        return ("## Memory\n\nPeak memory of a load (tracemalloc: everything allocated through "
                "Python's and numpy's allocators during the call, the input excluded) against the "
                "decompressed input; the resident-set growth of the same raw load in a fresh "
                "interpreter as a cross-check; the part of the peak freed again before the call "
                "returns (peak less the tree it returns); and the memory the loaded tree keeps against the "
                "same tree as plain Python objects (built by `pickle.loads`).\n\n"
                + table(["data set", "NBT", "raw load peak", "of which transient", "RSS growth, raw load",
                         "loaded tree", "plain objects", "tree / plain"], rows) + "\n")

    def _scaling(self) -> dict[str, dict[str, dict[int, float]]]:
        """shape -> op -> size -> seconds per MiB."""
        out: dict[str, dict[str, dict[int, float]]] = {}
        for ds in self.datasets:
            if not ds.shape:
                continue
            for key in SCALING_OPS:
                r = self.results[ds.name][key]
                if r.timing:
                    out.setdefault(ds.shape, {}).setdefault(key, {})[ds.size] = r.timing.best / (ds.nbytes / MiB)
        return out

    def _scaling_table(self) -> str:
        sc = self._scaling()
        if not sc:
            return ""
        sizes = sorted({s for ops in sc.values() for d in ops.values() for s in d})
        rows = []
        for shape, ops in sc.items():
            for key, d in ops.items():
                cells = [fmt_time(d[s]) if s in d else "—" for s in sizes]
                rows.append([shape, OP_LABEL[key]] + cells + [fmt_x(self._spread(d))])
        return ("## Scaling\n\nquorin_nbt's time per MiB of NBT at each generated size (equal "
                "values: linear). The last column is the largest size's time per MiB over the "
                "smallest time per MiB from 1 MiB up: 1 KiB documents measure call overhead, and "
                "64 KiB ones fit in the CPU caches.\n\n"
                + table(["shape", "operation"] + [fmt_size(s) for s in sizes] + ["largest / best"],
                        rows, "ll" + "r" * (len(sizes) + 1)) + "\n")

    @staticmethod
    def _spread(d: dict[int, float]) -> float:
        big = [s for s in d if s >= 1 * MiB]
        if len(big) < 2:
            return 1.0
        return d[max(big)] / min(d[s] for s in big)

    def _targets(self) -> str:
        goals: list[tuple[str, float, str, float, str]] = []  # (goal, value, op, target, where)

        # peers: the smallest speed-up over all peers, ops and data sets
        worst = None
        for dsn, pres in self.peer_results.items():
            for (peer, key), (pr, mine) in pres.items():
                if pr.timing and mine.timing:
                    x = pr.timing.best / mine.timing.best
                    if worst is None or x < worst[0]:
                        worst = (x, f"{peer}, {OP_LABEL[key]}, {dsn}")
        if worst:
            goals.append(("faster than every peer on every op (smallest speed-up)", worst[0], ">=", 1.0, worst[1]))

        corpus = next((ds for ds in self.datasets if ds.name == "real corpus"), None)
        if corpus and self.results[corpus.name]["load_be"].timing:
            t = self.results[corpus.name]["load_be"].timing.best
            goals.append(("load on the real corpus, raw (MB/s)", corpus.nbytes / t / MB, ">=", 300.0, "big-endian, all files"))
        if self.stored_load:
            t, n = self.stored_load
            goals.append(("load on the real corpus, files as stored (MB/s)", n / t / MB, ">=", 300.0,
                          "gzip files include their decompression"))

        def worst_over(f, hi=True):
            vals = [(f(t, b), ds.name) for ds, t, b in self._ratio_rows() if f(t, b) is not None]
            return (max if hi else min)(vals) if vals else None

        for goal, f, target in (
            ("raw load / marshal.loads", lambda t, b: t["load_be"] / b["marshal.loads"] if t["load_be"] else None, 2.0),
            ("raw save / marshal.dumps", lambda t, b: t["save_be"] / b["marshal.dumps"] if t["save_be"] else None, 2.0),
            ("gzip load / (gzip.decompress + raw load)",
             lambda t, b: t["load_gz"] / (b["gzip.decompress"] + t["load_be"]) if t["load_gz"] and t["load_be"] else None, 1.15),
        ):
            w = worst_over(f)
            if w:
                goals.append((goal + " (worst data set)", w[0], "<=", target, w[1]))

        rates = self._array_rates()
        if rates:
            k = min(rates, key=rates.get)
            goals.append(("arrays (GB/s, slowest direction)", rates[k], ">=", 2.0, OP_LABEL[k]))
        if self.memory:
            m = max(self.memory, key=lambda m: m["peak"] / m["size"])
            goals.append(("load peak memory / input (worst)", m["peak"] / m["size"], "<=", 3.0,
                          f"{m['name']} (the same tree as plain objects: {m['plain'] / m['size']:.1f}×)"))
            m = max(self.memory, key=lambda m: m["tree"] / m["plain"])
            goals.append(("loaded tree / plain objects (worst)", m["tree"] / m["plain"], "<=", 1.5, m["name"]))
        sc = self._scaling()
        if sc:
            w = max(((self._spread(d), f"{shape}, {OP_LABEL[k]}") for shape, ops in sc.items() for k, d in ops.items()))
            goals.append(("linear scaling: time per MiB, largest / best (worst)", w[0], "<=", 1.5, w[1]))

        rows = []
        for goal, value, op, target, where in sorted(goals, key=lambda g: -self._margin(g)):
            ok = value >= target if op == ">=" else value <= target
            v = f"{value:,.0f}" if value >= 100 else f"{value:.2f}"
            rows.append([goal, v, f"{'≥' if op == '>=' else '≤'} {target:g}", "yes" if ok else "**no**", where])
        return ("## Goals\n\nWorst case of each goal over the data sets, the furthest from its "
                "target first.\n\n" + table(["goal", "measured", "target", "met", "where"], rows, "lrrcl") + "\n")

    @staticmethod
    def _margin(g) -> float:
        _, value, op, target, _ = g
        if value <= 0:
            return float("inf")
        return target / value if op == ">=" else value / target


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="quorin_nbt benchmark suite")
    ap.add_argument("--data", type=Path, default=None,
                    help="folder of the real corpus with MANIFEST.tsv (default: ../shared/data "
                         "beside the repository, or $QNBT_DATA_DIR); skipped when absent")
    ap.add_argument("--full", action="store_true",
                    help="add 100 MiB documents and give the pure-Python peers larger ones")
    ap.add_argument("--quick", action="store_true",
                    help="generated documents up to 1 MiB only (memory and arrays measured at 1 MiB)")
    ap.add_argument("--no-peers", action="store_true", help="measure quorin_nbt and the baselines only")
    ap.add_argument("--budget", type=float, default=0.3, help="seconds of repeats per measurement")
    ap.add_argument("--shapes", default=",".join(generate.SHAPES), help="comma-separated shapes")
    ap.add_argument("-o", "--output", type=Path, default=HERE / "results.md")
    args = ap.parse_args(argv)

    start = time.perf_counter()
    suite = Suite(args)
    suite.argv = [a for a in (argv if argv is not None else sys.argv[1:])
                  if a in ("--full", "--quick", "--no-peers")]
    if not suite.ours.available:
        print(f"quorin_nbt is not usable: {suite.ours.status}", file=sys.stderr)
        return 1
    data_dir = args.data or default_data_dir()
    corpus, chunk = load_corpus(data_dir, suite.ours, suite.notes)
    for ds in (corpus, chunk):
        if ds:
            suite.bench(ds)
    sizes = DEFAULT_SIZES + ((FULL_SIZE,) if args.full else ())
    if args.quick:
        sizes = tuple(s for s in sizes if s <= 1 * MiB)
    memory_size = max(sizes)
    for shape in args.shapes.split(","):
        for size in sizes:
            t0 = time.perf_counter()
            ds = generated(shape, size, memory_size)
            suite.log(f"(generated {shape} {fmt_size(size)} in {time.perf_counter() - t0:.1f}s)")
            suite.bench(ds)
            gc.collect()
    text = suite.report(time.perf_counter() - start)
    print(text)
    args.output.write_text(text + "\n", encoding="utf-8")
    print(f"\nwritten to {args.output}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
