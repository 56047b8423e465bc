"""Region files under hostile and concurrent use: files shrunk under a reader, writers in
several processes, writes interrupted around a .mcc file, crafted headers, inflation bombs."""

from __future__ import annotations

import gzip
import os
import re
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

from quorin_nbt.region import RegionError, RegionFile

SECTOR = 4096
HERE = os.path.dirname(os.path.abspath(__file__))


def nbt_doc(payload: bytes = b"") -> bytes:
    """Uncompressed NBT: a root compound holding one byte array."""
    return (b"\x0a\x00\x00\x07\x00\x01b" + struct.pack(">i", len(payload)) + payload + b"\x00")


def write_header(path, entries: dict[int, tuple[int, int]], sectors: dict[int, bytes],
                 size_sectors: int) -> None:
    data = bytearray(size_sectors * SECTOR)
    for index, (sector, count) in entries.items():
        struct.pack_into(">I", data, 4 * index, (sector << 8) | count)
    for sector, blob in sectors.items():
        data[sector * SECTOR : sector * SECTOR + len(blob)] = blob
    with open(path, "wb") as f:
        f.write(data)


def record(packed: bytes, ctype: int) -> bytes:
    return struct.pack(">IB", len(packed) + 1, ctype) + packed


def run_python(code: str, *args: object, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


# --- a file shrunk under a reader -----------------------------------------------------

SHRINK_READER = """
import os, sys
from quorin_nbt.region import RegionError, RegionFile
path, keep = sys.argv[1], int(sys.argv[2])
with RegionFile(path) as region:
    region.read_chunk(0, 0)
    os.truncate(path, keep)  # as a compacting tool would, behind the reader's back
    for coords in [(1, 0), (0, 0)]:
        try:
            region.read_chunk(*coords)
        except RegionError as exc:
            print(exc.x, exc.z, exc.reason)
        else:
            print("read")
"""


@pytest.mark.parametrize(
    ("keep", "expected"),
    [
        pytest.param(3 * SECTOR + 100, ["1 0 data runs past the end of the file", "read"],
                     id="cut-inside-a-chunk"),
        pytest.param(2 * SECTOR, ["1 0 header runs past the end of the file",
                                  "0 0 header runs past the end of the file"], id="cut-to-header"),
    ],
)
def test_reading_a_file_shrunk_from_outside_is_a_region_error(tmp_path, keep, expected):
    # Run in a child: reading a shrunk mapping kills the process with SIGBUS.
    path = tmp_path / "r.0.0.mca"
    with RegionFile.create(path) as region:
        region.write_chunk(0, 0, nbt_doc(b"a"), timestamp=1)
        region.write_chunk(1, 0, nbt_doc(os.urandom(3 * SECTOR)), compression="none", timestamp=1)
    proc = run_python(SHRINK_READER, path, keep)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == expected


# --- several processes at once ---------------------------------------------------------

WRITER = """
import os, sys
from quorin_nbt.region import RegionFile
path, first, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def doc(x, z, r):
    tag = f"{x},{z},{r};".encode()
    size = (x * 7919 + z * 104729 + r * 15485863) % (3 * 4096)  # sizes vary, so chunks move
    return b"\\x0a\\x00\\x00\\x07\\x00\\x01b" + (len(tag) + size).to_bytes(4, "big") + tag + bytes(size) + b"\\x00"
with open(path + f".ready{first}", "w"):
    pass
while not all(os.path.exists(path + f".ready{n}") for n in (0, 1)):
    pass
with RegionFile(path, "r+") as region:
    for r in range(rounds):
        for i in range(first, 1024, 2 * 8):  # 64 chunks, interleaved with the other writer's
            for j in range(i, i + 8, 2):
                region.write_chunk(j % 32, j // 32, doc(j % 32, j // 32, r), compression="none", timestamp=r)
        if r % 3 == 2:
            region.delete_chunk(first % 32, first // 32)
with open(path + f".done{first}", "w"):
    pass
print("done")
"""

READER = """
import os, sys
from quorin_nbt.region import RegionFile
path = sys.argv[1]
seen = 0
with RegionFile(path) as region:
    while not all(os.path.exists(path + f".done{n}") for n in (0, 1)):
        for x, z in region.chunks():
            try:
                data = region.read_chunk(x, z)
            except KeyError:
                continue  # deleted meanwhile
            tag = data[11 : data.index(b";", 11)].decode()
            assert tag.rsplit(",", 1)[0] == f"{x},{z}", (x, z, data[:40], region.chunk_info(x, z))
            seen += 1
    assert not region.check(), region.check()
print("read", seen > 0)
"""


def test_concurrent_writers_and_a_reader_keep_every_chunk(tmp_path):
    path = tmp_path / "r.0.0.mca"
    RegionFile.create(path).close()
    rounds = 6
    env = dict(os.environ)
    writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), str(path), str(n),
                                 str(rounds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env) for n in (0, 1)]
    reader = run_python(READER, path)
    results = [w.communicate(timeout=300) for w in writers]
    assert [w.returncode for w in writers] == [0, 0], results
    assert results[0][0] == results[1][0] == "done\n"
    assert (reader.returncode, reader.stdout) == (0, "read True\n"), reader.stderr
    expected = {}
    for first in (0, 1):
        for i in range(first, 1024, 16):
            for j in range(i, i + 8, 2):
                expected[(j % 32, j // 32)] = rounds - 1
        if (rounds - 1) % 3 == 2:
            del expected[(first % 32, first // 32)]
    with RegionFile(path) as region:
        assert region.check() == []
        assert set(region.chunks()) == set(expected)
        for (x, z), last in expected.items():
            data = region.read_chunk(x, z)
            assert data[11 : data.index(b";", 11)] == f"{x},{z},{last}".encode()
            assert region.timestamp(x, z) == last
    with open(path, "rb") as f:
        locs = struct.unpack(">1024I", f.read(SECTOR))
    used = [s for loc in locs if loc for s in range((loc >> 8), (loc >> 8) + (loc & 0xFF))]
    assert len(used) == len(set(used))


# --- writes interrupted around a .mcc file -------------------------------------------

BIG = 256 * SECTOR  # more than 255 sectors even stored raw: goes to a .mcc file


def failing(monkeypatch, region, step: str) -> None:
    """Makes one step of the next write raise, as a kill at that point would stop it."""
    def fail(*args, **kwargs):
        raise OSError("killed")

    if step == "stub":
        real = region._write_at
        monkeypatch.setattr(region, "_write_at",
                            lambda pos, data: fail() if pos >= 2 * SECTOR else real(pos, data))
    elif step == "rename":
        monkeypatch.setattr(os, "replace", fail)
    elif step == "entry":
        monkeypatch.setattr(region, "_set_entry", fail)
    elif step == "unlink":
        monkeypatch.setattr(os, "remove", fail)


# (old storage, new storage, failing step, which chunk the file holds afterwards)
INTERRUPTED = [
    pytest.param("zlib-mcc", "zlib-mcc", "stub", "old", id="mcc-to-mcc-before-stub"),
    pytest.param("zlib-mcc", "gzip-mcc", "rename", "old", id="mcc-to-mcc-before-rename"),
    pytest.param("zlib-mcc", "zlib-mcc", "entry", "new", id="mcc-to-mcc-before-entry"),
    pytest.param("zlib-mcc", "gzip-mcc", "entry", "new", id="mcc-to-gzip-mcc-before-entry"),
    pytest.param("gzip-mcc", "none-mcc", "entry", "new", id="mcc-to-raw-mcc-before-entry"),
    pytest.param("none-mcc", "zlib-mcc", "entry", "new", id="raw-mcc-to-mcc-before-entry"),
    pytest.param("zlib", "zlib-mcc", "entry", "old", id="in-file-to-mcc-before-entry"),
    pytest.param("zlib-mcc", "zlib", "entry", "old", id="mcc-to-in-file-before-entry"),
    pytest.param("zlib-mcc", "zlib", "unlink", "new", id="mcc-to-in-file-before-unlink"),
]


def stored(kind: str, payload: bytes) -> tuple[bytes, str]:
    compression = kind.split("-")[0]
    return nbt_doc(os.urandom(BIG) + payload if kind.endswith("mcc") else payload), compression


@pytest.mark.parametrize(("old", "new", "step", "survivor"), INTERRUPTED)
def test_interrupted_rewrite_leaves_the_old_or_the_new_chunk(tmp_path, monkeypatch, old, new,
                                                            step, survivor):
    path = tmp_path / "r.0.0.mca"
    old_doc, old_compression = stored(old, b"old")
    new_doc, new_compression = stored(new, b"new")
    with RegionFile.create(path) as region:
        region.write_chunk(1, 1, old_doc, compression=old_compression, timestamp=1)
        region.write_chunk(2, 2, nbt_doc(b"other"), timestamp=1)
        with monkeypatch.context() as patch:
            failing(patch, region, step)
            with pytest.raises(OSError, match="killed"):
                region.write_chunk(1, 1, new_doc, compression=new_compression, timestamp=2)
    with RegionFile(path) as region:
        assert region.read_chunk(1, 1) == (old_doc if survivor == "old" else new_doc)
        assert region.read_chunk(2, 2) == nbt_doc(b"other")
        assert region.check() == []
    # The next write of the chunk completes the switch and tidies up.
    with RegionFile(path, "r+") as region:
        region.write_chunk(1, 1, new_doc, compression=new_compression, timestamp=3)
        assert region.read_chunk(1, 1) == new_doc
        info = region.chunk_info(1, 1)
        assert (info.external, info.compression, info.timestamp) == (
            new.endswith("mcc"), {"zlib": 2, "gzip": 1, "none": 3}[new_compression], 3)
    names = sorted(os.listdir(tmp_path))
    assert names == (["c.1.1.mcc", "r.0.0.mca"] if new.endswith("mcc") else ["r.0.0.mca"])


def test_delete_removes_the_mcc_only_after_the_entry(tmp_path, monkeypatch):
    path = tmp_path / "r.0.0.mca"
    doc = nbt_doc(os.urandom(BIG))
    with RegionFile.create(path) as region:
        region.write_chunk(1, 1, doc, compression="none", timestamp=1)
        with monkeypatch.context() as patch:
            failing(patch, region, "entry")
            with pytest.raises(OSError, match="killed"):
                region.delete_chunk(1, 1)
        assert region.read_chunk(1, 1) == doc
        region.delete_chunk(1, 1)
    assert os.listdir(tmp_path) == ["r.0.0.mca"]


def test_temporary_mcc_left_by_a_killed_writer_is_removed(tmp_path):
    path = tmp_path / "r.0.0.mca"
    (tmp_path / "c.1.1.mcc.k1ll3d__.tmp").write_bytes(b"half")
    (tmp_path / "c.1.10.mcc.k1ll3d__.tmp").write_bytes(b"another chunk's")
    with RegionFile.create(path) as region:
        region.write_chunk(1, 1, nbt_doc(os.urandom(BIG)), compression="none")
    assert sorted(os.listdir(tmp_path)) == ["c.1.1.mcc", "c.1.10.mcc.k1ll3d__.tmp", "r.0.0.mca"]


# --- crafted headers -------------------------------------------------------------------


def test_entries_past_the_end_do_not_push_saves_out(tmp_path):
    path = tmp_path / "r.0.0.mca"
    good = record(zlib.compress(nbt_doc(b"good")), 2)
    # A chain of 255-sector entries starting just past the end, and one far away.
    entries = {1 + i: (3 + 255 * i, 255) for i in range(40)}
    entries[0], entries[100] = (2, 1), (0xFFFF00, 1)
    write_header(path, entries, {2: good}, 3)
    with RegionFile(path, "r+") as region:
        region.write_chunk(5, 5, nbt_doc(b"new"), timestamp=1)
        # Only the entry just past the end keeps its sectors; the rest are ignored.
        assert region.chunk_info(5, 5).sector == 3 + 255
        assert region.read_chunk(0, 0) == nbt_doc(b"good")
        with pytest.raises(RegionError, match=re.escape("location points past the end")):
            region.read_chunk(100 % 32, 100 // 32)
    assert os.path.getsize(path) == (3 + 255 + 1) * SECTOR


# --- bounded inflation -----------------------------------------------------------------

LIMIT = 1 << 19
ZEROS = nbt_doc(bytes(8 << 20))  # 8 MiB that compress to a few KiB


def lz4_or_skip(data: bytes) -> bytes:
    pytest.importorskip("lz4.block")
    from quorin_nbt._chunk_codecs import lz4_compress

    return lz4_compress(data)


BOMBS = [
    pytest.param(lambda: zlib.compress(ZEROS, 9), 2, id="zlib"),
    pytest.param(lambda: gzip.compress(ZEROS, 9), 1, id="gzip"),
    pytest.param(lambda: gzip.compress(ZEROS[:LIMIT // 2 + 20]) * 2, 1, id="gzip-two-members"),
    pytest.param(lambda: lz4_or_skip(ZEROS), 4, id="lz4"),
    pytest.param(lambda: ZEROS[: LIMIT + 1], 3, id="none"),
]


@pytest.mark.parametrize(("make", "ctype"), BOMBS)
@pytest.mark.parametrize("where", ["in-file", "mcc"])
def test_inflation_stops_at_max_decompressed_size(tmp_path, make, ctype, where):
    packed = make()
    path = tmp_path / "r.0.0.mca"
    if where == "in-file":
        stub = record(packed, ctype)
        write_header(path, {0: (2, -(-len(stub) // SECTOR))}, {2: stub}, 2 + -(-len(stub) // SECTOR))
    else:
        write_header(path, {0: (2, 1)}, {2: struct.pack(">IB", 1, ctype | 0x80)}, 3)
        (tmp_path / "c.0.0.mcc").write_bytes(packed)
    message = f"chunk (0, 0) in {path}: decompressed data exceeds max_decompressed_size ({LIMIT} bytes)"
    with RegionFile(path, max_decompressed_size=LIMIT) as region:
        assert region.max_decompressed_size == LIMIT
        for call in (region.read_chunk, region.load_chunk):
            with pytest.raises(RegionError, match=re.escape(message)):
                call(0, 0)
        assert [str(e) for _, _, e in region.check()] == [message]
    with RegionFile(path) as region:  # no limit by default
        assert region.read_chunk(0, 0) in (ZEROS, ZEROS[: LIMIT + 1],
                                           ZEROS[: LIMIT // 2 + 20] * 2)


def test_chunk_at_the_limit_reads(tmp_path):
    doc = nbt_doc(os.urandom(1000))
    with RegionFile.create(tmp_path / "r.0.0.mca", max_decompressed_size=len(doc)) as region:
        for x, compression in enumerate(["zlib", "gzip", "none"]):
            region.write_chunk(x, 0, doc, compression=compression)
            assert region.read_chunk(x, 0) == doc
    with RegionFile(tmp_path / "r.0.0.mca", max_decompressed_size=len(doc) - 1) as region:
        assert len(region.check()) == 3


def test_oversized_mcc_is_refused_without_reading_it(tmp_path):
    path = tmp_path / "r.0.0.mca"
    write_header(path, {0: (2, 1)}, {2: struct.pack(">IB", 1, 0x82)}, 3)
    (tmp_path / "c.0.0.mcc").write_bytes(zlib.compress(os.urandom(3 * SECTOR)))
    with RegionFile(path, max_decompressed_size=1000) as region:
        with pytest.raises(RegionError, match=re.escape(
                "external chunk file c.0.0.mcc is over 5096 bytes, more than data within "
                "max_decompressed_size (1000 bytes) compresses to")):
            region.read_chunk(0, 0)


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        pytest.param(-1, ValueError, "max_decompressed_size must be at least 0, got -1", id="negative"),
        pytest.param(1.5, TypeError, "max_decompressed_size must be an int or None, got float",
                     id="float"),
        pytest.param(True, TypeError, "max_decompressed_size must be an int or None, got bool",
                     id="bool"),
    ],
)
def test_bad_max_decompressed_size_is_refused(tmp_path, value, error, message):
    path = tmp_path / "r.0.0.mca"
    with pytest.raises(error, match=re.escape(message)):
        RegionFile.create(path, max_decompressed_size=value)
    assert not path.exists()
    path.write_bytes(b"")
    with pytest.raises(error, match=re.escape(message)):
        RegionFile(path, max_decompressed_size=value)
