"""walk_roots against quorin_nbt.load on the same bytes, and the network-form
transcoders, in MB/s of input (best of repeated runs).

Documents: the largest plain NBT document of the corpus (gzip removed), the corpus's
Bedrock network file, and generated `entity` (many small compounds: the walk's worst
case) and `array` documents. Without the corpus only the generated ones run.
Usage: python benchmarks/bench_walk.py [--data DIR] [--size 4MiB] [--seconds 1.0]
"""

from __future__ import annotations

import argparse
import csv
import gzip
import io
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

import quorin_nbt as nbt  # noqa: E402
from quorin_nbt._walk import little_to_varint, varint_to_little, walk_roots  # noqa: E402

NETWORK_FILE = "prismarine-nbt__biome_definitions.le.nbt"


def default_data_dir() -> Path:
    return Path(os.environ.get("QNBT_DATA_DIR") or HERE.parent.parent / "shared" / "data")


def largest_plain_document(data_dir: Path):
    """(name, bytes, little_endian) of the largest plain document MANIFEST.tsv lists."""
    best = None
    with (data_dir / "MANIFEST.tsv").open(newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            comp, order = row["compression"], row["byte_order"]
            if comp not in ("gzip", "none") or row["description"].startswith("MALFORMED"):
                continue
            if not order.startswith(("big", "little")) or "varint" in order:
                continue
            data = (data_dir / row["file"]).read_bytes()
            data = gzip.decompress(data) if comp == "gzip" else data
            data = data[8:] if "8-byte" in order else data
            if best is None or len(data) > len(best[1]):
                best = (row["file"], data, order.startswith("little"))
    return best


def best_time(fn, seconds: float) -> float:
    """The best time of one call, batching short calls so each timing covers ~10 ms."""
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    batch = max(1, int(0.01 / max(once, 1e-9)))
    best = once
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        for _ in range(batch):
            fn()
        best = min(best, (time.perf_counter() - start) / batch)
    return best


def row(label: str, size: int, seconds: float, fn, baseline: float | None = None) -> float:
    t = best_time(fn, seconds)
    rate = size / t / 1e6
    ratio = f"{baseline / t:8.1f}x" if baseline else " " * 9
    print(f"| {label:<52} | {size / 1e6:8.2f} | {rate:10.0f} | {ratio} |")
    return t


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", type=Path, default=default_data_dir())
    ap.add_argument("--size", type=generate.parse_size, default=generate.parse_size("4MiB"))
    ap.add_argument("--seconds", type=float, default=1.0, help="timing budget per row")
    a = ap.parse_args()

    docs = []
    if (a.data / "MANIFEST.tsv").is_file():
        docs.append(largest_plain_document(a.data))
    else:
        print(f"(no corpus at {a.data}: generated documents only)")
    for shape in ("entity", "array"):
        docs.append((f"generated {shape}", generate.generate(shape, a.size), False))

    print("| document, operation | MB | MB/s | vs load |")
    print("| --- | ---: | ---: | ---: |")
    for name, data, little in docs:
        order = 1 if little else 0
        assert walk_roots(data, order, True) == (1, len(data), None), name
        load = row(f"{name}: load", len(data), a.seconds,
                   lambda: nbt.load(data, compressed=False, little_endian=little))  # fmt: skip
        row(f"{name}: walk_roots", len(data), a.seconds, lambda: walk_roots(data, order, True), load)

    path = a.data / NETWORK_FILE
    if path.is_file():
        net = path.read_bytes()
        little, _ = varint_to_little(net, True)
        assert little_to_varint(little, True) == (net, len(little))

        def decode(raw):
            return raw.decode("utf-8", "surrogateescape")

        def load_network():
            return nbt.load(io.BytesIO(varint_to_little(net, True)[0]), compressed=False, little_endian=True,
                            string_decoder=decode)  # fmt: skip

        load = row("network file: load of its plain form", len(net), a.seconds,
                   lambda: nbt.load(little, compressed=False, little_endian=True, string_decoder=decode))  # fmt: skip
        row("network file: walk_roots (varint)", len(net), a.seconds, lambda: walk_roots(net, 2, True), load)
        row("network file: varint_to_little", len(net), a.seconds, lambda: varint_to_little(net, True), load)
        row("network file: little_to_varint (of the plain form)", len(net), a.seconds,
            lambda: little_to_varint(little, True), load)  # fmt: skip
        row("network file: varint_to_little + load", len(net), a.seconds, load_network, load)
    return 0


if __name__ == "__main__":
    sys.exit(main())
