"""Chunks per second scanning a whole world: in this process, in worker processes, in
threads and on a Dask cluster, beside the plain multiprocessing loop scripts write.

Usage: python benchmarks/bench_world.py [--world DIR] [--data DIR] [--copies 60]
                                        [--workers 1,2,4,8] [--repeat 2] [--no-dask]

Without --world, a world is built in a temporary folder from --copies copies of the
corpus file go-mc__region_r.0.0.mca (144 chunks each; 60 copies: 8,640 chunks). Every way
loads every chunk as a tag tree and returns one small number per chunk (its section
count), so the figures compare the walks, not what is done with the chunks:

- map_chunks, processes=N: quorin_nbt.world's process pool (forkserver, preloaded);
- plain multiprocessing: multiprocessing.Pool(N).imap_unordered over the region files,
  each opened in the worker and read with RegionFile.load_chunk, as public scripts do
  (the platform's default start method);
- map_chunks, executor=ThreadPoolExecutor(N), and a plain thread pool over the files
  with RegionFile.load_chunk, the path without batched inflating;
- Dask: quorin_nbt.dask.chunks_bag on a distributed.LocalCluster of N single-threaded
  worker processes, timed once the cluster is up and has run one scan.

Each figure is the best of --repeat runs, the start of a pool included (as a script
starts one per run), but for Dask's cluster.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_region import default_data_dir  # noqa: E402

from quorin_nbt import NamedTag  # noqa: E402
from quorin_nbt.region import RegionFile  # noqa: E402
from quorin_nbt.world import World, map_chunks  # noqa: E402

SOURCE = "go-mc__region_r.0.0.mca"


def build_world(folder: Path, source: Path, copies: int) -> Path:
    region = folder / "region"
    region.mkdir(parents=True)
    for i in range(copies):
        shutil.copyfile(source, region / f"r.{i % 8}.{i // 8}.mca")
    return folder


def sections(chunk: NamedTag) -> int:
    return len(chunk.tag.get("sections", ()))


def scan_file(path: str) -> int:
    """The plain loop's worker: one region file, every chunk loaded; returns the count."""
    count = 0
    with RegionFile(path) as region:
        for x, z in region.chunks():
            sections(region.load_chunk(x, z))
            count += 1
    return count


def plain_pool(n: int, files: list[str]) -> int:
    with multiprocessing.Pool(n) as pool:
        return sum(pool.imap_unordered(scan_file, files))


def region_chunks(path: str) -> list[tuple[int, int]]:
    with RegionFile(path) as region:
        return region.chunks()


def best(run: Callable[[], int], repeat: int) -> tuple[int, float]:
    times = []
    count = 0
    for _ in range(repeat):
        start = time.perf_counter()
        count = run()
        times.append(time.perf_counter() - start)
    return count, count / min(times)


def dask_rates(world: World, workers: list[int], repeat: int) -> dict[int, float]:
    import logging

    from distributed import Client, LocalCluster

    from quorin_nbt.dask import chunks_bag, values

    rates = {}
    for n in workers:
        with (
            LocalCluster(n_workers=n, threads_per_worker=1, dashboard_address=None, silence_logs=logging.CRITICAL) as cluster,
            Client(cluster),
        ):
            bag = values(chunks_bag(world, sections))
            bag.count().compute()  # workers import the package and warm up
            _, rates[n] = best(lambda: int(bag.count().compute()), repeat)
    return rates


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--world", type=Path, help="an existing world folder")
    parser.add_argument("--data", type=Path, default=default_data_dir())
    parser.add_argument("--copies", type=int, default=60)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-dask", action="store_true")
    args = parser.parse_args(argv)
    workers = [int(n) for n in args.workers.split(",")]

    with tempfile.TemporaryDirectory() as tmp:
        if args.world is None:
            source = args.data / SOURCE
            if not source.is_file():
                print(f"{SOURCE} not found in {args.data}; pass --world or --data", file=sys.stderr)
                return 1
            world_path = build_world(Path(tmp) / "world", source, args.copies)
        else:
            world_path = args.world
        world = World(world_path)
        files = [ref.path for ref in world.regions()]
        chunks = sum(len(region_chunks(p)) for p in files)
        print(f"world {world_path}: {len(files)} region files, {chunks} chunks; {os.cpu_count()} cores, "
              f"Python {sys.version.split()[0]}")  # fmt: skip

        rows: list[tuple[str, int, float]] = []
        _, serial = best(lambda: len(list(map_chunks(sections, world, processes=1))), args.repeat)
        rows.append(("map_chunks, this process", 1, serial))
        plain: dict[int, float] = {}
        for n in workers:
            _, plain[n] = best(lambda: plain_pool(n, files), args.repeat)
            rows.append(("plain multiprocessing.Pool", n, plain[n]))
        for n in workers:
            if n > 1:
                _, rate = best(lambda: len(list(map_chunks(sections, world, processes=n))), args.repeat)
                rows.append(("map_chunks, processes", n, rate))
        for n in workers:
            if n > 1:
                with ThreadPoolExecutor(n) as pool:
                    _, rate = best(lambda: len(list(map_chunks(sections, world, executor=pool))), args.repeat)
                    rows.append(("map_chunks, threads", n, rate))
                    _, rate = best(lambda: sum(pool.map(scan_file, files)), args.repeat)
                    rows.append(("plain threads, load_chunk", n, rate))
        if not args.no_dask:
            try:
                rates = dask_rates(world, workers, args.repeat)
            except ImportError as exc:
                print(f"Dask rows skipped: {exc}", file=sys.stderr)
            else:
                rows.extend(("chunks_bag, LocalCluster", n, rate) for n, rate in rates.items())
        world.close()

    print()
    print("| way | workers | chunks/s | vs this process | vs plain multiprocessing, same workers |")
    print("|---|---:|---:|---:|---:|")
    for name, n, rate in rows:
        peer = f"{rate / plain[n]:.2f}x" if n in plain else "-"
        print(f"| {name} | {n} | {rate:,.0f} | {rate / serial:.2f}x | {peer} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
