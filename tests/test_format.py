"""The format layer: NBTFormat and its presets, detect_format, read, read_all and write,
and the UTF-8 string codec, on made documents and on every NBT file of the corpus."""

from __future__ import annotations

import copy
import gzip
import io
import pickle
import struct
import zlib

import pytest

import quorin_nbt as nbt
from quorin_nbt import (
    ByteArrayTag,
    CompoundTag,
    DecompressionLimitError,
    DoubleTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    NamedTag,
    NBTFormat,
    NBTLoadError,
    ShortTag,
    StringTag,
    detect_format,
    read,
    read_all,
    utf8_decoder,
    utf8_encoder,
    write,
)
from test_corpus import ROWS, classify

PRESETS = {
    "java": NBTFormat.JAVA,
    "java-network": NBTFormat.JAVA_NETWORK,
    "bedrock": NBTFormat.BEDROCK,
    "bedrock-level-dat": NBTFormat.BEDROCK_LEVEL_DAT,
    "bedrock-network": NBTFormat.BEDROCK_NETWORK,
}


def sample_tree() -> CompoundTag:
    return CompoundTag(
        {
            "name": StringTag("Steve \u00e9\u2603"),
            "short": ShortTag(-300),
            "int": IntTag(-(2**31)),
            "long": LongTag(2**63 - 1),
            "double": DoubleTag(0.1),
            "bytes": ByteArrayTag([1, -2, 3]),
            "ints": IntArrayTag([0, -1, 2**31 - 1]),
            "longs": LongArrayTag([-(2**63), 5]),
            "list": ListTag([CompoundTag({"Slot": IntTag(3)}), CompoundTag()]),
            "empty": ListTag(),
        }
    )


# ---------------------------------------------------------------------------
# NBTFormat


def test_presets_by_name_and_their_fields():
    assert nbt._format.PRESETS == PRESETS
    assert NBTFormat.JAVA == NBTFormat(compression="gzip", little_endian=False, string_codec="mutf8")
    assert NBTFormat.JAVA_NETWORK.named_root is False and NBTFormat.JAVA_NETWORK.compression == "none"
    assert NBTFormat.BEDROCK.little_endian and NBTFormat.BEDROCK.string_codec == "utf8"
    assert NBTFormat.BEDROCK_LEVEL_DAT.bedrock_header == 10
    assert NBTFormat.BEDROCK_NETWORK.varint
    for name, fmt in PRESETS.items():
        assert fmt.preset == name
    assert NBTFormat.JAVA.replace(compression="none").preset is None


def test_formats_are_immutable_and_hashable():
    with pytest.raises(AttributeError):
        NBTFormat.JAVA.compression = "none"  # type: ignore[misc]
    assert len({NBTFormat.JAVA, NBTFormat(), NBTFormat.BEDROCK}) == 2


@pytest.mark.parametrize(
    ("fields", "error", "message"),
    [
        ({"compression": "lz4"}, ValueError, "compression must be 'gzip', 'zlib' or 'none'"),
        ({"little_endian": 1}, TypeError, "little_endian must be a bool, not int"),
        ({"varint": True}, ValueError, "varint=True needs little_endian=True"),
        ({"bedrock_header": -1}, ValueError, "bedrock_header must be a version from 0 to 4294967295"),
        ({"bedrock_header": 2**32}, ValueError, "bedrock_header must be a version"),
        ({"bedrock_header": True}, TypeError, "bedrock_header must be an int or None"),
        ({"named_root": None}, TypeError, "named_root must be a bool"),
        ({"string_codec": "latin-1"}, ValueError, "string_codec must be 'mutf8' or 'utf8'"),
    ],
)
def test_bad_fields_are_refused(fields, error, message):
    with pytest.raises(error, match=message):
        NBTFormat(**fields)


# ---------------------------------------------------------------------------
# Round trips through every preset and compression


ALL_FORMATS = [
    pytest.param(fmt.replace(compression=c), id=f"{name}-{c}")
    for name, fmt in PRESETS.items()
    for c in ("gzip", "zlib", "none")
]


@pytest.mark.parametrize("fmt", ALL_FORMATS)
def test_write_then_read_gives_the_tree_and_the_bytes_back(fmt):
    name = "" if not fmt.named_root else "root"
    data = write(NamedTag(sample_tree(), name), format=fmt)
    assert detect_format(data) == fmt
    back = read(data)
    assert back.format == fmt
    assert back.tag == sample_tree() and back.name == name
    assert write(back) == data  # the remembered format, byte for byte


@pytest.mark.parametrize("fmt", ALL_FORMATS)
def test_several_roots_read_in_order(fmt):
    roots = [NamedTag(CompoundTag({"i": IntTag(i)}), "" if not fmt.named_root else f"r{i}") for i in range(3)]
    data = write(roots, format=fmt)
    back = read_all(data)
    assert [(r.name, r.tag) for r in back] == [(r.name, r.tag) for r in roots]
    assert write(back) == data
    with pytest.raises(NBTLoadError, match="bytes follow the root tag.*read_all"):
        read(data, fmt)


def test_uncompressed_bytes_equal_to_nbt():
    tree = sample_tree()
    assert write(NamedTag(tree, "x"), format=NBTFormat.JAVA.replace(compression="none")) == tree.to_nbt(
        compressed=False, name="x"
    )
    assert write(NamedTag(tree, "x")) == tree.to_nbt(name="x")  # Java gzip: what save_to writes
    le = NBTFormat.BEDROCK
    assert write(NamedTag(tree, "x"), format=le) == tree.to_nbt(
        compressed=False, little_endian=True, name="x", string_encoder=utf8_encoder
    )


def test_bedrock_header_is_version_and_length():
    data = write(NamedTag(CompoundTag({"a": IntTag(1)})), format=NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=8))
    version, length = struct.unpack_from("<II", data)
    assert (version, length) == (8, len(data) - 8)
    assert read(data).format.bedrock_header == 8


def test_nameless_root_has_no_name_bytes():
    data = write(NamedTag(CompoundTag({"a": IntTag(1)})), format=NBTFormat.JAVA_NETWORK)
    assert data == b"\x0a\x03\x00\x01a\x00\x00\x00\x01\x00"


# ---------------------------------------------------------------------------
# Detection


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param(b"\x0a\x00\x00\x00", NBTFormat.JAVA.replace(compression="none"), id="empty-compound-big-first"),
        pytest.param(b"\x0a\x05\x00hello\x00", NBTFormat.BEDROCK, id="little-endian-name-length"),
        pytest.param(b"\x0a\x00", NBTFormat.JAVA_NETWORK, id="nameless-empty-compound"),
        pytest.param(b"\x08\x00\x00\x00\x02hi", NBTFormat.JAVA.replace(compression="none"), id="string-root"),
    ],
)
def test_detection_of_small_documents(data, expected):
    assert detect_format(data) == expected


@pytest.mark.parametrize(
    ("data", "message"),
    [
        pytest.param(b"", "no data", id="empty"),
        pytest.param(b"\xff\x00\x01", "NBT in no known form; tried big-endian: ", id="bad-tag-id"),
        pytest.param(b"\x0a\x00\x00\x03\x00\x01a\x00", "tried big-endian", id="truncated"),
        pytest.param(
            gzip.compress(b"\xff"), r"the data \(after gzip decompression\) is NBT in no known form", id="gzip-junk"
        ),
        pytest.param(b"\x1f\x8b\x08\x00junk", "corrupt gzip data", id="corrupt-gzip"),
        pytest.param(
            zlib.compress(b"\x0a\x00\x00\x00")[:-3], "zlib data ends before the end of its stream", id="cut-zlib"
        ),
    ],
)
def test_what_matches_no_form_gets_one_error(data, message):
    with pytest.raises(NBTLoadError, match=message):
        detect_format(data)
    with pytest.raises(NBTLoadError, match=message):
        read_all(data)


def test_every_candidate_is_named_in_the_error():
    with pytest.raises(NBTLoadError) as info:
        detect_format(b"\x0a\x00\x00\x03")
    text = str(info.value)
    for label in ("big-endian:", "little-endian:", "nameless root:", "varint:"):
        assert label in text


@pytest.mark.parametrize("compression", ["gzip", "zlib"])
def test_inflation_is_bounded(compression):
    data = write(NamedTag(ByteArrayTag(bytes(100_000))), format=NBTFormat.JAVA.replace(compression=compression))
    for call in (detect_format, read, read_all):
        with pytest.raises(
            DecompressionLimitError, match=f"{compression} data inflates past the limit of 1000 bytes"
        ) as info:
            call(data, max_decompressed_size=1000)
        assert info.value.limit == 1000
    assert read(data, max_decompressed_size=None).tag == ByteArrayTag(bytes(100_000))


def test_zlib_sector_padding_is_ignored_and_other_bytes_refused():
    data = zlib.compress(b"\x0a\x00\x00\x00")
    assert read(data + bytes(100)).format == NBTFormat.JAVA.replace(compression="zlib")
    with pytest.raises(NBTLoadError, match="3 bytes follow the end of the zlib stream"):
        read(data + b"\0xy")


def test_a_nameless_root_is_detected_only_for_containers():
    assert detect_format(b"\x09\x01\x00\x00\x00\x01\x05") == NBTFormat.JAVA_NETWORK  # a list of one byte
    with pytest.raises(NBTLoadError, match="tried big-endian: .*; little-endian: [^;]*; little-endian varint"):
        detect_format(b"\x03\x00\x00\x00\x01")  # a nameless int: not guessed


def test_every_nameless_root_must_be_a_container():
    # An empty compound, then a byte array of two bytes: whole varint roots, but no
    # container after the first (the start of a cut Java document walks like this).
    with pytest.raises(NBTLoadError, match="varint, nameless root: nameless root 2 at byte 2 is tag 7"):
        detect_format(b"\x0a\x00\x07\x04ab")
    roots = [NamedTag(CompoundTag({"a": IntTag(1)}), ""), NamedTag(ListTag([IntTag(2)]), "")]
    assert detect_format(write(roots, format=NBTFormat.JAVA_NETWORK)) == NBTFormat.JAVA_NETWORK


def test_bedrock_header_length_must_match_when_given():
    body = write(NamedTag(CompoundTag()), format=NBTFormat.BEDROCK)
    with pytest.raises(NBTLoadError, match="the Bedrock header gives 99 bytes after it, but 4 follow"):
        read(struct.pack("<II", 10, 99) + body, NBTFormat.BEDROCK_LEVEL_DAT)
    with pytest.raises(NBTLoadError, match="too short for a Bedrock header"):
        read(b"\x0a\x00", NBTFormat.BEDROCK_LEVEL_DAT)


# ---------------------------------------------------------------------------
# Sources and targets


@pytest.fixture
def java_bytes():
    return write(NamedTag(sample_tree(), "root"))


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(lambda b, p: b, id="bytes"),
        pytest.param(lambda b, p: bytearray(b), id="bytearray"),
        pytest.param(lambda b, p: memoryview(b), id="memoryview"),
        pytest.param(lambda b, p: io.BytesIO(b), id="stream"),
        pytest.param(lambda b, p: str(p), id="str-path"),
        pytest.param(lambda b, p: p, id="pathlike"),
    ],
)
def test_every_kind_of_source(tmp_path, java_bytes, wrap):
    path = tmp_path / "level.dat"
    path.write_bytes(java_bytes)
    assert read(wrap(java_bytes, path)).tag == sample_tree()


@pytest.mark.parametrize(
    ("source", "error", "message"),
    [
        (12, TypeError, "source must be a path, a bytes-like object or a binary stream, not int"),
        (io.StringIO("x"), TypeError, "the stream's read\\(\\) returned str"),
    ],
)
def test_bad_sources(source, error, message):
    with pytest.raises(error, match=message):
        read(source)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"format": "pocket"}, ValueError, "unknown format preset 'pocket'"),
        ({"format": 3}, TypeError, "format must be an NBTFormat, a preset name or None"),
        ({"max_decompressed_size": -1}, ValueError, "at least 0"),
        ({"max_decompressed_size": 1.5}, TypeError, "must be an int or None"),
    ],
)
def test_bad_read_options(java_bytes, kwargs, error, message):
    with pytest.raises(error, match=message):
        read(java_bytes, **kwargs)


def test_write_to_a_path_replaces_it_atomically(tmp_path, java_bytes):
    path = tmp_path / "level.dat"
    path.write_bytes(b"old")
    root = read(java_bytes)
    root.tag["name"] = StringTag("Alex")
    assert write(root, path) is None
    assert read(path).tag["name"] == StringTag("Alex")
    assert [p.name for p in tmp_path.iterdir()] == ["level.dat"]  # no temporary file left


def test_write_to_a_stream_and_the_preset_by_name(java_bytes):
    out = io.BytesIO()
    write(read(java_bytes), out, "bedrock")
    assert read(out.getvalue()).format == NBTFormat.BEDROCK


def test_a_record_made_otherwise_is_written_as_java():
    assert NamedTag(IntTag(1), "a").format is None
    assert detect_format(write(NamedTag(IntTag(1), "a"))) == NBTFormat.JAVA
    assert read(write(IntTag(5))).name == ""  # a bare tag gets the empty name


@pytest.mark.parametrize(
    ("tags", "error", "message"),
    [
        ("abc", TypeError, "write\\(\\) needs a NamedTag, a tag or a sequence of NamedTag, not str"),
        ([IntTag(1)], TypeError, "a sequence of NamedTag, found IntTag"),
        ([], ValueError, "at least one root"),
        (NamedTag.__new__(NamedTag), ValueError, "without a tag"),
    ],
)
def test_bad_write_arguments(tags, error, message):
    with pytest.raises(error, match=message):
        write(tags)


# ---------------------------------------------------------------------------
# The UTF-8 codec and the remembered format


def test_utf8_codec_keeps_any_bytes():
    raw = bytes(range(256))
    text = utf8_decoder(raw)
    assert utf8_encoder(text) == raw
    assert utf8_decoder(memoryview(b"abc")) == "abc"
    with pytest.raises(TypeError):
        utf8_encoder(b"abc")


def test_bedrock_strings_with_any_bytes_load_and_save_back():
    # A player record of the game: 8 raw bytes, NUL included, in one string.
    raw = b"\x0a\x00\x00\x08\x02\x00id\x08\x00\x01\x00\xff\xfe\x80\x00ab\x00"
    with pytest.raises(UnicodeDecodeError):
        nbt.load(io.BytesIO(raw), compressed=False, little_endian=True)
    tag = nbt.load(io.BytesIO(raw), compressed=False, little_endian=True, string_decoder=utf8_decoder)
    assert tag.to_nbt(compressed=False, little_endian=True, string_encoder=utf8_encoder) == raw
    assert write(read(raw)) == raw
    assert read(raw).format == NBTFormat.BEDROCK


def test_the_format_survives_copies_and_pickles(java_bytes):
    root = read(java_bytes)
    for back in (copy.copy(root), copy.deepcopy(root), pickle.loads(pickle.dumps(root))):
        assert back.format == NBTFormat.JAVA and back == root
    plain = NamedTag(IntTag(1), "a")
    assert plain.__getstate__() == ("a", IntTag(1))  # records without one pickle as before
    root.format = None
    assert root.format is None


# ---------------------------------------------------------------------------
# The corpus: every NBT file in any of these forms


def nbt_rows():
    for row in ROWS:
        group, _, _ = classify(row)
        if group in ("round-trip", "zlib", "varint"):
            yield pytest.param(row, id=row["file"])


def expected_bytes(raw: bytes, compression: str) -> bytes:
    if compression == "gzip":
        return gzip.decompress(raw)
    if compression == "zlib":
        return zlib.decompress(raw)
    return raw


@pytest.mark.parametrize("row", list(nbt_rows()))
def test_corpus_files_read_without_options_and_write_back(data_dir, row):
    path = data_dir / row["file"]
    roots = read_all(path)
    fmt = roots[0].format
    order = row["byte_order"]
    assert fmt.compression == row["compression"]
    if order == "big":
        assert not fmt.little_endian
    elif order.startswith("little-varint"):
        assert fmt.varint
    elif order.startswith("little (8-byte"):
        assert fmt.bedrock_header is not None
    elif order == "little":
        assert fmt.little_endian and not fmt.varint
    raw = path.read_bytes()
    assert expected_bytes(write(roots), fmt.compression) == expected_bytes(raw, row["compression"])
