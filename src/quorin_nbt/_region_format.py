"""The on-disk layout of region files (``r.X.Z.mca`` Anvil and ``r.X.Z.mcr`` McRegion).

A region file holds up to 32 x 32 chunks, each a compressed NBT document::

    bytes 0..4095      1024 locations: 3-byte big-endian sector offset, 1-byte sector count
    bytes 4096..8191   1024 big-endian uint32 timestamps (seconds)
    then               4096-byte sectors; a chunk starts on a sector boundary with a
                       4-byte big-endian length (counting the next byte and the data),
                       a compression byte (1 gzip, 2 zlib, 3 none, 4 LZ4) and the data

Chunk (x, z) has entry ``x + 32 * z``. A compression byte with the 0x80 bit set marks a
chunk too big for the region file: its compressed data is the whole content of the file
``c.X.Z.mcc`` beside the region file, X and Z being the absolute chunk coordinates.

Bytes and numbers only: the tables, which entries are unusable, which sectors the
entries claim and where a new chunk fits. Opening, reading, writing and locking the file
is RegionFile's (``region.py``); the compression codecs are in ``_chunk_codecs.py``.
"""

from __future__ import annotations

import re
import struct
from array import array
from collections.abc import Container, Iterable

SECTOR = 4096
HEADER_SECTORS = 2
HEADER_BYTES = HEADER_SECTORS * SECTOR
CHUNKS_PER_SIDE = 32
MAX_SECTOR_COUNT = 255  # the count is one byte; bigger chunks go to a .mcc file
MAX_SECTOR_OFFSET = (1 << 24) - 1
EXTERNAL_FLAG = 0x80
MAX_TIMESTAMP = 0xFFFFFFFF  # timestamps are big-endian uint32 seconds
ENTRY_SIZE = 4  # a location or a timestamp
CHUNK_HEADER = 5  # the length field and the compression byte

REGION_NAME = re.compile(r"r\.(-?\d+)\.(-?\d+)\.mc[ar]")

_ENTRY = struct.Struct(">I")
_TABLE = struct.Struct(">1024I")

Reservations = dict[int, tuple[int, int]]  # entry index -> (first sector, end)
BadEntries = dict[int, tuple[int, str]]  # entry index -> (location, reason)


# --- names ----------------------------------------------------------------------------


def region_coords(file_name: str) -> tuple[int, int] | None:
    """The region coordinates in a file name r.X.Z.mca (or .mcr), or None."""
    match = REGION_NAME.fullmatch(file_name)
    return (int(match[1]), int(match[2])) if match else None


def external_name(region: tuple[int, int], x: int, z: int) -> str:
    """The name of the .mcc file of local chunk (x, z) of a region: c.X.Z.mcc with the
    absolute chunk coordinates."""
    cx = region[0] * CHUNKS_PER_SIDE + x
    cz = region[1] * CHUNKS_PER_SIDE + z
    return f"c.{cx}.{cz}.mcc"


# --- the tables -----------------------------------------------------------------------


def entry_index(x: int, z: int) -> int:
    """The table entry of local chunk (x, z)."""
    return x + CHUNKS_PER_SIDE * z


def entry_coords(index: int) -> tuple[int, int]:
    """The local (x, z) of a table entry."""
    return index % CHUNKS_PER_SIDE, index // CHUNKS_PER_SIDE


def present_chunks(locations: list[int]) -> list[tuple[int, int]]:
    """Local (x, z) of every set location entry, in table order."""
    return [(i % CHUNKS_PER_SIDE, i // CHUNKS_PER_SIDE) for i, loc in enumerate(locations) if loc]


def location_offset(index: int) -> int:
    """Where entry index's location is in the file (the locations start the header)."""
    return ENTRY_SIZE * index


def timestamp_offset(index: int) -> int:
    """Where entry index's timestamp is in the file (the second header sector)."""
    return SECTOR + ENTRY_SIZE * index


def sectors_for(size: int) -> int:
    """Sectors that hold size bytes (a partial last sector counts)."""
    return -(-size // SECTOR)


def pack_location(sector: int, count: int) -> int:
    """The location entry of count sectors from sector: offset in the high 3 bytes."""
    return (sector << 8) | count


def read_tables(header: bytes) -> tuple[list[int], list[int]]:
    """The location entries and the timestamps of a header."""
    return list(_TABLE.unpack_from(header, 0)), list(_TABLE.unpack_from(header, SECTOR))


def encode_entry(value: int) -> bytes:
    """A location or timestamp as stored: one aligned 4-byte write."""
    return _ENTRY.pack(value)


def store_entry(header: bytearray, index: int, loc: int, timestamp: int) -> None:
    """Puts an entry's location and timestamp into a copy of the header."""
    _ENTRY.pack_into(header, timestamp_offset(index), timestamp)
    _ENTRY.pack_into(header, location_offset(index), loc)


def check_entries(
    locations: list[int], file_sectors: int, seen_bad: BadEntries, seen_reserved: Reservations
) -> tuple[BadEntries, Reservations]:
    """The unusable entries of a table in a file of file_sectors sectors, and the sector
    runs kept free for them.

    Entries whose location is unusable when first seen (in seen_bad, with the same
    location) stay unusable until they are overwritten or deleted, even when the file
    later grows under them.
    """
    bad: BadEntries = {}
    reserved: Reservations = {}
    for i, loc in enumerate(locations):
        if not loc:
            continue
        known = seen_bad.get(i)
        if known is not None and known[0] == loc:
            bad[i] = known
            if i in seen_reserved:
                reserved[i] = seen_reserved[i]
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
                reserved[i] = (sector, sector + count)
        else:
            continue
        bad[i] = (loc, reason)
    return bad, reserved


def overlapping_entries(locations: list[int], index: int, unusable: Container[int]) -> list[int]:
    """The other usable entries whose sectors overlap those of entry index."""
    loc = locations[index]
    start, end = loc >> 8, (loc >> 8) + (loc & 0xFF)
    partners = []
    for j, other in enumerate(locations):
        if j == index or j in unusable or not other:
            continue
        o_start, o_end = other >> 8, (other >> 8) + (other & 0xFF)
        if o_start < end and start < o_end:
            partners.append(j)
    return partners


# --- sectors --------------------------------------------------------------------------


class SectorMap:
    """The claim count of every sector, and where a run of free sectors is.

    Every usable entry claims its sectors, so writing never overwrites data a table entry
    points to, even a chunk that fails to load. The two header sectors are always taken.
    """

    __slots__ = ("claims", "occupied", "shared")

    def __init__(self, file_sectors: int) -> None:
        self.claims = array("H", bytes(2 * max(file_sectors, HEADER_SECTORS)))
        # One byte per sector, 1 while claimed: free runs are found with bytes.find.
        self.occupied = bytearray(len(self.claims))
        for s in range(HEADER_SECTORS):
            self.claims[s] = 1
            self.occupied[s] = 1
        self.shared = False  # some sector is claimed by two entries or more

    @classmethod
    def for_entries(cls, locations: list[int], file_sectors: int, unusable: Container[int]) -> SectorMap:
        """The claims of every entry but the unusable ones."""
        sectors = cls(file_sectors)
        for i, loc in enumerate(locations):
            if i not in unusable:
                sectors.claim(loc, +1)
        return sectors

    def _grow(self, sectors: int) -> None:
        grow = sectors - len(self.claims)
        if grow > 0:
            self.claims.extend(array("H", bytes(2 * grow)))
            self.occupied.extend(bytes(grow))

    def claim(self, loc: int, delta: int) -> None:
        """Adds delta (+1 or -1) to the claims of the sectors of location entry loc."""
        sector, count = loc >> 8, loc & 0xFF
        if sector < HEADER_SECTORS or count == 0:
            return
        end = sector + count
        self._grow(end)
        claims, occupied = self.claims, self.occupied
        for s in range(sector, end):
            claims[s] += delta
            occupied[s] = 1 if claims[s] else 0
            if claims[s] > 1:
                self.shared = True  # entries overlap: reads name their partners

    def overlapped(self, sector: int, count: int) -> bool:
        """Whether another entry also claims one of these sectors (only worth asking
        while ``shared`` is set)."""
        claims = self.claims
        return any(claims[s] > 1 for s in range(sector, sector + count))

    def allocate(self, count: int, reserved: Iterable[tuple[int, int]]) -> int | None:
        """First sector of the first free run of count sectors (possibly past the end)
        that overlaps no reserved run; None if it would need an offset over 24 bits."""
        occupied = self.occupied
        zeros = bytes(count)
        pos = HEADER_SECTORS
        while True:
            start = occupied.find(zeros, pos)
            if start < 0:
                start = max(len(occupied.rstrip(b"\0")), pos)
            end = start + count
            blocked = [r_end for r_start, r_end in reserved if r_start < end and start < r_end]
            if not blocked:
                break
            pos = max(blocked)
        return start if start <= MAX_SECTOR_OFFSET else None


# --- chunk records --------------------------------------------------------------------


def encode_record(packed: bytes, ctype: int) -> bytes:
    """A chunk's data as stored in its sectors: length, compression byte, data."""
    return struct.pack(">IB", len(packed) + 1, ctype) + packed


def encode_stub(ctype: int) -> bytes:
    """The record of a chunk whose data is in its .mcc file."""
    return struct.pack(">IB", 1, ctype | EXTERNAL_FLAG)


def needs_external(packed_size: int) -> bool:
    """Whether compressed data of this size needs more sectors than an entry can count."""
    return CHUNK_HEADER + packed_size > MAX_SECTOR_COUNT * SECTOR


def decode_chunk_header(head: bytes) -> tuple[int, int, bool]:
    """(length, compression type without the 0x80 bit, external) of a record's first
    5 bytes."""
    ctype = head[4]
    return int.from_bytes(head[:4], "big"), ctype & ~EXTERNAL_FLAG, bool(ctype & EXTERNAL_FLAG)


def record_fault(head: bytes, sector: int, count: int, file_size: int, whole: bool) -> str | None:
    """What is wrong with a record read from an entry's sectors (its first 5 bytes, or
    with whole, all of its sectors), or None."""
    if len(head) < CHUNK_HEADER:
        return "header runs past the end of the file"
    length = int.from_bytes(head[:4], "big")
    if length == 0:
        return "length is 0"
    if length + 4 > count * SECTOR:
        return f"length {length} runs past its {count} sector(s)"
    if sector * SECTOR + 4 + length > file_size or (whole and len(head) < 4 + length):
        return "data runs past the end of the file"
    return None


def chunk_data(record: bytes) -> tuple[int, bool, memoryview]:
    """(compression type without the 0x80 bit, external, the compressed data) of a whole
    record; the data of an external chunk is in its .mcc file, not here."""
    ctype = record[4]
    end = 4 + int.from_bytes(record[:4], "big")
    return ctype & ~EXTERNAL_FLAG, bool(ctype & EXTERNAL_FLAG), memoryview(record)[CHUNK_HEADER:end]
