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

Import this module on demand: ``from quorin_nbt.region import RegionFile``.
"""

from __future__ import annotations

import gzip
import mmap
import operator
import os
import re
import struct
import tempfile
import time
import warnings
import zlib
from array import array
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, SupportsIndex

from ._binload import load as _load_nbt
from ._errors import NBTLoadError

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

#: Compression names accepted by :meth:`RegionFile.save_chunk` and their type bytes.
COMPRESSION_TYPES = {"gzip": 1, "zlib": 2, "none": 3, "lz4": 4}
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


# LZ4, as the game stores it: a sequence of blocks of at most 64 KiB, each with the
# header magic "LZ4Block", a token (method | log2(block size) - 10), the little-endian
# compressed length, original length and 28 bits of the block's XXH32 (seed 0x9747B28C),
# closed by an empty raw block.
_LZ4_MAGIC = b"LZ4Block"
_LZ4_HEADER = struct.Struct("<8sBiii")
_LZ4_RAW = 0x10
_LZ4_COMPRESSED = 0x20
_LZ4_BLOCK_LEVEL = 6
_LZ4_BLOCK_SIZE = 1 << (10 + _LZ4_BLOCK_LEVEL)
_LZ4_SEED = 0x9747B28C
_LZ4_MISSING = "LZ4 compression needs the 'lz4' package (pip install lz4)"

_M32 = 0xFFFFFFFF
_P1, _P2, _P3, _P4, _P5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393


def _xxh32(data: bytes, seed: int = 0) -> int:
    """XXH32 of data (the checksum of LZ4 blocks)."""
    n = len(data)
    pos = 0
    if n >= 16:
        v1 = (seed + _P1 + _P2) & _M32
        v2 = (seed + _P2) & _M32
        v3 = seed & _M32
        v4 = (seed - _P1) & _M32
        stripes = n // 16
        words = struct.unpack_from(f"<{stripes * 4}I", data)
        for i in range(0, stripes * 4, 4):
            v1 = (v1 + words[i] * _P2) & _M32
            v1 = (((v1 << 13) | (v1 >> 19)) & _M32) * _P1 & _M32
            v2 = (v2 + words[i + 1] * _P2) & _M32
            v2 = (((v2 << 13) | (v2 >> 19)) & _M32) * _P1 & _M32
            v3 = (v3 + words[i + 2] * _P2) & _M32
            v3 = (((v3 << 13) | (v3 >> 19)) & _M32) * _P1 & _M32
            v4 = (v4 + words[i + 3] * _P2) & _M32
            v4 = (((v4 << 13) | (v4 >> 19)) & _M32) * _P1 & _M32
        h = (
            ((v1 << 1) | (v1 >> 31))
            + ((v2 << 7) | (v2 >> 25))
            + ((v3 << 12) | (v3 >> 20))
            + ((v4 << 18) | (v4 >> 14))
        ) & _M32
        pos = stripes * 16
    else:
        h = (seed + _P5) & _M32
    h = (h + n) & _M32
    while pos + 4 <= n:
        h = (h + int.from_bytes(data[pos : pos + 4], "little") * _P3) & _M32
        h = (((h << 17) | (h >> 15)) & _M32) * _P4 & _M32
        pos += 4
    while pos < n:
        h = (h + data[pos] * _P5) & _M32
        h = (((h << 11) | (h >> 21)) & _M32) * _P1 & _M32
        pos += 1
    h ^= h >> 15
    h = h * _P2 & _M32
    h ^= h >> 13
    h = h * _P3 & _M32
    h ^= h >> 16
    return h


def _lz4_block_module() -> Any:
    try:
        import lz4.block  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        return None
    return lz4.block


def _lz4_compress(data: bytes) -> bytes:
    block = _lz4_block_module()
    if block is None:
        raise ModuleNotFoundError(_LZ4_MISSING, name="lz4")
    out = []
    view = memoryview(data)
    for start in range(0, len(data), _LZ4_BLOCK_SIZE):
        raw = bytes(view[start : start + _LZ4_BLOCK_SIZE])
        packed = block.compress(raw, store_size=False)
        method = _LZ4_COMPRESSED
        if len(packed) >= len(raw):
            packed, method = raw, _LZ4_RAW
        check = _xxh32(raw, _LZ4_SEED) & 0x0FFFFFFF
        out.append(
            _LZ4_HEADER.pack(_LZ4_MAGIC, method | _LZ4_BLOCK_LEVEL, len(packed), len(raw), check)
        )
        out.append(packed)
    out.append(_LZ4_HEADER.pack(_LZ4_MAGIC, _LZ4_RAW | _LZ4_BLOCK_LEVEL, 0, 0, 0))
    return b"".join(out)


def _lz4_decompress(data: bytes) -> bytes:
    """Decodes the game's LZ4 block stream; ValueError describes a fault."""
    block = _lz4_block_module()
    if block is None:
        raise ModuleNotFoundError(_LZ4_MISSING, name="lz4")
    out: list[bytes] = []
    pos = 0
    size = len(data)
    while True:
        if pos + _LZ4_HEADER.size > size:
            raise ValueError("truncated LZ4 data (no end block)")
        magic, token, packed_len, raw_len, check = _LZ4_HEADER.unpack_from(data, pos)
        if magic != _LZ4_MAGIC:
            raise ValueError(f"bad LZ4 block magic at byte {pos}")
        pos += _LZ4_HEADER.size
        method = token & 0xF0
        limit = 1 << (10 + (token & 0x0F))
        if (
            method not in (_LZ4_RAW, _LZ4_COMPRESSED)
            or raw_len < 0
            or packed_len < 0
            or raw_len > limit
            or (raw_len == 0) != (packed_len == 0)
            or (method == _LZ4_RAW and raw_len != packed_len)
        ):
            raise ValueError(f"corrupt LZ4 block header at byte {pos - _LZ4_HEADER.size}")
        if raw_len == 0:
            if check != 0:
                raise ValueError("corrupt LZ4 end block")
            return b"".join(out)
        if pos + packed_len > size:
            raise ValueError("truncated LZ4 data")
        packed = data[pos : pos + packed_len]
        pos += packed_len
        if method == _LZ4_RAW:
            raw = packed
        else:
            try:
                raw = block.decompress(packed, uncompressed_size=raw_len)
            except Exception as exc:  # lz4.block.LZ4BlockError
                raise ValueError(f"corrupt LZ4 block ({exc})") from None
            if len(raw) != raw_len:
                raise ValueError("corrupt LZ4 block (wrong decompressed size)")
        if _xxh32(raw, _LZ4_SEED) & 0x0FFFFFFF != check:
            raise ValueError("LZ4 block checksum mismatch")
        out.append(raw)


def _compress(data: bytes, ctype: int) -> bytes:
    if ctype == 2:
        return zlib.compress(data)
    if ctype == 1:
        return gzip.compress(data, mtime=0)
    if ctype == 3:
        return bytes(data)
    return _lz4_compress(data)


def _zlib_without_trailer(data: bytes) -> bytes:
    """Inflates zlib data whose Adler-32 trailer is cut short, if that is all that is missing.

    Some writers store chunk lengths a byte or more short. The game reads such chunks,
    because the deflate stream inside is whole; so do we, after checking what is left of
    the trailer. Anything cut shorter is an error.
    """
    raw = zlib.decompressobj(-zlib.MAX_WBITS)
    try:
        out = raw.decompress(data[2:])
    except zlib.error:
        out = None
    if out is not None and raw.eof and len(data) >= 2:
        trailer = raw.unused_data
        if len(trailer) < 4 and zlib.adler32(out).to_bytes(4, "big").startswith(trailer):
            return out
    raise ValueError("truncated zlib data")


def _decompress(data: bytes, ctype: int) -> bytes:
    """Decompresses chunk data; ValueError (or ModuleNotFoundError) describes a fault."""
    if ctype == 2:
        inflater = zlib.decompressobj()
        try:
            out = inflater.decompress(data)
        except zlib.error as exc:
            raise ValueError(f"corrupt zlib data ({exc})") from None
        if not inflater.eof:
            return _zlib_without_trailer(data)
        return out  # like the game, ignore bytes after the end of the stream
    if ctype == 1:
        try:
            return gzip.decompress(data)
        except (OSError, EOFError, zlib.error) as exc:
            raise ValueError(f"corrupt gzip data ({exc})") from None
    if ctype == 3:
        return data
    if ctype == 4:
        return _lz4_decompress(data)
    raise ValueError(f"unknown compression type {ctype}")


class RegionFile:
    """A region file opened for reading (``mode="r"``) or reading and writing (``"r+"``).

    Chunk coordinates may be any integers: they are taken modulo 32, so world chunk
    coordinates can be passed as they are. Use it as a context manager, or call close().
    """

    def __init__(self, path: str | os.PathLike[str], mode: str = "r") -> None:
        if mode not in ("r", "r+"):
            raise ValueError(f"mode must be 'r' or 'r+', got {mode!r}")
        self._path = os.fspath(path)
        self._mode = mode
        self._map: mmap.mmap | None = None
        self._file = open(self._path, "rb" if mode == "r" else "r+b", buffering=0)
        try:
            self._open()
        except BaseException:
            self._close_handles()
            raise

    @classmethod
    def create(cls, path: str | os.PathLike[str]) -> RegionFile:
        """Makes a new region file with no chunks and opens it for writing.

        Refuses (FileExistsError) to replace an existing file.
        """
        with open(path, "xb") as f:
            f.write(bytes(HEADER_SECTORS * SECTOR))
        return cls(path, "r+")

    # --- opening and closing ---------------------------------------------------------

    def _open(self) -> None:
        size = os.fstat(self._file.fileno()).st_size
        if size == 0 and self._mode == "r+":
            # An empty file is a region without chunks (the game starts files this way).
            self._write_at(0, bytes(HEADER_SECTORS * SECTOR))
            size = HEADER_SECTORS * SECTOR
        if size == 0:
            header = bytes(HEADER_SECTORS * SECTOR)
        elif size < HEADER_SECTORS * SECTOR:
            reason = (
                f"region file is {size} bytes, "
                f"shorter than its {HEADER_SECTORS * SECTOR}-byte header"
            )
            raise RegionError(f"{self._path}: {reason}", reason=reason)
        else:
            if self._mode == "r":
                self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
            header = self._read_at(0, HEADER_SECTORS * SECTOR)
        self._size = size
        self._locations: list[int] = list(struct.unpack(">1024I", header[:SECTOR]))
        self._timestamps: list[int] = list(struct.unpack(">1024I", header[SECTOR:]))
        match = _REGION_NAME.fullmatch(os.path.basename(self._path))
        self._region = (int(match[1]), int(match[2])) if match else None

        # Entries whose location is unusable from the start stay unusable until they are
        # overwritten or deleted, even when the file later grows under them.
        file_sectors = -(-size // SECTOR)
        self._bad_location: dict[int, str] = {}
        for i, loc in enumerate(self._locations):
            if loc == 0:
                continue
            sector, count = loc >> 8, loc & 0xFF
            if sector < HEADER_SECTORS:
                self._bad_location[i] = f"location points into the header (sector {sector})"
            elif count == 0:
                self._bad_location[i] = f"location has a sector count of 0 (sector {sector})"
            elif sector >= file_sectors:
                self._bad_location[i] = (
                    f"location points past the end of the file "
                    f"(sector {sector}, the file has {file_sectors} sectors)"
                )

        # Claim counts per sector: every usable entry claims its sectors, so writing
        # never overwrites data a table entry points to, even a chunk that fails to load.
        # Entries past the end keep their sectors reserved: data written there would
        # show up under their coordinates in other tools.
        self._claims = array("H", bytes(2 * max(file_sectors, HEADER_SECTORS)))
        self._occupied = bytearray(len(self._claims))
        for s in range(HEADER_SECTORS):
            self._claims[s] = 1
            self._occupied[s] = 1
        self._reserved: dict[int, tuple[int, int]] = {}
        for i, loc in enumerate(self._locations):
            if i not in self._bad_location:
                self._claim(loc, +1)
            elif loc >> 8 >= file_sectors:
                self._reserved[i] = (loc >> 8, (loc >> 8) + (loc & 0xFF))

    def _close_handles(self) -> None:
        if self._map is not None:
            self._map.close()
            self._map = None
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

    def _check_open(self) -> None:
        if self._file.closed:
            raise ValueError("I/O operation on closed region file")

    def _check_writable(self) -> None:
        self._check_open()
        if self._mode != "r+":
            raise OSError(f"{self._path} is open read-only (use mode 'r+' to write)")

    # --- low-level I/O ---------------------------------------------------------------

    def _read_at(self, pos: int, n: int) -> bytes:
        if self._map is not None:
            return self._map[pos : pos + n]
        self._file.seek(pos)
        parts = []
        while n > 0:
            part = self._file.read(n)
            if not part:
                break
            parts.append(part)
            n -= len(part)
        return b"".join(parts)

    def _write_at(self, pos: int, data: bytes) -> None:
        self._file.seek(pos)
        view = memoryview(data)
        while view:
            written = self._file.write(view)
            view = view[written:]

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

    # --- reading ---------------------------------------------------------------------

    def _error(self, x: int, z: int, what: str) -> RegionError:
        return RegionError(f"chunk ({x}, {z}) in {self._path}: {what}", x, z, what)

    def chunks(self) -> list[tuple[int, int]]:
        """Local (x, z) of every chunk whose table entry is set, in table order."""
        self._check_open()
        return [(i % 32, i // 32) for i, loc in enumerate(self._locations) if loc]

    def __iter__(self) -> Iterator[tuple[int, int]]:
        return iter(self.chunks())

    def __len__(self) -> int:
        self._check_open()
        return sum(1 for loc in self._locations if loc)

    def __contains__(self, coords: object) -> bool:
        self._check_open()
        if not isinstance(coords, tuple) or len(coords) != 2:
            raise TypeError(f"expected chunk coordinates (x, z), got {type(coords).__name__}")
        x, z = _local(*coords)
        return self._locations[x + 32 * z] != 0

    def timestamp(self, x: int, z: int) -> int:
        """The timestamp table entry of chunk (x, z) (seconds; 0 when never set)."""
        self._check_open()
        x, z = _local(x, z)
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

    def _locate(self, x: int, z: int) -> tuple[int, int, int, int]:
        """Checks chunk (x, z)'s entry; returns (sector, count, length, type byte)."""
        index = x + 32 * z
        loc = self._locations[index]
        if not loc:
            raise KeyError(f"chunk ({x}, {z}) is not in {self._path}")
        if index in self._bad_location:
            raise self._error(x, z, self._bad_location[index])
        sector, count = loc >> 8, loc & 0xFF
        claims = self._claims
        if any(claims[s] > 1 for s in range(sector, sector + count)):
            partners = self._overlap_partners(index)
            if partners:
                names = ", ".join(f"({j % 32}, {j // 32})" for j in partners)
                if count == 1:
                    where = f"sector {sector} overlaps"
                else:
                    where = f"sectors {sector}-{sector + count - 1} overlap"
                what = "chunks" if len(partners) > 1 else "chunk"
                raise self._error(x, z, f"{where} {what} {names}")
        head = self._read_at(sector * SECTOR, 5)
        if len(head) < 5:
            raise self._error(x, z, "header runs past the end of the file")
        length = int.from_bytes(head[:4], "big")
        if length == 0:
            raise self._error(x, z, "length is 0")
        if length + 4 > count * SECTOR:
            raise self._error(x, z, f"length {length} runs past its {count} sector(s)")
        if sector * SECTOR + 4 + length > self._size:
            raise self._error(x, z, "data runs past the end of the file")
        return sector, count, length, head[4]

    def chunk_info(self, x: int, z: int) -> ChunkInfo:
        """Where and how chunk (x, z) is stored.

        KeyError if the chunk is absent; RegionError if its entry or header is malformed.
        """
        self._check_open()
        x, z = _local(x, z)
        sector, count, length, ctype = self._locate(x, z)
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

    def read_chunk(self, x: int, z: int) -> bytes:
        """The decompressed NBT bytes of chunk (x, z).

        KeyError if the chunk is absent; RegionError naming the chunk if it is malformed.
        """
        self._check_open()
        x, z = _local(x, z)
        sector, _count, length, ctype = self._locate(x, z)
        if ctype & EXTERNAL_FLAG:
            ext = self._external_path(x, z)
            if ext is None:
                raise self._error(
                    x,
                    z,
                    "the chunk is stored in an external file, but the region file name "
                    "does not give the region coordinates (expected r.X.Z.mca)",
                )
            try:
                with open(ext, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                raise self._error(
                    x, z, f"external chunk file {os.path.basename(ext)} is missing"
                ) from None
            except OSError as exc:
                raise self._error(
                    x, z, f"cannot read external chunk file {os.path.basename(ext)} ({exc})"
                ) from exc
        else:
            data = self._read_at(sector * SECTOR + 5, length - 1)
        kind = ctype & ~EXTERNAL_FLAG
        if kind == 4 and _lz4_block_module() is None:
            raise self._error(x, z, f"cannot decompress: {_LZ4_MISSING}")
        try:
            return _decompress(data, kind)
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
            timestamp = int(time.time()) & _M32
        else:
            timestamp = operator.index(timestamp)
            if not 0 <= timestamp <= _M32:
                raise ValueError(f"timestamp must be in 0..{_M32}, got {timestamp}")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"chunk data must be bytes, got {type(data).__name__}")
        packed = _compress(bytes(data), ctype)
        index = x + 32 * z

        external = 5 + len(packed) > MAX_SECTOR_COUNT * SECTOR
        if external:
            ext = self._external_path(x, z)
            if ext is None:
                raise ValueError(
                    f"chunk ({x}, {z}) needs more than 255 sectors and so an external "
                    f"c.X.Z.mcc file, but the name of {self._path} does not give the "
                    "region coordinates (expected r.X.Z.mca)"
                )
            self._write_external(ext, packed)
            record = struct.pack(">IB", 1, ctype | EXTERNAL_FLAG)
        else:
            record = struct.pack(">IB", len(packed) + 1, ctype) + packed
        count = -(-len(record) // SECTOR)
        sector = self._allocate(count)
        self._pad_file()
        # Data first, then the table entry: until the location is written the old entry
        # still points to the old, untouched sectors.
        blob = record + bytes(count * SECTOR - len(record))
        self._write_at(sector * SECTOR, blob)
        self._size = max(self._size, (sector + count) * SECTOR)
        self._set_entry(index, (sector << 8) | count, timestamp)
        if not external:
            self._remove_external(x, z)

    def delete_chunk(self, x: int, z: int) -> None:
        """Removes chunk (x, z) (and its .mcc file); KeyError if it is absent."""
        self._check_writable()
        x, z = _local(x, z)
        index = x + 32 * z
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
            self._file.truncate(padded)
            self._size = padded

    def _set_entry(self, index: int, loc: int, timestamp: int) -> None:
        self._write_at(SECTOR + 4 * index, struct.pack(">I", timestamp))
        self._write_at(4 * index, struct.pack(">I", loc))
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
        # Written beside the target and renamed over it, so the file is never half-written.
        fd, tmp = tempfile.mkstemp(
            prefix=os.path.basename(path) + ".", suffix=".tmp", dir=os.path.dirname(path) or "."
        )
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

    def _remove_external(self, x: int, z: int) -> None:
        # Called once the table no longer points to an external file: a c.X.Z.mcc file
        # can only belong to chunk (x, z), and left behind it would be stale.
        ext = self._external_path(x, z)
        if ext is not None:
            try:
                os.remove(ext)
            except FileNotFoundError:
                pass
