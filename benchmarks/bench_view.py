"""quorin_nbt.view against a full load, on the scans views are for, and the view's
index pass against walk_roots (the speed of a walk that records nothing).

- index: MB/s of `_view.index` (check and index one document) beside `walk_roots` on
  the same bytes: the largest plain document of the corpus, every region chunk of it
  together, and the generated `chunk`, `entity` and `array` documents.
- chunk scan: the typical fields of every chunk of the corpus's region files (Status,
  DataVersion, the block names of every section's palette; `Level.Sections[].Palette`
  in chunks from before 1.18), read through a view and through a full load, from the
  decompressed chunk bytes (the same Python reads on both; then the names through
  one get_path call with slice steps), and once more from the region file
  (view_chunk against load_chunk, inflating included).
Without the corpus, the generated documents only. Speeds are the best of repeated runs.
Usage: python benchmarks/bench_view.py [--data DIR] [--size 4MiB] [--seconds 1.0]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
from bench_walk import best_time, default_data_dir, largest_plain_document  # noqa: E402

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


EVERY = slice(None)
MODERN_NAMES = ("sections", EVERY, "block_states", "palette", EVERY, "Name")
LEVEL_NAMES = ("Level", "Sections", EVERY, "Palette", EVERY, "Name")


def scan_view_paths(chunk) -> tuple:
    """scan_view with the palette names in one get_path call (a slice step maps the
    rest of the path over a list); the loop where some section lacks a palette."""
    level = chunk.get("Level")
    try:
        per_section = chunk.get_path(LEVEL_NAMES if level is not None else MODERN_NAMES)
    except KeyError:
        return scan_view(chunk)
    top = level if level is not None else chunk
    return top.get("Status"), chunk.get("DataVersion"), [name for names in per_section for name in names]


def row(label: str, size: int, seconds: float, fn, baseline: float | None = None, unit: str = "") -> float:
    t = best_time(fn, seconds)
    rate = f"{size / t / 1e6:10.0f}" if size else f"{t * 1e3:10.2f}"
    ratio = f"{baseline / t:8.1f}x" if baseline else " " * 9
    print(f"| {label:<58} | {rate} | {ratio} |")
    return t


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

    print("| index: document, operation | MB/s | vs walk |")
    print("| --- | ---: | ---: |")
    for name, data, little in docs:
        order = 1 if little else 0
        walk = row(f"{name}: walk_roots", len(data), a.seconds, lambda: walk_roots(data, order, True))
        row(f"{name}: index", len(data), a.seconds, lambda: _view.index(data, 0, little, True, DECODER), walk)
    if chunks:
        blobs = [c[3] for c in chunks]
        total = sum(map(len, blobs))
        walk = row(f"{len(blobs)} region chunks: walk_roots", total, a.seconds,
                   lambda: [walk_roots(b, 0, True) for b in blobs])  # fmt: skip
        row(f"{len(blobs)} region chunks: index", total, a.seconds,
            lambda: [_view.index(b, 0, False, True, DECODER) for b in blobs], walk)  # fmt: skip

    if not chunks:
        blob = generate.generate("chunk", 64 << 10)
        chunks = [(Path("generated"), 0, 0, blob)]
    blobs = [c[3] for c in chunks]
    for blob in blobs:
        expected = scan_tags(nbt.load(blob, compressed=False).tag)
        assert scan_view(nbt.view(blob, JAVA_RAW)) == expected == scan_view_paths(nbt.view(blob, JAVA_RAW))

    print()
    print(f"| chunk scan of {len(blobs)} chunks ({sum(map(len, blobs)) / 1e6:.1f} MB) | ms | vs load |")
    print("| --- | ---: | ---: |")
    load = row("load + reads", 0, a.seconds,
               lambda: [scan_tags(nbt.load(b, compressed=False).tag) for b in blobs])  # fmt: skip
    row("view + reads", 0, a.seconds, lambda: [scan_view(nbt.view(b, JAVA_RAW)) for b in blobs], load)
    row("view + reads, the names by get_path", 0, a.seconds,
        lambda: [scan_view_paths(nbt.view(b, JAVA_RAW)) for b in blobs], load)  # fmt: skip
    row("view alone (index, no reads)", 0, a.seconds, lambda: [nbt.view(b, JAVA_RAW) for b in blobs], load)

    regions = sorted({c[0] for c in chunks if c[0].is_file()})
    if regions:
        opened = [RegionFile(p) for p in regions]
        coords = [(r, x, z) for r in opened for p, x, z, _ in chunks if p == Path(r.path)]
        try:
            load = row("from the region files: load_chunk + reads", 0, a.seconds,
                       lambda: [scan_tags(r.load_chunk(x, z).tag) for r, x, z in coords])  # fmt: skip
            row("from the region files: view_chunk + reads", 0, a.seconds,
                lambda: [scan_view(r.view_chunk(x, z)) for r, x, z in coords], load)  # fmt: skip
        finally:
            for r in opened:
                r.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
