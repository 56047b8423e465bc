"""Chunks per second reading whole region files: decompress and load every chunk.

Usage: python benchmarks/bench_region.py [DATA_DIR] [--repeat N]
DATA_DIR defaults to $QNBT_DATA_DIR, else the nearest ancestor folder's shared/data.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

from quorin_nbt.region import RegionFile

FILES = ["go-mc__region_r.0.0.mca", "cNBT__hell.mcr"]


def default_data_dir() -> Path:
    """$QNBT_DATA_DIR, else the nearest ancestor's shared/data."""
    if "QNBT_DATA_DIR" in os.environ:
        return Path(os.environ["QNBT_DATA_DIR"])
    here = Path(__file__).resolve()
    for ancestor in here.parents[1:]:
        if (ancestor / "shared" / "data").is_dir():
            return ancestor / "shared" / "data"
    return here.parents[2] / "shared" / "data"


def read_all(path: Path, load: bool) -> int:
    with RegionFile(path) as region:
        coords = region.chunks()
        for x, z in coords:
            if load:
                region.load_chunk(x, z)
            else:
                region.read_chunk(x, z)
    return len(coords)


def best_rate(path: Path, load: bool, repeat: int) -> tuple[int, float]:
    best = float("inf")
    count = 0
    for _ in range(repeat):
        start = time.perf_counter()
        count = read_all(path, load)
        best = min(best, time.perf_counter() - start)
    return count, count / best


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_dir", nargs="?", type=Path, default=default_data_dir())
    parser.add_argument("--repeat", type=int, default=5, help="runs per file; the best counts")
    args = parser.parse_args(argv)
    for name in FILES:
        path = args.data_dir / name
        if not path.is_file():
            print(f"{name}: not found in {args.data_dir}", file=sys.stderr)
            return 1
        size = path.stat().st_size
        count, rate = best_rate(path, False, args.repeat)
        print(f"{name}: {count} chunks, {size / 1e6:.1f} MB, decompress only: {rate:,.0f} chunks/s")
        count, rate = best_rate(path, True, args.repeat)
        print(f"{name}: {count} chunks, {size / 1e6:.1f} MB, decompress + load: {rate:,.0f} chunks/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
