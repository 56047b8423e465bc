"""Two builds of quorin_nbt timed against each other on the same documents.

PYTHON_A and PYTHON_B are the interpreters of two venvs, each with a build of
the package installed (A the baseline, B the candidate). One worker per build
runs in a fresh interpreter, A, B, A, B, ... for --rounds rounds, so that both
builds meet the same spells of load on a shared machine; each worker times
every operation once (--repeats runs, best kept) and checks its results. The
report gives per operation each build's best time over all rounds, the ratio
B/A and the geometric mean of the ratios. See benchmarks/README.md.

    python benchmarks/compare_builds.py PYTHON_A PYTHON_B [--rounds N] [--quick] [--data DIR] [-o FILE]
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import math
import os
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
import run  # noqa: E402

# (key, label, which save path the op's Prepared uses, run.py's op key). Saves go through
# the root tag's to_nbt; the last row is the same raw save through the NamedTag.
OPS = [(key, label + (" (tag.to_nbt)" if key.startswith("save") else ""), "tag", key) for key, label in run.OPS]
OPS.append(("named_save", "save raw, big-endian (NamedTag.to_nbt)", "named", "save_be"))
LABEL = {key: label for key, label, _, _ in OPS}
# Short calls are batched to at least this long, so that the clock's resolution and the
# loop do not show in the figure.
MIN_SAMPLE = 0.002


class Wrong(Exception):
    """A result that is not what the input says it must be."""


# ---------------------------------------------------------------- in a worker

def prepare(out: Path, data_dir: Path, size: int, shapes: list[str]) -> None:
    """Writes the documents both builds are given, so that they time the same bytes."""
    _imported_build()
    notes: list[str] = []
    corpus, _ = run.load_corpus(data_dir, run.impls.ours(), notes)
    sets = ([corpus] if corpus else []) + [run.generated(shape, size, size) for shape in shapes]
    payload = {
        "datasets": [(ds.name, [(d.name, d.raw_be, d.raw_le, d.gz_be) for d in ds.docs]) for ds in sets],
        "notes": notes,
    }
    out.write_bytes(pickle.dumps(payload, protocol=pickle.HIGHEST_PROTOCOL))


def _imported_build():
    """The package of this interpreter, refused when it would come from the source tree."""
    path = {Path(p or os.getcwd()).resolve() for p in sys.path}
    if REPO in path or REPO / "src" in path:
        raise SystemExit("compare_builds: the source tree is on sys.path; run the worker with -I "
                         "from outside the repository")
    import quorin_nbt

    where = Path(quorin_nbt.__file__).resolve()
    if REPO / "src" in where.parents:
        raise SystemExit(f"compare_builds: quorin_nbt comes from the source tree ({where})")
    return quorin_nbt, str(where.parent)


def _verify(nbt, prep: run.Prepared, key: str, i: int, result) -> None:
    """Checks beyond Prepared's own: a loaded tree or a copy saves back to the input bytes
    (bytes, not ==, so that NaN values count as equal), and SNBT reads back equal."""
    flags = prep.flags.get(key)
    if flags:
        raise Wrong(", ".join(sorted(flags)))
    doc = prep.doc(i)
    if key.startswith("load") or key == "deepcopy":
        tag = result.tag if key.startswith("load") else result
        if tag.to_nbt(compressed=False, name=doc.name) != prep.ds.docs[i].raw_be:
            raise Wrong("saves back to other bytes than the input")
    if key in ("snbt", "snbt_indent") and nbt.from_snbt(result) != prep.impl.root(doc):
        raise Wrong("does not read back equal")


def _best_of(fn, repeats: int) -> float:
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    number = max(1, int(MIN_SAMPLE / max(first, 1e-7)))
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def time_op(nbt, prep: run.Prepared, key: str, repeats: int) -> dict:
    """{"seconds", "digest", "left_out"} of one op over the data set's documents, or {"error"}.

    A document the op raises on (NaN values have no SNBT form, nor equality) is left
    out of it, as run.py does; a wrong result fails the op."""
    fns = []
    left_out: dict[str, str] = {}
    digest = hashlib.blake2b(digest_size=8)
    for i, d in enumerate(prep.ds.docs):
        try:
            fn, _ = prep.op(key, i)
            result = fn()
            _verify(nbt, prep, key, i, result)
        except Wrong as exc:
            return {"error": f"wrong on {d.name}: {exc}"}
        except Exception as exc:
            left_out[d.name] = f"{type(exc).__name__}: {str(exc)[:100]}"
            continue
        if isinstance(result, str):
            result = result.encode("utf-8", "surrogatepass")
        if isinstance(result, bytes):
            digest.update(result)
        fns.append(fn)
    if not fns:
        return {"error": next(iter(left_out.values()))}

    def passes():
        for fn in fns:
            fn()

    seconds = _best_of(fns[0] if len(fns) == 1 else passes, repeats)
    return {"seconds": seconds, "digest": digest.hexdigest(), "left_out": left_out}


def worker(datafile: Path, repeats: int) -> None:
    nbt, where = _imported_build()
    ours = run.impls.ours()
    by_tag = dataclasses.replace(
        ours,
        save=lambda doc, le: doc.tag.to_nbt(compressed=False, little_endian=le, name=doc.name),
        save_gz=lambda doc, le: doc.tag.to_nbt(compressed=True, little_endian=le, name=doc.name),
    )
    payload = pickle.loads(datafile.read_bytes())
    results: dict[str, dict[str, dict]] = {}
    for name, docs in payload["datasets"]:
        ds = run.Dataset(name, [run.Doc(*d) for d in docs])
        results[name] = {}
        for impl, variant in ((by_tag, "tag"), (ours, "named")):
            prep = run.Prepared(impl, ds, lambda d: True)  # one set of loaded trees alive at a time
            results[name].update({key: time_op(nbt, prep, op, repeats) for key, _, via, op in OPS if via == variant})
            del prep
    json.dump({"version": ours.version, "where": where, "results": results}, sys.stdout)


# ---------------------------------------------------------------- the driver

@dataclasses.dataclass
class Build:
    tag: str  # "A" or "B"
    python: str
    version: str = ""
    where: str = ""
    rounds: list[dict] = dataclasses.field(default_factory=list)  # per round: ds -> op -> result


def _interpreter(text: str) -> str:
    """An absolute path to the interpreter, symlinks kept (a venv's python is one)."""
    found = shutil.which(text) if os.sep not in text else text
    if not found or not os.access(found, os.X_OK):
        raise SystemExit(f"no interpreter {text!r}")
    return os.path.abspath(found)


def _child(python: str, args: list[str], cwd: str) -> str:
    proc = subprocess.run([python, "-I", str(Path(__file__).resolve()), *args], cwd=cwd,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"{python} {' '.join(args[:1])} failed ({proc.returncode}):\n{proc.stderr[-4000:]}")
    return proc.stdout


def _spread(times: list[float]) -> float:
    return max(times) / min(times)


def _row(ds: str, key: str, a: Build, b: Build) -> tuple[dict, list[str]]:
    """({build: per-round times} of the builds that ran the op right, cells of both builds)."""
    times, cells = {}, []
    for x in (a, b):
        results = [r[ds][key] for r in x.rounds]
        errors = [r["error"] for r in results if "error" in r]
        if errors:
            cells.append(f"failed: {errors[0]}")
        else:
            times[x.tag] = [r["seconds"] for r in results]
            cells.append(run.fmt_time(min(times[x.tag])))
    return times, cells


def _noise(a: Build, b: Build, sets: list[str], spreads: dict, loads: list[float]) -> str:
    out = ["## Noise\n"]
    lines = []
    for tag in ("A", "B"):
        if spreads[tag]:
            worst = max(spreads[tag])
            lines.append(f"- {tag}: spread of the per-round times median "
                         f"{statistics.median(s for s, _ in spreads[tag]):.2f}×, largest {worst[0]:.2f}× ({worst[1]})")
    lines.append(f"- load average (1 min) before each worker: {min(loads):.1f} to {max(loads):.1f}")
    out.append("\n".join(lines) + "\n")
    # How far each round was from the build's best, over all operations at once.
    best = {(x.tag, ds, k): min(r[ds][k].get("seconds", math.inf) for r in x.rounds)
            for x in (a, b) for ds in sets for k in LABEL}
    rows = []
    for n in range(len(a.rounds)):
        cells = [str(n + 1)]
        for x in (a, b):
            logs = [math.log(x.rounds[n][ds][k]["seconds"] / best[(x.tag, ds, k)])
                    for ds in sets for k in LABEL if "seconds" in x.rounds[n][ds][k]]
            cells.append(f"{math.exp(statistics.fmean(logs)):.3f}×" if logs else "—")
        cells += [f"{loads[2 * n]:.1f}", f"{loads[2 * n + 1]:.1f}"]
        rows.append(cells)
    out.append("Per round: the geometric mean over the operations of the round's time over the build's "
               "best; and the load average before each worker.\n")
    out.append(run.table(["round", "A: round / best", "B: round / best", "load before A", "load before B"],
                         rows) + "\n")
    return "\n".join(out)


def report(a: Build, b: Build, args, data: dict, loads: list[float], elapsed: float) -> tuple[str, bool]:
    """(Markdown, whether every operation of both builds ran and gave right results)."""
    rows, ratios, spreads = [], [], {"A": [], "B": []}
    differ, left_out = [], []
    ok = True
    for ds, n_docs in data["sizes"].items():
        for key, label, _, _ in OPS:
            times, cells = _row(ds, key, a, b)
            if len(times) == 2:
                runs = [r[ds][key] for x in (a, b) for r in x.rounds]
                if any(r["left_out"] != runs[0]["left_out"] for r in runs):
                    # each build's time must cover the same documents
                    del times["B"]
                    cells[1] = "failed: not on the documents A ran on"
                elif runs[0]["left_out"]:
                    left_out += [f"{ds}, {label}: `{d}` ({why})" for d, why in runs[0]["left_out"].items()]
                    label += f" ({n_docs - len(runs[0]['left_out'])}/{n_docs} docs)"
            if len(times) == 2:
                ratio = min(times["B"]) / min(times["A"])
                ratios.append(ratio)
                wins = sum(tb < ta for ta, tb in zip(times["A"], times["B"]))
                cells += [f"{ratio:.3f}", f"{wins}/{len(times['A'])}"]
                if a.rounds[0][ds][key]["digest"] != b.rounds[0][ds][key]["digest"]:
                    differ.append(f"{ds}: {label}")
            else:
                ok = False
                cells += ["—", "—"]
            for tag in ("A", "B"):
                if tag in times:
                    spreads[tag].append((_spread(times[tag]), f"{ds}: {label}"))
                cells.append(f"{_spread(times[tag]):.2f}×" if tag in times else "—")
            rows.append([ds, label] + cells)

    out = ["# quorin_nbt: build B against build A\n"]
    for x, role in ((a, "baseline"), (b, "candidate")):
        out.append(f"- {x.tag} ({role}): `{x.python}`, quorin_nbt {x.version} from `{x.where}`")
    out.append("")
    out.append(f"{args.rounds} round(s) of one worker per build, A then B; each worker times every "
               f"operation {args.repeats} times (short calls batched to {MIN_SAMPLE * 1e3:g} ms) and keeps "
               f"the best; the table keeps each build's best over all rounds. B/A below 1: B is faster. "
               f"\"B faster\": the rounds in which B's time was below A's in the same round. Spread: the "
               f"slowest round's time over the fastest round's, for the same build. "
               f"Made in {elapsed / 60:.1f} min.\n")
    header = ["data set", "operation", "A", "B", "B/A", "B faster", "A spread", "B spread"]
    out.append(run.table(header, rows, "ll" + "r" * 6) + "\n")
    if ratios:
        gm = math.exp(statistics.fmean(math.log(r) for r in ratios))
        out.append(f"Geometric mean of B/A over {len(ratios)} operations: **{gm:.3f}**.\n")
    if differ:
        out.append("Output differs between the builds (saves and SNBT text): " + "; ".join(differ) + ".\n")

    out.append(_noise(a, b, list(data["sizes"]), spreads, loads))
    notes = data["notes"] + [f"Left out of {w}" for w in left_out]
    if notes:
        out.append("## Documents\n")
        out.append("\n".join(f"- {n}" for n in notes) + "\n")
    return "\n".join(out), ok


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--prepare"]:
        prepare(Path(argv[1]), Path(argv[2]), int(argv[3]), argv[4].split(","))
        return 0
    if argv[:1] == ["--worker"]:
        worker(Path(argv[1]), int(argv[2]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("python_a", metavar="PYTHON_A", help="interpreter with the baseline build")
    ap.add_argument("python_b", metavar="PYTHON_B", help="interpreter with the candidate build")
    ap.add_argument("--rounds", type=int, default=7, help="rounds of one worker per build (default 7)")
    ap.add_argument("--repeats", type=int, default=10, help="runs of each operation per worker (default 10)")
    ap.add_argument("--quick", action="store_true", help="generated documents of 64 KiB instead of 1 MiB")
    ap.add_argument("--data", type=Path, default=None,
                    help="folder of the real corpus with MANIFEST.tsv (default: as benchmarks/run.py)")
    ap.add_argument("--shapes", default=",".join(generate.SHAPES), help="comma-separated shapes")
    ap.add_argument("-o", "--output", type=Path, default=None, help="also write the report here")
    args = ap.parse_args(argv)
    if args.rounds < 1 or args.repeats < 1:
        ap.error("--rounds and --repeats must be at least 1")

    start = time.perf_counter()
    a, b = Build("A", _interpreter(args.python_a)), Build("B", _interpreter(args.python_b))
    data_dir = (args.data or run.default_data_dir()).resolve()
    size = 64 * run.KiB if args.quick else 1 * run.MiB
    loads: list[float] = []
    # The workers run in a scratch folder, so that the source tree is not on their path.
    with tempfile.TemporaryDirectory(prefix="qnbt-compare-") as tmp:
        datafile = Path(tmp) / "documents.pickle"
        _child(a.python, ["--prepare", str(datafile), str(data_dir), str(size), args.shapes], tmp)
        payload = pickle.loads(datafile.read_bytes())
        data = {"notes": payload["notes"], "sizes": {name: len(docs) for name, docs in payload["datasets"]}}
        del payload
        for n in range(args.rounds):
            for x in (a, b):
                loads.append(os.getloadavg()[0])
                t0 = time.perf_counter()
                got = json.loads(_child(x.python, ["--worker", str(datafile), str(args.repeats)], tmp))
                x.version, x.where = got["version"], got["where"]
                x.rounds.append(got["results"])
                print(f"round {n + 1}/{args.rounds}: {x.tag} in {time.perf_counter() - t0:.1f} s "
                      f"(load {loads[-1]:.1f})", file=sys.stderr, flush=True)
    text, ok = report(a, b, args, data, loads, time.perf_counter() - start)
    print(text)
    if args.output:
        args.output.write_text(text + "\n", encoding="utf-8")
    if not ok:
        print("compare_builds: some operations failed or gave wrong results (see the table)", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
