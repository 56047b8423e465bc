"""Chunks of world region files (``r.X.Z.mca`` Anvil and ``r.X.Z.mcr`` McRegion).

A region file holds up to 32 x 32 chunks, each a compressed NBT document::

    bytes 0..4095      1024 locations: 3-byte big-endian sector offset, 1-byte sector count
    bytes 4096..8191   1024 big-endian uint32 timestamps (seconds)
    then               4096-byte sectors; a chunk starts on a sector boundary with a
                       4-byte big-endian length (counting the next byte and the data),
                       a compression byte (1 gzip, 2 zlib, 3 none, 4 LZ4) and the data

Chunk (x, z) has entry ``x + 32 * z``. A compression byte with the 0x80 bit set marks a
chunk too big for the region file: its compressed data is the whole content of the file
``c.X.Z.mcc`` beside the region file, X and Z being the absolute chunk coordinates.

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
import operator
import os
import re
import struct
import sys
import threading
import time
import warnings
from array import array
from collections.abc import Iterator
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

if sys.platform == "win32":
    import msvcrt
else:
    import fcntl

if TYPE_CHECKING:
    from ._pairtag import NamedTag
    from ._value import AbstractBaseTag

__all__ = ["RegionFile", "RegionError", "ChunkInfo", "COMPRESSION_TYPES"]

SECTOR = 4096
HEADER_SECTORS = 2
CHUNKS_PER_SIDE = 32
MAX_SECTOR_COUNT = 255  # the count is one byte; bigger chunks go to a .mcc file
MAX_SECTOR_OFFSET = (1 << 24) - 1
EXTERNAL_FLAG = 0x80
_MAX_TIMESTAMP = 0xFFFFFFFF  # timestamps are big-endian uint32 seconds

_COMPRESSION_NAMES = {v: k for k, v in COMPRESSION_TYPES.items()}

_REGION_NAME = re.compile(r"r\.(-?\d+)\.(-?\d+)\.mc[ar]")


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
            f.write(bytes(HEADER_SECTORS * SECTOR))
        return cls(path, "r+", max_decompressed_size=max_decompressed_size)

    # --- opening and closing ---------------------------------------------------------

    def _open(self) -> None:
        size = os.fstat(self._fd).st_size
        if size == 0 and self._mode == "r+":
            # An empty file is a region without chunks (the game starts files this way).
            with self._exclusive:
                if os.fstat(self._fd).st_size == 0:
                    self._write_at(0, bytes(HEADER_SECTORS * SECTOR))
        with self._shared:
            size = os.fstat(self._fd).st_size
            header = self._read_header(size)
            self._scan(header, size)
        match = _REGION_NAME.fullmatch(os.path.basename(self._path))
        self._region = (int(match[1]), int(match[2])) if match else None

    def _read_header(self, size: int) -> bytes:
        if size == 0:
            return bytes(HEADER_SECTORS * SECTOR)
        header = self._read_at(0, HEADER_SECTORS * SECTOR) if size >= HEADER_SECTORS * SECTOR else b""
        if len(header) < HEADER_SECTORS * SECTOR:
            size = max(len(header), min(size, HEADER_SECTORS * SECTOR - 1))
            reason = (
                f"region file is {size} bytes, "
                f"shorter than its {HEADER_SECTORS * SECTOR}-byte header"
            )
            raise RegionError(f"{self._path}: {reason}", reason=reason)
        return header

    def _scan(self, header: bytes, size: int) -> None:
        """Sets the tables, the broken entries and the sector claims from the header."""
        self._header = bytearray(header)
        self._size = size
        self._locations: list[int] = list(struct.unpack_from(">1024I", header, 0))
        self._timestamps: list[int] = list(struct.unpack_from(">1024I", header, SECTOR))

        # Entries whose location is unusable when first seen stay unusable until they are
        # overwritten or deleted, even when the file later grows under them.
        file_sectors = -(-size // SECTOR)
        seen_bad, seen_reserved = self._bad_location, self._reserved
        self._bad_location, self._reserved = {}, {}
        for i, loc in enumerate(self._locations):
            if not loc:
                continue
            known = seen_bad.get(i)
            if known is not None and known[0] == loc:
                self._bad_location[i] = known
                if i in seen_reserved:
                    self._reserved[i] = seen_reserved[i]
                continue
            sector, count = loc >> 8, loc & 0xFF
            if sector < HEADER_SECTORS:
                reason = f"location points into the header (sector {sector})"
            elif count == 0:
                reason = f"location has a sector count of 0 (sector {sector})"
            elif sector >= file_sectors:
                reason = (
                    f"location points past the end of the file "
                    f"(sector {sector}, the file has {file_sectors} sectors)"
                )
                # Sectors just past the end stay reserved: data written there would show
                # up under this entry's coordinates in other tools. Far ones do not: the
                # allocator would skip to them and grow the file by up to 64 GiB.
                if sector < file_sectors + MAX_SECTOR_COUNT:
                    self._reserved[i] = (sector, sector + count)
            else:
                continue
            self._bad_location[i] = (loc, reason)

        # Claim counts per sector: every usable entry claims its sectors, so writing
        # never overwrites data a table entry points to, even a chunk that fails to load.
        self._claims = array("H", bytes(2 * max(file_sectors, HEADER_SECTORS)))
        self._occupied = bytearray(len(self._claims))
        for s in range(HEADER_SECTORS):
            self._claims[s] = 1
            self._occupied[s] = 1
        self._shared_sectors = False
        for i, loc in enumerate(self._locations):
            if i not in self._bad_location:
                self._claim(loc, +1)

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

    def _grow_claims(self, sectors: int) -> None:
        grow = sectors - len(self._claims)
        if grow > 0:
            self._claims.extend(array("H", bytes(2 * grow)))
            self._occupied.extend(bytes(grow))

    def _claim(self, loc: int, delta: int) -> None:
        sector, count = loc >> 8, loc & 0xFF
        if sector < HEADER_SECTORS or count == 0:
            return
        end = sector + count
        self._grow_claims(end)
        claims, occupied = self._claims, self._occupied
        for s in range(sector, end):
            claims[s] += delta
            occupied[s] = 1 if claims[s] else 0
            if claims[s] > 1:
                self._shared_sectors = True  # entries overlap: reads name their partners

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
        return [(i % 32, i // 32) for i, loc in enumerate(self._locations) if loc]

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
        return self._locations[x + 32 * z] != 0

    def timestamp(self, x: int, z: int) -> int:
        """The timestamp table entry of chunk (x, z) (seconds; 0 when never set)."""
        self._check_open()
        x, z = _local(x, z)
        self._current()
        return self._timestamps[x + 32 * z]

    def _overlap_partners(self, index: int) -> list[int]:
        loc = self._locations[index]
        start, end = loc >> 8, (loc >> 8) + (loc & 0xFF)
        partners = []
        for j, other in enumerate(self._locations):
            if j == index or j in self._bad_location or not other:
                continue
            o_start, o_end = other >> 8, (other >> 8) + (other & 0xFF)
            if o_start < end and start < o_end:
                partners.append(j)
        return partners

    def _locate(self, x: int, z: int, whole: bool = False) -> tuple[int, int, bytes]:
        """Checks chunk (x, z)'s entry (hold the lock); returns (sector, count, record):
        the record's first 5 bytes (length and type byte), or with whole, all of it."""
        index = x + 32 * z
        # Only this entry is compared: while it is unchanged, no writer can have put
        # anything else in its sectors.
        entry = self._read_at(4 * index, 4)
        if len(entry) < 4 or int.from_bytes(entry, "big") != self._locations[index]:
            self._refresh()
        loc = self._locations[index]
        if not loc:
            raise KeyError(f"chunk ({x}, {z}) is not in {self._path}")
        if index in self._bad_location:
            raise self._error(x, z, self._bad_location[index][1])
        sector, count = loc >> 8, loc & 0xFF
        claims = self._claims
        if self._shared_sectors and any(claims[s] > 1 for s in range(sector, sector + count)):
            partners = self._overlap_partners(index)
            if partners:
                names = ", ".join(f"({j % 32}, {j // 32})" for j in partners)
                if count == 1:
                    where = f"sector {sector} overlaps"
                else:
                    where = f"sectors {sector}-{sector + count - 1} overlap"
                what = "chunks" if len(partners) > 1 else "chunk"
                raise self._error(x, z, f"{where} {what} {names}")
        head = self._read_at(sector * SECTOR, count * SECTOR if whole else 5)
        if len(head) < 5:
            raise self._error(x, z, "header runs past the end of the file")
        length = int.from_bytes(head[:4], "big")
        if length == 0:
            raise self._error(x, z, "length is 0")
        if length + 4 > count * SECTOR:
            raise self._error(x, z, f"length {length} runs past its {count} sector(s)")
        if sector * SECTOR + 4 + length > self._size or (whole and len(head) < 4 + length):
            raise self._error(x, z, "data runs past the end of the file")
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
        length, ctype = int.from_bytes(head[:4], "big"), head[4]
        return ChunkInfo(
            x,
            z,
            sector,
            count,
            length,
            ctype & ~EXTERNAL_FLAG,
            bool(ctype & EXTERNAL_FLAG),
            self._timestamps[x + 32 * z],
        )

    def _external_path(self, x: int, z: int) -> str | None:
        if self._region is None:
            return None
        cx = self._region[0] * 32 + x
        cz = self._region[1] * 32 + z
        return os.path.join(os.path.dirname(self._path), f"c.{cx}.{cz}.mcc")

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
            kind = record[4] & ~EXTERNAL_FLAG
            if record[4] & EXTERNAL_FLAG:
                external = self._read_external(x, z)
                kind = sniff_compression(external, kind)
                data: bytes | memoryview = external
            else:
                data = memoryview(record)[5 : 4 + int.from_bytes(record[:4], "big")]
        if kind == 4 and lz4_block_module() is None:
            raise self._error(x, z, f"cannot decompress: {LZ4_MISSING}")
        try:
            return decompress(data, kind, self._limit)
        except ValueError as exc:
            raise self._error(x, z, str(exc)) from None

    def load_chunk(self, x: int, z: int) -> NamedTag:
        """Chunk (x, z) as a NamedTag.

        KeyError if the chunk is absent; RegionError naming the chunk if it is malformed.
        """
        data = self.read_chunk(x, z)
        try:
            return _load_nbt(data, compressed=False)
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
            timestamp = int(time.time()) & _MAX_TIMESTAMP
        else:
            timestamp = operator.index(timestamp)
            if not 0 <= timestamp <= _MAX_TIMESTAMP:
                raise ValueError(f"timestamp must be in 0..{_MAX_TIMESTAMP}, got {timestamp}")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"chunk data must be bytes, got {type(data).__name__}")
        packed = compress(bytes(data), ctype)
        ext = None
        if 5 + len(packed) > MAX_SECTOR_COUNT * SECTOR:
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
        if ext is not None:
            record = struct.pack(">IB", 1, ctype | EXTERNAL_FLAG)
        else:
            record = struct.pack(">IB", len(packed) + 1, ctype) + packed
        count = -(-len(record) // SECTOR)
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
        self._set_entry(x + 32 * z, (sector << 8) | count, timestamp)
        if ext is None:
            self._remove_external(x, z)

    def delete_chunk(self, x: int, z: int) -> None:
        """Removes chunk (x, z) (and its .mcc file); KeyError if it is absent."""
        self._check_writable()
        x, z = _local(x, z)
        index = x + 32 * z
        with self._exclusive:
            self._refresh()
            if not self._locations[index]:
                raise KeyError(f"chunk ({x}, {z}) is not in {self._path}")
            self._set_entry(index, 0, 0)
            self._remove_external(x, z)

    def _allocate(self, count: int) -> int:
        """First sector of the first free run of count sectors (possibly past the end)."""
        occupied = self._occupied
        zeros = bytes(count)
        pos = HEADER_SECTORS
        while True:
            start = occupied.find(zeros, pos)
            if start < 0:
                start = max(len(occupied.rstrip(b"\0")), pos)
            end = start + count
            blocked = [r_end for r_start, r_end in self._reserved.values()
                       if r_start < end and start < r_end]
            if not blocked:
                break
            pos = max(blocked)
        if start > MAX_SECTOR_OFFSET:
            raise OSError(f"{self._path}: region file is full (sector offsets need 24 bits)")
        return start

    def _pad_file(self) -> None:
        # Files from some tools end inside a sector; padding first keeps every sector whole.
        if self._size % SECTOR:
            padded = -(-self._size // SECTOR) * SECTOR
            os.ftruncate(self._fd, padded)
            self._size = padded

    def _set_entry(self, index: int, loc: int, timestamp: int) -> None:
        self._write_at(SECTOR + 4 * index, struct.pack(">I", timestamp))
        self._write_at(4 * index, struct.pack(">I", loc))
        struct.pack_into(">I", self._header, SECTOR + 4 * index, timestamp)
        struct.pack_into(">I", self._header, 4 * index, loc)
        old = self._locations[index]
        self._locations[index] = loc
        self._timestamps[index] = timestamp
        if index in self._bad_location:
            del self._bad_location[index]
            self._reserved.pop(index, None)
        else:
            self._claim(old, -1)
        self._claim(loc, +1)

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
