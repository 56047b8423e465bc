"""Counts the blocks of a world by name and prints a table, most common first.

    python examples/count_blocks.py WORLD [--mode serial|processes|dask] [--workers N]
                                          [--dimension ID] [--top N]

The same count three ways: ``serial`` walks the world in this process, ``processes``
spreads its region files over a pool of worker processes (``quorin_nbt.world.map_chunks``)
and ``dask`` runs them on a ``distributed.LocalCluster`` (``quorin_nbt.dask.chunks_bag``;
point a ``distributed.Client`` at a real cluster to go past one machine). Chunks that
cannot be read are listed after the table, with their coordinates; they do not stop the
count.
"""

from __future__ import annotations

import argparse
import logging
import sys
import time
from collections import Counter
from collections.abc import Iterable
from typing import Any

import numpy

from quorin_nbt import NamedTag, palette_bits, unpack_bits, unpack_palette
from quorin_nbt.world import ChunkFault, World, default_processes, map_chunks


def sections_of(chunk: NamedTag) -> Iterable[tuple[list[str], Any]]:
    """(block names of the palette, palette indexes or None when all are 0) of each
    section, in the layout since 1.18 (``sections`` with ``block_states``) and in that of
    1.13 to 1.17 (``Level.Sections`` with ``Palette`` and ``BlockStates``; before 1.16 the
    indexes run on across longs)."""
    root = chunk.tag
    if "sections" in root:
        for section in root["sections"]:
            states = section.get("block_states")
            if states is not None and "palette" in states:
                names = [str(entry["Name"]) for entry in states["palette"]]
                yield names, unpack_palette(states) if len(names) > 1 else None
        return
    for section in root.get("Level", {}).get("Sections", []):
        if "Palette" not in section:
            continue  # before 1.13 blocks were numbers, not names
        names = [str(entry["Name"]) for entry in section["Palette"]]
        data = section.get("BlockStates")
        if len(names) == 1 or data is None:
            yield names, None
            continue
        # Before 1.16 the indexes are one bit stream, as wide as the data says (some
        # versions stored fewer than 4 bits); since, palette_bits wide, within longs.
        stream_bits, rest = divmod(len(data) * 64, 4096)
        if not rest and stream_bits >= (len(names) - 1).bit_length():
            yield names, unpack_bits(data, stream_bits, 4096, spanning=True)
        else:
            yield names, unpack_bits(data, palette_bits(len(names)), 4096)


def block_counts(chunk: NamedTag) -> dict[str, int]:
    """Blocks of one chunk by name (a plain dict: it crosses processes cheaply)."""
    counts: Counter[str] = Counter()
    for names, indexes in sections_of(chunk):
        if indexes is None:
            counts[names[0]] += 4096
            continue
        per_index = numpy.bincount(indexes, minlength=len(names))
        for name, n in zip(names, per_index.tolist()):
            if n:
                counts[name] += n  # a name appears once per state (facing, waterlogged...)
    return dict(counts)


def merge(total: dict[str, int], counts: dict[str, int]) -> dict[str, int]:
    merged = Counter(total)
    merged.update(counts)
    return dict(merged)


def count_locally(world: World, dimension: str | None, processes: int) -> tuple[Counter[str], list[ChunkFault], int]:
    walk = map_chunks(block_counts, world, dimension=dimension, processes=processes)
    total: Counter[str] = Counter()
    chunks = 0
    for _ref, counts in walk:
        total.update(counts)
        chunks += 1
    return total, walk.faults, chunks


def count_on_cluster(world: World, dimension: str | None, workers: int) -> tuple[Counter[str], list[ChunkFault], int]:
    from distributed import Client, LocalCluster

    from quorin_nbt.dask import chunks_bag, faults, values

    with (
        LocalCluster(
            n_workers=workers, threads_per_worker=1, dashboard_address=None, silence_logs=logging.CRITICAL
        ) as cluster,
        Client(cluster) as client,
    ):
        records = chunks_bag(world, block_counts, dimension=dimension).persist()
        counts = values(records)
        total, chunks, found = client.compute(
            [counts.fold(merge, merge, initial={}), counts.count(), faults(records)]
        )  # fmt: skip
        return Counter(total.result()), found.result(), chunks.result()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("world")
    parser.add_argument("--mode", choices=["serial", "processes", "dask"], default="processes")
    parser.add_argument("--workers", type=int, default=default_processes(), help="processes or Dask workers")
    parser.add_argument("--dimension", help="one dimension (default: all), e.g. minecraft:overworld")
    parser.add_argument("--top", type=int, default=20, help="rows of the table (0: all)")
    args = parser.parse_args(argv)

    start = time.perf_counter()
    with World(args.world) as world:
        if args.mode == "dask":
            total, found, chunks = count_on_cluster(world, args.dimension, args.workers)
        else:
            workers = 1 if args.mode == "serial" else args.workers
            total, found, chunks = count_locally(world, args.dimension, workers)
    seconds = time.perf_counter() - start

    blocks = sum(total.values())
    rows = sorted(total.items(), key=lambda item: (-item[1], item[0]))[: args.top or None]
    width = max([len("block"), *(len(name) for name, _ in rows)])
    print(f"{'block':<{width}}  {'count':>14}  {'share':>7}")
    for name, n in rows:
        print(f"{name:<{width}}  {n:>14,}  {n / blocks:>7.2%}")
    print(f"{len(total)} kinds of block, {blocks:,} blocks in {chunks:,} chunks")
    for fault in sorted(found, key=str):
        print(f"unreadable: {fault}", file=sys.stderr)
    print(f"{args.mode}: {seconds:.2f} s, {chunks / seconds:,.0f} chunks/s", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
