"""quorin_nbt.view against a full load, on the scans views are for, and the view's
index pass against walk_roots (the speed of a walk that records nothing).

- index: MB/s of `_view.index` (check and index one document) beside `walk_roots` on
  the same bytes: the largest plain document of the corpus, every region chunk of it
  together, and the generated `chunk`, `entity` and `array` documents.
- chunk scan: the typical fields of every chunk of the corpus's region files (Status,
  DataVersion, the block names of every section's palette; `Level.Sections[].Palette`
  in chunks from before 1.18), read through a view and through a full load, from the
  decompressed chunk bytes (the same Python reads on both; then the names through
  one find_path call, `sections[].block_states.palette[].Name`), and once more from the region file
  (view_chunk against load_chunk, inflating included).
Without the corpus, the generated documents only. Speeds are the best of repeated runs.
Usage: python benchmarks/bench_view.py [--data DIR] [--size 4MiB] [--seconds 1.0]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
from bench_walk import default_data_dir, largest_plain_document  # noqa: E402

import quorin_nbt as nbt  # noqa: E402
from quorin_nbt import _view  # noqa: E402
from quorin_nbt._walk import walk_roots  # noqa: E402
from quorin_nbt.region import RegionError, RegionFile  # noqa: E402

JAVA_RAW = nbt.NBTFormat.JAVA.replace(compression="none")
DECODER = JAVA_RAW.string_decoder


def region_chunks(data_dir: Path) -> list[tuple[Path, int, int, bytes]]:
    """(region path, x, z, decompressed bytes) of every chunk that loads."""
    out = []
    for path in sorted(data_dir.glob("*.mc[ar]")):
        try:
            region = RegionFile(path)
        except (RegionError, OSError, ValueError):
            continue
        with region:
            for x, z in region.chunks():
                try:
                    data = region.read_chunk(x, z)
                    nbt.load(data, compressed=False)
                except (RegionError, nbt.NBTLoadError):
                    continue
                out.append((path, x, z, data))
    return out


# The same reads of both trees: a view gives plain values, tags need unwrapping.


def scan_view(chunk) -> tuple:
    level = chunk.get("Level")
    top = level if level is not None else chunk
    sections = top.get("sections") if level is None else top.get("Sections")
    names = []
    for section in sections or ():
        palette = section.get("Palette") if level is not None else None
        if palette is None:
            states = section.get("block_states")
            palette = states.get("palette") if states is not None else None
        for entry in palette or ():
            names.append(entry["Name"])
    return top.get("Status"), chunk.get("DataVersion"), names


def scan_tags(chunk) -> tuple:
    level = chunk.get("Level")
    top = level if level is not None else chunk
    sections = top.get("sections") if level is None else top.get("Sections")
    names = []
    for section in sections or ():
        palette = section.get("Palette") if level is not None else None
        if palette is None:
            states = section.get("block_states")
            palette = states.get("palette") if states is not None else None
        for entry in palette or ():
            names.append(entry["Name"].py_str)
    status, version = top.get("Status"), chunk.get("DataVersion")
    return (status.py_str if status is not None else None, version.py_int if version is not None else None, names)


MODERN_NAMES = nbt.Path("sections[].block_states.palette[].Name")
OLD_NAMES = nbt.Path("Level.Sections[].Palette[].Name")


def scan_view_paths(chunk) -> tuple:
    """scan_view with the palette names in one find_path call (sections without a
    palette reach nothing)."""
    if "Level" in chunk:
        return chunk["Level"].get("Status"), chunk.get("DataVersion"), chunk.find_path(OLD_NAMES)
    return chunk.get("Status"), chunk.get("DataVersion"), chunk.find_path(MODERN_NAMES)


def each(fn, items) -> None:
    """Calls fn on every item, keeping no result (a list of trees would make the
    collector walk them all)."""
    for item in items:
        fn(item)


def interleaved_best(fns: list, seconds: float) -> list[float]:
    """The best time of one call of each function, timed in turns (batches of ~10 ms)
    until `seconds` have passed, so that a busy machine slows all of them alike."""
    batches = []
    for fn in fns:
        start = time.perf_counter()
        fn()
        batches.append(max(1, int(0.01 / max(time.perf_counter() - start, 1e-9))))
    best = [float("inf")] * len(fns)
    deadline = time.perf_counter() + seconds * len(fns)
    while time.perf_counter() < deadline:
        for i, (fn, batch) in enumerate(zip(fns, batches)):
            start = time.perf_counter()
            for _ in range(batch):
                fn()
            best[i] = min(best[i], (time.perf_counter() - start) / batch)
    return best


def compared(rows: list[tuple[str, object]], seconds: float) -> None:
    """Rows of ms per run and the speed-up over the first row, timed in turns."""
    times = interleaved_best([fn for _, fn in rows], seconds)
    for (label, _), t in zip(rows, times):
        ratio = f"{times[0] / t:8.1f}x" if t is not times[0] else " " * 9
        print(f"| {label:<58} | {t * 1e3:10.2f} | {ratio} |")


def speeds(name: str, size: int, walk, index, seconds: float) -> None:
    """MB/s of walk_roots and of the index pass on the same bytes, timed in turns."""
    t_walk, t_index = interleaved_best([walk, index], seconds)
    print(f"| {name + ': walk_roots':<58} | {size / t_walk / 1e6:10.0f} |           |")
    print(f"| {name + ': index':<58} | {size / t_index / 1e6:10.0f} | {t_walk / t_index:8.2f}x |")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", type=Path, default=default_data_dir())
    ap.add_argument("--size", type=generate.parse_size, default=generate.parse_size("4MiB"))
    ap.add_argument("--seconds", type=float, default=1.0, help="timing budget per row")
    a = ap.parse_args()

    docs = []
    chunks: list[tuple[Path, int, int, bytes]] = []
    if (a.data / "MANIFEST.tsv").is_file():
        docs.append(largest_plain_document(a.data))
        chunks = region_chunks(a.data)
    else:
        print(f"(no corpus at {a.data}: generated documents only)")
    for shape in ("chunk", "entity", "array"):
        docs.append((f"generated {shape}", generate.generate(shape, a.size), False))

    print("| index: document, operation | MB/s | speed vs walk |")
    print("| --- | ---: | ---: |")
    for name, data, little in docs:
        order = 1 if little else 0
        speeds(name, len(data), lambda: walk_roots(data, order, True),
               lambda: _view.index(data, 0, little, True, DECODER), a.seconds)  # fmt: skip
    if chunks:
        blobs = [c[3] for c in chunks]
        speeds(f"{len(blobs)} region chunks", sum(map(len, blobs)), lambda: [walk_roots(b, 0, True) for b in blobs],
               lambda: [_view.index(b, 0, False, True, DECODER) for b in blobs], a.seconds)  # fmt: skip

    if not chunks:
        blob = generate.generate("chunk", 64 << 10)
        chunks = [(Path("generated"), 0, 0, blob)]
    blobs = [c[3] for c in chunks]
    for blob in blobs:
        expected = scan_tags(nbt.load(blob, compressed=False).tag)
        assert scan_view(nbt.view(blob, JAVA_RAW)) == expected == scan_view_paths(nbt.view(blob, JAVA_RAW))

    modern = [b for b in blobs if b"\x00\x0cblock_states" in b]
    groups = [("all", blobs), ("1.18+ chunks", modern), ("older chunks", [b for b in blobs if b not in modern])]
    for label, group in groups:
        if not group:
            continue
        print()
        print(f"| chunk scan, {label}: {len(group)} chunks ({sum(map(len, group)) / 1e6:.1f} MB) | ms | vs load |")
        print("| --- | ---: | ---: |")
        compared([
            ("load + reads", lambda g=group: each(lambda b: scan_tags(nbt.load(b, compressed=False).tag), g)),
            ("view + reads", lambda g=group: each(lambda b: scan_view(nbt.view(b, JAVA_RAW)), g)),
            ("view + reads, the names by find_path", lambda g=group: each(lambda b: scan_view_paths(nbt.view(b, JAVA_RAW)), g)),
            ("view alone (index, no reads)", lambda g=group: each(lambda b: nbt.view(b, JAVA_RAW), g)),
            ("load alone", lambda g=group: each(lambda b: nbt.load(b, compressed=False), g)),
        ], a.seconds)  # fmt: skip

    regions = sorted({c[0] for c in chunks if c[0].is_file()})
    if regions:
        opened = [RegionFile(p) for p in regions]
        coords = [(r, x, z) for r in opened for p, x, z, _ in chunks if p == Path(r.path)]
        try:
            compared([
                ("from the region files: load_chunk + reads", lambda: each(lambda c: scan_tags(c[0].load_chunk(c[1], c[2]).tag), coords)),
                ("from the region files: view_chunk + reads", lambda: each(lambda c: scan_view(c[0].view_chunk(c[1], c[2])), coords)),
            ], a.seconds)  # fmt: skip
        finally:
            for r in opened:
                r.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
