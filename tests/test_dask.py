"""Worlds as Dask bags: the same chunks, results and faults as the walks in this process,
on the local scheduler and on a real distributed cluster of worker processes."""

from __future__ import annotations

import copyreg
import importlib
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest
from test_world import BAD_CHUNK, make_world, summary, walk_serial

from quorin_nbt import load
from quorin_nbt.world import ChunkRef, World

from quorin_nbt.dask import DASK_MISSING, ChunkRecord, chunks_bag, faults, values


@pytest.fixture(scope="module", autouse=True)
def dask_without_side_effects():
    """Dask imported for these tests only, its changes to pickling undone after them.

    Importing dask (or distributed) installs tblib's reducers for every exception class
    in copyreg, which changes how other tests' exceptions pickle; so this module imports
    it at no collection and puts the table back when it is done.
    """
    saved = dict(copyreg.dispatch_table)  # before anything imports dask, a find_spec too
    try:
        try:
            importlib.import_module("dask.bag")
        except ImportError:
            pytest.skip("the Dask integration needs dask[bag]")
        yield
    finally:
        copyreg.dispatch_table.clear()
        copyreg.dispatch_table.update(saved)


def status(chunk) -> str:
    return str(chunk.tag["Status"])


def nbt_summary(record: ChunkRecord):
    """A record of bytes, loaded where it is used."""
    return record.chunk, summary(load(record.value, compressed=False))


@pytest.fixture(scope="module")
def world_path(tmp_path_factory):
    return make_world(tmp_path_factory.mktemp("dask") / "world")


def as_walk(records: list[ChunkRecord]):
    results = sorted((r.chunk, r.value) for r in records if r.fault is None)
    found = sorted((r.fault.region.path, r.chunk, r.fault.reason) for r in records if r.fault is not None)
    return results, found


def expected(world_path):
    results, found = walk_serial(world_path)
    return sorted(results), sorted((f.region.path, f.chunk, f.reason) for f in found)


def test_one_partition_per_region_file(world_path):
    with World(world_path) as world:
        count = len(world.regions())
        assert chunks_bag(world).npartitions == count
    assert chunks_bag([world_path, world_path], kind=None).npartitions == 2 * len(World(world_path).regions(kind=None))


def test_the_local_scheduler_gives_the_walks_results_and_faults(world_path):
    records = chunks_bag(world_path, summary).compute(scheduler="sync")
    assert as_walk(records) == expected(world_path)
    assert {r.world for r in records} == {str(world_path)}
    bad = [r for r in records if r.chunk == ChunkRef(*BAD_CHUNK)]
    assert len(bad) == 1 and "invalid NBT data" in bad[0].fault.reason


def test_records_carry_nbt_bytes_without_a_function(world_path):
    pairs = chunks_bag(world_path).filter(lambda r: r.fault is None).map(nbt_summary).compute(scheduler="sync")
    assert sorted(pairs) == expected(world_path)[0]


def test_values_and_faults_split_a_bag(world_path):
    records = chunks_bag(world_path, status)
    assert values(records).frequencies().compute(scheduler="sync") == [("full", len(expected(world_path)[0]))]
    found = faults(records).compute(scheduler="sync")
    assert sorted(str(f.chunk and f.chunk.local) for f in found) == ["(1, 2)", "None"]


def test_an_empty_selection_is_an_empty_bag(world_path):
    assert chunks_bag(world_path, dimension="minecraft:the_end").compute(scheduler="sync") == []


def test_without_dask_the_error_says_what_to_install(world_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "dask.bag", None)
    with pytest.raises(ModuleNotFoundError, match="pip install") as info:
        chunks_bag(world_path)
    assert str(info.value) == DASK_MISSING


# A cluster in a child process: the client's own threads and imports stay out of this one.
# The dashboard takes any free port (None still asks for 8787, busy when runs overlap).
CLUSTER_CHILD = """
import sys
from pathlib import Path
import distributed
from test_dask import as_walk, expected, status, summary
from quorin_nbt.dask import chunks_bag, values

world = Path(sys.argv[1])
with (
    distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", host="127.0.0.1"
    ) as cluster,
    distributed.Client(cluster) as client,
):
    records = client.compute(chunks_bag(world, summary)).result()
    assert as_walk(records) == expected(world), as_walk(records)
    counts = client.compute(values(chunks_bag(world, status)).frequencies()).result()
    assert counts == [("full", len(expected(world)[0]))], counts
print("same")
"""


def needs_distributed() -> None:
    # Looked for, not imported (see above).
    if importlib.util.find_spec("distributed") is None:
        pytest.skip("the cluster tests need distributed")


def test_a_distributed_cluster_gives_the_same_results(world_path):
    needs_distributed()
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", CLUSTER_CHILD, str(world_path)],
        capture_output=True,
        text=True,
        cwd=Path(__file__).parent,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1", "PYTHONPATH": str(Path(__file__).parent)},
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "same\n"


def test_the_block_count_example_on_a_cluster_prints_the_serial_table(world_path):
    needs_distributed()
    from test_world import run_example

    serial = run_example(world_path, "--mode", "serial")
    cluster = run_example(world_path, "--mode", "dask", "--workers", "2")
    assert serial.returncode == cluster.returncode == 1, cluster.stderr
    assert serial.stdout == cluster.stdout
    assert sorted(line for line in cluster.stderr.splitlines() if line.startswith("unreadable: ")) == sorted(
        line for line in serial.stderr.splitlines() if line.startswith("unreadable: ")
    )
