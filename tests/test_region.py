"""Region files: reading chunks of real and malformed files, writing, the header tables."""

from __future__ import annotations

import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorin_nbt import NBTLoadError
from quorin_nbt.region import COMPRESSION_TYPES, ChunkInfo, RegionError, RegionFile

SECTOR = 4096

REGION_FILES = [
    pytest.param("go-mc__region_r.0.0.mca", id="go-mc-terrain"),
    pytest.param("go-mc__entities_r.0.0.mca", id="go-mc-entities"),
    pytest.param("go-mc__poi_r.0.0.mca", id="go-mc-poi"),
    pytest.param("QuerzNBT__r.0.0.mca", id="querz-0.0"),
    pytest.param("QuerzNBT__r.2.2.mca", id="querz-2.2-short-lengths"),
    pytest.param("mcworldlib__entities_r.-2.0.mca", id="mcworldlib-entities"),
    pytest.param("mcworldlib__r.0.7.mca", id="mcworldlib-0.7"),
    pytest.param("mcworldlib__r.5.4.mca", id="mcworldlib-5.4"),
    pytest.param("cNBT__issue_18.mca", id="cnbt-issue-18"),
    pytest.param("cNBT__hell.mcr", id="mcregion-hell"),
    pytest.param("hephaistos__issue_4_r.0.0.mca", id="hephaistos-short-lengths"),
    pytest.param("twoolieNBT__r.4.-4.mca", id="twoolie-4.-4"),
]


def nbt_doc(payload: bytes = b"", name: bytes = b"") -> bytes:
    """Uncompressed NBT: a root compound holding one byte array (so sizes are easy to set)."""
    return (
        b"\x0a" + struct.pack(">H", len(name)) + name
        + b"\x07\x00\x01b" + struct.pack(">i", len(payload)) + payload
        + b"\x00"
    )


def read_tables(path) -> tuple[list[tuple[int, int]], list[int]]:
    """The location and timestamp tables, read independently of the module under test."""
    with open(path, "rb") as f:
        head = f.read(2 * SECTOR)
    locs = struct.unpack(">1024I", head[:SECTOR])
    stamps = struct.unpack(">1024I", head[SECTOR:])
    return [(loc >> 8, loc & 0xFF) for loc in locs], list(stamps)


def read_record(path, sector: int) -> tuple[int, int, bytes]:
    """(length, type byte, data) of the chunk record starting at sector."""
    with open(path, "rb") as f:
        f.seek(sector * SECTOR)
        length, ctype = struct.unpack(">IB", f.read(5))
        return length, ctype, f.read(length - 1)


def build_region(path, chunks: dict[tuple[int, int], tuple[int, int, bytes]],
                 sectors: dict[int, bytes], *, size: int | None = None,
                 timestamps: dict[tuple[int, int], int] | None = None):
    """Writes a region file by hand: chunks maps (x, z) to (sector, count); sectors maps a
    sector number to the bytes stored from its start."""
    data = bytearray(2 * SECTOR)
    for (x, z), (sector, count) in chunks.items():
        struct.pack_into(">I", data, 4 * (x + 32 * z), (sector << 8) | count)
    for (x, z), ts in (timestamps or {}).items():
        struct.pack_into(">I", data, SECTOR + 4 * (x + 32 * z), ts)
    for sector, blob in sectors.items():
        end = sector * SECTOR + len(blob)
        if len(data) < end:
            data.extend(bytes(end - len(data)))
        data[sector * SECTOR : end] = blob
    if size is None:
        size = -(-len(data) // SECTOR) * SECTOR
    data = data[:size] + bytes(max(0, size - len(data)))
    with open(path, "wb") as f:
        f.write(data)
    return path


def record(data: bytes, ctype: int = 2, *, compress: bool = True) -> bytes:
    packed = zlib.compress(data) if compress and ctype == 2 else data
    return struct.pack(">IB", len(packed) + 1, ctype) + packed


# --- the corpus ----------------------------------------------------------------------


@pytest.mark.parametrize("name", REGION_FILES)
def test_corpus_region_reads_chunk_by_chunk_and_round_trips(data_dir, name):
    with RegionFile(data_dir / name) as region:
        coords = region.chunks()
        assert coords and len(region) == len(coords)
        for x, z in coords:
            raw = region.read_chunk(x, z)
            doc = region.load_chunk(x, z)
            assert doc.to_nbt(compressed=False) == raw, (x, z)
            assert region.chunk_info(x, z).compression in (1, 2, 3)
        assert region.check() == []


def test_mcregion_file_lists_its_chunks_in_table_order(data_dir):
    with RegionFile(data_dir / "cNBT__hell.mcr") as region:
        coords = region.chunks()
    assert coords == sorted(coords, key=lambda c: (c[1], c[0]))
    assert len(set(coords)) == len(coords)


# Broken entries of the hand-made file and what is wrong with each.
REGIONTEST_ERRORS = [
    pytest.param(2, 0, "unknown compression type 0", id="compression-type-0"),
    pytest.param(3, 0, "corrupt zlib data (Error -3 while decompressing data: incorrect header "
                 "check)", id="gzip-data-marked-zlib"),
    pytest.param(4, 0, "sectors 14-16 overlap chunk (12, 0)", id="overlap-long"),
    pytest.param(12, 0, "sector 15 overlaps chunk (4, 0)", id="overlap-short"),
    pytest.param(13, 0, "location has a sector count of 0 (sector 21)", id="count-0"),
    pytest.param(14, 0, "location points into the header (sector 1)", id="into-header"),
    pytest.param(15, 0, "location points past the end of the file (sector 30, the file has 27 "
                 "sectors)", id="past-end"),
    pytest.param(3, 1, "length 4093 runs past its 1 sector(s)", id="length-past-sectors"),
    pytest.param(4, 1, "length is 0", id="length-0"),
    pytest.param(8, 1, "truncated zlib data", id="length-1"),
    pytest.param(11, 0, "invalid NBT data (unexpected end of data at byte 3: needed 40173 more)",
                 id="zlib-data-marked-none"),
    pytest.param(5, 1, "invalid NBT data (unexpected end of data at byte 3: needed 26990 more)",
                 id="text-not-nbt"),
]
REGIONTEST_GOOD = [(1, 0), (6, 0), (7, 0), (8, 0), (9, 0), (10, 0), (16, 0), (6, 1), (7, 1)]


@pytest.mark.parametrize(("x", "z", "message"), REGIONTEST_ERRORS)
def test_malformed_region_entry_raises_region_error(data_dir, x, z, message):
    path = data_dir / "twoolieNBT__regiontest.mca"
    with RegionFile(path) as region:
        assert (x, z) in region
        with pytest.raises(RegionError, match=re.escape(f"chunk ({x}, {z}) in {path}: {message}")) as info:
            region.load_chunk(x, z)
        assert (info.value.x, info.value.z, info.value.reason) == (x, z, message)
        assert isinstance(info.value, NBTLoadError)


def test_malformed_region_file_good_chunks_still_read(data_dir):
    with RegionFile(data_dir / "twoolieNBT__regiontest.mca") as region:
        for x, z in REGIONTEST_GOOD:
            assert region.load_chunk(x, z).to_nbt(compressed=False) == region.read_chunk(x, z)
        compressions = {region.chunk_info(x, z).compression for x, z in REGIONTEST_GOOD}
        assert compressions == {1, 2}
        problems = region.check()
        assert sorted(region.chunks()) == sorted(REGIONTEST_GOOD + [(x, z) for x, z, _ in problems])
        expected = {p.values[:2]: p.values[2] for p in REGIONTEST_ERRORS}
        assert {(x, z): err.reason for x, z, err in problems} == expected
        # The one timestamp whose location is empty is still reported as stored.
        stamps = read_tables(region.path)[1]
        orphan = [i for i, loc in enumerate(read_tables(region.path)[0]) if loc == (0, 0) and stamps[i]]
        assert len(orphan) == 1
        ox, oz = orphan[0] % 32, orphan[0] // 32
        assert (ox, oz) not in region
        assert region.timestamp(ox, oz) == stamps[orphan[0]]


def test_external_chunk_reads_from_its_mcc_file(data_dir, tmp_path):
    mcc = data_dir / "mcworldlib__c.-96.-8.mcc"
    # Chunk (-96, -8) is local (0, 24) of region (-3, -1).
    path = build_region(tmp_path / "r.-3.-1.mca", {(0, 24): (2, 1)},
                        {2: struct.pack(">IB", 1, 0x82)})
    shutil.copyfile(mcc, tmp_path / "c.-96.-8.mcc")
    with RegionFile(path) as region:
        assert region.region == (-3, -1)
        info = region.chunk_info(0, 24)
        assert (info.external, info.compression, info.length) == (True, 2, 1)
        raw = region.read_chunk(-96, -8)
        assert raw == zlib.decompressobj().decompress(mcc.read_bytes())
        assert region.load_chunk(0, 24).to_nbt(compressed=False) == raw
        assert region.check() == []


@pytest.mark.parametrize(
    ("name", "mcc", "message"),
    [
        pytest.param("r.0.0.mca", None, "external chunk file c.5.6.mcc is missing", id="missing"),
        pytest.param("region.mca", None, "the chunk is stored in an external file, but the region "
                     "file name does not give the region coordinates (expected r.X.Z.mca)",
                     id="unnamed-region"),
        pytest.param("r.0.0.mca", b"\x78\x9c\x01", "truncated zlib data", id="corrupt-mcc"),
    ],
)
def test_external_chunk_faults(tmp_path, name, mcc, message):
    path = build_region(tmp_path / name, {(5, 6): (2, 1), (0, 0): (3, 1)},
                        {2: struct.pack(">IB", 1, 0x82), 3: record(nbt_doc(b"ok"))})
    if mcc is not None:
        (tmp_path / "c.5.6.mcc").write_bytes(mcc)
    with RegionFile(path) as region:
        with pytest.raises(RegionError, match=re.escape(f"chunk (5, 6) in {path}: {message}")):
            region.read_chunk(5, 6)
        assert region.read_chunk(0, 0) == nbt_doc(b"ok")
        assert [(x, z) for x, z, _ in region.check()] == [(5, 6)]


# --- crafted faults ------------------------------------------------------------------

GOOD = record(nbt_doc(b"good"))

CRAFTED_FAULTS = [
    pytest.param({(1, 0): (0, 1)}, {}, None, "location points into the header (sector 0)",
                 id="offset-0"),
    pytest.param({(1, 0): (9, 1)}, {}, None,
                 "location points past the end of the file (sector 9, the file has 3 sectors)",
                 id="past-end"),
    pytest.param({(1, 0): (3, 0)}, {3: GOOD}, None, "location has a sector count of 0 (sector 3)",
                 id="count-0"),
    pytest.param({(1, 0): (2, 1)}, {}, None, "sector 2 overlaps chunk (0, 0)", id="same-sector"),
    pytest.param({(1, 0): (3, 1)}, {3: struct.pack(">IB", 0, 2)}, None, "length is 0",
                 id="length-0"),
    pytest.param({(1, 0): (3, 1)}, {3: struct.pack(">IB", 4093, 2)}, None,
                 "length 4093 runs past its 1 sector(s)", id="length-past-sectors"),
    pytest.param({(1, 0): (3, 2)}, {3: struct.pack(">IB", 5000, 2) + bytes(100)}, 3 * SECTOR + 200,
                 "data runs past the end of the file", id="data-past-end"),
    pytest.param({(1, 0): (3, 1)}, {3: struct.pack(">I", 6)}, 3 * SECTOR + 4,
                 "header runs past the end of the file", id="header-past-end"),
    pytest.param({(1, 0): (3, 1)}, {3: record(nbt_doc(), 9, compress=False)}, None,
                 "unknown compression type 9", id="unknown-type"),
    pytest.param({(1, 0): (3, 1)}, {3: record(b"\x78\x9c\xff\xff\xff", 2, compress=False)}, None,
                 "corrupt zlib data (Error -3 while decompressing data: invalid block type)",
                 id="corrupt-zlib"),
    pytest.param({(1, 0): (3, 1)}, {3: record(zlib.compress(nbt_doc(b"x" * 50))[:-6], 2,
                                             compress=False)}, None,
                 "truncated zlib data", id="truncated-zlib"),
    pytest.param({(1, 0): (3, 1)}, {3: record(b"\x1f\x8b\x08\x00garbage", 1, compress=False)},
                 None, "corrupt gzip data (", id="corrupt-gzip"),
    pytest.param({(1, 0): (3, 1)}, {3: record(gzip.compress(nbt_doc())[:-3], 1, compress=False)},
                 None, "corrupt gzip data (", id="truncated-gzip"),
    pytest.param({(1, 0): (3, 1)}, {3: record(b"LZ4Block\x26", 4, compress=False)}, None,
                 "truncated LZ4 data (no end block)", id="truncated-lz4"),
    pytest.param({(1, 0): (3, 1)}, {3: record(struct.pack("<8sBiii", b"LZ4Block", 0x16, 3, 3, 1)
                                             + b"abc", 4, compress=False)}, None,
                 "LZ4 block checksum mismatch", id="lz4-checksum"),
]


@pytest.mark.parametrize(("chunks", "sectors", "size", "message"), CRAFTED_FAULTS)
def test_crafted_fault_names_the_chunk_and_spares_the_others(tmp_path, chunks, sectors, size,
                                                            message):
    if "LZ4" in message:
        pytest.importorskip("lz4.block")
    path = build_region(tmp_path / "r.0.0.mca", {(0, 0): (2, 1), **chunks}, {2: GOOD, **sectors},
                        size=size)
    with RegionFile(path) as region:
        with pytest.raises(RegionError, match=re.escape(f"chunk (1, 0) in {path}: {message}")):
            region.read_chunk(1, 0)
        problems = region.check()
        if "overlap" in message:
            assert [(x, z) for x, z, _ in problems] == [(0, 0), (1, 0)]
            assert str(problems[0][2]).endswith("sector 2 overlaps chunk (1, 0)")
        else:
            assert region.read_chunk(0, 0) == nbt_doc(b"good")
            assert [(x, z) for x, z, _ in problems] == [(1, 0)]
            assert region.load_chunk(0, 0).to_nbt(compressed=False) == nbt_doc(b"good")


def test_zlib_chunk_whose_length_cuts_into_the_checksum_reads(tmp_path):
    """Some writers store lengths a few bytes short; the deflate stream is still whole."""
    doc = nbt_doc(b"abc" * 100)
    packed = zlib.compress(doc)
    blobs = {3 + cut: record(packed[: len(packed) - cut], 2, compress=False) for cut in range(6)}
    path = build_region(tmp_path / "r.0.0.mca", {(cut, 0): (3 + cut, 1) for cut in range(6)}, blobs)
    with RegionFile(path) as region:
        for cut in range(5):
            assert region.read_chunk(cut, 0) == doc
        with pytest.raises(RegionError, match=re.escape(f"chunk (5, 0) in {path}: truncated zlib")):
            region.read_chunk(5, 0)


def test_zlib_chunk_with_a_wrong_partial_checksum_is_refused(tmp_path):
    packed = bytearray(zlib.compress(nbt_doc(b"abc")))
    packed[-4] ^= 0xFF
    path = build_region(tmp_path / "r.0.0.mca", {(0, 0): (2, 1)},
                        {2: record(bytes(packed[:-1]), 2, compress=False)})
    with RegionFile(path) as region:
        with pytest.raises(RegionError, match=re.escape("truncated zlib data")):
            region.read_chunk(0, 0)


def test_invalid_nbt_in_a_chunk_is_a_region_error(tmp_path):
    path = build_region(tmp_path / "r.0.0.mca", {(0, 0): (2, 1), (1, 0): (3, 1)},
                        {2: record(b"\x0a\x00\x00\x07\x00\x01b\x7f\xff\xff\xff"), 3: GOOD})
    with RegionFile(path) as region:
        with pytest.raises(RegionError, match=re.escape(
                f"chunk (0, 0) in {path}: invalid NBT data "
                "(unexpected end of data at byte 11: needed 2147483647 more)")) as info:
            region.load_chunk(0, 0)
        assert type(info.value.__cause__) is NBTLoadError
        assert [(x, z) for x, z, _ in region.check()] == [(0, 0)]


def test_header_shorter_than_two_sectors_is_refused(tmp_path):
    path = tmp_path / "r.0.0.mca"
    path.write_bytes(bytes(100))
    reason = "region file is 100 bytes, shorter than its 8192-byte header"
    with pytest.raises(RegionError, match=re.escape(f"{path}: {reason}")) as info:
        RegionFile(path)
    assert (info.value.x, info.value.z, info.value.reason) == (None, None, reason)


def test_empty_file_is_an_empty_region(tmp_path):
    path = tmp_path / "r.0.0.mca"
    path.write_bytes(b"")
    with RegionFile(path) as region:
        assert (len(region), region.chunks()) == (0, [])
    assert path.stat().st_size == 0  # reading changes nothing
    with RegionFile(path, "r+") as region:
        region.write_chunk(0, 0, nbt_doc(), timestamp=1)
    with RegionFile(path) as region:
        assert region.read_chunk(0, 0) == nbt_doc()


def test_absent_chunk_is_a_key_error(tmp_path):
    path = build_region(tmp_path / "r.0.0.mca", {}, {})
    with RegionFile(path) as region:
        assert (3, 4) not in region
        for call in (region.read_chunk, region.load_chunk, region.chunk_info):
            with pytest.raises(KeyError, match=re.escape(f"chunk (3, 4) is not in {path}")):
                call(3, 4)
        assert region.timestamp(3, 4) == 0


# --- writing -------------------------------------------------------------------------


@pytest.fixture
def new_region(tmp_path):
    region = RegionFile.create(tmp_path / "r.1.-2.mca")
    yield region
    region.close()


def test_create_makes_an_empty_region_and_refuses_to_replace(tmp_path):
    path = tmp_path / "r.0.0.mca"
    with RegionFile.create(path) as region:
        assert (region.mode, len(region), region.chunks()) == ("r+", 0, [])
    assert path.read_bytes() == bytes(2 * SECTOR)
    with pytest.raises(FileExistsError):
        RegionFile.create(path)


def test_written_chunks_have_exact_tables_records_and_padding(new_region):
    path = new_region.path
    docs = {(0, 0): nbt_doc(b"a"), (31, 0): nbt_doc(os.urandom(5000)),
            (0, 31): nbt_doc(b"c"), (7, 9): nbt_doc(b"d" * 9000)}
    stamps = {(0, 0): 1, (31, 0): 2**32 - 1, (0, 31): 1_700_000_000, (7, 9): 0}
    for coords, doc in docs.items():
        new_region.write_chunk(*coords, doc, compression="zlib", timestamp=stamps[coords])
    locs, times = read_tables(path)
    packed = {c: zlib.compress(d) for c, d in docs.items()}
    counts = {c: -(-(5 + len(p)) // SECTOR) for c, p in packed.items()}
    expected_sector = 2
    for coords in docs:
        index = coords[0] + 32 * coords[1]
        assert locs[index] == (expected_sector, counts[coords])
        assert times[index] == stamps[coords]
        assert read_record(path, expected_sector) == (len(packed[coords]) + 1, 2, packed[coords])
        expected_sector += counts[coords]
    assert sum(1 for loc in locs if loc != (0, 0)) == len(docs)
    assert sum(1 for t in times if t) == 3
    size = os.path.getsize(path)
    assert size == expected_sector * SECTOR
    # The space after each record up to its sector end is zeros.
    with open(path, "rb") as f:
        blob = f.read()
    for coords in docs:
        sector, count = locs[coords[0] + 32 * coords[1]]
        start = sector * SECTOR + 5 + len(packed[coords])
        assert blob[start : (sector + count) * SECTOR] == bytes((sector + count) * SECTOR - start)
    with RegionFile(path) as region:
        assert region.chunks() == [(0, 0), (31, 0), (7, 9), (0, 31)]
        for coords, doc in docs.items():
            assert region.read_chunk(*coords) == doc
            assert region.timestamp(*coords) == stamps[coords]
        assert region.check() == []


# (record length: 4-byte length, compression byte and data; sectors it takes)
RECORD_SECTORS = [(4095, 1), (4096, 1), (4097, 2), (8192, 2), (8193, 3)]


@pytest.mark.parametrize("size, sectors", RECORD_SECTORS)
def test_a_written_record_takes_the_sectors_its_length_fills(new_region, size, sectors):
    doc = nbt_doc(bytes(size - 5 - len(nbt_doc())))
    new_region.write_chunk(0, 0, doc, compression="none", timestamp=1)
    new_region.write_chunk(1, 0, nbt_doc(b"next"), compression="none", timestamp=1)
    locs, _ = read_tables(new_region.path)
    assert locs[:2] == [(2, sectors), (2 + sectors, 1)]
    assert os.path.getsize(new_region.path) == (3 + sectors) * SECTOR
    assert read_record(new_region.path, 2)[2] == doc


@pytest.mark.parametrize("size, sectors", RECORD_SECTORS)
def test_a_record_filling_its_sectors_exactly_reads(tmp_path, size, sectors):
    doc = nbt_doc(bytes(size - 5 - len(nbt_doc())))
    path = build_region(tmp_path / "r.0.0.mca", {(0, 0): (2, sectors)}, {2: record(doc, 3)})
    with RegionFile(path) as region:
        assert region.check() == []
        assert region.read_chunk(0, 0) == doc


@pytest.mark.parametrize("compression", list(COMPRESSION_TYPES))
def test_each_compression_round_trips(new_region, compression):
    if compression == "lz4":
        pytest.importorskip("lz4.block")
    doc = nbt_doc(bytes(range(256)) * 700)  # more than one LZ4 block
    new_region.write_chunk(3, 4, doc, compression=compression, timestamp=5)
    info = new_region.chunk_info(3, 4)
    assert info == ChunkInfo(3, 4, 2, info.sectors, info.length, COMPRESSION_TYPES[compression],
                             False, 5)
    assert new_region.read_chunk(3, 4) == doc
    with RegionFile(new_region.path) as region:
        assert region.read_chunk(3, 4) == doc


def test_gzip_chunks_are_reproducible(new_region):
    new_region.write_chunk(0, 0, nbt_doc(b"x"), compression="gzip", timestamp=1)
    new_region.write_chunk(1, 0, nbt_doc(b"x"), compression="gzip", timestamp=1)
    first = read_record(new_region.path, 2)
    assert first == read_record(new_region.path, 3)
    assert gzip.decompress(first[2]) == nbt_doc(b"x")


def test_lz4_block_format(new_region):
    """The LZ4 layout the game reads: "LZ4Block" blocks with masked XXH32, then an end block."""
    block = pytest.importorskip("lz4.block")
    doc = nbt_doc(b"q" * 70000)
    new_region.write_chunk(0, 0, doc, compression="lz4", timestamp=1)
    length, ctype, data = read_record(new_region.path, 2)
    assert ctype == 4
    out, pos = b"", 0
    while True:
        magic, token, plen, rlen, check = struct.unpack_from("<8sBiii", data, pos)
        pos += 21
        assert magic == b"LZ4Block" and token & 0x0F == 6
        if rlen == 0:
            assert (token & 0xF0, plen, check) == (0x10, 0, 0)
            break
        assert token & 0xF0 in (0x10, 0x20)
        body = data[pos : pos + plen]
        pos += plen
        out += body if token & 0xF0 == 0x10 else block.decompress(body, uncompressed_size=rlen)
    assert pos == len(data) and out == doc


def test_lz4_without_the_package_is_a_clear_error(tmp_path, monkeypatch):
    doc = nbt_doc(b"z")
    lz4_raw_blocks = (struct.pack("<8sBiii", b"LZ4Block", 0x16, len(doc), len(doc), 0) + doc
                      + struct.pack("<8sBiii", b"LZ4Block", 0x16, 0, 0, 0))
    path = build_region(tmp_path / "r.0.0.mca", {(0, 0): (2, 1), (1, 0): (3, 1)},
                        {2: record(lz4_raw_blocks, 4, compress=False), 3: GOOD})
    monkeypatch.setitem(sys.modules, "lz4", None)
    monkeypatch.setitem(sys.modules, "lz4.block", None)
    message = "LZ4 compression needs the 'lz4' package (pip install lz4)"
    with RegionFile(path, "r+") as region:
        with pytest.raises(RegionError, match=re.escape(f"chunk (0, 0) in {path}: "
                                                         f"cannot decompress: {message}")):
            region.read_chunk(0, 0)
        assert region.read_chunk(1, 0) == nbt_doc(b"good")
        with pytest.raises(ModuleNotFoundError, match=re.escape(message)):
            region.write_chunk(2, 0, nbt_doc(), compression="lz4")
        assert (2, 0) not in region


def test_world_coordinates_are_taken_modulo_32(new_region):
    new_region.write_chunk(-1, 33, nbt_doc(b"w"), timestamp=9)
    assert new_region.chunks() == [(31, 1)]
    assert (63, -31) in new_region
    assert new_region.read_chunk(31, 1) == new_region.read_chunk(-33, 65) == nbt_doc(b"w")
    assert new_region.timestamp(-1, 1) == 9
    assert read_tables(new_region.path)[0][31 + 32] == (2, 1)


def test_overwrite_with_a_bigger_chunk_moves_it_and_frees_its_sectors(new_region):
    small, big = nbt_doc(b"s"), nbt_doc(os.urandom(6000))
    new_region.write_chunk(0, 0, small, timestamp=1)
    new_region.write_chunk(1, 0, small, timestamp=1)
    new_region.write_chunk(0, 0, big, timestamp=2)  # 2 sectors: no longer fits sector 2
    locs, times = read_tables(new_region.path)
    assert (locs[0], locs[1], times[0]) == ((4, 2), (3, 1), 2)
    new_region.write_chunk(2, 0, small, timestamp=3)  # first free run: the old sector 2
    assert read_tables(new_region.path)[0][2] == (2, 1)
    assert os.path.getsize(new_region.path) == 6 * SECTOR
    with RegionFile(new_region.path) as region:
        assert [region.read_chunk(x, 0) for x in range(3)] == [big, small, small]
        assert region.check() == []


def test_overwrite_writes_new_sectors_before_releasing_the_old(new_region):
    doc1, doc2 = nbt_doc(b"one"), nbt_doc(b"two")
    new_region.write_chunk(0, 0, doc1, timestamp=1)
    new_region.write_chunk(0, 0, doc2, timestamp=2)
    assert read_tables(new_region.path)[0][0] == (3, 1)
    new_region.write_chunk(0, 0, doc1, timestamp=3)  # back to the sector freed last time
    assert read_tables(new_region.path)[0][0] == (2, 1)
    assert os.path.getsize(new_region.path) == 4 * SECTOR
    assert new_region.read_chunk(0, 0) == doc1


def test_failed_table_write_leaves_the_old_chunk(new_region, monkeypatch):
    """A crash between writing the data and the table entry keeps the old chunk intact."""
    old = nbt_doc(b"old" * 10)
    new_region.write_chunk(0, 0, old, timestamp=1)
    real_write = new_region._write_at

    def write_data_then_fail(pos, data):
        if pos < 2 * SECTOR:
            raise OSError("disk gone")
        real_write(pos, data)

    monkeypatch.setattr(new_region, "_write_at", write_data_then_fail)
    with pytest.raises(OSError, match="disk gone"):
        new_region.write_chunk(0, 0, nbt_doc(b"new" * 10), timestamp=2)
    with RegionFile(new_region.path) as region:
        assert region.read_chunk(0, 0) == old
        assert region.timestamp(0, 0) == 1
        assert region.check() == []


def test_delete_clears_the_entry_and_reuses_the_sectors(new_region):
    new_region.write_chunk(0, 0, nbt_doc(b"a"), timestamp=1)
    new_region.write_chunk(1, 0, nbt_doc(b"b"), timestamp=2)
    new_region.delete_chunk(0, 0)
    assert (new_region.chunks(), len(new_region)) == ([(1, 0)], 1)
    locs, times = read_tables(new_region.path)
    assert (locs[0], times[0], locs[1], times[1]) == ((0, 0), 0, (3, 1), 2)
    with pytest.raises(KeyError, match=re.escape("chunk (0, 0) is not in")):
        new_region.delete_chunk(0, 0)
    new_region.write_chunk(5, 5, nbt_doc(b"c"), timestamp=3)
    assert read_tables(new_region.path)[0][5 + 32 * 5] == (2, 1)
    assert os.path.getsize(new_region.path) == 4 * SECTOR


def test_big_chunk_goes_to_an_external_file_and_comes_back(new_region, tmp_path):
    # r.1.-2: local (3, 4) is chunk (35, -60).
    big = nbt_doc(os.urandom(255 * SECTOR))
    mcc = tmp_path / "c.35.-60.mcc"
    new_region.write_chunk(3, 4, big, compression="none", timestamp=7)
    assert mcc.read_bytes() == big
    locs, times = read_tables(new_region.path)
    assert (locs[3 + 32 * 4], times[3 + 32 * 4]) == ((2, 1), 7)
    assert read_record(new_region.path, 2) == (1, 0x83, b"")
    assert os.path.getsize(new_region.path) == 3 * SECTOR
    info = new_region.chunk_info(3, 4)
    assert (info.external, info.compression, info.sectors) == (True, 3, 1)
    with RegionFile(new_region.path) as region:
        assert region.read_chunk(3, 4) == big
        assert region.check() == []
    # Replacing it by another big chunk replaces the file; a small one removes it.
    bigger = nbt_doc(os.urandom(300 * SECTOR))
    new_region.write_chunk(3, 4, bigger, timestamp=8)
    assert zlib.decompress(mcc.read_bytes()) == bigger
    assert read_record(new_region.path, 3) == (1, 0x82, b"")
    new_region.write_chunk(3, 4, nbt_doc(b"small"), timestamp=9)
    assert not mcc.exists()
    assert new_region.read_chunk(3, 4) == nbt_doc(b"small")
    new_region.write_chunk(3, 4, big, compression="none", timestamp=10)
    new_region.delete_chunk(3, 4)
    assert not mcc.exists()
    assert sorted(os.listdir(tmp_path)) == ["r.1.-2.mca"]


def test_big_chunk_in_a_file_without_region_coordinates_is_refused(tmp_path):
    with RegionFile.create(tmp_path / "world.mca") as region:
        with pytest.raises(ValueError, match=re.escape(
                "chunk (0, 0) needs more than 255 sectors and so an external c.X.Z.mcc file")):
            region.write_chunk(0, 0, os.urandom(256 * SECTOR), compression="none")
        assert len(region) == 0
    assert os.listdir(tmp_path) == ["world.mca"]


def test_writing_never_touches_sectors_of_broken_entries(data_dir, tmp_path):
    path = tmp_path / "r.0.0.mca"
    shutil.copyfile(data_dir / "twoolieNBT__regiontest.mca", path)
    original = path.read_bytes()
    with RegionFile(path, "r+") as region:
        before = {c: region.read_chunk(*c) for c in REGIONTEST_GOOD}
        # (12, 0) leaves sector 15, so (4, 0) no longer overlaps anything.
        region.write_chunk(12, 0, nbt_doc(b"moved"), timestamp=1)
        assert region.read_chunk(4, 0)
        # Free: sectors 4, 10-11 and 26 up to the end; sector 30 stays reserved for (15, 0).
        assert region.chunk_info(12, 0).sector == 4
        region.write_chunk(20, 20, nbt_doc(os.urandom(18000)), timestamp=1)
        assert region.chunk_info(20, 20)[2:4] == (31, 5)
        region.write_chunk(21, 20, nbt_doc(os.urandom(6000)), timestamp=1)
        assert region.chunk_info(21, 20)[2:4] == (10, 2)
        for coords, raw in before.items():
            assert region.read_chunk(*coords) == raw
    data = path.read_bytes()
    assert len(data) == 36 * SECTOR
    # Only the rewritten entries' table slots changed; all other sectors are untouched.
    changed = {i for i in range(1024) if data[4 * i : 4 * i + 4] != original[4 * i : 4 * i + 4]}
    assert changed == {12, 20 + 32 * 20, 21 + 32 * 20}
    kept = [s for s in range(2, 27) if s not in (4, 10, 11)]
    assert [data[s * SECTOR : (s + 1) * SECTOR] for s in kept] == [
        original[s * SECTOR : (s + 1) * SECTOR] for s in kept]
    assert data[30 * SECTOR : 31 * SECTOR] == bytes(SECTOR)
    with RegionFile(path) as region:
        problems = {(x, z): str(err) for x, z, err in region.check()}
    assert (4, 0) not in problems and (12, 0) not in problems
    assert problems[(15, 0)].endswith("length is 0")


def test_unpadded_file_is_padded_when_written(data_dir, tmp_path):
    path = tmp_path / "r.0.0.mca"
    source = (data_dir / "QuerzNBT__r.0.0.mca").read_bytes()
    # Its one chunk, (1, 3), fills two sectors and a bit: cut the file right after it.
    sector, count = read_tables(data_dir / "QuerzNBT__r.0.0.mca")[0][1 + 32 * 3]
    length = struct.unpack_from(">I", source, sector * SECTOR)[0]
    path.write_bytes(source[: sector * SECTOR + 4 + length])
    assert os.path.getsize(path) % SECTOR
    with RegionFile(path, "r+") as region:
        raw = region.read_chunk(1, 3)
        region.write_chunk(0, 0, nbt_doc(b"p"), timestamp=1)
        assert region.chunk_info(0, 0).sector == sector + count
        assert region.read_chunk(1, 3) == raw
    assert os.path.getsize(path) == (sector + count + 1) * SECTOR
    with RegionFile(path) as region:
        assert region.read_chunk(1, 3) == raw and region.check() == []


OPERATIONS = st.lists(
    st.tuples(st.integers(0, 5), st.integers(0, 2), st.one_of(st.none(), st.integers(0, 3 * SECTOR))),
    max_size=40,
)


@settings(max_examples=60, deadline=None)
@given(operations=OPERATIONS)
def test_any_sequence_of_writes_keeps_the_file_consistent(operations):
    """Random saves (sizes in bytes) and deletes (None), compared with a plain dict."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "r.0.0.mca")
        model = {}
        with RegionFile.create(path) as region:
            for stamp, (x, z, size) in enumerate(operations, 1):
                if size is None:
                    if (x, z) in model:
                        region.delete_chunk(x, z)
                        del model[(x, z)]
                    continue
                doc = nbt_doc(os.urandom(size))
                region.write_chunk(x, z, doc, compression="none", timestamp=stamp)
                model[(x, z)] = (doc, stamp)
        locs, times = read_tables(path)
        size = os.path.getsize(path)
        assert size % SECTOR == 0
        used = [s for sector, count in locs if count for s in range(sector, sector + count)]
        assert len(used) == len(set(used)) and min(used, default=2) >= 2
        assert max(used, default=1) < size // SECTOR
        with RegionFile(path) as region:
            assert set(region.chunks()) == set(model)
            for (x, z), (doc, stamp) in model.items():
                assert region.read_chunk(x, z) == doc
                assert times[x + 32 * z] == stamp
            assert region.check() == []
        for i, (sector, count) in enumerate(locs):
            if (i % 32, i // 32) not in model:
                assert (sector, count, times[i]) == (0, 0, 0)


# --- the NBT layer -------------------------------------------------------------------


def test_save_chunk_round_trips_real_chunks(data_dir, tmp_path):
    with RegionFile(data_dir / "go-mc__region_r.0.0.mca") as source:
        docs = {c: source.load_chunk(*c) for c in source.chunks()[:20]}
    with RegionFile.create(tmp_path / "r.0.0.mca") as region:
        for (x, z), doc in docs.items():
            region.save_chunk(x, z, doc, timestamp=x + z)
        # Overwrite with a bigger chunk: the first one twice over.
        first, second = list(docs)[:2]
        raw = docs[first].to_nbt(compressed=False)
        bigger = raw[:-1] + raw[3:]  # the root's entries twice over
        region.write_chunk(*first, bigger, timestamp=1)
        region.delete_chunk(*second)
    with RegionFile(tmp_path / "r.0.0.mca") as region:
        assert region.check() == []
        assert region.read_chunk(*first) == bigger
        assert second not in region and len(region) == len(docs) - 1
        for (x, z), doc in list(docs.items())[2:]:
            assert region.load_chunk(x, z) == doc
            assert region.load_chunk(x, z).to_nbt(compressed=False) == doc.to_nbt(compressed=False)
            assert region.timestamp(x, z) == x + z


def test_save_chunk_takes_a_root_tag_and_defaults_the_timestamp(new_region, monkeypatch):
    import quorin_nbt

    doc = quorin_nbt.load(nbt_doc(b"t"), compressed=False)
    monkeypatch.setattr("time.time", lambda: 1_234_567_890.7)
    new_region.save_chunk(0, 0, doc.tag)
    assert new_region.timestamp(0, 0) == 1_234_567_890
    assert new_region.read_chunk(0, 0) == nbt_doc(b"t")
    assert new_region.load_chunk(0, 0) == doc


# --- misuse --------------------------------------------------------------------------

MISUSE = [
    pytest.param(lambda r: r.write_chunk(0, 0, b"", compression="lzma"), ValueError,
                 "compression must be one of 'gzip', 'zlib', 'none', 'lz4', got 'lzma'",
                 id="unknown-compression"),
    pytest.param(lambda r: r.write_chunk(0, 0, b"", compression=2), ValueError,
                 "compression must be one of 'gzip', 'zlib', 'none', 'lz4', got 2",
                 id="compression-number"),
    pytest.param(lambda r: r.write_chunk(0, 0, b"", timestamp=-1), ValueError,
                 "timestamp must be in 0..4294967295, got -1", id="negative-timestamp"),
    pytest.param(lambda r: r.write_chunk(0, 0, b"", timestamp=2**32), ValueError,
                 "timestamp must be in 0..4294967295, got 4294967296", id="big-timestamp"),
    pytest.param(lambda r: r.write_chunk(0, 0, "text"), TypeError,
                 "chunk data must be bytes, got str", id="text-data"),
    pytest.param(lambda r: r.save_chunk(0, 0, 5), TypeError,
                 "save_chunk() expected a NamedTag or a tag, got int", id="not-a-tag"),
    pytest.param(lambda r: r.read_chunk(0.5, 0), TypeError,
                 "chunk coordinates must be integers, got float", id="float-coordinate"),
    pytest.param(lambda r: r.timestamp(0, "1"), TypeError,
                 "chunk coordinates must be integers, got str", id="str-coordinate"),
    pytest.param(lambda r: 5 in r, TypeError, "expected chunk coordinates (x, z), got int",
                 id="contains-int"),
]


@pytest.mark.parametrize(("action", "error", "message"), MISUSE)
def test_misuse_is_refused_and_writes_nothing(new_region, action, error, message):
    with pytest.raises(error, match=re.escape(message)):
        action(new_region)
    assert len(new_region) == 0
    assert os.path.getsize(new_region.path) == 2 * SECTOR


def test_bad_mode_is_refused(tmp_path):
    with pytest.raises(ValueError, match=re.escape("mode must be 'r' or 'r+', got 'w'")):
        RegionFile(build_region(tmp_path / "r.0.0.mca", {}, {}), "w")


def test_read_only_and_closed_files_refuse_writes(tmp_path):
    path = build_region(tmp_path / "r.0.0.mca", {(0, 0): (2, 1)}, {2: GOOD})
    region = RegionFile(path)
    for call in (lambda: region.write_chunk(1, 0, nbt_doc()), lambda: region.delete_chunk(0, 0)):
        with pytest.raises(OSError, match=re.escape(f"{path} is open read-only")):
            call()
    region.close()
    assert region.closed
    region.close()
    for call in (region.chunks, lambda: region.read_chunk(0, 0), lambda: len(region)):
        with pytest.raises(ValueError, match="I/O operation on closed region file"):
            call()


def test_unclosed_region_file_warns(tmp_path):
    path = build_region(tmp_path / "r.0.0.mca", {}, {})
    region = RegionFile(path)
    with pytest.warns(ResourceWarning, match=re.escape(f"unclosed region file {str(path)!r}")):
        region.__del__()
    assert region.closed


def test_region_coordinates_come_from_the_file_name(tmp_path):
    for name, expected in [("r.-3.12.mca", (-3, 12)), ("r.0.0.mcr", (0, 0)),
                           ("x_r.1.1.mca", None), ("r.1.mca", None)]:
        with RegionFile(build_region(tmp_path / name, {}, {})) as region:
            assert region.region == expected, name


# --- the command-line tool -----------------------------------------------------------


def run_cli(*args: object):
    proc = subprocess.run([sys.executable, "-m", "quorin_nbt", *map(str, args)],
                          capture_output=True, timeout=300)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


@pytest.fixture
def cli_region(tmp_path):
    """r.1.0.mca: two good chunks (one in a .mcc file) and one with a bad compression type."""
    path = tmp_path / "r.1.0.mca"
    with RegionFile.create(path) as region:
        region.write_chunk(3, 4, nbt_doc(b"abc", b"Level"), timestamp=1_000_000_000)
        region.write_chunk(0, 0, nbt_doc(os.urandom(256 * SECTOR)), compression="none",
                           timestamp=0)
    with open(path, "r+b") as f:  # a third chunk whose type byte is 9
        f.seek(4 * 5)
        f.write(struct.pack(">I", (5 << 8) | 1))
        f.seek(5 * SECTOR)
        f.write(record(nbt_doc(), 9, compress=False).ljust(SECTOR, b"\0"))
    return path


def test_cli_show_chunk(cli_region):
    import quorin_nbt

    expected = quorin_nbt.load(nbt_doc(b"abc", b"Level"), compressed=False)
    text = '# name: "Level"\n' + expected.tag.to_snbt(indent=2) + "\n"
    for coords in ("3,4", "35,-28"):  # local, and world chunk coordinates
        assert run_cli("show", cli_region, "--chunk", coords) == (0, text, "")
    assert run_cli("show", cli_region, "--chunk", "3,4", "--compact") == (
        0, '# name: "Level"\n' + expected.tag.to_snbt() + "\n", "")


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        pytest.param(["--chunk", "1,1"], 1, "{path}: no chunk (1, 1) in the region file",
                     id="absent"),
        pytest.param(["--chunk", "5,0"], 1, "{path}: chunk (5, 0): unknown compression type 9",
                     id="broken"),
        pytest.param([], 1, "{path}: a region file: choose a chunk with --chunk X,Z",
                     id="no-chunk"),
        pytest.param(["--chunk", "1,1", "--little-endian"], 1,
                     "--little-endian, --big-endian and --header do not apply to --chunk",
                     id="byte-order"),
        pytest.param(["--chunk", "1;1"], 2, "argument --chunk: expected two whole numbers X,Z: "
                     "'1;1'", id="syntax"),
    ],
)
def test_cli_show_chunk_errors(cli_region, args, status, message):
    code, out, err = run_cli("show", cli_region, *args)
    assert (code, out) == (status, "")
    assert err.splitlines()[-1] == "quorin-nbt: " + message.format(path=cli_region)


def test_cli_info_lists_region_chunks(cli_region):
    code, out, err = run_cli("info", cli_region)
    assert (code, err) == (0, "")
    length = len(zlib.compress(nbt_doc(b"abc", b"Level"))) + 1
    assert out.splitlines() == [
        f"file:      {cli_region}",
        "format:    region (Anvil)",
        "region:    1, 0",
        "chunks:    3",
        f"file size: {os.path.getsize(cli_region)} bytes",
        "  chunk      sector sectors   length  compression     timestamp",
        "  (0, 0)          3       1        1  none, .mcc      -",
        "  (5, 0)          5       1       13  unknown (9)     -",
        f"  (3, 4)          2       1{length:>9}  zlib            2001-09-09T01:46:40Z",
    ]


def test_cli_check_goes_chunk_by_chunk(cli_region, data_dir, tmp_path):
    shutil.copyfile(data_dir / "go-mc__poi_r.0.0.mca", tmp_path / "r.0.0.mca")
    (tmp_path / "r.9.9.mca").write_bytes(b"short")
    code, out, err = run_cli("check", "-v", "--no-progress", tmp_path)
    assert code == 1
    assert err.splitlines() == [
        f"quorin-nbt: {cli_region}: chunk (5, 0): unknown compression type 9",
        f"quorin-nbt: {tmp_path / 'r.9.9.mca'}: region file is 5 bytes, shorter than its "
        "8192-byte header",
    ]
    assert out.splitlines() == [
        f"ok: {tmp_path / 'c.32.0.mcc'} (external chunk, checked with its region file)",
        f"ok: {tmp_path / 'r.0.0.mca'} (region, 1 chunk)",
        "checked 4 files: 2 ok, 2 failed",
    ]


@pytest.mark.parametrize("command", [["show", "--chunk", "2,2"], ["check"]])
def test_cli_refuses_a_chunk_inflating_past_max_size(tmp_path, command):
    path = tmp_path / "r.0.0.mca"
    with RegionFile.create(path) as region:
        region.write_chunk(2, 2, nbt_doc(bytes(4 << 20)))
    code, out, err = run_cli(command[0], path, *command[1:], "--max-size", "1M")
    assert code == 1
    assert f"quorin-nbt: {path}: chunk (2, 2): decompressed data exceeds max_decompressed_size" in err
    code, out, err = run_cli(command[0], path, *command[1:])  # the default limit is 1 GiB
    assert (code, err) == (0, "")
