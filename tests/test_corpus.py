"""The real-file corpus: every plain or gzip NBT file loads and saves back byte for byte,
and the malformed files fail with the right exception."""

from __future__ import annotations

import gzip
import re
import struct
import zlib

import pytest

from conftest import CORPUS
from quorin_nbt import (
    ByteTag,
    CompoundTag,
    IntTag,
    ListTag,
    NBTLoadError,
    ReadContext,
    StringTag,
    load,
    load_array,
)
from quorin_nbt._compound import CyCompoundTag

BEDROCK_HEADER = 8  # storage version and payload length, both little-endian uint32
DEPTH_MESSAGE = "NBT data is nested deeper than 512 levels"


# Written by tools that leave out the root compound's end marker: the data stops where
# that last 0 byte should be, so they are not complete documents.
UNTERMINATED = {
    "nbtlib__demo.nbt",
    "nbtlib__demo_little.nbt",
    "nbtlib__new_file.nbt",
    "nbtlib__new_file_gzipped_little.nbt",
    "nbtlib__new_structure.nbt",
    "prismarine-nbt__emptyComp.nbt",
}


def classify(row):
    """(group, little_endian values to test, header bytes to skip) for one manifest row."""
    name, compression, order = row["file"], row["compression"], row["byte_order"]
    if row["description"].startswith("MALFORMED") or name == "QuerzNBT__max_depth_reached.dat":
        return "malformed", (False,), 0
    if name in UNTERMINATED:
        return "unterminated", (order == "little",), 0
    if compression.startswith("none (region container"):
        return "region", (False,), 0
    if compression == "zlib":
        return ("zlib" if order == "big" else "zlib-other"), (False,), 0
    if order.startswith("n/a (SNBT"):
        return "snbt", (False, True), 0
    if order.startswith("little-varint"):
        return "varint", (True,), 0
    if order.startswith("little (8-byte Bedrock header"):
        return "round-trip", (True,), BEDROCK_HEADER
    if compression in ("gzip", "none") and order in ("big", "little"):
        return "round-trip", (order == "little",), 0
    if compression == "none" and order.startswith("either"):
        return "round-trip", (False, True), 0
    return "unclassified", (), 0


ROWS = CORPUS.rows
GROUPS: dict[str, list] = {}
for _row in ROWS:
    _group, _orders, _header = classify(_row)
    for _le in _orders:
        _id = _row["file"] if len(_orders) == 1 else f"{_row['file']}-{'little' if _le else 'big'}"
        GROUPS.setdefault(_group, []).append(pytest.param(_row["file"], _le, _header, id=_id))


def params(group):
    # A group without files gives one placeholder, skipped with the reason.
    skip = pytest.mark.skip(reason=f"no file of the {group!r} group in {CORPUS}")
    return GROUPS.get(group) or [pytest.param(None, False, 0, id="no-corpus", marks=skip)]


def plain_bytes(data_dir, name, header):
    """The file's content after removing gzip (with the standard library) and the header."""
    data = (data_dir / name).read_bytes()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if header:
        version, length = struct.unpack("<II", data[:header])
        assert length == len(data) - header, "the Bedrock header gives the payload length"
        data = data[header:]
    return data


def test_every_manifest_row_is_classified(data_dir):
    assert [r["file"] for r in ROWS if classify(r)[0] == "unclassified"] == []


@pytest.mark.parametrize("name, little_endian, header", params("round-trip"))
def test_round_trip_is_byte_exact(data_dir, name, little_endian, header):
    expected = plain_bytes(data_dir, name, header)
    source = expected if header else str(data_dir / name)  # a path exercises the file input
    nt = load(source, little_endian=little_endian)
    assert nt.to_nbt(compressed=False, little_endian=little_endian) == expected


@pytest.mark.parametrize("name, little_endian, header", params("round-trip"))
def test_load_array_consumes_the_file_exactly(data_dir, name, little_endian, header):
    data = plain_bytes(data_dir, name, header)
    rc = ReadContext()
    docs = load_array(data, count=-1, compressed=False, little_endian=little_endian, read_context=rc)
    assert rc.offset == len(data)
    assert len(docs) == 1


@pytest.mark.parametrize("name, little_endian, header", params("unterminated"))
def test_missing_root_end_marker_is_an_end_of_data_error(data_dir, name, little_endian, header):
    data = plain_bytes(data_dir, name, header)
    message = f"unexpected end of data at byte {len(data)}: needed 1 more"
    with pytest.raises(NBTLoadError, match=re.escape(message)):
        load(str(data_dir / name), little_endian=little_endian)
    # With the marker added the file is a complete document and round-trips.
    complete = data + b"\x00"
    nt = load(complete, little_endian=little_endian)
    assert nt.to_nbt(compressed=False, little_endian=little_endian) == complete


@pytest.mark.parametrize("name, little_endian, header", params("zlib"))
def test_zlib_files_are_not_unwrapped_but_their_content_round_trips(data_dir, name, little_endian, header):
    data = (data_dir / name).read_bytes()
    with pytest.raises((NBTLoadError, UnicodeDecodeError)):
        load(data)
    inner = zlib.decompress(data)
    nt = load(inner)
    assert nt.to_nbt(compressed=False) == inner


def region_chunks(data):
    """(index, payload bytes) of every chunk in an Anvil/McRegion file."""
    for index in range(1024):
        loc = int.from_bytes(data[4 * index : 4 * index + 3], "big")
        if loc == 0:
            continue
        start, sectors = loc * 4096, data[4 * index + 3]
        kind = data[start + 4]
        # Some writers store a length one short; read the stream to its own end instead.
        body = data[start + 5 : start + sectors * 4096]
        yield index, zlib.decompressobj({1: 31, 2: 15}[kind]).decompress(body)


@pytest.mark.parametrize("name, little_endian, header", params("region"))
def test_region_chunks_round_trip(data_dir, name, little_endian, header):
    data = (data_dir / name).read_bytes()
    wrong = []
    for index, chunk in region_chunks(data):
        rc = ReadContext()
        nt = load(chunk, read_context=rc)
        if rc.offset != len(chunk) or nt.to_nbt(compressed=False) != chunk:
            wrong.append(index)
    assert wrong == []


MALFORMED = {
    # 0xff: identifier -1, then a name length with no bytes left.
    "QuerzNBT__invalid_compression.dat": (NBTLoadError, "unexpected end of data"),
    # Identifier 0 and a 256-byte name in a 5-byte file.
    "QuerzNBT__invalid_data_tag.dat": (NBTLoadError, "unexpected end of data"),
    "QuerzNBT__max_depth_reached.dat": (NBTLoadError, DEPTH_MESSAGE),
    "libnbtpp__errortest_eof1": (NBTLoadError, "unexpected end of data"),
    "libnbtpp__errortest_eof2": (NBTLoadError, "unexpected end of data"),
    "libnbtpp__errortest_neg_length": (NBTLoadError, "negative"),
    "libnbtpp__errortest_noend": (NBTLoadError, "unexpected end of data"),
    # The CRC check fails, so the gzip bytes themselves are decoded: identifier 31 and
    # a name longer than the file.
    "libnbtpp__bigtest_corrupt.nbt": (NBTLoadError, "unexpected end of data"),
    "libnbtpp__bigtest_eof.nbt": (EOFError, "Compressed file ended before the end-of-stream marker was reached"),
    # zlib framing is not unwrapped: identifier 0x78 and a name longer than the file.
    "libnbtpp__trailing_data.zlib": (NBTLoadError, "unexpected end of data"),
    # The first location entry starts with 00: identifier 0 with a short name.
    "twoolieNBT__regiontest.mca": (NBTLoadError, "Tag 0 does not exist."),
}


@pytest.mark.parametrize("name, little_endian, header", params("malformed"))
def test_malformed_files_raise_the_right_exception(data_dir, name, little_endian, header):
    exc, message = MALFORMED[name]
    with pytest.raises(exc, match=re.escape(message)):
        load(str(data_dir / name), little_endian=little_endian)


@pytest.mark.parametrize(
    "name, little_endian, header", params("snbt") + params("varint") + params("region") + params("zlib") + params("zlib-other")
)
def test_other_files_never_crash_the_loader(data_dir, name, little_endian, header):
    # Not plain NBT in the tested byte order: a clean error (or, by chance, a tag).
    try:
        load(str(data_dir / name), little_endian=little_endian)
    except (NBTLoadError, UnicodeDecodeError, EOFError):
        pass


# ---------------------------------------------------------------------------
# Edits survive a save and a load


def first_list_of_compounds(tag):
    if isinstance(tag, ListTag) and len(tag) and isinstance(tag[0], CyCompoundTag):
        return tag
    children = tag.values() if isinstance(tag, CyCompoundTag) else tag if isinstance(tag, ListTag) else ()
    for child in children:
        found = first_list_of_compounds(child)
        if found is not None:
            return found
    return None


EDITED = [
    pytest.param("nbtlib__bigtest.nbt", False, 0, id="nbtlib__bigtest.nbt"),
    pytest.param("go-mc__player_58f6356e.dat", False, 0, id="go-mc__player_58f6356e.dat"),
    pytest.param("mcstructure__barrel.mcstructure", True, 0, id="mcstructure__barrel.mcstructure"),
    pytest.param("hob__bedrock_level.dat", True, BEDROCK_HEADER, id="hob__bedrock_level.dat"),
    pytest.param("go-mc__block_entities.nbt", False, 0, id="go-mc__block_entities.nbt"),
]


@pytest.mark.parametrize("name, little_endian, header", EDITED)
def test_edits_survive_save_and_load(data_dir, name, little_endian, header):
    nt = load(plain_bytes(data_dir, name, header), little_endian=little_endian)
    root = nt.tag
    original = load(plain_bytes(data_dir, name, header), little_endian=little_endian).tag
    compounds = first_list_of_compounds(root)
    if compounds is not None:
        compounds[0]["qnbt child"] = StringTag("edited ✓")
        compounds.append(CompoundTag({"x": ByteTag(2)}))
    removed = None
    if isinstance(root, CyCompoundTag):
        removed = next(iter(root))
        del root[removed]
        root["qnbt edit"] = CompoundTag({"n": IntTag(42), "l": ListTag([StringTag("a")])})
    assert compounds is not None or removed is not None

    back = load(nt.to_nbt(little_endian=little_endian), little_endian=little_endian)
    assert back.name == nt.name and back.tag == root and back.tag != original
    if compounds is not None:
        again = first_list_of_compounds(back.tag)
        assert again[0]["qnbt child"] == StringTag("edited ✓")
        assert again[len(again) - 1] == CompoundTag({"x": ByteTag(2)})
    if removed is not None:
        assert removed not in back.tag
        assert back.tag["qnbt edit"]["l"][0] == StringTag("a")
