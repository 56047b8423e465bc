"""Chunks of world region files (``r.X.Z.mca`` Anvil and ``r.X.Z.mcr`` McRegion).

RegionFile opens, reads, writes and locks a region file. The layout (the location and
timestamp tables, sectors, chunk records, ``c.X.Z.mcc`` files for chunks too big for
the region file) is described and encoded in ``_region_format.py``.

Writing is copy-on-write: a saved chunk goes to the first run of free sectors large
enough for it (or to the end of the file), its data is written before its table entry,
and only then are its old sectors released for later saves. The location entry is one
aligned 4-byte write, so a crash at any point leaves either the old or the new chunk in
the table, never a half-written entry or a chunk whose data was partly overwritten.
Entries pointing past the end of the file are broken: only those just past it keep
their sectors from new data, so a crafted header cannot push saves gigabytes out.

A .mcc file is written to a temporary file beside it, synced and renamed over it (the
folder synced after). The game finds it by name alone, so that rename is what switches
an external chunk: the new stub sector is on disk before it and the table entry follows
it. A writer killed between the two leaves the new data under the old entry and
timestamp; if the compression changed, reading goes by the data's own signature (the
game, reading by the stub's type byte, fails on that chunk until it is saved again).
A .mcc no longer referenced is removed only once the entry that dropped it is on disk.

Each write holds an exclusive lock on the region file (``flock`` on POSIX, a one-byte
``msvcrt`` lock on Windows) and re-reads the header and the file size under it, so
writers in several processes (or several RegionFile objects) never allocate the same
sectors. Each read holds a shared lock (POSIX) and re-reads the chunk's table entry, so
a reader sees either the old or the new chunk, never a mix; the tables are refreshed
whenever the file changed. The game and other tools do not take these locks.

Reads are positioned reads (no memory map): a file shrunk by another program gives a
RegionError naming the chunk. ``max_decompressed_size`` bounds what a chunk inflates to.

Import this module on demand: ``from quorin_nbt.region import RegionFile``.
"""

from __future__ import annotations

import errno
from importlib import import_module
import operator
import os
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, NamedTuple, SupportsIndex

from ._binload import load as _load_nbt
from ._chunk_codecs import (
    COMPRESSION_TYPES,
    LZ4_MISSING,
    compress,
    decompress,
    lz4_block_module,
    sniff_compression,
)
from ._errors import NBTLoadError
from ._files import write_atomic
from ._format import NBTFormat
from ._region_format import (
    CHUNK_HEADER,
    CHUNKS_PER_SIDE,
    ENTRY_SIZE,
    HEADER_BYTES,
    MAX_TIMESTAMP,
    SECTOR,
    SectorMap,
    check_entries,
    chunk_data,
    decode_chunk_header,
    encode_entry,
    encode_record,
    encode_stub,
    entry_coords,
    entry_index,
    external_name,
    location_offset,
    needs_external,
    overlapping_entries,
    pack_location,
    present_chunks,
    read_tables,
    record_fault,
    region_coords,
    sectors_for,
    store_entry,
    timestamp_offset,
)
# The layout constants this module had are still importable from it.
from ._region_format import EXTERNAL_FLAG as EXTERNAL_FLAG
from ._region_format import HEADER_SECTORS as HEADER_SECTORS
from ._region_format import MAX_SECTOR_COUNT as MAX_SECTOR_COUNT
from ._region_format import MAX_SECTOR_OFFSET as MAX_SECTOR_OFFSET

if sys.platform == "win32":
    import msvcrt
else:
    import fcntl

if TYPE_CHECKING:
    from ._pairtag import NamedTag
    from ._value import AbstractBaseTag
    from ._views import CompoundView, ListView, ValueView

__all__ = ["RegionFile", "RegionError", "ChunkInfo", "COMPRESSION_TYPES"]

_COMPRESSION_NAMES = {v: k for k, v in COMPRESSION_TYPES.items()}
# The batch reader, where the package was built with zlib (on POSIX).
_inflate_chunks: Callable[[int, list[tuple[int, int]], int, int], list[bytes | None]] | None = getattr(
    import_module("._inflate", __package__), "inflate_chunks", None
)
# What one chunk may inflate to in a batch when the file has no limit: bigger chunks are
# read alone, so a batch never holds more than its budget plus this.
_BATCH_CHUNK_LIMIT = 64 << 20
# What a chunk is once inflated: Java's form, as load_chunk reads it.
_CHUNK_FORMAT = NBTFormat.JAVA.replace(compression="none")


class RegionError(NBTLoadError):
    """A chunk of a region file (or the file itself) is malformed.

    ``x`` and ``z`` are the chunk's local coordinates, or None for a fault of the file;
    ``reason`` is what is wrong, the message without the file and chunk that lead it.
    """

    def __init__(
        self,
        message: object,
        x: int | None = None,
        z: int | None = None,
        reason: str | None = None,
    ) -> None:
        super().__init__(message)
        self.x = x
        self.z = z
        self.reason = str(message) if reason is None else reason


class ChunkInfo(NamedTuple):
    """Where and how one chunk is stored."""

    x: int
    z: int
    sector: int  # first sector of the chunk in the region file
    sectors: int  # sector count of its table entry
    length: int  # the chunk's length field (compression byte plus data in the region file)
    compression: int  # compression type (1 gzip, 2 zlib, 3 none, 4 LZ4), without the 0x80 bit
    external: bool  # the data is in a c.X.Z.mcc file
    timestamp: int


def _local(x: SupportsIndex, z: SupportsIndex) -> tuple[int, int]:
    """Reduces chunk coordinates (any integers) to the region's 0..31."""
    local = []
    for value in (x, z):
        try:
            local.append(operator.index(value) % CHUNKS_PER_SIDE)
        except TypeError:
            raise TypeError(
                f"chunk coordinates must be integers, got {type(value).__name__}"
            ) from None
    return local[0], local[1]


class RegionFile:
    """A region file opened for reading (``mode="r"``) or reading and writing (``"r+"``).

    Chunk coordinates may be any integers: they are taken modulo 32, so world chunk
    coordinates can be passed as they are. Use it as a context manager, or call close().

    ``max_decompressed_size`` (bytes, or None for no limit) bounds what one chunk may
    inflate to in read_chunk(), load_chunk() and check(); a chunk that would inflate
    further raises RegionError, and inflating stops at the limit.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        mode: str = "r",
        *,
        max_decompressed_size: int | None = None,
    ) -> None:
        if mode not in ("r", "r+"):
            raise ValueError(f"mode must be 'r' or 'r+', got {mode!r}")
        self._limit = _check_limit(max_decompressed_size)
        self._path = os.fspath(path)
        self._mode = mode
        self._shared = _FileLock(self, exclusive=False)
        self._exclusive = _FileLock(self, exclusive=True)
        self._thread_lock = threading.RLock()
        self._lock_depth = 0
        self._bad_location: dict[int, tuple[int, str]] = {}
        self._reserved: dict[int, tuple[int, int]] = {}
        self._file = open(self._path, "rb" if mode == "r" else "r+b", buffering=0)
        self._fd = self._file.fileno()
        try:
            self._open()
        except BaseException:
            self._close_handles()
            raise

    @classmethod
    def create(
        cls, path: str | os.PathLike[str], *, max_decompressed_size: int | None = None
    ) -> RegionFile:
        """Makes a new region file with no chunks and opens it for writing.

        Refuses (FileExistsError) to replace an existing file.
        """
        _check_limit(max_decompressed_size)
        with open(path, "xb") as f:
            f.write(bytes(HEADER_BYTES))
        return cls(path, "r+", max_decompressed_size=max_decompressed_size)

    # --- opening and closing ---------------------------------------------------------

    def _open(self) -> None:
        size = os.fstat(self._fd).st_size
        if size == 0 and self._mode == "r+":
            # An empty file is a region without chunks (the game starts files this way).
            with self._exclusive:
                if os.fstat(self._fd).st_size == 0:
                    self._write_at(0, bytes(HEADER_BYTES))
        with self._shared:
            size = os.fstat(self._fd).st_size
            header = self._read_header(size)
            self._scan(header, size)
        self._region = region_coords(os.path.basename(self._path))

    def _read_header(self, size: int) -> bytes:
        if size == 0:
            return bytes(HEADER_BYTES)
        header = self._read_at(0, HEADER_BYTES) if size >= HEADER_BYTES else b""
        if len(header) < HEADER_BYTES:
            size = max(len(header), min(size, HEADER_BYTES - 1))
            reason = f"region file is {size} bytes, shorter than its {HEADER_BYTES}-byte header"
            raise RegionError(f"{self._path}: {reason}", reason=reason)
        return header

    def _scan(self, header: bytes, size: int) -> None:
        """Sets the tables, the broken entries and the sector claims from the header."""
        self._header = bytearray(header)
        self._size = size
        self._locations, self._timestamps = read_tables(header)
        file_sectors = sectors_for(size)
        self._bad_location, self._reserved = check_entries(
            self._locations, file_sectors, self._bad_location, self._reserved
        )
        self._sectors = SectorMap.for_entries(self._locations, file_sectors, self._bad_location)

    def _refresh(self) -> None:
        """Re-reads the header and the size (under the lock): another process may have
        written since this handle last looked."""
        size = os.fstat(self._fd).st_size
        header = self._read_header(size)
        if size != self._size or header != self._header:
            self._scan(header, size)

    def _close_handles(self) -> None:
        self._file.close()

    def close(self) -> None:
        """Closes the file. Every write has already reached the file."""
        if not self._file.closed:
            self._close_handles()

    @property
    def closed(self) -> bool:
        """True once the file has been closed."""
        return self._file.closed

    def __enter__(self) -> RegionFile:
        self._check_open()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        file = getattr(self, "_file", None)
        if file is not None and not file.closed:
            warnings.warn(f"unclosed region file {self._path!r}", ResourceWarning, source=self)
            self._close_handles()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} chunks"
        return f"<RegionFile {self._path!r} mode={self._mode!r} {state}>"

    @property
    def path(self) -> str:
        """The path the region file was opened with."""
        return self._path

    @property
    def mode(self) -> str:
        """"r" for read-only, "r+" for read-write."""
        return self._mode

    @property
    def region(self) -> tuple[int, int] | None:
        """The region coordinates from the file name r.X.Z.mca, or None if it has none."""
        return self._region

    @property
    def max_decompressed_size(self) -> int | None:
        """The most bytes one chunk may inflate to when read, or None for no limit."""
        return self._limit

    def _check_open(self) -> None:
        if self._file.closed:
            raise ValueError("I/O operation on closed region file")

    def _check_writable(self) -> None:
        self._check_open()
        if self._mode != "r+":
            raise OSError(f"{self._path} is open read-only (use mode 'r+' to write)")

    # --- low-level I/O ---------------------------------------------------------------

    def _read_at(self, pos: int, n: int) -> bytes:
        # Positioned reads, not a mapping: a file another program shrinks gives a short
        # read here, where touching a mapped page past the new end would raise SIGBUS.
        data = _pread(self._fd, n, pos)
        if len(data) == n or not data:
            return data
        parts = [data]
        got = len(data)
        while got < n:
            part = _pread(self._fd, n - got, pos + got)
            if not part:
                break
            parts.append(part)
            got += len(part)
        return b"".join(parts)

    def _write_at(self, pos: int, data: bytes) -> None:
        view = memoryview(data)
        while view:
            written = _pwrite(self._fd, view, pos)
            view = view[written:]
            pos += written

    # --- reading ---------------------------------------------------------------------

    def _error(self, x: int, z: int, what: str) -> RegionError:
        return RegionError(f"chunk ({x}, {z}) in {self._path}: {what}", x, z, what)

    def _current(self) -> None:
        """Brings the tables up to date with the file."""
        self._check_open()
        with self._shared:
            self._refresh()

    def chunks(self) -> list[tuple[int, int]]:
        """Local (x, z) of every chunk whose table entry is set, in table order."""
        self._current()
        return present_chunks(self._locations)

    def __iter__(self) -> Iterator[tuple[int, int]]:
        return iter(self.chunks())

    def __len__(self) -> int:
        self._current()
        return sum(1 for loc in self._locations if loc)

    def __contains__(self, coords: object) -> bool:
        self._check_open()
        if not isinstance(coords, tuple) or len(coords) != 2:
            raise TypeError(f"expected chunk coordinates (x, z), got {type(coords).__name__}")
        x, z = _local(*coords)
        self._current()
        return self._locations[entry_index(x, z)] != 0

    def timestamp(self, x: int, z: int) -> int:
        """The timestamp table entry of chunk (x, z) (seconds; 0 when never set)."""
        self._check_open()
        x, z = _local(x, z)
        self._current()
        return self._timestamps[entry_index(x, z)]

    def _locate(self, x: int, z: int, whole: bool = False) -> tuple[int, int, bytes]:
        """Checks chunk (x, z)'s entry (hold the lock); returns (sector, count, record):
        the record's first 5 bytes (length and type byte), or with whole, all of it."""
        # Every read comes here: entry_index, location_offset and split_location of the
        # format are spelt out rather than called.
        index = x + CHUNKS_PER_SIDE * z
        # Only this entry is compared: while it is unchanged, no writer can have put
        # anything else in its sectors.
        entry = self._read_at(ENTRY_SIZE * index, ENTRY_SIZE)
        if len(entry) < ENTRY_SIZE or int.from_bytes(entry, "big") != self._locations[index]:
            self._refresh()
        loc = self._locations[index]
        if not loc:
            raise KeyError(f"chunk ({x}, {z}) is not in {self._path}")
        if index in self._bad_location:
            raise self._error(x, z, self._bad_location[index][1])
        sector, count = loc >> 8, loc & 0xFF
        sectors = self._sectors
        if sectors.shared and sectors.overlapped(sector, count):
            partners = overlapping_entries(self._locations, index, self._bad_location)
            if partners:
                names = ", ".join(f"({px}, {pz})" for px, pz in map(entry_coords, partners))
                if count == 1:
                    where = f"sector {sector} overlaps"
                else:
                    where = f"sectors {sector}-{sector + count - 1} overlap"
                what = "chunks" if len(partners) > 1 else "chunk"
                raise self._error(x, z, f"{where} {what} {names}")
        head = self._read_at(sector * SECTOR, count * SECTOR if whole else CHUNK_HEADER)
        fault = record_fault(head, sector, count, self._size, whole)
        if fault is not None:
            raise self._error(x, z, fault)
        return sector, count, head

    def chunk_info(self, x: int, z: int) -> ChunkInfo:
        """Where and how chunk (x, z) is stored.

        KeyError if the chunk is absent; RegionError if its entry or header is malformed.
        """
        self._check_open()
        x, z = _local(x, z)
        with self._shared:
            self._refresh()
            sector, count, head = self._locate(x, z)
        length, compression, external = decode_chunk_header(head)
        return ChunkInfo(
            x, z, sector, count, length, compression, external, self._timestamps[entry_index(x, z)]
        )

    def _external_path(self, x: int, z: int) -> str | None:
        if self._region is None:
            return None
        return os.path.join(os.path.dirname(self._path), external_name(self._region, x, z))

    def _read_external(self, x: int, z: int) -> bytes:
        ext = self._external_path(x, z)
        if ext is None:
            raise self._error(
                x,
                z,
                "the chunk is stored in an external file, but the region file name "
                "does not give the region coordinates (expected r.X.Z.mca)",
            )
        name = os.path.basename(ext)
        try:
            with open(ext, "rb") as f:
                if self._limit is None:
                    return f.read()
                # Data that inflates to at most the limit takes no more than this.
                bound = self._limit + (self._limit >> 10) + SECTOR
                data = f.read(bound + 1)
        except FileNotFoundError:
            raise self._error(x, z, f"external chunk file {name} is missing") from None
        except OSError as exc:
            raise self._error(x, z, f"cannot read external chunk file {name} ({exc})") from exc
        if len(data) > bound:
            raise self._error(
                x,
                z,
                f"external chunk file {name} is over {bound} bytes, more than data within "
                f"max_decompressed_size ({self._limit} bytes) compresses to",
            )
        return data

    def read_chunk(self, x: int, z: int) -> bytes:
        """The decompressed NBT bytes of chunk (x, z).

        KeyError if the chunk is absent; RegionError naming the chunk if it is malformed.
        """
        self._check_open()
        x, z = _local(x, z)
        with self._shared:
            _sector, _count, record = self._locate(x, z, whole=True)
            data: bytes | memoryview
            kind, external, data = chunk_data(record)
            if external:
                data = self._read_external(x, z)
                kind = sniff_compression(data, kind)
        if kind == 4 and lz4_block_module() is None:
            raise self._error(x, z, f"cannot decompress: {LZ4_MISSING}")
        try:
            return decompress(data, kind, self._limit)
        except ValueError as exc:
            raise self._error(x, z, str(exc)) from None

    def _inflate_batch(self, coords: list[tuple[int, int]], budget: int) -> list[bytes | None]:
        """Chunks (local coordinates) read and inflated in one native call, under one
        shared lock, with the interpreter lock released: for each, what read_chunk gives,
        or None where read_chunk must be asked (an absent, malformed, external or LZ4
        chunk, one past the limit, or past `budget` bytes inflated in all), which then
        gives the chunk or its exact error. Threads walking region files hand the
        interpreter lock over once per batch instead of several times per chunk."""
        self._check_open()
        if _inflate_chunks is None:
            return [None] * len(coords)
        limit = _BATCH_CHUNK_LIMIT if self._limit is None else min(self._limit, _BATCH_CHUNK_LIMIT)
        with self._shared:
            self._refresh()
            sectors = self._sectors
            jobs = []
            for x, z in coords:
                index = x + CHUNKS_PER_SIDE * z
                loc = self._locations[index]
                sector, count = loc >> 8, loc & 0xFF
                if not loc or index in self._bad_location or (sectors.shared and sectors.overlapped(sector, count)):
                    jobs.append((0, 0))  # read_chunk says what is wrong
                else:
                    jobs.append((sector * SECTOR, count * SECTOR))
            return _inflate_chunks(self._fd, jobs, limit, budget)

    def load_chunk(self, x: int, z: int) -> NamedTag:
        """Chunk (x, z) as a NamedTag.

        KeyError if the chunk is absent; RegionError naming the chunk if it is malformed.
        """
        return self._loaded(x, z, self.read_chunk(x, z))

    def _loaded(self, x: int, z: int, data: bytes) -> NamedTag:
        """Chunk (x, z)'s inflated bytes as a NamedTag; RegionError if they are no NBT."""
        try:
            return _load_nbt(data, compressed=False)
        except NBTLoadError as exc:
            lx, lz = _local(x, z)
            raise self._error(lx, lz, f"invalid NBT data ({exc})") from exc

    def view_chunk(self, x: int, z: int) -> CompoundView | ListView | ValueView:
        """A read-only view of chunk (x, z) (`quorin_nbt.view`), making no tags.

        The chunk inflates within the region's ``max_decompressed_size``. KeyError if the
        chunk is absent; RegionError naming the chunk if it is malformed.
        """
        return self._viewed(x, z, self.read_chunk(x, z))

    def _viewed(self, x: int, z: int, data: bytes) -> CompoundView | ListView | ValueView:
        """A view of chunk (x, z)'s inflated bytes; RegionError if they are no NBT."""
        from ._views import view

        try:
            return view(data, _CHUNK_FORMAT)
        except NBTLoadError as exc:
            lx, lz = _local(x, z)
            raise self._error(lx, lz, f"invalid NBT data ({exc})") from exc

    def check(self) -> list[tuple[int, int, RegionError]]:
        """Loads every chunk; returns (x, z, error) for each one that fails."""
        problems = []
        for x, z in self.chunks():
            try:
                self.load_chunk(x, z)
            except RegionError as exc:
                problems.append((x, z, exc))
            except KeyError:
                pass  # deleted by another process since chunks() looked
        return problems

    # --- writing ---------------------------------------------------------------------

    def save_chunk(
        self,
        x: int,
        z: int,
        named_tag: NamedTag | AbstractBaseTag,
        compression: str = "zlib",
        timestamp: int | None = None,
    ) -> None:
        """Stores a NamedTag (or a root tag) as chunk (x, z), replacing any chunk there.

        ``compression`` is "zlib" (the game's default), "gzip", "none" or "lz4"; the
        timestamp defaults to now. Chunks needing more than 255 sectors go to a
        c.X.Z.mcc file beside the region file.
        """
        to_nbt = getattr(named_tag, "to_nbt", None)
        if to_nbt is None:
            raise TypeError(
                f"save_chunk() expected a NamedTag or a tag, got {type(named_tag).__name__}"
            )
        self._check_writable()
        self.write_chunk(x, z, to_nbt(compressed=False), compression, timestamp)

    def write_chunk(
        self,
        x: int,
        z: int,
        data: bytes,
        compression: str = "zlib",
        timestamp: int | None = None,
    ) -> None:
        """Stores uncompressed NBT bytes as chunk (x, z); see save_chunk()."""
        self._check_writable()
        x, z = _local(x, z)
        ctype = COMPRESSION_TYPES.get(compression) if isinstance(compression, str) else None
        if ctype is None:
            raise ValueError(
                f"compression must be one of {', '.join(map(repr, COMPRESSION_TYPES))}, "
                f"got {compression!r}"
            )
        if timestamp is None:
            timestamp = int(time.time()) & MAX_TIMESTAMP
        else:
            timestamp = operator.index(timestamp)
            if not 0 <= timestamp <= MAX_TIMESTAMP:
                raise ValueError(f"timestamp must be in 0..{MAX_TIMESTAMP}, got {timestamp}")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"chunk data must be bytes, got {type(data).__name__}")
        packed = compress(bytes(data), ctype)
        ext = None
        if needs_external(len(packed)):
            ext = self._external_path(x, z)
            if ext is None:
                raise ValueError(
                    f"chunk ({x}, {z}) needs more than 255 sectors and so an external "
                    f"c.X.Z.mcc file, but the name of {self._path} does not give the "
                    "region coordinates (expected r.X.Z.mca)"
                )
        with self._exclusive:
            self._refresh()
            self._store(x, z, packed, ctype, ext, timestamp)

    def _store(
        self, x: int, z: int, packed: bytes, ctype: int, ext: str | None, timestamp: int
    ) -> None:
        """Writes a chunk copy-on-write (hold the exclusive lock, tables fresh)."""
        record = encode_stub(ctype) if ext is not None else encode_record(packed, ctype)
        count = sectors_for(len(record))
        sector = self._allocate(count)
        self._pad_file()
        # Data first, then the table entry: until the location is written the old entry
        # still points to the old, untouched sectors.
        self._write_at(sector * SECTOR, record + bytes(count * SECTOR - len(record)))
        self._size = max(self._size, (sector + count) * SECTOR)
        if ext is not None:
            # The game finds the .mcc by its name alone, so the rename is what switches
            # an external chunk to its new data; the new stub is on disk before it, and
            # the entry follows it. A kill in between leaves the new data under the old
            # entry (and timestamp): if the compression changed, read_chunk() goes by
            # the data's own signature (see sniff_compression).
            os.fsync(self._fd)
            self._write_external(ext, packed)
        self._set_entry(entry_index(x, z), pack_location(sector, count), timestamp)
        if ext is None:
            self._remove_external(x, z)

    def delete_chunk(self, x: int, z: int) -> None:
        """Removes chunk (x, z) (and its .mcc file); KeyError if it is absent."""
        self._check_writable()
        x, z = _local(x, z)
        index = entry_index(x, z)
        with self._exclusive:
            self._refresh()
            if not self._locations[index]:
                raise KeyError(f"chunk ({x}, {z}) is not in {self._path}")
            self._set_entry(index, 0, 0)
            self._remove_external(x, z)

    def _allocate(self, count: int) -> int:
        """First sector of the first free run of count sectors (possibly past the end)."""
        start = self._sectors.allocate(count, self._reserved.values())
        if start is None:
            raise OSError(f"{self._path}: region file is full (sector offsets need 24 bits)")
        return start

    def _pad_file(self) -> None:
        # Files from some tools end inside a sector; padding first keeps every sector whole.
        if self._size % SECTOR:
            padded = sectors_for(self._size) * SECTOR
            os.ftruncate(self._fd, padded)
            self._size = padded

    def _set_entry(self, index: int, loc: int, timestamp: int) -> None:
        self._write_at(timestamp_offset(index), encode_entry(timestamp))
        self._write_at(location_offset(index), encode_entry(loc))
        store_entry(self._header, index, loc, timestamp)
        old = self._locations[index]
        self._locations[index] = loc
        self._timestamps[index] = timestamp
        if index in self._bad_location:
            del self._bad_location[index]
            self._reserved.pop(index, None)
        else:
            self._sectors.claim(old, -1)
        self._sectors.claim(loc, +1)

    def _write_external(self, path: str, data: bytes) -> None:
        # Whole or not at all, made durable, and the rename made durable too.
        prefix = os.path.basename(path) + "."
        # The exclusive lock means no other writer is between creating and renaming a
        # temporary file of this chunk: any there is is left from a killed writer.
        folder = os.path.dirname(path) or "."
        with os.scandir(folder) as entries:
            stale = [e.path for e in entries if e.name.startswith(prefix) and e.name.endswith(".tmp")]
        for name in stale:
            _remove_if_present(name)
        write_atomic(path, data, temp_prefix=prefix)

    def _remove_external(self, x: int, z: int) -> None:
        # Called once the table no longer points to an external file: a c.X.Z.mcc file
        # can only belong to chunk (x, z), and left behind it would be stale.
        ext = self._external_path(x, z)
        if ext is not None and os.path.lexists(ext):
            os.fsync(self._fd)  # the entry that no longer needs it is on disk first
            _remove_if_present(ext)


class _FileLock:
    """Holds a region file's lock: exclusive for a write, shared for a read.

    The thread lock keeps the handle's threads apart, the file lock other handles and
    processes. Nested use (a read inside a write) keeps the outer lock. A class rather
    than a generator context manager: it is taken for every chunk read.
    """

    __slots__ = ("_region", "_exclusive", "_locked")

    def __init__(self, region: RegionFile, *, exclusive: bool) -> None:
        self._region = region
        self._exclusive = exclusive
        self._locked = False

    def __enter__(self) -> None:
        region = self._region
        region._thread_lock.acquire()
        try:
            if not region._lock_depth:
                self._locked = _lock_file(region._fd, self._exclusive)
        except BaseException:
            region._thread_lock.release()
            raise
        region._lock_depth += 1

    def __exit__(self, *exc_info: object) -> None:
        region = self._region
        region._lock_depth -= 1
        try:
            if not region._lock_depth and self._locked:
                self._locked = False
                _unlock_file(region._fd)
        finally:
            region._thread_lock.release()


def _check_limit(limit: object) -> int | None:
    if limit is None:
        return None
    if isinstance(limit, bool) or not isinstance(limit, int):
        raise TypeError(
            f"max_decompressed_size must be an int or None, got {type(limit).__name__}"
        )
    if limit < 0:
        raise ValueError(f"max_decompressed_size must be at least 0, got {limit}")
    return limit


def _remove_if_present(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


# Positioned I/O leaves the file offset alone, so reads need no seek and no lock around it.
if sys.platform != "win32":

    def _pread(fd: int, n: int, pos: int) -> bytes:
        return os.pread(fd, n, pos)

    def _pwrite(fd: int, data: memoryview, pos: int) -> int:
        return os.pwrite(fd, data, pos)

    _UNSUPPORTED = {errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS}

    def _lock_file(fd: int, exclusive: bool) -> bool:
        """Takes the file lock; False where the file system has no locks.

        flock, not lockf/fcntl: its lock belongs to the open file, so it also keeps two
        RegionFile objects of one process apart, and closing another descriptor of the
        same file (fcntl locks are per process) does not drop it.
        """
        try:
            fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
        except OSError as exc:
            if exc.errno in _UNSUPPORTED:
                return False
            raise
        return True

    def _unlock_file(fd: int) -> None:
        fcntl.flock(fd, fcntl.LOCK_UN)

else:

    def _pread(fd: int, n: int, pos: int) -> bytes:
        os.lseek(fd, pos, os.SEEK_SET)
        return os.read(fd, n)

    def _pwrite(fd: int, data: memoryview, pos: int) -> int:
        os.lseek(fd, pos, os.SEEK_SET)
        return os.write(fd, data)

    # Windows locks are mandatory and have no shared form: writers lock one byte far past
    # any chunk, which no read touches, and readers take no lock.
    _LOCK_BYTE = 0x7FFFFFFE

    def _lock_file(fd: int, exclusive: bool) -> bool:
        if not exclusive:
            return False
        os.lseek(fd, _LOCK_BYTE, os.SEEK_SET)
        while True:
            try:
                msvcrt.locking(fd, msvcrt.LK_LOCK, 1)
                return True
            except OSError as exc:  # LK_LOCK gives up after ten tries a second apart
                if exc.errno != errno.EDEADLOCK:
                    raise

    def _unlock_file(fd: int) -> None:
        os.lseek(fd, _LOCK_BYTE, os.SEEK_SET)
        msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
