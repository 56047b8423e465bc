"""Worlds as Dask bags: a walk over chunks that runs on any Dask scheduler, from the local
one to a ``distributed`` cluster of many machines.

``chunks_bag(worlds)`` makes a ``dask.bag.Bag`` of ``ChunkRecord`` with one partition per
region file. The graph holds only references (a world folder and a ``RegionRef``); each
partition opens its region file where it runs, so the workers must see the world folders
at the same paths (a shared or copied file system).

Records carry NBT bytes or the results of the caller's function, never tag trees.
Between Dask workers, and from them to the client, every record is pickled, and a tree
pickles tag by tag: about nine times the cost of its NBT bytes, and more to unpickle.
So either pass ``fn``, which runs on the loaded tree inside the partition and returns
something small (a count, a list of names), or take the bytes and load them where they
are used (``quorin_nbt.load(record.value, compressed=False)``).

A malformed chunk or region file, or an exception of ``fn``, does not fail the
computation: it becomes a record whose ``fault`` is set (a ``ChunkFault`` naming the
file and the chunk). ``values(bag)`` and ``faults(bag)`` split the two.

Needs ``dask[bag]`` (and ``distributed`` for clusters): ``pip install quorin_nbt[dask]``.
Import this module on demand: ``from quorin_nbt.dask import chunks_bag``.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, NamedTuple, Union

from .world import ChunkFault, ChunkRef, RegionRef, World, scan_region

if TYPE_CHECKING:
    from dask.bag import Bag  # type: ignore[import-not-found,import-untyped,unused-ignore]

__all__ = ["ChunkRecord", "chunks_bag", "values", "faults", "DASK_MISSING"]

DASK_MISSING = "quorin_nbt.dask needs Dask: pip install 'quorin_nbt[dask]' (dask[bag], distributed)"

WorldArg = Union[World, str, "os.PathLike[str]"]


class ChunkRecord(NamedTuple):
    """One chunk of a bag: the world folder, the chunk (None for a fault of a whole
    region file), and either ``value`` (the NBT bytes, or what ``fn`` returned) or
    ``fault``."""

    world: str
    chunk: ChunkRef | None
    value: Any
    fault: ChunkFault | None = None


def _bag_module() -> Any:
    try:
        import dask.bag  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError as exc:
        raise ModuleNotFoundError(DASK_MISSING, name="dask") from exc
    return dask.bag


def _region_records(
    parts: list[tuple[str, RegionRef]], fn: Callable[[Any], Any] | None, limit: int | None
) -> list[ChunkRecord]:
    """The records of a partition's region files (one, as chunks_bag cuts them)."""
    records: list[ChunkRecord] = []
    for world, ref in parts:
        done = scan_region(ref, fn, "bytes" if fn is None else "tag", limit)
        records.extend(ChunkRecord(world, chunk, value) for chunk, value in done.results)
        records.extend(ChunkRecord(world, fault.chunk, None, fault) for fault in done.faults)
    return records


def chunks_bag(
    worlds: WorldArg | Iterable[WorldArg],
    fn: Callable[[Any], Any] | None = None,
    *,
    dimension: str | Iterable[str] | None = None,
    kind: str | Iterable[str] | None = "region",
    max_decompressed_size: int | None = None,
) -> Bag:
    """A Dask bag of the chunks of one world or several (World objects or folders),
    narrowed by ``dimension`` and ``kind`` as in ``World.regions``; one partition per
    region file, in the order of ``World.regions``.

    Without ``fn`` each record's value is the chunk's inflated NBT bytes; with ``fn``,
    ``fn(chunk)`` for the chunk loaded as a NamedTag, called inside the partition.
    ``max_decompressed_size`` bounds what one chunk may inflate to (default: the
    World's own, else none).
    """
    bag = _bag_module()
    given = [worlds] if isinstance(worlds, (World, str, os.PathLike)) else list(worlds)
    parts: list[tuple[str, RegionRef]] = []
    limit = max_decompressed_size
    for item in given:
        world = item if isinstance(item, World) else World(item)
        try:
            if limit is None:
                limit = world.max_decompressed_size
            parts.extend((world.path, ref) for ref in world.regions(dimension, kind))
        finally:
            if world is not item:
                world.close()
    if not parts:
        return _as_bag(bag.from_sequence([], npartitions=1))
    refs = bag.from_sequence(parts, partition_size=1)
    return _as_bag(refs.map_partitions(_region_records, fn, limit))


def _has_value(record: ChunkRecord) -> bool:
    return record.fault is None


def _has_fault(record: ChunkRecord) -> bool:
    return record.fault is not None


def _value_of(record: ChunkRecord) -> Any:
    return record.value


def _fault_of(record: ChunkRecord) -> ChunkFault | None:
    return record.fault


def values(records: Bag) -> Bag:
    """The values of a bag of ChunkRecord, faults left out."""
    chain: Any = records
    return _as_bag(chain.filter(_has_value).map(_value_of))


def faults(records: Bag) -> Bag:
    """The ChunkFaults of a bag of ChunkRecord."""
    chain: Any = records
    return _as_bag(chain.filter(_has_fault).map(_fault_of))


def _as_bag(value: object) -> Bag:
    # Dask's own annotations are partial: its calls return Any, or nothing is known of
    # them when it is not installed.
    return value  # type: ignore[return-value,unused-ignore]
