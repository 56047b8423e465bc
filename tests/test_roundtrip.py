"""Round trips of random tag trees over all twelve tag types: binary (both byte
orders, compressed or not, byte for byte) and SNBT (compact and indented).

QNBT_HYPOTHESIS_PROFILE=long runs thousands of examples per property; the
default is a quick pass for the normal suite.
"""

from __future__ import annotations

import math
import os
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from mutf8 import encode_modified_utf8

import quorin_nbt as nbt
from quorin_nbt import from_snbt, load

PROFILES = {"default": 200, "long": 5000}
EXAMPLES = PROFILES[os.environ.get("QNBT_HYPOTHESIS_PROFILE", "default")]
PROPERTY = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# Characters that SNBT quoting and key handling must survive, besides random ones.
SPECIAL = st.sampled_from(['"', "'", "\\", "\\\\", '\\"', "\0", "\n", "\t", " ", ":", ",", "{", "}",
                           "[", "]", ";", "\u00e9", "\u4e2d", "\U0001F600", "\U0010FFFF", "\x7f"])


def texts(surrogates: bool):
    chars = st.characters() if surrogates else st.characters(blacklist_categories=("Cs",))
    return st.lists(st.one_of(chars, SPECIAL), max_size=12).map("".join)


def int_tag(cls, bits):
    return st.integers(-(2 ** (bits - 1)), 2 ** (bits - 1) - 1).map(cls)


def array_tag(cls, dtype, bits):
    values = st.lists(st.integers(-(2 ** (bits - 1)), 2 ** (bits - 1) - 1), max_size=6)
    return values.map(lambda v: cls(np.array(v, dtype=dtype)))


def leaves(text):
    return st.one_of(
        int_tag(nbt.ByteTag, 8),
        int_tag(nbt.ShortTag, 16),
        int_tag(nbt.IntTag, 32),
        int_tag(nbt.LongTag, 64),
        st.floats(width=32, allow_nan=False, allow_infinity=False).map(nbt.FloatTag),
        st.floats(allow_nan=False, allow_infinity=False).map(nbt.DoubleTag),
        text.map(nbt.StringTag),
        array_tag(nbt.ByteArrayTag, np.int8, 8),
        array_tag(nbt.IntArrayTag, np.int32, 32),
        array_tag(nbt.LongArrayTag, np.int64, 64),
        # Empty lists keep their element type in binary.
        st.integers(0, 12).map(lambda i: nbt.ListTag([], i)),
    )


def homogeneous(items):
    """The items of the first item's class: a list tag holds one class."""
    return nbt.ListTag([t for t in items if type(t) is type(items[0])]) if items else nbt.ListTag()


def trees(surrogates: bool = False):
    text = texts(surrogates)
    return st.recursive(
        leaves(text),
        lambda kids: st.one_of(
            st.lists(kids, max_size=5).map(homogeneous),
            st.dictionaries(text, kids, max_size=5).map(nbt.CompoundTag),
        ),
        max_leaves=25,
    )


def assert_same(a, b, *, binary: bool):
    """Exact structural equality: classes, values (the sign of a zero included),
    array dtypes; key order and empty-list element ids only where the form
    keeps them (binary does, SNBT sorts keys and has no type for `[]`)."""
    assert type(a) is type(b), (a, b)
    if isinstance(a, nbt.CompoundTag):
        if binary:
            assert list(a.keys()) == list(b.keys())
        else:
            assert sorted(a.keys()) == sorted(b.keys())
        for k in a.keys():
            assert_same(a[k], b[k], binary=binary)
    elif isinstance(a, nbt.ListTag):
        assert len(a) == len(b)
        if binary or len(a):
            assert a.element_tag_id == b.element_tag_id
        for x, y in zip(a, b):
            assert_same(x, y, binary=binary)
    elif isinstance(a, nbt.AbstractBaseArrayTag):
        assert a.np_array.dtype == b.np_array.dtype
        assert np.array_equal(a.np_array, b.np_array)
    elif isinstance(a, (nbt.FloatTag, nbt.DoubleTag)):
        assert a.py_float == b.py_float
        assert math.copysign(1, a.py_float) == math.copysign(1, b.py_float)
    else:
        assert a.py_data == b.py_data


@PROPERTY
@given(tree=trees(), name=texts(False))
@example(tree=nbt.CompoundTag({"\0": nbt.StringTag("\0\U0001F600")}), name="\0")
def test_binary_round_trip(tree, name):
    named = nbt.NamedTag(tree, name)
    for little_endian in (False, True):
        for compressed in (False, True):
            data = named.to_nbt(compressed=compressed, little_endian=little_endian)
            back = load(data, compressed=compressed, little_endian=little_endian)
            assert back.name == name
            assert back.tag == tree
            assert_same(back.tag, tree, binary=True)
            assert back.to_nbt(compressed=compressed, little_endian=little_endian) == data


@PROPERTY
@given(tree=trees(surrogates=True))
@example(tree=nbt.CompoundTag({'a"b\\': nbt.StringTag('\\"'), "": nbt.ListTag([nbt.StringTag("\\")])}))
@example(tree=nbt.CompoundTag({"x": nbt.DoubleTag(1e300), "y": nbt.FloatTag(-0.0),
                               "z": nbt.DoubleTag(5e-324)}))
@pytest.mark.parametrize("indent", [None, 2], ids=["compact", "indented"])
def test_snbt_round_trip(tree, indent):
    text = tree.to_snbt(indent=indent)
    back = from_snbt(text)
    assert back == tree, text
    assert_same(back, tree, binary=False)
    assert back.to_snbt(indent=indent) == text


def joined(text: str) -> str:
    """`text` with each high + low surrogate pair joined into its character: the game's
    strings are UTF-16, so such a pair reads back as the character, as in binary."""
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")


def game_list(items):
    """A list as the game's reader makes it: one tag type plain, several types wrapped."""
    if len({t.tag_id for t in items}) <= 1:
        return homogeneous(items)
    return nbt.ListTag([t if isinstance(t, nbt.CompoundTag) else nbt.CompoundTag({"": t}) for t in items])


def game_trees():
    """Trees the 1.21.5 syntax can print: keys not empty, no NaN or infinity; mixed lists
    in the game's wrapped form."""
    text = texts(surrogates=True).map(joined)
    keys = text.filter(bool)
    return st.recursive(
        leaves(text),
        lambda kids: st.one_of(
            st.lists(kids, max_size=5).map(homogeneous),
            st.lists(kids, min_size=2, max_size=5).map(game_list),
            st.dictionaries(keys, kids, max_size=5).map(nbt.CompoundTag),
        ),
        max_leaves=25,
    )


@PROPERTY
@given(tree=game_trees())
@example(tree=nbt.CompoundTag({"a'b\\": nbt.StringTag("\\\"'\n\x00\x7f\ud800"), "1": game_list([nbt.IntTag(1),
                               nbt.CompoundTag({"x": nbt.StringTag("'")}), nbt.ListTag()])}))
@pytest.mark.parametrize("indent", [None, 2], ids=["compact", "indented"])
def test_snbt_1_21_5_round_trip(tree, indent):
    text = tree.to_snbt(indent=indent, syntax="1.21.5")
    back = from_snbt(text, syntax="1.21.5")
    assert back == tree, text
    assert_same(back, tree, binary=False)
    assert back.to_snbt(indent=indent, syntax="1.21.5") == text


@PROPERTY
@given(tree=trees())
def test_snbt_then_binary_round_trip(tree):
    parsed = from_snbt(tree.to_snbt())
    data = nbt.NamedTag(parsed, "").to_nbt(compressed=False)
    assert_same(load(data, compressed=False).tag, parsed, binary=True)


# ---------------------------------------------------------------------------
# The writer against a reference encoder written from the format alone

def reference_payload(tag, order: str, encode) -> bytes:
    def text(s):
        raw = encode(s)
        return len(raw).to_bytes(2, order) + raw

    if isinstance(tag, nbt.CompoundTag):
        out = b"".join(bytes([v.tag_id]) + text(k) + reference_payload(v, order, encode) for k, v in tag.items())
        return out + b"\x00"
    if isinstance(tag, nbt.ListTag):
        head = bytes([tag.element_tag_id or 0]) + len(tag).to_bytes(4, order, signed=True)
        return head + b"".join(reference_payload(v, order, encode) for v in tag)
    if isinstance(tag, nbt.AbstractBaseArrayTag):
        values = tag.np_array
        return len(values).to_bytes(4, order, signed=True) + values.astype(values.dtype.newbyteorder(
            "<" if order == "little" else ">")).tobytes()
    if isinstance(tag, nbt.StringTag):
        return text(tag.py_str)
    fmt = {nbt.ByteTag: "b", nbt.ShortTag: "h", nbt.IntTag: "i", nbt.LongTag: "q",
           nbt.FloatTag: "f", nbt.DoubleTag: "d"}
    cls = next(c for c in fmt if isinstance(tag, c))
    return struct.pack(("<" if order == "little" else ">") + fmt[cls], tag.py_data)


# Python subclasses of every leaf class: written exactly as their base class.
SUBCLASSES = {cls: type("Sub" + cls.__name__, (cls,), {}) for cls in (
    nbt.ByteTag, nbt.ShortTag, nbt.IntTag, nbt.LongTag, nbt.FloatTag, nbt.DoubleTag, nbt.StringTag,
    nbt.ByteArrayTag, nbt.IntArrayTag, nbt.LongArrayTag)}


SubCompound = type("SubCompound", (nbt.CompoundTag,), {})
SubList = type("SubList", (nbt.ListTag,), {})


def with_subclasses(tree, pick):
    """The same tree, with some tags (chosen by `pick`) remade as Python subclasses."""
    if isinstance(tree, nbt.CompoundTag):
        return (SubCompound if pick() else nbt.CompoundTag)({k: with_subclasses(v, pick) for k, v in tree.items()})
    if isinstance(tree, nbt.ListTag):
        items = [with_subclasses(v, pick) for v in tree]
        cls = SubList if pick() else nbt.ListTag
        return cls(items, tree.element_tag_id) if items or tree.element_tag_id else cls()
    sub = SUBCLASSES.get(type(tree))
    if sub is None or not pick():
        return tree
    return sub(tree.np_array if isinstance(tree, nbt.AbstractBaseArrayTag) else tree.py_data)


@PROPERTY
@given(tree=trees(surrogates=True), name=texts(True), flags=st.randoms(use_true_random=False))
@example(tree=nbt.CompoundTag({"\0": nbt.StringTag("\0\U0001F600"), "a" * 17: nbt.StringTag("\ud800")}),
         name="\0", flags=None)
def test_writer_matches_the_reference_encoder(tree, name, flags):
    tree = with_subclasses(tree, (lambda: flags.random() < 0.5) if flags else (lambda: True))
    named = nbt.NamedTag(tree, name)
    for order in ("big", "little"):
        expected = bytes([tree.tag_id]) + len(encode_modified_utf8(name)).to_bytes(2, order) + \
            encode_modified_utf8(name) + reference_payload(tree, order, encode_modified_utf8)
        assert named.to_nbt(compressed=False, little_endian=order == "little") == expected
        # Any other encoder is called for every text.
        def spy(s):
            return encode_modified_utf8(s)[::-1]

        reversed_expected = bytes([tree.tag_id]) + len(encode_modified_utf8(name)).to_bytes(2, order) + \
            encode_modified_utf8(name)[::-1] + reference_payload(tree, order, lambda s: encode_modified_utf8(s)[::-1])
        assert named.to_nbt(compressed=False, little_endian=order == "little", string_encoder=spy) == reversed_expected
