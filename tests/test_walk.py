"""quorin_nbt._walk: root walks in the three byte forms, and the network (varint) form
transcoded to plain little-endian NBT and back, checked against the package's writer
and loader and against an encoder of the network form written here."""

from __future__ import annotations

import io
import struct

import numpy as np
import pytest

import quorin_nbt as nbt
from quorin_nbt import NBTLoadError
from quorin_nbt._walk import little_to_varint, varint_to_little, walk_roots
from test_corpus import params, plain_bytes

BIG, LITTLE, VARINT = 0, 1, 2
ORDERS = [pytest.param(BIG, id="big"), pytest.param(LITTLE, id="little"), pytest.param(VARINT, id="varint")]
NAMED = [pytest.param(True, id="named"), pytest.param(False, id="unnamed")]
BIOME_FILE = "prismarine-nbt__biome_definitions.le.nbt"


def utf8(text):
    return text.encode("utf-8", "surrogateescape")


def from_utf8(raw):
    return raw.decode("utf-8", "surrogateescape")


# ---------------------------------------------------------------------------
# The network form, encoded from a tag tree independently of the module


def uvarint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def zigzag(v):
    return uvarint(2 * v if v >= 0 else -2 * v - 1)


def net_string(raw):
    return uvarint(len(raw)) + raw


def net_payload(tag):
    kind = tag.tag_id
    if kind in (nbt.ID_BYTE, nbt.ID_SHORT):
        return struct.pack("<b" if kind == nbt.ID_BYTE else "<h", tag.py_int)
    if kind in (nbt.ID_INT, nbt.ID_LONG):
        return zigzag(tag.py_int)
    if kind in (nbt.ID_FLOAT, nbt.ID_DOUBLE):
        return struct.pack("<f" if kind == nbt.ID_FLOAT else "<d", tag.py_float)
    if kind == nbt.ID_STRING:
        return net_string(utf8(tag.py_str))
    if kind == nbt.ID_BYTE_ARRAY:
        return zigzag(len(tag.np_array)) + tag.np_array.astype(np.int8).tobytes()
    if kind in (nbt.ID_INT_ARRAY, nbt.ID_LONG_ARRAY):
        return zigzag(len(tag.np_array)) + b"".join(zigzag(int(v)) for v in tag.np_array)
    if kind == nbt.ID_LIST:
        return bytes([tag.element_tag_id]) + zigzag(len(tag)) + b"".join(net_payload(t) for t in tag)
    parts = [bytes([v.tag_id]) + net_string(utf8(k)) + net_payload(v) for k, v in tag.items()]
    return b"".join(parts) + b"\x00"


def document(tag, order, named=True, name=""):
    """`tag` as a root in one of the three forms; plain ones from the package's writer."""
    if order == VARINT:
        return bytes([tag.tag_id]) + (net_string(utf8(name)) if named else b"") + net_payload(tag)
    data = tag.to_nbt(compressed=False, little_endian=order == LITTLE, string_encoder=utf8, name=name)
    return data if named else data[:1] + data[3 + len(utf8(name)) :]


def load_little(data):
    return nbt.load(io.BytesIO(data), compressed=False, little_endian=True, string_decoder=from_utf8)


# ---------------------------------------------------------------------------
# Every tag type as a root, in every form


def every_tag():
    return {
        "byte": nbt.ByteTag(-128),
        "short": nbt.ShortTag(-32768),
        "int": nbt.IntTag(-(2**31)),
        "long": nbt.LongTag(2**63 - 1),
        "float": nbt.FloatTag(-1.5),
        "double": nbt.DoubleTag(float("inf")),
        "byte_array": nbt.ByteArrayTag([1, -1, 0, 127]),
        "string": nbt.StringTag("h\u00e9\u4e2d\U0001f600"),
        "list_of_ints": nbt.ListTag([nbt.IntTag(1), nbt.IntTag(-300)]),
        "list_of_longs": nbt.ListTag([nbt.LongTag(-1), nbt.LongTag(2**40)]),
        "list_of_shorts": nbt.ListTag([nbt.ShortTag(7)]),
        "list_of_floats": nbt.ListTag([nbt.FloatTag(0.5), nbt.FloatTag(-0.0)]),
        "list_of_doubles": nbt.ListTag([nbt.DoubleTag(1e300)]),
        "list_of_strings": nbt.ListTag([nbt.StringTag(""), nbt.StringTag("x" * 200)]),
        "list_of_arrays": nbt.ListTag([nbt.IntArrayTag([5, -5]), nbt.IntArrayTag([])]),
        "list_of_lists": nbt.ListTag([nbt.ListTag([nbt.ByteTag(1)]), nbt.ListTag([], nbt.ID_STRING)]),
        "list_of_compounds": nbt.ListTag([nbt.CompoundTag({"a": nbt.IntTag(1)}), nbt.CompoundTag()]),
        "empty_list": nbt.ListTag([]),
        "empty_typed_list": nbt.ListTag([], nbt.ID_COMPOUND),
        "compound": nbt.CompoundTag({"k\u00e9y": nbt.LongArrayTag([2**63 - 1, -(2**63)])}),
        "int_array": nbt.IntArrayTag([0, -1, 2**31 - 1, -(2**31)]),
        "long_array": nbt.LongArrayTag([0, 1, -(2**63)]),
    }


TAGS = [pytest.param(tag, id=key) for key, tag in every_tag().items()]


def sample():
    """A compound of every tag type, nested a few levels."""
    tags = every_tag()
    return nbt.CompoundTag({**tags, "nested": nbt.CompoundTag({"again": nbt.CompoundTag(tags)})})


@pytest.mark.parametrize("named", NAMED)
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("tag", TAGS)
def test_every_tag_type_walks_as_a_root(tag, order, named):
    data = document(tag, order, named, name="root")
    assert walk_roots(data, order, named) == (1, len(data), None)


@pytest.mark.parametrize("named", NAMED)
@pytest.mark.parametrize("tag", [*TAGS, pytest.param(sample(), id="sample")])
def test_transcoding_gives_the_writers_bytes_both_ways(tag, named):
    net, little = document(tag, VARINT, named, name="n\u00e4me"), document(tag, LITTLE, named, name="n\u00e4me")
    assert varint_to_little(net, named) == (little, len(net))
    assert little_to_varint(little, named) == (net, len(little))


def test_transcoded_sample_loads_as_the_same_tree():
    tree = sample()
    back, _ = varint_to_little(document(tree, VARINT, name="s"), True)
    loaded = load_little(back)
    assert loaded.name == "s" and loaded.tag == tree


# ---------------------------------------------------------------------------
# Varint encodings at their edges: (tag, its payload in the network form)

EDGES = [
    pytest.param(nbt.IntTag(0), "00", id="int-0"),
    pytest.param(nbt.IntTag(-1), "01", id="int-minus-1"),
    pytest.param(nbt.IntTag(1), "02", id="int-1"),
    pytest.param(nbt.IntTag(63), "7e", id="int-63"),
    pytest.param(nbt.IntTag(-64), "7f", id="int-minus-64"),
    pytest.param(nbt.IntTag(64), "8001", id="int-64"),
    pytest.param(nbt.IntTag(-65), "8101", id="int-minus-65"),
    pytest.param(nbt.IntTag(2**31 - 1), "feffffff0f", id="int-max"),
    pytest.param(nbt.IntTag(-(2**31)), "ffffffff0f", id="int-min"),
    pytest.param(nbt.LongTag(0), "00", id="long-0"),
    pytest.param(nbt.LongTag(-1), "01", id="long-minus-1"),
    pytest.param(nbt.LongTag(2**31), "8080808010", id="long-2-31"),
    pytest.param(nbt.LongTag(2**63 - 1), "feffffffffffffffff01", id="long-max"),
    pytest.param(nbt.LongTag(-(2**63)), "ffffffffffffffffff01", id="long-min"),
    pytest.param(nbt.StringTag("a" * 127), "7f" + "61" * 127, id="string-127"),
    pytest.param(nbt.StringTag("a" * 128), "8001" + "61" * 128, id="string-128"),
    pytest.param(nbt.StringTag("a" * 65535), "ffff03" + "61" * 65535, id="string-65535"),
    pytest.param(nbt.ByteArrayTag([0] * 64), "8001" + "00" * 64, id="byte-array-64"),
    pytest.param(nbt.IntArrayTag([-1, 64]), "04" + "01" + "8001", id="int-array"),
    pytest.param(nbt.ListTag([nbt.ByteTag(1)] * 64), "01" + "8001" + "01" * 64, id="list-64"),
]


@pytest.mark.parametrize("tag, payload", EDGES)
def test_varint_edges(tag, payload):
    net = bytes([tag.tag_id, 0]) + bytes.fromhex(payload)
    assert document(tag, VARINT) == net  # the encoder above agrees with the table
    little = document(tag, LITTLE)
    assert walk_roots(net, VARINT, True) == (1, len(net), None)
    assert varint_to_little(net, True) == (little, len(net))
    assert little_to_varint(little, True) == (net, len(little))


# ---------------------------------------------------------------------------
# Malformed data: (order, data, the walk's error). Transcoding the same data raises
# NBTLoadError with the same text, and the loader refuses the plain ones too.

FAULTS = [
    pytest.param(BIG, b"\x00", "TAG_End at byte 0 cannot start a root", id="root-end"),
    pytest.param(BIG, b"\x0d\x00\x00", "tag 13 does not exist at byte 0", id="root-13"),
    pytest.param(LITTLE, b"\x0a\x00\x00\x66", "tag 102 does not exist at byte 3", id="entry-102"),
    pytest.param(LITTLE, b"\x0a\x00\x00\xff", "tag 255 does not exist at byte 3", id="entry-255"),
    pytest.param(BIG, b"\x09\x00\x00\x0d\x00\x00\x00\x00",
                 "list element type 13 at byte 3 is not a tag type (0 to 12)", id="list-type-13"),
    pytest.param(BIG, b"\x09\x00\x00\x00\x00\x00\x00\x01",
                 "list of 1 elements at byte 3 has element type 0 (TAG_End)", id="list-of-end"),
    pytest.param(VARINT, b"\x09\x00\x00\x02", "list of 1 elements at byte 2 has element type 0 (TAG_End)",
                 id="varint-list-of-end"),
    pytest.param(BIG, b"\x07\x00\x00\xff\xff\xff\xfd", "negative length -3 at byte 3", id="array-negative"),
    pytest.param(LITTLE, b"\x0b\x00\x00\xff\xff\xff\xff", "negative length -1 at byte 3", id="int-array-negative"),
    pytest.param(BIG, b"\x09\x00\x00\x01\x80\x00\x00\x00", "negative length -2147483648 at byte 4",
                 id="list-negative"),
    pytest.param(VARINT, b"\x09\x00\x01\x01", "negative length -1 at byte 3", id="varint-list-negative"),
    pytest.param(VARINT, b"\x0c\x00\x05", "negative length -3 at byte 2", id="varint-array-negative"),
    pytest.param(BIG, b"\x0a\x00\x00\x01\x00\x01", "unexpected end of data at byte 6: needed 1 more",
                 id="cut-name"),
    pytest.param(LITTLE, b"\x03\x00\x00\x01\x02", "unexpected end of data at byte 3: needed 4 more", id="cut-int"),
    pytest.param(VARINT, b"\x03\x00\x80", "unexpected end of data at byte 2: needed 2 more", id="cut-varint"),
    pytest.param(VARINT, b"\x03\x00\x80\x00", "varint at byte 2 is not in its shortest form", id="overlong-int"),
    pytest.param(VARINT, b"\x04\x00\xff\x80\x00", "varint at byte 2 is not in its shortest form",
                 id="overlong-long"),
    pytest.param(VARINT, b"\x08\x00\x81\x00a", "varint at byte 2 is not in its shortest form",
                 id="overlong-string-length"),
    pytest.param(VARINT, b"\x03\x00" + b"\xff" * 5 + b"\x01", "varint at byte 2 is longer than 5 bytes",
                 id="varint32-too-long"),
    pytest.param(VARINT, b"\x03\x00\xff\xff\xff\xff\x1f", "varint at byte 2 does not fit in 32 bits",
                 id="varint32-range"),
    pytest.param(VARINT, b"\x0b\x00\x02\xff\xff\xff\xff\x10", "varint at byte 3 does not fit in 32 bits",
                 id="int-array-element-range"),
    pytest.param(VARINT, b"\x04\x00" + b"\xff" * 10 + b"\x01", "varint at byte 2 is longer than 10 bytes",
                 id="varint64-too-long"),
    pytest.param(VARINT, b"\x04\x00" + b"\xff" * 9 + b"\x02", "varint at byte 2 does not fit in 64 bits",
                 id="varint64-range"),
    # Hostile lengths: refused against the bytes left, before anything is read or made.
    pytest.param(BIG, b"\x07\x00\x00\x7f\xff\xff\xff\x01\x02",
                 "unexpected end of data at byte 7: needed 2147483647 more", id="byte-array-huge"),
    pytest.param(LITTLE, b"\x0c\x00\x00\xff\xff\xff\x7f" + b"\x00" * 16,
                 "unexpected end of data at byte 7: needed 17179869176 more", id="long-array-huge"),
    pytest.param(BIG, b"\x08\x00\x00\xff\xff\x00", "unexpected end of data at byte 5: needed 65535 more",
                 id="string-huge"),
    pytest.param(LITTLE, b"\x09\x00\x00\x0a\xff\xff\xff\x7f\x00",
                 "list of 2147483647 elements of type 10 at byte 3 needs at least 2147483647 bytes",
                 id="list-of-compounds-huge"),
    pytest.param(BIG, b"\x09\x00\x00\x04\x00\x00\x01\x00" + b"\x00" * 64,
                 "list of 256 elements of type 4 at byte 3 needs at least 2048 bytes", id="list-of-longs-short"),
    pytest.param(VARINT, b"\x08\x00\xff\xff\xff\xff\x0f", "unexpected end of data at byte 7: needed 4294967295 more",
                 id="varint-string-huge"),
    pytest.param(VARINT, b"\x0b\x00\xfe\xff\xff\xff\x0f\x00", "unexpected end of data at byte 7: needed 2147483647 more",
                 id="varint-int-array-huge"),
    pytest.param(VARINT, b"\x09\x00\x09\xfe\xff\xff\xff\x0f\x00",
                 "list of 2147483647 elements of type 9 at byte 2 needs at least 4294967294 bytes",
                 id="varint-list-of-lists-huge"),
]  # fmt: skip


@pytest.mark.parametrize("order, data, error", FAULTS)
def test_malformed_data_is_reported_with_its_byte(order, data, error):
    assert walk_roots(data, order, True) == (0, 0, error)
    if order == BIG:
        with pytest.raises(NBTLoadError):
            nbt.load(data, compressed=False)
        return
    transcode = varint_to_little if order == VARINT else little_to_varint
    with pytest.raises(NBTLoadError) as caught:
        transcode(data, True)
    assert str(caught.value) == error
    if order == LITTLE:
        with pytest.raises(NBTLoadError):
            nbt.load(data, compressed=False, little_endian=True)


@pytest.mark.parametrize("order", ORDERS)
def test_an_empty_list_of_end_is_accepted_as_the_loader_does(order):
    data = bytes([nbt.ID_LIST]) + (b"\x00" if order == VARINT else b"\x00\x00") + b"\x00" + (
        b"\x00" if order == VARINT else b"\x00\x00\x00\x00")  # fmt: skip
    assert walk_roots(data, order, True) == (1, len(data), None)
    if order != VARINT:
        assert nbt.load(data, compressed=False, little_endian=order == LITTLE).tag == nbt.ListTag([])


def long_string_document(length, in_name):
    """A string root whose name or value is `length` bytes, in the network form."""
    text = net_string(b"a" * length)
    return b"\x08" + (text + b"\x00" if in_name else b"\x00" + text)


@pytest.mark.parametrize("in_name", [False, True], ids=["value", "name"])
def test_a_network_string_too_long_for_plain_nbt_walks_but_does_not_transcode(in_name):
    data = long_string_document(65536, in_name)
    assert walk_roots(data, VARINT, True) == (1, len(data), None)
    with pytest.raises(NBTLoadError, match="string of 65536 bytes at byte 1 is too long for plain NBT"
                       if in_name else "string of 65536 bytes at byte 2 is too long for plain NBT"):
        varint_to_little(data, True)
    shorter = long_string_document(65535, in_name)
    out, end = varint_to_little(shorter, True)
    assert end == len(shorter) and little_to_varint(out, True) == (shorter, len(out))


# ---------------------------------------------------------------------------
# Truncation: every prefix of a document is an error, never a root


@pytest.mark.parametrize("named", NAMED)
@pytest.mark.parametrize("order", ORDERS)
def test_every_prefix_is_an_error(order, named):
    data = document(sample(), order, named)
    view = memoryview(data)  # the bytes past each prefix stay there, so a read beyond it would go unnoticed
    for cut in range(1, len(data)):
        roots, end, error = walk_roots(view[:cut], order, named)
        assert (roots, end) == (0, 0) and error, cut
        if order == VARINT:
            with pytest.raises(NBTLoadError):
                varint_to_little(view[:cut], named)
        elif order == LITTLE:
            with pytest.raises(NBTLoadError):
                little_to_varint(view[:cut], named)


@pytest.mark.parametrize("order", ORDERS)
def test_a_cut_second_root_leaves_the_first_counted(order):
    one = document(sample(), order)
    roots, end, error = walk_roots(one + one[: len(one) // 2], order, True)
    assert (roots, end) == (1, len(one)) and error.startswith("unexpected end of data")


# ---------------------------------------------------------------------------
# Depth: the loader's limit of 512 levels, a root container being the first


def nested(order, levels, kind):
    """A root nested `levels` containers deep: compounds, lists, or compounds whose
    innermost level is a list of bytes."""
    def count(n):
        return zigzag(n) if order == VARINT else n.to_bytes(4, "little" if order == LITTLE else "big", signed=True)

    def name(raw):
        return net_string(raw) if order == VARINT else len(raw).to_bytes(2, "little" if order == LITTLE else "big") + raw

    if kind == "lists":
        return b"\x09" + name(b"") + (b"\x09" + count(1)) * (levels - 1) + b"\x01" + count(0)
    if kind == "compounds":
        return b"\x0a" + name(b"") + (b"\x0a" + name(b"k")) * (levels - 1) + b"\x00" * levels
    leaf = b"\x09" + name(b"x") + b"\x01" + count(2) + b"\x05\x06"
    return b"\x0a" + name(b"") + (b"\x0a" + name(b"k")) * (levels - 2) + leaf + b"\x00" * (levels - 1)


@pytest.mark.parametrize("kind", ["compounds", "lists", "leaf-list"])
@pytest.mark.parametrize("levels", [511, 512, 513])
@pytest.mark.parametrize("order", ORDERS)
def test_depth_limit_is_the_loaders(order, levels, kind):
    data = nested(order, levels, kind)
    roots, end, error = walk_roots(data, order, True)
    little = nested(LITTLE, levels, kind)
    try:
        nbt.load(little, compressed=False, little_endian=True)
        loads = True
    except NBTLoadError as e:
        assert "nested deeper than 512 levels" in str(e)
        loads = False
    assert loads == (levels <= 512)
    if loads:
        assert (roots, end, error) == (1, len(data), None)
    else:
        assert roots == 0 and error.startswith("nesting deeper than 512 levels at byte")
    if order == VARINT:
        if loads:
            assert varint_to_little(data, True) == (little, len(data))
            assert little_to_varint(little, True) == (data, len(little))
        else:
            with pytest.raises(NBTLoadError, match="nesting deeper than 512 levels"):
                varint_to_little(data, True)
            with pytest.raises(NBTLoadError, match="nesting deeper than 512 levels"):
                little_to_varint(little, True)


# ---------------------------------------------------------------------------
# Several roots, offset and limit


@pytest.mark.parametrize("named", NAMED)
@pytest.mark.parametrize("order", ORDERS)
def test_consecutive_roots_offset_and_limit(order, named):
    a, b = document(sample(), order, named), document(nbt.IntTag(5), order, named)
    data = a + b + a
    assert walk_roots(data, order, named) == (3, len(data), None)
    assert walk_roots(data, order, named, 0, 2) == (2, len(a + b), None)
    assert walk_roots(data, order, named, len(a), 1) == (1, len(a + b), None)
    assert walk_roots(data, order, named, len(a), 0) == (0, len(a), None)
    assert walk_roots(data, order, named, len(data)) == (0, len(data), None)
    assert walk_roots(b"", order, named) == (0, 0, None)
    roots, end, error = walk_roots(data + b"\x7f", order, named)
    assert (roots, end, error) == (3, len(data), f"tag 127 does not exist at byte {len(data)}")


@pytest.mark.parametrize("order", [LITTLE, VARINT])
def test_transcoding_reads_one_root_from_the_offset(order):
    a, b = document(sample(), order), document(nbt.StringTag("s"), order)
    transcode = varint_to_little if order == VARINT else little_to_varint
    other = LITTLE if order == VARINT else VARINT
    assert transcode(a + b, True) == (document(sample(), other), len(a))
    assert transcode(a + b, True, len(a)) == (document(nbt.StringTag("s"), other), len(a + b))


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("data", [b"\x01\x00\x00\x07", bytearray(b"\x01\x00\x00\x07"),
                                  memoryview(b"..\x01\x00\x00\x07")[2:], np.array([1, 0, 0, 7], np.uint8)])
def test_any_contiguous_bytes_like_object_is_read(data):
    assert walk_roots(data, BIG, True) == (1, 4, None)
    assert little_to_varint(data, True) == (b"\x01\x00\x07", 4)


def test_a_bytearray_stays_resizable_after_a_walk():
    data = bytearray(b"\x01\x00\x00\x07")
    walk_roots(data, BIG, True)
    with pytest.raises(NBTLoadError):
        varint_to_little(data, True, 2)
    data.extend(b"more")  # the buffer was released, also on the error path


BAD_ARGUMENTS = [
    pytest.param(walk_roots, (b"",), TypeError, r"takes from 3 to 5 positional arguments \(1 given\)", id="few"),
    pytest.param(walk_roots, (b"", 0, True, 0, -1, 0), TypeError, r"takes from 3 to 5", id="many"),
    pytest.param(walk_roots, ("text", 0, True), TypeError, "'data' must be a bytes-like object, not str", id="str"),
    pytest.param(walk_roots, (b"", "0", True), TypeError, "'order' must be int, not str", id="order-type"),
    pytest.param(walk_roots, (b"", 3, True), ValueError, "'order' is 3, expected 0 to 2", id="order-range"),
    pytest.param(walk_roots, (b"", 0, None), TypeError, "'named' must be bool, not NoneType", id="named-type"),
    pytest.param(walk_roots, (b"ab", 0, True, 3), ValueError, "'offset' is 3, expected 0 to 2", id="offset"),
    pytest.param(walk_roots, (b"ab", 0, True, -1), ValueError, "'offset' is -1", id="offset-negative"),
    pytest.param(walk_roots, (b"ab", 0, True, 2**70), ValueError, "'offset' is 1180591620717411303424",
                 id="offset-huge"),
    pytest.param(walk_roots, (b"", 0, True, 0, -2), ValueError, "'limit' is -2", id="limit"),
    pytest.param(walk_roots, (b"", 0, True, 0, 1.0), TypeError, "'limit' must be int, not float", id="limit-type"),
    pytest.param(varint_to_little, (b"",), TypeError, r"takes from 2 to 3 positional arguments \(1 given\)",
                 id="transcode-few"),
    pytest.param(little_to_varint, (1, True), TypeError, "'data' must be a bytes-like object, not int",
                 id="transcode-data"),
    pytest.param(varint_to_little, (b"\x01\x00\x00", True, 4), ValueError, "'offset' is 4, expected 0 to 3",
                 id="transcode-offset"),
    pytest.param(walk_roots, (memoryview(b"abcd")[::2], 0, True), BufferError, "contiguous", id="not-contiguous"),
]  # fmt: skip


@pytest.mark.parametrize("fn, args, exc, message", BAD_ARGUMENTS)
def test_bad_arguments_raise(fn, args, exc, message):
    with pytest.raises(exc, match=message):
        fn(*args)


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        walk_roots(b"", 0, named=True)


# ---------------------------------------------------------------------------
# The real-file corpus


@pytest.mark.parametrize("name, little_endian, header", params("round-trip"))
def test_corpus_documents_walk_to_their_end_in_their_own_form_only(data_dir, name, little_endian, header):
    data = plain_bytes(data_dir, name, header)
    own = LITTLE if little_endian else BIG
    assert walk_roots(data, own, True) == (1, len(data), None)
    if len(data) >= 64:  # a few bytes can read as more than one form
        for order in {BIG, LITTLE, VARINT} - {own}:
            roots, end, error = walk_roots(data, order, True)
            assert error is not None or end != len(data), order


@pytest.mark.parametrize("name, little_endian, header", params("unterminated"))
def test_corpus_documents_without_their_end_marker_stop_at_the_end(data_dir, name, little_endian, header):
    data = plain_bytes(data_dir, name, header)
    order = LITTLE if little_endian else BIG
    assert walk_roots(data, order, True) == (0, 0, f"unexpected end of data at byte {len(data)}: needed 1 more")
    assert walk_roots(data + b"\x00", order, True) == (1, len(data) + 1, None)


@pytest.mark.parametrize("name, little_endian, header", params("malformed"))
def test_malformed_corpus_files_do_not_walk(data_dir, name, little_endian, header):
    roots, end, error = walk_roots((data_dir / name).read_bytes(), BIG, True)
    assert roots == 0 and error


def test_network_corpus_file_transcodes_loads_and_comes_back(data_dir):
    path = data_dir / BIOME_FILE
    if not path.is_file():
        pytest.skip(f"{BIOME_FILE} is not in the corpus")
    data = path.read_bytes()
    assert walk_roots(data, VARINT, True) == (1, len(data), None)
    little, end = varint_to_little(data, True)
    assert end == len(data)
    assert walk_roots(little, LITTLE, True) == (1, len(little), None)
    loaded = load_little(little)
    assert isinstance(loaded.tag, nbt.CompoundTag) and len(loaded.tag)
    assert loaded.to_nbt(compressed=False, little_endian=True, string_encoder=utf8) == little
    assert little_to_varint(little, True) == (data, len(little))
