"""Binary loading: input kinds, gzip detection and its inflation limit, the payload
dispatch, ReadContext and the load entry points with their legacy argument forms."""

from __future__ import annotations

import gzip
import inspect
import io
import pickle
import re
import struct
import threading
import tracemalloc
import warnings
import zlib

import mutf8
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorin_nbt
from conftest import run_under_major
from quorin_nbt import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DecompressionLimitError,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    NamedTag,
    NBTLoadError,
    ReadContext,
    ShortTag,
    StringTag,
    _binload,
    load,
    load_array,
    load_many,
    safe_gunzip,
)
from quorin_nbt._binload import _load_one
from quorin_nbt._dtype import DecoderType

# ---------------------------------------------------------------------------
# Hand-made documents (written with struct, independent of the package's writer)


def nbt_str(text: str, le: bool = False) -> bytes:
    raw = mutf8.encode_modified_utf8(text)
    return struct.pack("<H" if le else ">H", len(raw)) + raw


def named(tag_id: int, name: str, payload: bytes, le: bool = False) -> bytes:
    """One named tag: identifier byte, name, payload."""
    return bytes([tag_id & 0xFF]) + nbt_str(name, le) + payload


def every_type_document(le: bool = False) -> bytes:
    """A root compound "root" holding one child of every tag type."""
    e = "<" if le else ">"
    children = [
        (1, "b", struct.pack("b", -5)),
        (2, "s", struct.pack(e + "h", -300)),
        (3, "i", struct.pack(e + "i", 70000)),
        (4, "l", struct.pack(e + "q", -(2**40))),
        (5, "f", struct.pack(e + "f", 1.5)),
        (6, "d", struct.pack(e + "d", -0.25)),
        (7, "ba", struct.pack(e + "i", 3) + bytes([1, 255, 3])),
        (8, "str", nbt_str("héllo", le)),
        (9, "list", bytes([3]) + struct.pack(e + "iii", 2, 1, 2)),
        (10, "comp", named(8, "k", nbt_str("v", le), le) + b"\x00"),
        (11, "ia", struct.pack(e + "iii", 2, -1, 2**31 - 1)),
        (12, "la", struct.pack(e + "iq", 1, 2**63 - 1)),
    ]
    payload = b"".join(named(i, n, p, le) for i, n, p in children) + b"\x00"
    return named(10, "root", payload, le)


def every_type_tree() -> CompoundTag:
    return CompoundTag(
        {
            "b": ByteTag(-5),
            "s": ShortTag(-300),
            "i": IntTag(70000),
            "l": LongTag(-(2**40)),
            "f": FloatTag(1.5),
            "d": DoubleTag(-0.25),
            "ba": ByteArrayTag([1, -1, 3]),
            "str": StringTag("héllo"),
            "list": ListTag([IntTag(1), IntTag(2)]),
            "comp": CompoundTag({"k": StringTag("v")}),
            "ia": IntArrayTag([-1, 2**31 - 1]),
            "la": LongArrayTag([2**63 - 1]),
        }
    )


EXPECTED_CLASSES = {
    "b": ByteTag, "s": ShortTag, "i": IntTag, "l": LongTag, "f": FloatTag, "d": DoubleTag,
    "ba": ByteArrayTag, "str": StringTag, "list": ListTag, "comp": CompoundTag,
    "ia": IntArrayTag, "la": LongArrayTag,
}  # fmt: skip

DOC = every_type_document()
SMALL = named(3, "n", struct.pack(">i", 7))  # an int root
SMALL_LE = named(3, "n", struct.pack("<i", 7), le=True)


def raw(data, **kwargs):
    return load(data, compressed=False, **kwargs)


# ---------------------------------------------------------------------------
# Decoding


def test_every_tag_type_decodes_to_its_class(little_endian):
    nt = raw(every_type_document(little_endian), little_endian=little_endian)
    assert type(nt) is NamedTag and nt.name == "root"
    assert type(nt.tag) is CompoundTag
    assert {k: type(v) for k, v in nt.tag.items()} == EXPECTED_CLASSES
    assert list(nt.tag) == list(EXPECTED_CLASSES)  # file order kept
    assert nt.tag == every_type_tree()


def test_array_and_number_values_are_exact():
    tag = raw(DOC).tag
    assert tag["ba"].np_array.tolist() == [1, -1, 3]
    assert tag["ia"].np_array.tolist() == [-1, 2**31 - 1]
    assert tag["la"].np_array.tolist() == [2**63 - 1]
    assert (int(tag["l"]), float(tag["d"]), tag["str"].py_str) == (-(2**40), -0.25, "héllo")


def pattern(count: int, bits: int) -> list[int]:
    """Distinct values with every byte different, spanning the signed range."""
    return [((i * 0x9E3779B97F4A7C15 + 0x0102030405060708) % (1 << bits)) - (1 << (bits - 1))
            for i in range(count)]  # fmt: skip


# Arrays are copied (and byte-swapped) in bulk, vectorised: the counts cover the empty
# array, odd tails and more than one vector.
@pytest.mark.parametrize("count", [0, 1, 2, 3, 5, 8, 17, 1000])
@pytest.mark.parametrize(
    "tag_id, fmt, bits, cls",
    [
        pytest.param(7, "b", 8, ByteArrayTag, id="byte"),
        pytest.param(11, "i", 32, IntArrayTag, id="int"),
        pytest.param(12, "q", 64, LongArrayTag, id="long"),
    ],
)
def test_arrays_of_any_length_keep_every_value(little_endian, count, tag_id, fmt, bits, cls):
    e = "<" if little_endian else ">"
    values = pattern(count, bits)
    payload = struct.pack(f"{e}i{count}{fmt}", count, *values)
    doc = named(10, "", named(tag_id, "a", payload, little_endian) + b"\x00", little_endian)
    tag = raw(doc, little_endian=little_endian).tag["a"]
    assert type(tag) is cls and tag.np_array.tolist() == values


# Lists read their elements with one reader chosen per list: every element type, with
# enough elements to repeat it.
@pytest.mark.parametrize(
    "tag_id, payloads, expected",
    [
        pytest.param(1, [b"\x05", b"\xff", b"\x00"], [ByteTag(5), ByteTag(-1), ByteTag(0)], id="byte"),
        pytest.param(2, [struct.pack(">h", v) for v in (-300, 2, 1023)],
                     [ShortTag(-300), ShortTag(2), ShortTag(1023)], id="short"),
        pytest.param(3, [struct.pack(">i", v) for v in (70000, -129, 7)],
                     [IntTag(70000), IntTag(-129), IntTag(7)], id="int"),
        pytest.param(4, [struct.pack(">q", v) for v in (-(2**40), 1024, 0)],
                     [LongTag(-(2**40)), LongTag(1024), LongTag(0)], id="long"),
        pytest.param(5, [struct.pack(">f", v) for v in (1.5, -0.0, 3.25)],
                     [FloatTag(1.5), FloatTag(-0.0), FloatTag(3.25)], id="float"),
        pytest.param(6, [struct.pack(">d", v) for v in (-0.25, 1e300, 2.0)],
                     [DoubleTag(-0.25), DoubleTag(1e300), DoubleTag(2.0)], id="double"),
        pytest.param(7, [struct.pack(">i", 1) + b"\x09", struct.pack(">i", 0)],
                     [ByteArrayTag([9]), ByteArrayTag([])], id="byte-array"),
        pytest.param(8, [nbt_str("a"), nbt_str("héllo"), nbt_str("")],
                     [StringTag("a"), StringTag("héllo"), StringTag("")], id="string"),
        pytest.param(9, [b"\x03" + struct.pack(">ii", 1, 4), b"\x00" + struct.pack(">i", 0)],
                     [ListTag([IntTag(4)]), ListTag([])], id="list"),
        pytest.param(10, [named(1, "x", b"\x01") + b"\x00", b"\x00"],
                     [CompoundTag({"x": ByteTag(1)}), CompoundTag()], id="compound"),
        pytest.param(11, [struct.pack(">ii", 1, -5)], [IntArrayTag([-5])], id="int-array"),
        pytest.param(12, [struct.pack(">iq", 1, 2**62), struct.pack(">i", 0)],
                     [LongArrayTag([2**62]), LongArrayTag([])], id="long-array"),
    ],
)  # fmt: skip
def test_lists_of_every_element_type(tag_id, payloads, expected):
    doc = named(9, "", bytes([tag_id]) + struct.pack(">i", len(payloads)) + b"".join(payloads))
    tag = raw(doc).tag
    assert tag.element_tag_id == tag_id
    assert [type(t) for t in tag] == [type(t) for t in expected] and list(tag) == expected


@pytest.mark.parametrize(
    "doc, expected",
    [
        pytest.param(SMALL, IntTag(7), id="int"),
        pytest.param(named(8, "t", nbt_str("x")), StringTag("x"), id="string"),
        pytest.param(named(9, "", b"\x01" + struct.pack(">i", 2) + b"\x05\x06"),
                     ListTag([ByteTag(5), ByteTag(6)]), id="list"),
        pytest.param(named(12, "", struct.pack(">i", 0)), LongArrayTag([]), id="empty-long-array"),
        pytest.param(named(10, "", b"\x00"), CompoundTag(), id="empty-compound"),
    ],
)  # fmt: skip
def test_any_tag_type_can_be_the_root(doc, expected):
    nt = raw(doc)
    assert type(nt.tag) is type(expected) and nt.tag == expected


def test_little_endian_document_reads_like_the_big_endian_one():
    big, little = raw(DOC), raw(every_type_document(True), little_endian=True)
    assert (little.name, little.tag) == (big.name, big.tag)


def test_wrong_byte_order_gives_other_numbers_or_fails():
    assert raw(named(3, "", struct.pack("<i", 7), le=True)).tag == IntTag(0x07000000)
    with pytest.raises(NBTLoadError):
        raw(DOC, little_endian=True)


def test_tree_written_little_endian_reads_back_equal():
    data = NamedTag(every_type_tree(), "root").to_nbt(compressed=False, little_endian=True)
    assert data == every_type_document(True)
    nt = raw(data, little_endian=True)
    assert (nt.name, nt.tag) == ("root", every_type_tree())


UNKNOWN_IDS = [
    pytest.param(0x00, "Tag 0 does not exist.", id="end-marker"),
    pytest.param(0x0D, "Tag 13 does not exist.", id="13"),
    pytest.param(0x1F, "Tag 31 does not exist.", id="31"),
    pytest.param(0x80, "Tag -128 does not exist.", id="0x80"),
    pytest.param(0xFF, "Tag -1 does not exist.", id="0xff"),
]


@pytest.mark.parametrize("tag_id, message", UNKNOWN_IDS)
def test_unknown_root_id_fails_after_the_name_is_read(tag_id, message):
    seen = []

    def decoder(b):
        seen.append(b)
        return b.decode()

    with pytest.raises(NBTLoadError, match=re.escape(message)):
        raw(named(tag_id, "ab", b"payload"), string_decoder=decoder)
    assert seen == [b"ab"]


@pytest.mark.parametrize("tag_id, message", UNKNOWN_IDS[1:])
def test_unknown_child_id_fails_with_the_same_message(tag_id, message):
    doc = named(10, "", named(tag_id, "child", b"") + b"\x00")
    with pytest.raises(NBTLoadError, match=re.escape(message)):
        raw(doc)


def test_unknown_id_with_a_cut_name_reports_the_end_of_data():
    # The name is read before the identifier is checked.
    with pytest.raises(NBTLoadError) as info:
        raw(b"\x0d\x00\x05ab")
    assert "does not exist" not in str(info.value)


def test_every_truncation_raises_load_error(little_endian):
    doc = every_type_document(little_endian)
    wrong = {}
    for n in range(1, len(doc)):
        try:
            raw(doc[:n], little_endian=little_endian)
        except NBTLoadError:
            continue
        except Exception as e:  # noqa: BLE001 - report every other outcome
            wrong[n] = repr(e)
        else:
            wrong[n] = "loaded"
    assert wrong == {}


def test_truncated_gzip_raises_eof_error():
    data = gzip.compress(DOC, mtime=0)
    with pytest.raises(EOFError):
        load(data[:-9])


def test_gzip_without_unwrapping_is_decoded_as_raw_bytes():
    with pytest.raises(NBTLoadError):
        raw(gzip.compress(DOC, mtime=0))


def test_zlib_container_is_never_decompressed():
    with pytest.raises(NBTLoadError):
        load(zlib.compress(DOC))


# ---------------------------------------------------------------------------
# Nesting depth


def nested_compounds(depth: int) -> bytes:
    return b"\x0a\x00\x00" * depth + b"\x00" * depth


def nested_lists(depth: int) -> bytes:
    # Root list, then depth - 1 lists of one list each; the innermost is empty.
    return b"\x09\x00\x00" + b"\x09\x00\x00\x00\x01" * (depth - 1) + b"\x01\x00\x00\x00\x00"


DEPTH_MESSAGE = "NBT data is nested deeper than 512 levels"


@pytest.mark.parametrize("make", [nested_compounds, nested_lists], ids=["compounds", "lists"])
def test_512_levels_load_and_513_are_refused(make):
    nt = raw(make(512))
    assert nt.tag is not None
    with pytest.raises(NBTLoadError, match=re.escape(DEPTH_MESSAGE)):
        raw(make(513))


def test_very_deep_input_is_refused_without_exhausting_the_stack():
    with pytest.raises(NBTLoadError, match=re.escape(DEPTH_MESSAGE)):
        raw(nested_lists(200_000))


def test_depth_is_released_between_documents_of_one_buffer():
    docs = load_array(nested_compounds(400) + nested_lists(400), count=-1, compressed=False)
    assert [type(nt.tag) for nt in docs] == [CompoundTag, ListTag]


# ---------------------------------------------------------------------------
# String decoder


def test_custom_decoder_sees_only_names_and_strings():
    seen = []

    def upper(b):
        seen.append(b)
        return mutf8.decode_modified_utf8(b).upper()

    nt = raw(DOC, string_decoder=upper)
    assert nt.name == "ROOT"
    assert nt.tag["STR"] == StringTag("HÉLLO")
    assert nt.tag["COMP"]["K"] == StringTag("V")
    names = [b"root", b"b", b"s", b"i", b"l", b"f", b"d", b"ba", b"str", "héllo".encode(),
             b"list", b"comp", b"k", b"v", b"ia", b"la"]  # fmt: skip
    assert seen == names


def test_decoder_error_propagates_unchanged():
    class Boom(Exception):
        pass

    def decoder(b):
        raise Boom(b)

    with pytest.raises(Boom):
        raw(SMALL, string_decoder=decoder)


def test_root_name_must_decode_to_str():
    with pytest.raises(TypeError, match=re.escape("Expected str, got bytes")):
        raw(SMALL, string_decoder=lambda b: b)


class SubStr(str):
    pass


def sub_for_marked(b: bytes):
    """The default decoding, as a str subclass for texts that start with "sub"."""
    text = mutf8.decode_modified_utf8(b)
    return SubStr(text) if text.startswith("sub") else text


# Names and keys that are not exact str take the checked paths, with their errors.
@pytest.mark.parametrize(
    "doc, decoder, message",
    [
        pytest.param(named(10, "sub", b"\x00"), sub_for_marked,
                     "Argument 'name' has incorrect type (expected str, got SubStr)", id="root-name-subclass"),
        pytest.param(named(1, "n", b"\x05"), lambda b: None,
                     "Argument 'name' has incorrect type (expected str, got NoneType)", id="root-name-none"),
        pytest.param(named(10, "", named(1, "subk", b"\x05") + b"\x00"), sub_for_marked,
                     "Argument 'key' has incorrect type (expected str, got SubStr)", id="key-subclass"),
    ],
)  # fmt: skip
def test_names_and_keys_must_decode_to_exact_str(doc, decoder, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        raw(doc, string_decoder=decoder)


@pytest.mark.parametrize(
    "name_bytes, text",
    [
        pytest.param(b"plain", "plain", id="ascii"),
        pytest.param(b"\xc0\x80", "\x00", id="mutf8-nul"),
        pytest.param(b"\xed\xa0\xbd\xed\xb8\x88", "\U0001f608", id="surrogate-pair"),
        pytest.param("日本".encode(), "日本", id="three-byte"),
    ],
)
def test_default_decoder_is_modified_utf8(name_bytes, text):
    doc = b"\x01" + struct.pack(">H", len(name_bytes)) + name_bytes + b"\x01"
    assert raw(doc).name == text


def test_default_decoder_is_bound_once_at_import(monkeypatch):
    assert _binload.decode_modified_utf8 is mutf8.decode_modified_utf8
    for fn in (load, load_array, load_many, _load_one):
        assert fn.__kwdefaults__["string_decoder"] is mutf8.decode_modified_utf8
    monkeypatch.setattr(_binload, "decode_modified_utf8", lambda b: "replaced")
    assert raw(SMALL).name == "n"


def text_document(raw_texts: list[bytes]) -> bytes:
    """A root compound with each raw text as a key and as the value under that key."""
    children = b"".join(
        b"\x08" + struct.pack(">H", len(t)) + t + struct.pack(">H", len(t)) + t for t in raw_texts
    )
    return b"\x0a\x00\x00" + children + b"\x00"


def load_outcome(data: bytes, **kwargs):
    """The loaded (key, value) pairs, or the type and message of the error."""
    try:
        nt = raw(data, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the comparison is the point
        return type(exc), str(exc)
    return [(k, v.py_str) for k, v in nt.tag.items()]


def same_as_the_decoder_called(data: bytes):
    """The default decoder's fast path gives what calling the decoder itself gives."""
    slow = load_outcome(data, string_decoder=lambda b: mutf8.decode_modified_utf8(b))
    assert load_outcome(data) == slow
    return slow


# The short-text path tests 8 bytes at a time with an overlapping last word, 4 bytes at
# a time below 8 and byte by byte below 4: a byte that is not plain ASCII must be seen
# in every position of every one of those shapes.
@pytest.mark.parametrize("length", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 63, 64, 65, 200])
@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(b"\x00", id="nul"),
        pytest.param(b"\x80", id="continuation"),
        pytest.param(b"\xff", id="ff"),
        pytest.param(b"\x7f", id="del-is-plain"),
    ],
)
def test_default_decoder_fast_path_sees_every_byte(length, bad):
    texts = []
    for pos in sorted({0, length // 2, length - 1}):
        t = bytearray(b"k" * length)
        t[pos : pos + 1] = bad
        texts.append(b"%d:" % pos + bytes(t))
    for t in texts:
        result = same_as_the_decoder_called(text_document([t]))
        if bad == b"\x7f":
            assert result == [(t.decode(), t.decode())]


@pytest.mark.parametrize(
    "texts",
    [
        pytest.param([b"", b"a", b"ab", b"abc"], id="shortest"),
        # Equal first and last words, different middle: the cache must compare them all.
        pytest.param([b"a" * 8 + b"x" + b"a" * 8, b"a" * 8 + b"y" + b"a" * 8], id="middle-differs"),
        pytest.param([b"abcdefgh" * 8, b"abcdefgh" * 7 + b"abcdefgX"], id="last-of-64-differs"),
        pytest.param([b"abcd" + b"e" * 60 + b"!", b"abcd" + b"e" * 61], id="just-over-the-cache"),
        pytest.param(["héllo".encode(), b"hello"], id="non-ascii-beside-ascii"),
    ],
)
def test_texts_that_differ_little_load_apart(texts):
    result = same_as_the_decoder_called(text_document(texts))
    assert result == [(t.decode(), t.decode()) for t in texts]


@settings(max_examples=200, deadline=None)
@given(st.lists(st.binary(max_size=80).map(lambda b: bytes(c % 0x81 for c in b)), max_size=6))
def test_default_decoder_fast_path_matches_the_decoder(texts):
    same_as_the_decoder_called(text_document(texts))


BMP_TEXT = "".join(chr(c) for c in range(1, 0x10000) if not 0xD800 <= c < 0xE000)


def encodings_of(text: str) -> list[bytes]:
    return [text.encode("utf-8"), mutf8.encode_modified_utf8(text)]


# Non-ASCII texts the default decoder would decode: every BMP character in both
# encodings, astral characters (a surrogate pair in modified UTF-8, 4 bytes in UTF-8),
# NUL both ways, overlong forms and sequences cut short.
@pytest.mark.parametrize(
    "raw_text",
    [pytest.param(r, id=f"bmp-{i // 2}-{'utf8' if i % 2 == 0 else 'mutf8'}")
     for i, r in enumerate(e for k in range(0, len(BMP_TEXT), 8000)
                           for e in encodings_of(BMP_TEXT[k:k + 8000]))]
    + [
        pytest.param("é😀x".encode(), id="astral-utf8"),
        pytest.param(mutf8.encode_modified_utf8("é😀x"), id="astral-surrogate-pair"),
        pytest.param(b"a\xc0\x80b", id="nul-two-bytes"),
        pytest.param(b"\xc3\xa9\x00", id="raw-nul"),
        pytest.param(b"\xc1\x81", id="overlong"),
        pytest.param(b"\xed\xa0\x80", id="lone-surrogate"),
        pytest.param(b"\xe6\x97", id="cut-three-byte"),
        pytest.param(b"\xc3", id="cut-two-byte"),
        pytest.param(b"\xff\xfe", id="invalid-bytes"),
    ],
)  # fmt: skip
def test_default_decoder_on_non_ascii_matches_the_decoder(raw_text):
    same_as_the_decoder_called(text_document([raw_text]))


@settings(max_examples=200, deadline=None)
@given(st.text(max_size=40), st.sampled_from(["utf-8", "mutf-8"]), st.integers(0, 3))
def test_default_decoder_on_any_text_matches_the_decoder(text, encoding, cut):
    raw = text.encode("utf-8") if encoding == "utf-8" else mutf8.encode_modified_utf8(text)
    same_as_the_decoder_called(text_document([raw, raw[: max(0, len(raw) - cut)]]))


# ---------------------------------------------------------------------------
# Inputs


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class BytearrayStream:
    def read(self):
        return bytearray(SMALL)


def interleaved(data: bytes) -> bytes:
    return bytes(x for b in data for x in (b, 0))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: d, id="bytes"),
        pytest.param(BytesSub, id="bytes-subclass"),
        pytest.param(memoryview, id="memoryview"),
        pytest.param(lambda d: memoryview(bytearray(d)), id="memoryview-of-bytearray"),
        pytest.param(lambda d: memoryview(interleaved(d))[::2], id="strided-memoryview"),
        pytest.param(io.BytesIO, id="binary-stream"),
    ],
)
@pytest.mark.parametrize("compressed", [False, True], ids=["raw", "gzip"])
def test_input_kinds(make, compressed):
    data = gzip.compress(DOC, mtime=0) if compressed else DOC
    nt = load(make(data))
    assert (nt.name, nt.tag) == ("root", every_type_tree())


@pytest.mark.parametrize("as_path", [str, StrSub], ids=["str", "str-subclass"])
def test_path_input(tmp_path, as_path):
    path = tmp_path / "doc.nbt"
    path.write_bytes(gzip.compress(DOC, mtime=0))
    assert load(as_path(path)).tag == every_type_tree()


def test_stream_is_left_where_read_left_it():
    stream = io.BytesIO(DOC + b"tail")
    load(stream)
    assert stream.tell() == len(DOC) + 4 and not stream.closed


def test_stream_returning_a_bytes_subclass_is_accepted():
    class Stream:
        def read(self):
            return BytesSub(SMALL)

    assert raw(Stream()).tag == IntTag(7)


@pytest.mark.parametrize(
    "make_input, message",
    [
        pytest.param(lambda tmp: str(tmp / "missing.nbt"), "There is no file at {tmp}/missing.nbt",
                     id="missing-file"),
        pytest.param(lambda tmp: str(tmp), "There is no file at {tmp}", id="directory"),
        pytest.param(lambda tmp: tmp / "doc.nbt", "buffer did not have a read method.", id="pathlib"),
        pytest.param(lambda tmp: bytearray(SMALL), "buffer did not have a read method.", id="bytearray"),
        pytest.param(lambda tmp: None, "buffer did not have a read method.", id="none"),
        pytest.param(lambda tmp: 5, "buffer did not have a read method.", id="int"),
        pytest.param(lambda tmp: io.StringIO("abc"),
                     "buffer.read() must return a bytes object. Got <class 'str'> instead.", id="text-stream"),
        pytest.param(lambda tmp: BytearrayStream(),
                     "buffer.read() must return a bytes object. Got <class 'bytearray'> instead.",
                     id="read-returns-bytearray"),
    ],
)  # fmt: skip
def test_refused_inputs(tmp_path, make_input, message):
    (tmp_path / "doc.nbt").write_bytes(SMALL)
    with pytest.raises(NBTLoadError, match=re.escape(message.format(tmp=tmp_path))):
        load(make_input(tmp_path))


def test_text_mode_file_is_refused(tmp_path):
    path = tmp_path / "doc.txt"
    path.write_text("not nbt")
    with open(path) as f, pytest.raises(NBTLoadError, match=re.escape("Got <class 'str'> instead.")):
        load(f)


def test_errors_of_the_stream_propagate_unchanged():
    class Boom(Exception):
        pass

    class Failing:
        def read(self):
            raise Boom("read failed")

    class BadAttribute:
        @property
        def read(self):
            raise Boom("lookup failed")

    with pytest.raises(Boom, match="read failed"):
        load(Failing())
    with pytest.raises(Boom, match="lookup failed"):  # hasattr only hides AttributeError
        load(BadAttribute())


def test_read_attribute_raising_attribute_error_counts_as_missing():
    class NoRead:
        @property
        def read(self):
            raise AttributeError("read")

    with pytest.raises(NBTLoadError, match=re.escape("buffer did not have a read method.")):
        load(NoRead())


def test_empty_input_is_an_eof_error_only_for_a_single_load():
    with pytest.raises(EOFError, match=re.escape("buffer is empty")):
        load(b"")
    with pytest.raises(EOFError, match=re.escape("buffer is empty")):
        load(gzip.compress(b"", mtime=0))  # checked after decompression
    assert load_array(b"", count=-1) == []


# ---------------------------------------------------------------------------
# safe_gunzip


def gzip_member(payload: bytes, *, flags: int = 0, method: int = 8, extra: bytes = b"") -> bytes:
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = deflate.compress(payload) + deflate.flush()
    header = b"\x1f\x8b" + bytes([method, flags]) + b"\x00" * 4 + b"\x00\xff" + extra
    return header + body + struct.pack("<II", zlib.crc32(payload), len(payload))


PAYLOAD = b"payload " * 50
MEMBER = gzip_member(PAYLOAD)
SAME = object()  # the input object itself comes back

GUNZIP_CASES = [
    pytest.param(b"", SAME, id="empty"),
    pytest.param(b"\x1f", SAME, id="1f-alone"),
    pytest.param(b"\x1f\x8b", EOFError, id="signature-alone"),
    pytest.param(b"\x1f\x8c" + MEMBER[2:], SAME, id="other-second-byte"),
    pytest.param(DOC, SAME, id="not-gzip"),
    pytest.param(MEMBER, PAYLOAD, id="member"),
    pytest.param(gzip_member(b""), b"", id="empty-member"),
    pytest.param(MEMBER + gzip_member(b"second"), PAYLOAD + b"second", id="two-members"),
    pytest.param(MEMBER + b"\x00" * 7, PAYLOAD, id="zero-padding"),
    pytest.param(MEMBER + b"garbage", SAME, id="trailing-garbage"),
    pytest.param(gzip_member(PAYLOAD, method=7), SAME, id="method-not-deflate"),
    pytest.param(MEMBER[:-12], EOFError, id="cut-in-deflate-data"),
    pytest.param(MEMBER[:-4], EOFError, id="cut-in-trailer"),
    pytest.param(MEMBER[:7], EOFError, id="cut-in-header"),
    pytest.param(MEMBER[:-8] + b"\x00\x00\x00\x00" + MEMBER[-4:], SAME, id="bad-crc"),
    pytest.param(MEMBER[:-4] + b"\x01\x00\x00\x00", SAME, id="bad-length"),
    pytest.param(MEMBER[:10] + b"\xff\xff\xff" + MEMBER[13:], SAME, id="corrupt-deflate"),
    pytest.param(gzip_member(PAYLOAD, flags=0x08, extra=b"name.nbt\x00"), PAYLOAD, id="fname"),
    pytest.param(gzip_member(PAYLOAD, flags=0x1E, extra=b"\x03\x00abcname\x00comment\x00\x12\x34"),
                 PAYLOAD, id="fextra-fname-fcomment-fhcrc"),
    pytest.param(gzip_member(PAYLOAD, flags=0xE0), PAYLOAD, id="reserved-flags-ignored"),
    pytest.param(b"\x1f\x8b\x08\x08" + b"\x00" * 4 + b"\x00\xffunterminated", EOFError, id="fname-runs-to-the-end"),
    pytest.param(gzip_member(bytes(3_000_000)) + gzip_member(b"tail"), bytes(3_000_000) + b"tail",
                 id="large-first-member"),
    pytest.param(MEMBER + b"\x00" * 200_000, PAYLOAD, id="long-zero-padding"),
    pytest.param(MEMBER + b"\x00\x00\x1f", SAME, id="padding-then-stray-byte"),
]  # fmt: skip


def stdlib_gunzip(data):
    """The documented behaviour, written with the standard library."""
    if data[:2] != b"\x1f\x8b":
        return data
    try:
        return gzip.GzipFile(fileobj=io.BytesIO(data)).read()
    except (OSError, zlib.error):
        return data


def outcome(fn, data):
    try:
        result = fn(data)
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return SAME if result is data else result


@pytest.mark.parametrize("data, expected", GUNZIP_CASES)
def test_safe_gunzip(data, expected):
    got = outcome(safe_gunzip, data)
    if isinstance(expected, type):
        assert got[0] is expected
    else:
        assert got is SAME if expected is SAME else got == expected
    assert got == outcome(stdlib_gunzip, data)


DAMAGE_BASES = [
    MEMBER,
    MEMBER + gzip_member(b"second" * 100),
    gzip_member(bytes(range(256)) * 12, flags=0x1E, extra=b"\x01\x00Xnm\x00c\x00\xaa\xbb") + b"\x00" * 3,
]


@settings(max_examples=400, deadline=None, derandomize=True)
@given(st.sampled_from(DAMAGE_BASES), st.data())
def test_safe_gunzip_matches_the_standard_library_on_damaged_streams(base, data):
    damaged = bytearray(base)
    kind = data.draw(st.sampled_from(["cut", "overwrite", "append", "drop"]))
    if kind == "cut":
        del damaged[data.draw(st.integers(0, len(damaged))) :]
    elif kind == "overwrite":
        for _ in range(data.draw(st.integers(1, 3))):
            damaged[data.draw(st.integers(0, len(damaged) - 1))] = data.draw(st.integers(0, 255))
    elif kind == "append":
        damaged += data.draw(st.binary(min_size=1, max_size=6))
    else:
        start = data.draw(st.integers(2, len(damaged) - 1))
        del damaged[start : start + data.draw(st.integers(1, 40))]
    damaged = bytes(damaged)
    assert outcome(safe_gunzip, damaged) == outcome(stdlib_gunzip, damaged)


def test_safe_gunzip_keeps_a_bytes_subclass_as_is():
    data = BytesSub(b"\x1f")
    assert safe_gunzip(data=data) is data
    assert safe_gunzip(BytesSub(MEMBER)) == PAYLOAD


@pytest.mark.parametrize("arg", [None, bytearray(MEMBER), memoryview(MEMBER), "text"])
def test_safe_gunzip_takes_only_bytes(arg):
    expected = f"Argument 'data' has incorrect type (expected bytes, got {type(arg).__name__})"
    with pytest.raises(TypeError, match=re.escape(expected)):
        safe_gunzip(arg)


def test_safe_gunzip_arity():
    with pytest.raises(TypeError):
        safe_gunzip()
    with pytest.raises(TypeError):
        safe_gunzip(b"", b"")


def test_gzip_and_plain_input_load_the_same():
    for data in (gzip.compress(DOC, mtime=0), DOC):
        nt = load(data)
        assert (nt.name, nt.tag) == ("root", every_type_tree())


# ---------------------------------------------------------------------------
# max_decompressed_size: the bound on what gzip input inflates to

MIB = 1 << 20


def limit_message(limit: int) -> str:
    return f"gzip data inflates past the limit of {limit} bytes (max_decompressed_size)"


def stdlib_gunzip_bounded(data, limit):
    """The bounded behaviour, written with the standard library: GzipFile read in pieces
    (of at most 64 MiB: read(n) allocates n bytes) that stop one byte past the limit."""
    if limit is None:
        return stdlib_gunzip(data)
    if data[:2] != b"\x1f\x8b":
        return data
    out = b""
    try:
        with gzip.GzipFile(fileobj=io.BytesIO(data)) as f:
            while piece := f.read(min(limit + 1 - len(out), 64 * MIB)):
                out += piece
                if len(out) > limit:
                    raise DecompressionLimitError(limit_message(limit), limit)
    except (OSError, zlib.error):
        return data
    return out


BOMB = gzip_member(bytes(8 * MIB))  # 8 KiB that inflate to 8 MiB; its trailer tells the truth
# A fixed-Huffman block of zeros cut after 7 bytes: shorter than any complete member, so
# only the standard library reads it; it yields about 800 bytes, then EOFError.
_FIXED = zlib.compressobj(9, zlib.DEFLATED, -15, 9, zlib.Z_FIXED)
SHORT_CUT_BOMB = gzip_member(b"")[:10] + (_FIXED.compress(bytes(100_000)) + _FIXED.flush())[:7]

BOMBS = [
    pytest.param(BOMB, MIB, id="member"),
    pytest.param(BOMB + b"garbage", MIB, id="trailing-garbage"),
    pytest.param(BOMB[:-20], MIB, id="cut-in-deflate-data"),
    pytest.param(BOMB[:-8] + b"\x00" * 4 + BOMB[-4:], MIB, id="bad-crc"),
    pytest.param(BOMB + b"\x00" * 9, MIB, id="padded"),
    pytest.param(gzip_member(bytes(600 << 10)) * 2, MIB, id="members-under-the-limit-each"),
    pytest.param(MEMBER + BOMB, MIB, id="bomb-as-second-member"),
    pytest.param(gzip_member(b"x"), 0, id="one-byte-past-zero"),
    pytest.param(SHORT_CUT_BOMB, 500, id="short-cut-stream-standard-library"),
]  # fmt: skip


@pytest.mark.parametrize("data, limit", BOMBS)
def test_gzip_bombs_stop_at_the_limit(data, limit):
    with pytest.raises(DecompressionLimitError, match=re.escape(limit_message(limit))) as caught:
        safe_gunzip(data, max_decompressed_size=limit)
    assert caught.value.limit == limit
    assert outcome(lambda d: stdlib_gunzip_bounded(d, limit), data) == (
        DecompressionLimitError, limit_message(limit))


@pytest.mark.parametrize("data, limit", BOMBS)
def test_gzip_bombs_allocate_no_more_than_the_limit(data, limit):
    tracemalloc.start()
    try:
        with pytest.raises(DecompressionLimitError):
            safe_gunzip(data, max_decompressed_size=limit)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < limit + len(data) + 256 * 1024


def check_bounded(data, limit):
    """safe_gunzip under `limit` against its result without one."""
    bounded = outcome(lambda d: safe_gunzip(d, max_decompressed_size=limit), data)
    today = outcome(safe_gunzip, data)
    past = (DecompressionLimitError, limit_message(limit))
    if isinstance(today, bytes):
        assert bounded == (today if len(today) <= limit else past), limit
    elif limit >= 1032 * len(data):  # past what deflate can expand to: never reached
        assert bounded == today, limit
    else:  # damaged: the damage or the limit, whichever the reader meets first
        assert bounded in (today, past), limit


@pytest.mark.parametrize("data, expected", GUNZIP_CASES)
def test_safe_gunzip_under_a_limit(data, expected):
    size = len(expected) if isinstance(expected, bytes) else 0
    for limit in sorted({0, 1, max(size - 1, 0), size, size + 1, 1 << 62, 1 << 80}):
        check_bounded(data, limit)
    assert outcome(lambda d: safe_gunzip(d, max_decompressed_size=None), data) == outcome(safe_gunzip, data)


@settings(max_examples=300, deadline=None, derandomize=True)
@given(st.sampled_from(DAMAGE_BASES + [BOMB]), st.data())
def test_safe_gunzip_under_a_limit_on_damaged_streams(base, data):
    damaged = bytearray(base)
    kind = data.draw(st.sampled_from(["cut", "overwrite", "append"]))
    if kind == "cut":
        del damaged[data.draw(st.integers(0, len(damaged))) :]
    elif kind == "overwrite":
        damaged[data.draw(st.integers(0, len(damaged) - 1))] = data.draw(st.integers(0, 255))
    else:
        damaged += data.draw(st.binary(min_size=1, max_size=6))
    check_bounded(bytes(damaged), data.draw(st.sampled_from([0, 100, 400, 3072, 5000, MIB, 1 << 40])))


def test_a_limit_equal_to_the_content_of_several_members_loads():
    data = gzip_member(bytes(600 << 10)) + b"\x00" * 3 + gzip_member(b"tail")
    assert safe_gunzip(data, max_decompressed_size=(600 << 10) + 4) == bytes(600 << 10) + b"tail"
    with pytest.raises(DecompressionLimitError):
        safe_gunzip(data, max_decompressed_size=(600 << 10) + 3)


def test_an_integer_like_limit_is_taken():
    assert safe_gunzip(MEMBER, max_decompressed_size=np.int64(len(PAYLOAD))) == PAYLOAD


def test_the_limit_does_not_touch_raw_input():
    assert load(DOC, max_decompressed_size=0).name == "root"
    unwrapped = outcome(lambda d: load(d, compressed=False), BOMB)
    assert outcome(lambda d: load(d, compressed=False, max_decompressed_size=0), BOMB) == unwrapped


DOC_GZ = gzip.compress(DOC, mtime=0)
BIG_DOC = named(7, "root", struct.pack(">i", 8 * MIB) + bytes(8 * MIB))
BIG_DOC_GZ = gzip.compress(BIG_DOC, mtime=0)

INPUT_KINDS = [
    pytest.param(lambda data, tmp_path: data, id="bytes"),
    pytest.param(lambda data, tmp_path: memoryview(data), id="memoryview"),
    pytest.param(lambda data, tmp_path: io.BytesIO(data), id="stream"),
    pytest.param(lambda data, tmp_path: (tmp_path / "doc.dat").write_bytes(data) and str(tmp_path / "doc.dat"),
                 id="path"),
]  # fmt: skip


def load_quietly(fn, source, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        result = fn(source, **kwargs)
    return result if isinstance(result, NamedTag) else result[0]


LOADERS = [
    pytest.param(load, id="load"),
    pytest.param(lambda src, **kw: load(src, count=1, **kw), id="load-count"),
    pytest.param(load_array, id="load_array"),
    pytest.param(load_many, id="load_many"),
    pytest.param(_load_one, id="_load_one"),
]


@pytest.mark.parametrize("make", INPUT_KINDS)
@pytest.mark.parametrize("fn", LOADERS)
def test_loaders_stop_at_the_limit(fn, make, tmp_path):
    with pytest.raises(DecompressionLimitError, match=re.escape(limit_message(MIB))):
        load_quietly(fn, make(BIG_DOC_GZ, tmp_path), max_decompressed_size=MIB)
    nt = load_quietly(fn, make(BIG_DOC_GZ, tmp_path), max_decompressed_size=len(BIG_DOC))
    assert nt.name == "root" and len(nt.tag) == 8 * MIB


@pytest.mark.parametrize("fn", LOADERS)
@pytest.mark.parametrize("limit", [None, len(DOC), 1 << 80])
def test_loaders_under_a_limit_give_todays_result(fn, limit):
    rc = ReadContext()
    nt = load_quietly(fn, DOC_GZ, max_decompressed_size=limit, read_context=rc)
    assert (nt.name, nt.tag, rc.offset) == ("root", every_type_tree(), len(DOC))


def test_limit_on_an_empty_gzip_member_keeps_the_empty_buffer_error():
    with pytest.raises(EOFError, match=re.escape("buffer is empty")):
        load(gzip.compress(b"", mtime=0), max_decompressed_size=0)


BAD_LIMITS = [
    pytest.param(-1, ValueError, "max_decompressed_size must be None or at least 0, not -1", id="negative"),
    pytest.param(-(1 << 70), ValueError, f"max_decompressed_size must be None or at least 0, not {-(1 << 70)}",
                 id="very-negative"),
    pytest.param("1", TypeError, "Argument 'max_decompressed_size' has incorrect type (expected int or None, got str)",
                 id="str"),
    pytest.param(1.0, TypeError, "Argument 'max_decompressed_size' has incorrect type (expected int or None, got float)",
                 id="float"),
    pytest.param(True, TypeError, "Argument 'max_decompressed_size' has incorrect type (expected int or None, got bool)",
                 id="bool"),
]  # fmt: skip


class UnreadStream:
    def read(self):
        raise AssertionError("read before the options were checked")


@pytest.mark.parametrize("value, exc, message", BAD_LIMITS)
@pytest.mark.parametrize("fn", LOADERS + [pytest.param(lambda src, **kw: safe_gunzip(MEMBER, **kw), id="safe_gunzip")])
def test_bad_limits_are_refused_before_reading(fn, value, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        load_quietly(fn, UnreadStream(), max_decompressed_size=value)


def test_load_passes_the_limit_to_replaced_entry_points_only_when_set(monkeypatch):
    calls = []
    monkeypatch.setattr(_binload, "load_array", lambda *a, **k: calls.append(("array", k)) or ["x"])
    monkeypatch.setattr(_binload, "_load_one", lambda *a, **k: calls.append(("one", k)) or "y")
    with pytest.warns(DeprecationWarning):
        load(b"data", count=3, max_decompressed_size=7)
    with pytest.warns(DeprecationWarning):
        load_many(b"data", max_decompressed_size=np.int32(8))
    load(b"data", max_decompressed_size=9)
    load(b"data")
    assert [(kind, k.get("max_decompressed_size", "absent")) for kind, k in calls] == [
        ("array", 7), ("array", np.int32(8)), ("one", 9), ("one", "absent")]


def test_decompression_limit_error():
    assert issubclass(DecompressionLimitError, NBTLoadError)
    assert quorin_nbt.DecompressionLimitError is DecompressionLimitError
    err = DecompressionLimitError(limit_message(5), 5)
    back = pickle.loads(pickle.dumps(err))
    assert (type(back), str(back), back.limit) == (DecompressionLimitError, limit_message(5), 5)


# ---------------------------------------------------------------------------
# The interpreter lock while gzip input inflates


def test_other_threads_run_while_gzip_input_inflates():
    # The root name is decoded by a dict lookup (no bytecode runs, so no thread switch
    # can happen in it), after the input is read and inflated. The other thread changes
    # the entry once it sees the input read; only if it ran during the inflation does
    # the load see the change.
    size = 64 * MIB
    data = gzip.compress(named(7, "root", struct.pack(">i", size) + bytes(size)), 1, mtime=0)

    class Stream:
        def read(self):
            state[0] = "read"
            return data

    for _ in range(5):  # an overloaded machine may not start the other thread in time
        state = ["waiting"]
        names = {b"root": "not seen"}

        def watch():
            while state[0] == "waiting":
                pass
            if state[0] == "read":
                names[b"root"] = "seen"

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            nt = load(Stream(), string_decoder=names.__getitem__)
        finally:
            state[0] = "done"
            watcher.join()
        assert len(nt.tag) == size
        if nt.name == "seen":
            return
    pytest.fail("no other thread ran while the input inflated")


# ---------------------------------------------------------------------------
# ReadContext


def test_read_context_basics():
    rc = ReadContext()
    assert rc.offset == 0
    with pytest.raises(AttributeError):
        rc.offset = 5
    with pytest.raises(AttributeError):
        del rc.offset
    with pytest.raises(TypeError):
        ReadContext(1)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match=re.escape("cannot pickle 'quorin_nbt._binload.ReadContext' object")):
            pickle.dumps(rc, protocol)


TWO = DOC + SMALL


def test_read_context_offsets_of_concatenated_documents():
    rc = ReadContext()
    assert _load_one(TWO, read_context=rc).name == "root"
    assert rc.offset == len(DOC)
    assert [nt.name for nt in load_array(TWO, count=-1, read_context=rc)] == ["root", "n"]
    assert rc.offset == len(TWO)


def test_read_context_counts_decompressed_bytes():
    rc = ReadContext()
    load_array(gzip.compress(TWO, mtime=0), count=-1, read_context=rc)
    assert rc.offset == len(TWO)


def test_failed_load_leaves_offset_unchanged():
    rc = ReadContext()
    load_array(TWO, count=2, read_context=rc)
    with pytest.raises(NBTLoadError):
        load_array(TWO, count=3, read_context=rc)
    with pytest.raises(NBTLoadError):
        _load_one(DOC[:-1], read_context=rc)
    assert rc.offset == len(TWO)


def test_read_context_subclass_is_accepted():
    class Ctx(ReadContext):
        def __init__(self, label):
            self.label = label

    rc = Ctx("x")
    load(SMALL, read_context=rc)
    assert (rc.offset, rc.label) == (len(SMALL), "x")


@pytest.mark.parametrize("fn", [load, load_array, _load_one])
def test_read_context_of_another_type_is_refused_before_reading(fn):
    class Unreadable:
        def read(self):
            raise AssertionError("must not be read")

    expected = "Argument 'read_context' has incorrect type (expected quorin_nbt._binload.ReadContext, got dict)"
    with pytest.raises(TypeError, match=re.escape(expected)):
        fn(Unreadable(), read_context={})


def test_read_context_is_checked_before_the_positional_warning():
    with pytest.raises(TypeError, match="read_context"):
        load(SMALL, True, read_context=0)  # any warning would be raised as an error first


# ---------------------------------------------------------------------------
# load_array and load_many

THREE = DOC + SMALL + named(10, "last", b"\x00")

COUNTS = [
    pytest.param(-1, ["root", "n", "last"], id="minus-one"),
    pytest.param(0, [], id="zero"),
    pytest.param(2, ["root", "n"], id="two"),
    pytest.param(2.7, ["root", "n"], id="float-truncates"),
    pytest.param(True, ["root"], id="bool"),
    pytest.param(np.int64(2), ["root", "n"], id="numpy-int"),
]


@pytest.mark.parametrize("count, names", COUNTS)
def test_load_array_counts(count, names):
    rc = ReadContext()
    result = load_array(THREE, count=count, compressed=False, read_context=rc)
    assert type(result) is list and [nt.name for nt in result] == names
    assert rc.offset == sum(len(d) for d in (DOC, SMALL, named(10, "last", b"\x00"))[: len(names)])


BAD_COUNTS = [
    pytest.param(-2, ValueError, "Count must be -1 or higher", id="minus-two"),
    pytest.param(-(2**31), ValueError, "Count must be -1 or higher", id="int-min"),
    pytest.param(2**31, OverflowError, "Python int too large to convert to C int", id="too-large"),
    pytest.param(-(2**31) - 1, OverflowError, "Python int too large to convert to C int", id="too-small"),
    pytest.param("2", TypeError, "Argument 'count' has incorrect type (expected int, got str)", id="str"),
    pytest.param(None, TypeError, "Argument 'count' has incorrect type (expected int, got NoneType)", id="none"),
    pytest.param(float("nan"), ValueError, "cannot convert float NaN to integer", id="nan"),
]  # fmt: skip


@pytest.mark.parametrize("count, exc, message", BAD_COUNTS)
def test_load_array_bad_counts_fail_before_reading(count, exc, message):
    class Unreadable:
        def read(self):
            raise AssertionError("must not be read")

    with pytest.raises(exc, match=re.escape(message)):
        load_array(Unreadable(), count=count)


def test_load_array_reads_the_input_even_for_count_zero(tmp_path):
    with pytest.raises(NBTLoadError, match="There is no file at"):
        load_array(str(tmp_path / "missing"), count=0)


def test_load_array_with_too_few_documents_fails():
    with pytest.raises(NBTLoadError):
        load_array(TWO, count=3)


def test_load_array_takes_one_positional_argument():
    with pytest.raises(TypeError):
        load_array(TWO, 2)
    with pytest.raises(TypeError):
        load_array()


def test_load_many_warns_and_returns_what_load_array_returns():
    with pytest.warns(DeprecationWarning, match=re.escape("load_many is depreciated. Use load_array instead.")):
        result = load_many(THREE, count=2)
    assert result == load_array(THREE, count=2)


def test_load_many_checks_arguments_before_warning_and_count_after():
    with pytest.raises(TypeError, match="read_context"):
        load_many(THREE, read_context=1)
    with pytest.raises(TypeError, match="count"):
        load_many(THREE, count="x")
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="Count must be -1 or higher"):
        load_many(THREE, count=-2)


def test_load_many_calls_the_current_load_array(monkeypatch):
    calls = []
    monkeypatch.setattr(_binload, "load_array", lambda *a, **k: calls.append((a, k)) or "patched")
    with pytest.warns(DeprecationWarning):
        assert load_many(b"x", count=2.5, compressed=0, little_endian="yes") == "patched"
    decoder = mutf8.decode_modified_utf8
    assert calls == [((b"x",), dict(count=2, compressed=False, little_endian=True, read_context=None,
                                    string_decoder=decoder))]  # fmt: skip


# ---------------------------------------------------------------------------
# load: results and legacy forms

FUTURE_POSITIONAL = (
    "load arguments are going to be keyword only in the future. This function passes the inputs positionally."
)
FUTURE_OFFSET = (
    "load with offset is depreciated. In future versions this function will only return the result. "
    "To get the offset pass a ReadContext instance to read_context input."
)
DEPRECATED_COUNT = "load with count is depreciated. Use load_array"


def record(fn, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in caught]


def names_of(result):
    if isinstance(result, tuple):
        return (names_of(result[0]), result[1])
    if isinstance(result, list):
        return [nt.name for nt in result]
    return result.name


LEGACY_FORMS = [
    pytest.param((), {}, "root", [], id="plain"),
    pytest.param((), {"offset": True}, ("root", len(DOC)), [(FutureWarning, FUTURE_OFFSET)], id="offset"),
    pytest.param((True,), {}, "root", [(FutureWarning, FUTURE_POSITIONAL)], id="positional-compressed"),
    pytest.param((True, 2), {}, ["root", "n"],
                 [(FutureWarning, FUTURE_POSITIONAL), (DeprecationWarning, DEPRECATED_COUNT)],
                 id="positional-count"),
    pytest.param((False, 2.9, True), {}, (["root", "n"], len(TWO)),
                 [(FutureWarning, FUTURE_POSITIONAL), (FutureWarning, FUTURE_OFFSET),
                  (DeprecationWarning, DEPRECATED_COUNT)], id="positional-offset"),
    pytest.param((True, None, False, False, "ignored", "ignored"), {"count": 1}, "root",
                 [(FutureWarning, FUTURE_POSITIONAL)], id="positional-beyond-fourth-ignored"),
    pytest.param((), {"count": -1}, ["root", "n"], [(DeprecationWarning, DEPRECATED_COUNT)], id="count-all"),
    pytest.param((), {"count": 1, "offset": True}, (["root"], len(DOC)),
                 [(FutureWarning, FUTURE_OFFSET), (DeprecationWarning, DEPRECATED_COUNT)], id="count-and-offset"),
    pytest.param((), {"count": 1.5}, ["root"], [(DeprecationWarning, DEPRECATED_COUNT)], id="count-float"),
]  # fmt: skip


@pytest.mark.parametrize("args, kwargs, expected, warned", LEGACY_FORMS)
def test_load_forms(args, kwargs, expected, warned):
    result, caught = record(load, TWO, *args, **kwargs)
    assert names_of(result) == expected
    assert caught == warned


def test_positional_little_endian_and_offset():
    result, caught = record(load, SMALL_LE + SMALL_LE, False, None, True, True)
    assert (result[0].tag, result[1]) == (IntTag(7), len(SMALL_LE))
    assert caught == [(FutureWarning, FUTURE_POSITIONAL), (FutureWarning, FUTURE_OFFSET)]


def test_positional_value_replaces_the_keyword():
    result, _ = record(load, gzip.compress(SMALL, mtime=0), True, compressed=False)
    assert result.tag == IntTag(7)


def test_offset_with_a_read_context_does_not_warn():
    rc = ReadContext()
    result, caught = record(load, TWO, offset=True, read_context=rc)
    assert (result[0].name, result[1], rc.offset, caught) == ("root", len(DOC), len(DOC), [])


def test_load_with_count_on_empty_input_returns_an_empty_list():
    with pytest.warns(DeprecationWarning):
        assert load(b"", count=-1) == []


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        pytest.param({"count": "2"}, TypeError, "Argument 'count' has incorrect type (expected int, got str)",
                     id="count-str"),
        pytest.param({"count": [1]}, TypeError, "Argument 'count' has incorrect type (expected int, got list)",
                     id="count-list"),
        pytest.param({"count": 2**40}, OverflowError, "Python int too large to convert to C int",
                     id="count-too-large"),
    ],
)  # fmt: skip
def test_load_bad_count(kwargs, exc, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(exc, match=re.escape(message)):
            load(TWO, **kwargs)


def test_load_count_below_minus_one_fails_after_the_warning():
    with pytest.warns(DeprecationWarning, match=re.escape(DEPRECATED_COUNT)):
        with pytest.raises(ValueError, match=re.escape("Count must be -1 or higher")):
            load(TWO, count=-2)


def test_positional_count_is_converted_after_the_warning():
    with pytest.warns(FutureWarning, match=re.escape(FUTURE_POSITIONAL)):
        with pytest.raises(TypeError, match="count"):
            load(TWO, True, "2")


def test_load_argument_forms():
    assert load(filepath_or_buffer=SMALL).tag == IntTag(7)
    with pytest.raises(TypeError):
        load()
    with pytest.raises(TypeError):
        load(SMALL, unknown=1)


def test_option_truth_values_come_from_bool():
    class Flag:
        def __init__(self, value):
            self.value = value

        def __bool__(self):
            return self.value

    assert load(SMALL_LE, compressed=Flag(False), little_endian=Flag(True)).tag == IntTag(7)

    class Broken:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        load(SMALL, little_endian=Broken())


def test_load_calls_the_current_load_array_and_load_one(monkeypatch):
    calls = []
    monkeypatch.setattr(_binload, "load_array", lambda *a, **k: calls.append(("array", a, k)) or ["x"])
    monkeypatch.setattr(_binload, "_load_one", lambda *a, **k: calls.append(("one", a, k)) or "y")

    def decoder(b):
        return b.decode()

    with pytest.warns(DeprecationWarning):
        assert load(b"data", count=3, compressed=0, little_endian=1, string_decoder=decoder) == ["x"]
    assert load(b"data") == "y"
    assert calls == [
        ("array", (b"data",), dict(count=3, compressed=False, little_endian=True, read_context=None,
                                   string_decoder=decoder)),
        ("one", (b"data",), dict(compressed=True, little_endian=False, read_context=None,
                                 string_decoder=mutf8.decode_modified_utf8)),
    ]  # fmt: skip


def test_offset_is_read_from_the_context_after_the_load(monkeypatch):
    seen = []

    def fake_one(fp, *, read_context, **kwargs):
        seen.append(type(read_context))
        return "result"

    monkeypatch.setattr(_binload, "_load_one", fake_one)
    with pytest.warns(FutureWarning, match=re.escape(FUTURE_OFFSET)):
        assert load(b"x", offset=True) == ("result", 0)
    assert seen == [ReadContext]


def test_warnings_point_at_the_caller():
    with pytest.warns(FutureWarning) as caught:
        load(SMALL, True)
    with pytest.warns(DeprecationWarning) as caught_many:
        load_many(SMALL)
    assert [w.filename for w in caught] + [w.filename for w in caught_many] == [__file__, __file__]


# ---------------------------------------------------------------------------
# Signatures and annotations

FILE_ANNOTATION = "Union[str, bytes, BinaryIO, memoryview, None]"

ANNOTATIONS = [
    pytest.param(load, {
        "filepath_or_buffer": FILE_ANNOTATION, "compressed": "bool", "count": "int", "offset": "bool",
        "little_endian": "bool", "string_decoder": DecoderType,
        "return": "Union[NamedTag, Tuple[Union[NamedTag, List[NamedTag]], int]]"}, id="load"),
    pytest.param(load_array, {
        "filepath_or_buffer": FILE_ANNOTATION, "compressed": "bool", "little_endian": "bool",
        "string_decoder": DecoderType, "return": "List[NamedTag]"}, id="load_array"),
    pytest.param(load_many, {
        "filepath_or_buffer": FILE_ANNOTATION, "compressed": "bool", "little_endian": "bool",
        "string_decoder": DecoderType}, id="load_many"),
    pytest.param(_load_one, {
        "filepath_or_buffer": FILE_ANNOTATION, "compressed": "bool", "little_endian": "bool",
        "string_decoder": DecoderType, "return": "NamedTag"}, id="_load_one"),
]  # fmt: skip


@pytest.mark.parametrize("fn, expected", ANNOTATIONS)
def test_annotations(fn, expected):
    assert fn.__annotations__ == expected


DEFAULT = mutf8.decode_modified_utf8
SIGNATURES = [
    pytest.param(load, ["filepath_or_buffer", "*args", "compressed=True", "count=None", "offset=False",
                        "little_endian=False", "string_decoder=D", "read_context=None",
                        "max_decompressed_size=None"], id="load"),
    pytest.param(load_array, ["filepath_or_buffer", "count=1", "compressed=True", "little_endian=False",
                              "read_context=None", "string_decoder=D", "max_decompressed_size=None"],
                 id="load_array"),
    pytest.param(load_many, ["filepath_or_buffer", "count=1", "compressed=True", "little_endian=False",
                             "read_context=None", "string_decoder=D", "max_decompressed_size=None"],
                 id="load_many"),
    pytest.param(_load_one, ["filepath_or_buffer", "compressed=True", "little_endian=False",
                             "read_context=None", "string_decoder=D", "max_decompressed_size=None"],
                 id="_load_one"),
]  # fmt: skip


@pytest.mark.parametrize("fn, expected", SIGNATURES)
def test_signatures(fn, expected):
    params = list(inspect.signature(fn).parameters.values())
    shown = []
    for p in params:
        if p.kind is p.VAR_POSITIONAL:
            shown.append("*" + p.name)
        elif p.default is p.empty:
            assert p.kind is p.POSITIONAL_OR_KEYWORD
            shown.append(p.name)
        else:
            assert p.kind is p.KEYWORD_ONLY
            shown.append(f"{p.name}={'D' if p.default is DEFAULT else repr(p.default)}")
    assert shown == expected
    assert fn.__module__ == "quorin_nbt._binload" and fn.__name__ == fn.__qualname__


# ---------------------------------------------------------------------------
# Export table and import order


def test_export_table_signatures():
    import ctypes

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    found = {k: get_name(v).decode() for k, v in _binload.__capi__.items()}
    assert found == {
        "load_payload": "PyObject *(BufferContextObject *, int8_t, int, PyObject *)",
        "load_tag": "PyObject *(BufferContextObject *, int, PyObject *)",
    }


IMPORT_ORDER = """
import importlib
for name in {order!r}:
    importlib.import_module("quorin_nbt." + name)
from quorin_nbt._binload import load
nt = load({doc!r}, compressed=False)
print(repr(nt.tag))
"""

ORDER_DOC = named(10, "", named(9, "x", b"\x0a" + struct.pack(">i", 1) + named(1, "b", b"\x05") + b"\x00") + b"\x00")


@pytest.mark.parametrize(
    "order",
    [
        pytest.param(["_binload", "_compound"], id="binload-first"),
        pytest.param(["_compound", "_binload"], id="compound-first"),
        pytest.param(["_list", "_binload"], id="list-first"),
        pytest.param(["_pairtag", "_binload"], id="pairtag-first"),
    ],
)
def test_import_order(order):
    out = run_under_major(IMPORT_ORDER.format(order=order, doc=ORDER_DOC), 2)
    assert out.strip() == "CompoundTag({'x': ListTag([CompoundTag({'b': ByteTag(5)})])})"
