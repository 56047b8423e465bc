"""Whole worlds: the folders of a Java world, its region files, and walks over every
chunk, in this process or in a pool of worker processes.

A world folder holds ``level.dat`` and, per dimension, up to three kinds of region
files (``region/`` for chunks, ``entities/``, ``poi/``): the overworld in the folder
itself, the nether in ``DIM-1/``, the end in ``DIM1/`` and datapack dimensions in
``dimensions/<namespace>/<name>/``. ``World`` lists them (``dimensions``,
``regions()``, ``chunks()``) and loads single chunks by reference.

References are small named tuples, so they pickle cheaply: ``RegionRef`` names a region
file, ``ChunkRef`` a chunk by its dimension, kind and world chunk coordinates. A walk
never stops at a malformed chunk or region file: each fault is kept as a ``ChunkFault``
(the same faults ``RegionFile.check`` finds, and errors of the caller's function) in the
walk's ``faults`` list.

``map_chunks`` and ``map_regions`` run a function over every chunk (or region file) in a
``concurrent.futures.ProcessPoolExecutor``. The unit of work is one region file, opened
inside the worker, so only paths go out and only the function's results come back:
a loaded tag tree is never pickled (a tree costs about nine times its NBT bytes to
pickle; return plain values, or ``tag.to_nbt()`` when the tree itself is wanted).
Results stream back as region files complete.

Import this module on demand: ``from quorin_nbt.world import World, map_chunks``.
"""

from __future__ import annotations

import os
import pickle
import signal
import sys
import threading
import traceback
from collections import OrderedDict
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import TYPE_CHECKING, Any, Generic, Literal, NamedTuple, TypeVar, Union

from ._progress import Progress
from ._walk import walk_roots
from ._region_format import CHUNKS_PER_SIDE, region_coords
from .region import RegionError, RegionFile, _check_limit

if TYPE_CHECKING:
    import multiprocessing.context

    from ._pairtag import NamedTag
    from ._views import CompoundView, ListView, ValueView

__all__ = [
    "World",
    "RegionRef",
    "ChunkRef",
    "ChunkFault",
    "Walk",
    "KINDS",
    "RegionResult",
    "ChunkForm",
    "map_chunks",
    "map_regions",
    "scan_region",
    "region_refs",
    "default_processes",
    "default_context",
    "worker_pool",
]

T = TypeVar("T")
R = TypeVar("R")
PathArg = Union[str, "os.PathLike[str]"]
ChunkForm = Literal["tag", "bytes", "view"]

#: The kinds of region files a dimension may hold, each in a folder of that name.
KINDS = ("region", "entities", "poi")
# The dimensions whose folders have fixed names; others live in dimensions/<ns>/<name>.
_FIXED_DIMENSIONS = (
    ("minecraft:overworld", ""),
    ("minecraft:the_nether", "DIM-1"),
    ("minecraft:the_end", "DIM1"),
)
_FORMS = ("tag", "bytes", "view")


class RegionRef(NamedTuple):
    """A region file: its dimension and kind, region coordinates and path.

    For region files given by path rather than found in a world, ``kind`` is the name
    of the folder holding the file and ``dimension`` the absolute path of the folder
    above it (``/srv/world/DIM-1`` for ``/srv/world/DIM-1/region/r.0.0.mca``). ``x`` and ``z`` are None when
    the file name does not give them (it is not ``r.X.Z.mca``).
    """

    dimension: str
    kind: str
    x: int | None
    z: int | None
    path: str

    def chunk(self, local_x: int, local_z: int) -> ChunkRef:
        """The reference of chunk (local_x, local_z) (0..31) of this region file."""
        rx, rz = self.x or 0, self.z or 0
        return ChunkRef(
            self.dimension, self.kind, rx * CHUNKS_PER_SIDE + local_x, rz * CHUNKS_PER_SIDE + local_z
        )


class ChunkRef(NamedTuple):
    """A chunk: dimension, kind of region file, and world chunk coordinates."""

    dimension: str
    kind: str
    x: int
    z: int

    @property
    def region(self) -> tuple[int, int]:
        """The coordinates of the region file holding the chunk."""
        return self.x >> 5, self.z >> 5

    @property
    def local(self) -> tuple[int, int]:
        """The chunk's coordinates within its region file (0..31)."""
        return self.x & 31, self.z & 31


class ChunkFault(NamedTuple):
    """A chunk (or a whole region file, when ``chunk`` is None) that a walk could not
    read, or on which the walk's function raised.

    ``reason`` is what is wrong, ``error`` the exception's class name, and ``trace`` the
    traceback text of an exception the caller's function raised (else None).
    """

    region: RegionRef
    chunk: ChunkRef | None
    reason: str
    error: str
    trace: str | None = None

    def __str__(self) -> str:
        if self.chunk is None:
            return f"{self.region.path}: {self.reason}"
        x, z = self.chunk.local
        return f"{self.region.path}: chunk ({x}, {z}): {self.reason}"


class Walk(Generic[T]):
    """An iterator over a walk's results; ``faults`` holds every fault met so far.

    The list is complete once the iterator is exhausted. ``close()`` (or leaving a
    ``with`` block) stops the walk early and shuts its workers down.
    """

    def __init__(self, results: Iterator[T], faults: list[ChunkFault]) -> None:
        self._results = results
        self.faults = faults

    def __iter__(self) -> Walk[T]:
        return self

    def __next__(self) -> T:
        return next(self._results)

    def close(self) -> None:
        close = getattr(self._results, "close", None)
        if close is not None:
            close()

    def __enter__(self) -> Walk[T]:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


# --- the world layout -------------------------------------------------------------------


class World:
    """A Java world folder, opened for reading.

    ``max_decompressed_size`` bounds what one chunk may inflate to (see RegionFile).
    Region files opened to load single chunks are kept open (a few at a time) until
    ``close()``; use the world as a context manager.
    """

    _OPEN_REGIONS = 8

    def __init__(self, path: PathArg, *, max_decompressed_size: int | None = None) -> None:
        self._path = os.fspath(path)
        if not os.path.isdir(self._path):
            if os.path.exists(self._path):
                raise NotADirectoryError(f"{self._path} is not a world folder (not a folder)")
            raise FileNotFoundError(f"{self._path}: no such world folder")
        _check_limit(max_decompressed_size)
        self._limit = max_decompressed_size
        self._open: OrderedDict[str, RegionFile] = OrderedDict()
        self._open_lock = threading.Lock()
        self._dimensions = self._find_dimensions()

    def __repr__(self) -> str:
        return f"<World {self._path!r} {len(self._dimensions)} dimensions>"

    @property
    def path(self) -> str:
        """The world folder, as given."""
        return self._path

    @property
    def max_decompressed_size(self) -> int | None:
        """The most bytes one chunk may inflate to, or None for no limit."""
        return self._limit

    @property
    def level_path(self) -> str | None:
        """The path of ``level.dat``, or None when the world has none."""
        path = os.path.join(self._path, "level.dat")
        return path if os.path.isfile(path) else None

    def load_level(self) -> NamedTag:
        """``level.dat``, loaded (FileNotFoundError when the world has none)."""
        from ._format import read

        path = self.level_path
        if path is None:
            raise FileNotFoundError(f"{self._path} has no level.dat")
        return read(path)

    @property
    def dimensions(self) -> dict[str, str]:
        """Every dimension with at least one kind folder: its id ("minecraft:the_nether",
        "mypack:mines") mapped to its folder, in the order overworld, nether, end, then
        the ``dimensions/`` ones sorted by id."""
        return dict(self._dimensions)

    def _find_dimensions(self) -> dict[str, str]:
        found: dict[str, str] = {}
        for dim_id, folder in _FIXED_DIMENSIONS:
            path = os.path.join(self._path, folder) if folder else self._path
            if _has_kind_folder(path):
                found[dim_id] = path
        extra: dict[str, str] = {}
        base = os.path.join(self._path, "dimensions")
        for namespace in _subfolders(base):
            for name in _subfolders(os.path.join(base, namespace)):
                path = os.path.join(base, namespace, name)
                if _has_kind_folder(path):
                    extra[f"{namespace}:{name}"] = path
        # A game that keeps a fixed dimension under dimensions/ too uses that copy.
        for dim_id in sorted(extra):
            found[dim_id] = extra[dim_id]
        return found

    def kinds(self, dimension: str) -> list[str]:
        """The kinds of region files (``KINDS``) the dimension has folders for."""
        folder = self._dimension_folder(dimension)
        return [kind for kind in KINDS if os.path.isdir(os.path.join(folder, kind))]

    def _dimension_folder(self, dimension: str) -> str:
        try:
            return self._dimensions[dimension]
        except KeyError:
            known = ", ".join(self._dimensions) or "none"
            raise KeyError(f"{self._path} has no dimension {dimension!r} (it has: {known})") from None

    def regions(
        self,
        dimension: str | Iterable[str] | None = None,
        kind: str | Iterable[str] | None = "region",
    ) -> list[RegionRef]:
        """The region files of some dimensions (one id, several, or None for all) and kinds
        (one, several, or None for all of ``KINDS``), sorted by dimension, kind, x, z.

        Only files named ``r.X.Z.mca`` count, and ``r.X.Z.mcr`` (McRegion, from worlds
        before 1.2) where no ``.mca`` of the same coordinates exists.
        """
        refs: list[RegionRef] = []
        for dim_id in self._select_dimensions(dimension):
            folder = self._dimensions[dim_id]
            for k in _select(kind, KINDS, "kind"):
                refs.extend(_region_files(os.path.join(folder, k), dim_id, k))
        return refs

    def _select_dimensions(self, dimension: str | Iterable[str] | None) -> list[str]:
        if dimension is None:
            return list(self._dimensions)
        wanted = [dimension] if isinstance(dimension, str) else list(dimension)
        for dim_id in wanted:
            self._dimension_folder(dim_id)
        return wanted

    def chunks(
        self,
        dimension: str | Iterable[str] | None = None,
        kind: str | Iterable[str] | None = "region",
    ) -> Walk[ChunkRef]:
        """A reference to every chunk present, region file by region file.

        A region file that cannot be opened is a fault of the walk (``faults``); the walk
        goes on with the next one.
        """
        faults: list[ChunkFault] = []
        return Walk(self._chunk_refs(self.regions(dimension, kind), faults), faults)

    def _chunk_refs(self, regions: list[RegionRef], faults: list[ChunkFault]) -> Iterator[ChunkRef]:
        for ref in regions:
            try:
                with RegionFile(ref.path, max_decompressed_size=self._limit) as region:
                    present = region.chunks()
            except (RegionError, OSError) as exc:
                faults.append(_file_fault(ref, exc))
                continue
            for x, z in present:
                yield ref.chunk(x, z)

    def walk(
        self,
        dimension: str | Iterable[str] | None = None,
        kind: str | Iterable[str] | None = "region",
        *,
        form: ChunkForm = "tag",
    ) -> Walk[tuple[ChunkRef, Any]]:
        """Every chunk, loaded (``form`` "tag": a NamedTag; "bytes": the inflated NBT
        bytes; "view": a read-only view), as ``(ref, chunk)`` pairs in this process.

        Malformed chunks and region files are faults of the walk; it goes on.
        """
        _check_form(form)
        faults: list[ChunkFault] = []
        args = (None, form, self._limit)
        results = run_regions(
            scan_region, args, self.regions(dimension, kind), processes=1, executor=None,
            mp_context=None, progress=False, faults=faults,
        )  # fmt: skip
        return Walk(results, faults)

    # --- single chunks ------------------------------------------------------------------

    def region_path(self, ref: ChunkRef) -> str:
        """The path of the region file that holds the chunk (whether or not it exists)."""
        rx, rz = ref.region
        folder = os.path.join(self._dimension_folder(ref.dimension), ref.kind)
        _select(ref.kind, KINDS, "kind")
        mca = os.path.join(folder, f"r.{rx}.{rz}.mca")
        mcr = os.path.join(folder, f"r.{rx}.{rz}.mcr")
        return mcr if not os.path.exists(mca) and os.path.exists(mcr) else mca

    def _region(self, ref: ChunkRef) -> RegionFile:
        path = self.region_path(ref)
        with self._open_lock:
            region = self._open.get(path)
            if region is not None:
                self._open.move_to_end(path)
                return region
            region = RegionFile(path, max_decompressed_size=self._limit)
            self._open[path] = region
            while len(self._open) > self._OPEN_REGIONS:
                self._open.popitem(last=False)[1].close()
            return region

    def read_chunk(self, ref: ChunkRef) -> bytes:
        """The inflated NBT bytes of a chunk (KeyError if absent, RegionError if malformed)."""
        return self._region(ref).read_chunk(*ref.local)

    def load_chunk(self, ref: ChunkRef) -> NamedTag:
        """A chunk as a NamedTag (KeyError if absent, RegionError if malformed)."""
        return self._region(ref).load_chunk(*ref.local)

    def view_chunk(self, ref: ChunkRef) -> CompoundView | ListView | ValueView:
        """A read-only view of a chunk (KeyError if absent, RegionError if malformed)."""
        return self._region(ref).view_chunk(*ref.local)

    def close(self) -> None:
        """Closes the region files opened for single chunks."""
        with self._open_lock:
            while self._open:
                self._open.popitem()[1].close()

    def __enter__(self) -> World:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _subfolders(path: str) -> list[str]:
    try:
        with os.scandir(path) as entries:
            return sorted(e.name for e in entries if e.is_dir())
    except OSError:
        return []


def _has_kind_folder(path: str) -> bool:
    return any(os.path.isdir(os.path.join(path, kind)) for kind in KINDS)


def _select(value: str | Iterable[str] | None, allowed: tuple[str, ...], what: str) -> list[str]:
    chosen = list(allowed) if value is None else [value] if isinstance(value, str) else list(value)
    for item in chosen:
        if item not in allowed:
            raise ValueError(f"{what} must be one of {', '.join(map(repr, allowed))}, got {item!r}")
    return chosen


def _region_files(folder: str, dimension: str, kind: str) -> list[RegionRef]:
    """The region files of one kind folder, sorted by coordinates (.mca over .mcr)."""
    found: dict[tuple[int, int], tuple[bool, str]] = {}
    try:
        with os.scandir(folder) as entries:
            names = [e.name for e in entries if e.is_file()]
    except OSError:
        return []
    for name in names:
        coords = region_coords(name)
        if coords is None:
            continue
        anvil = name.endswith(".mca")
        if coords not in found or anvil:
            found[coords] = (anvil, os.path.join(folder, name))
    return [RegionRef(dimension, kind, x, z, found[(x, z)][1]) for x, z in sorted(found)]


def region_refs(paths: Iterable[PathArg | RegionRef]) -> list[RegionRef]:
    """Region file paths (or RegionRefs) as RegionRefs, in the order given: kind the name
    of the folder holding the file, dimension the absolute path of the folder above (so
    that references stay apart), coordinates from the file name."""
    refs = []
    for item in paths:
        if isinstance(item, RegionRef):
            refs.append(item)
            continue
        path = os.fspath(item)
        coords = region_coords(os.path.basename(path))
        folder = os.path.dirname(os.path.abspath(path))
        x, z = coords if coords is not None else (None, None)
        refs.append(RegionRef(os.path.dirname(folder), os.path.basename(folder), x, z, path))
    return refs


# --- walking region files ---------------------------------------------------------------


class RegionResult(NamedTuple):
    """What the walk of one region file sends back: its results and its faults."""

    region: RegionRef
    results: list[tuple[Any, Any]]
    faults: list[ChunkFault]


def _file_fault(ref: RegionRef, exc: BaseException) -> ChunkFault:
    if isinstance(exc, RegionError):
        return ChunkFault(ref, None, exc.reason, type(exc).__name__)
    if isinstance(exc, OSError):
        return ChunkFault(ref, None, f"cannot read: {exc.strerror or exc}", type(exc).__name__)
    return ChunkFault(ref, None, str(exc) or type(exc).__name__, type(exc).__name__)


def _call_fault(ref: RegionRef, chunk: ChunkRef | None, exc: BaseException) -> ChunkFault:
    text = str(exc)
    reason = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return ChunkFault(ref, chunk, reason, type(exc).__name__, traceback.format_exc())


def _read_form(region: RegionFile, x: int, z: int, form: str, data: bytes | None) -> Any:
    """Chunk (x, z) in the form asked for, from its inflated bytes when the batch read
    them (else read now)."""
    if data is None:
        data = region.read_chunk(x, z)
    if form == "tag":
        return region._loaded(x, z, data)
    if form == "view":
        return region._viewed(x, z, data)
    # The bytes are checked as the loader would read them (a structural walk, a few
    # microseconds), so that every form has the same faults.
    roots, _end, error = walk_roots(data, 0, True, 0, 1)
    if error is not None or roots != 1:
        what = f"invalid NBT data ({error or 'no root tag'})"
        raise RegionError(f"chunk ({x}, {z}) in {region.path}: {what}", x, z, what)
    return data


# Chunks read and inflated per native call, and the most bytes one batch inflates: a
# region file of the game's chunks (10-50 KB each inflated) takes a handful of batches.
_BATCH_CHUNKS = 32
_BATCH_BYTES = 16 << 20


def _batches(region: RegionFile, present: list[tuple[int, int]]) -> Iterator[tuple[int, int, bytes | None]]:
    """(x, z, inflated bytes or None) of every chunk, read batch by batch."""
    for start in range(0, len(present), _BATCH_CHUNKS):
        batch = present[start : start + _BATCH_CHUNKS]
        try:
            inflated = region._inflate_batch(batch, _BATCH_BYTES)
        except OSError:
            inflated = [None] * len(batch)  # each chunk read alone says what fails
        for (x, z), data in zip(batch, inflated):
            yield x, z, data


def scan_region(
    ref: RegionRef,
    fn: Callable[[Any], Any] | None,
    form: ChunkForm = "tag",
    max_decompressed_size: int | None = None,
) -> RegionResult:
    """Opens one region file and calls ``fn`` on every chunk of it in ``form``; the
    results are ``(ChunkRef, fn(chunk))`` pairs (with fn None, the chunk itself).

    Never raises for a fault of the file, of a chunk or of ``fn`` (but for
    KeyboardInterrupt and the like): each one becomes a ChunkFault. The worker of
    ``map_chunks``, importable so that other schedulers can run it too.
    """
    results: list[tuple[Any, Any]] = []
    faults: list[ChunkFault] = []
    try:
        region = RegionFile(ref.path, max_decompressed_size=max_decompressed_size)
    except (RegionError, OSError) as exc:
        return RegionResult(ref, results, [_file_fault(ref, exc)])
    with region:
        try:
            present = region.chunks()
        except (RegionError, OSError) as exc:
            return RegionResult(ref, results, [_file_fault(ref, exc)])
        for x, z, data in _batches(region, present):
            chunk_ref = ref.chunk(x, z)
            try:
                chunk = _read_form(region, x, z, form, data)
            except RegionError as exc:
                faults.append(ChunkFault(ref, chunk_ref, exc.reason, type(exc).__name__))
                continue
            except KeyError:
                continue  # deleted by another process since chunks() looked
            except OSError as exc:
                faults.append(ChunkFault(ref, chunk_ref, f"cannot read: {exc.strerror or exc}", type(exc).__name__))
                continue
            except Exception as exc:  # out of memory on a huge chunk, and the like
                faults.append(ChunkFault(ref, chunk_ref, str(exc) or type(exc).__name__, type(exc).__name__))
                continue
            if fn is None:
                results.append((chunk_ref, chunk))
                continue
            try:
                results.append((chunk_ref, fn(chunk)))
            except Exception as exc:
                faults.append(_call_fault(ref, chunk_ref, exc))
    return RegionResult(ref, results, faults)


def _call_region(
    ref: RegionRef, fn: Callable[[RegionFile], Any], max_decompressed_size: int | None = None
) -> RegionResult:
    """The worker of ``map_regions``: ``fn`` on one opened region file."""
    try:
        region = RegionFile(ref.path, max_decompressed_size=max_decompressed_size)
    except (RegionError, OSError) as exc:
        return RegionResult(ref, [], [_file_fault(ref, exc)])
    with region:
        try:
            return RegionResult(ref, [(ref, fn(region))], [])
        except Exception as exc:
            return RegionResult(ref, [], [_call_fault(ref, None, exc)])


# --- process pools ----------------------------------------------------------------------


def default_processes() -> int:
    """The number of cores this process may run on."""
    count = getattr(os, "process_cpu_count", None)
    if count is not None:
        return int(count() or 1)
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def default_context() -> multiprocessing.context.BaseContext:
    """forkserver where there is one, else spawn: a pool is often started from a
    process with threads (a progress bar has one), which fork would copy half-made."""
    import multiprocessing

    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    # Workers forked from a server that has imported the package start in milliseconds,
    # not in the time an import takes. Only a server not started yet takes the list.
    context.set_forkserver_preload(["quorin_nbt", "quorin_nbt.world"])
    return context


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group: the parent stops the pool, and workers
    # that raised KeyboardInterrupt too would only add a traceback each.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def worker_pool(processes: int, mp_context: Any = None) -> ProcessPoolExecutor:
    """A process pool of the given size on ``mp_context`` (default: ``default_context()``)."""
    return ProcessPoolExecutor(
        processes, mp_context=mp_context or default_context(), initializer=_ignore_interrupts
    )


def _check_picklable(fn: object, caller: str) -> None:
    try:
        pickle.dumps(fn)
    except Exception as exc:
        raise TypeError(
            f"{caller}() sends its function to worker processes, so it must be picklable: a "
            f"function defined at the top level of an importable module (or a functools.partial "
            f"of one), not a lambda or a nested function; got {fn!r} ({exc})"
        ) from None


def _check_processes(processes: object) -> int | None:
    if processes is None:
        return None
    if isinstance(processes, bool) or not isinstance(processes, int):
        raise TypeError(f"processes must be an int or None, got {type(processes).__name__}")
    if processes < 1:
        raise ValueError(f"processes must be at least 1, got {processes}")
    return processes


def _check_form(form: object) -> None:
    if form not in _FORMS:
        raise ValueError(f"form must be one of {', '.join(map(repr, _FORMS))}, got {form!r}")


def run_regions(
    work: Callable[..., RegionResult],
    args: tuple[Any, ...],
    regions: list[RegionRef],
    *,
    processes: int | None,
    executor: Executor | None,
    mp_context: Any,
    progress: bool | None,
    faults: list[ChunkFault],
) -> Iterator[tuple[Any, Any]]:
    """Runs ``work(ref, *args)`` for every region file: in this process when one process
    is asked for, else in the given executor or a process pool of its own; yields the
    results of each region file as it completes and adds its faults to ``faults``."""
    shown = sys.stderr.isatty() if progress is None else progress
    bar = Progress(len(regions), shown, unit="region")
    try:
        if executor is None and (processes == 1 or len(regions) <= 1 and processes is None):
            for ref in regions:
                done = work(ref, *args)
                faults.extend(done.faults)
                bar.step()
                yield from done.results
            return
        own = executor is None
        if executor is None:
            workers = min(processes or default_processes(), max(len(regions), 1))
            executor = worker_pool(workers, mp_context)
        try:
            yield from _stream(executor, work, args, regions, faults, bar)
        finally:
            if own:
                executor.shutdown(wait=True, cancel_futures=True)
    finally:
        bar.close()


def _stream(
    executor: Executor,
    work: Callable[..., RegionResult],
    args: tuple[Any, ...],
    regions: list[RegionRef],
    faults: list[ChunkFault],
    bar: Progress,
) -> Iterator[tuple[Any, Any]]:
    # A bounded number of region files in flight: results that are not consumed yet do
    # not pile up, and a walk stopped early has little to cancel.
    window = max(4, 4 * (getattr(executor, "_max_workers", None) or default_processes()))
    pending: dict[Future[RegionResult], RegionRef] = {}
    queue = iter(regions)
    try:
        while True:
            for ref in queue:
                pending[executor.submit(work, ref, *args)] = ref
                if len(pending) >= window:
                    break
            if not pending:
                return
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                ref = pending.pop(future)
                try:
                    result = future.result()
                except BrokenProcessPool:
                    raise
                except Exception as exc:  # a result that did not pickle, a worker that failed
                    faults.append(_file_fault(ref, exc))
                else:
                    faults.extend(result.faults)
                    yield from result.results
                bar.step()
    finally:
        for future in pending:
            future.cancel()


class _Job:
    """The checked arguments of map_chunks and map_regions, and the region files."""

    def __init__(
        self,
        caller: str,
        fn: object,
        source: World | PathArg | Iterable[PathArg | RegionRef],
        dimension: str | Iterable[str] | None,
        kind: str | Iterable[str] | None,
        processes: object,
        executor: Executor | None,
        limit: int | None,
    ) -> None:
        self.processes = _check_processes(processes)
        self.limit = _check_limit(limit)
        if executor is not None and self.processes is not None:
            raise TypeError(f"{caller}() takes processes or executor, not both")
        self.executor = executor
        if isinstance(source, World):
            if self.limit is None:
                self.limit = source.max_decompressed_size
            self.regions = source.regions(dimension, kind)
        elif isinstance(source, (str, os.PathLike)) and os.path.isfile(source):
            self.regions = region_refs([source])
        elif isinstance(source, (str, os.PathLike)):
            with World(source) as world:
                self.regions = world.regions(dimension, kind)
        else:
            if (dimension, kind) != (None, "region"):
                raise TypeError(f"{caller}(): dimension and kind select from a world, not from a list of paths")
            self.regions = region_refs(source)
        if self.processes != 1 and (executor is None or isinstance(executor, ProcessPoolExecutor)):
            _check_picklable(fn, caller)

    def run(
        self, work: Callable[..., RegionResult], args: tuple[Any, ...], mp_context: Any, progress: bool | None
    ) -> Walk[Any]:
        faults: list[ChunkFault] = []
        results = run_regions(
            work, args, self.regions, processes=self.processes, executor=self.executor,
            mp_context=mp_context, progress=progress, faults=faults,
        )  # fmt: skip
        return Walk(results, faults)


def map_chunks(
    fn: Callable[[Any], R],
    source: World | PathArg | Iterable[PathArg | RegionRef],
    *,
    dimension: str | Iterable[str] | None = None,
    kind: str | Iterable[str] | None = "region",
    form: ChunkForm = "tag",
    processes: int | None = None,
    executor: Executor | None = None,
    mp_context: Any = None,
    max_decompressed_size: int | None = None,
    progress: bool | None = None,
) -> Walk[tuple[ChunkRef, R]]:
    """Calls ``fn`` on every chunk of a world (a World or a world folder, narrowed by
    ``dimension`` and ``kind`` as in ``World.regions``) or of some region files (paths or
    RegionRefs); yields ``(ChunkRef, result)`` pairs.

    Each region file is one job, opened and walked inside a worker; the results of a
    region file arrive together, region files in the order they complete (within a file,
    table order). The chunk is passed as ``form`` says: "tag" (a NamedTag), "bytes"
    (the inflated NBT bytes) or "view" (a read-only view, making no tags).

    ``processes``: worker processes (default: one per core, at most one per region
    file); 1 runs everything in this process. ``executor``: any
    ``concurrent.futures.Executor`` to run on instead (a ThreadPoolExecutor, a pool of
    your own). With processes, ``fn`` and its results must be picklable: ``fn`` a
    function at the top level of an importable module, refused with TypeError otherwise.
    ``mp_context`` is the multiprocessing context of the pool (default forkserver, else
    spawn). ``progress``: a bar on stderr, one step per region file (tqdm when
    installed); None shows it when stderr is a terminal.

    Faults (a malformed chunk or region file, an exception of ``fn``) never stop the walk:
    they are collected in the returned walk's ``faults``, complete once it is exhausted.
    """
    _check_form(form)
    if not callable(fn):
        raise TypeError(f"map_chunks() needs a function to call on each chunk, got {type(fn).__name__}")
    job = _Job("map_chunks", fn, source, dimension, kind, processes, executor, max_decompressed_size)
    return job.run(scan_region, (fn, form, job.limit), mp_context, progress)


def map_regions(
    fn: Callable[[RegionFile], R],
    source: World | PathArg | Iterable[PathArg | RegionRef],
    *,
    dimension: str | Iterable[str] | None = None,
    kind: str | Iterable[str] | None = "region",
    processes: int | None = None,
    executor: Executor | None = None,
    mp_context: Any = None,
    max_decompressed_size: int | None = None,
    progress: bool | None = None,
) -> Walk[tuple[RegionRef, R]]:
    """Calls ``fn`` on every region file, opened read-only in a worker (a RegionFile);
    yields ``(RegionRef, result)`` pairs as region files complete. The arguments are
    those of ``map_chunks``. A region file that cannot be opened, or on which ``fn``
    raises, is a fault of the walk (with ``chunk`` None)."""
    if not callable(fn):
        raise TypeError(f"map_regions() needs a function to call on each region file, got {type(fn).__name__}")
    job = _Job("map_regions", fn, source, dimension, kind, processes, executor, max_decompressed_size)
    return job.run(_call_region, (fn, job.limit), mp_context, progress)
