"""to_json and from_json: the plain form against json.loads, the typed form read back to
the same tree (byte for byte after to_nbt), malformed input, and the depth limits."""

from __future__ import annotations

import json
import math
import re
import struct

import numpy as np
import pytest
from hypothesis import assume, given

import quorin_nbt as nbt
from conftest import CORPUS
from quorin_nbt import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    JSONParseError,
    ListTag,
    LongArrayTag,
    LongTag,
    NamedTag,
    ShortTag,
    StringTag,
    from_json,
    to_json,
)
from test_roundtrip import PROPERTY, assert_same, trees


def f32(bits: int) -> FloatTag:
    """A FloatTag holding exactly these binary32 bits (NaN payloads included)."""
    return nbt.load(b"\x05\x00\x00" + struct.pack(">I", bits), compressed=False).tag


def f64(bits: int) -> DoubleTag:
    return nbt.load(b"\x06\x00\x00" + struct.pack(">Q", bits), compressed=False).tag


def nbt_bytes(tag) -> bytes:
    return NamedTag(tag, "").to_nbt(compressed=False)


def all_types_tree() -> CompoundTag:
    return CompoundTag(
        {
            "byte": ByteTag(-128),
            "short": ShortTag(32767),
            "int": IntTag(-(2**31)),
            "long_min": LongTag(-(2**63)),
            "long_max": LongTag(2**63 - 1),
            "long_safe": LongTag(2**53 - 1),
            "long_unsafe": LongTag(2**53),
            "float": FloatTag(0.1),
            "float_neg_zero": FloatTag(-0.0),
            "float_inf": FloatTag(float("inf")),
            "float_nan": FloatTag(float("nan")),
            "float_payload": f32(0x7FA00001),  # a signalling NaN with a payload
            "float_neg_nan": f32(0xFFC00000),
            "float_tiny": f32(1),  # the smallest subnormal
            "double": DoubleTag(1e300),
            "double_neg_zero": DoubleTag(-0.0),
            "double_ninf": DoubleTag(float("-inf")),
            "double_payload": f64(0x7FF0000000000001),
            "double_tiny": f64(1),
            "string": StringTag("plain"),
            "controls": StringTag("".join(map(chr, range(32))) + '"\\/\x7f'),
            "lone": StringTag("\ud800 \udfff \udc00x"),
            "astral": StringTag("\U0001f600\U0010ffff\u4e2d\u00e9"),
            "\x00key\n\t\"\\": StringTag("key with controls"),
            "\ud83dkey": StringTag("key with a lone surrogate"),
            "": StringTag("empty key"),
            "bytes": ByteArrayTag(np.array([-128, 0, 127], dtype=np.int8)),
            "ints": IntArrayTag(np.array([-(2**31), 2**31 - 1], dtype=np.int32)),
            "longs": LongArrayTag(np.array([-(2**63), 2**63 - 1, 0], dtype=np.int64)),
            "empty_arrays": ListTag([IntArrayTag(np.array([], dtype=np.int32))]),
            "empty_end": ListTag([]),
            **{f"empty_{i}": ListTag([], i) for i in range(1, 13)},
            "lists": ListTag([ListTag([IntTag(1)]), ListTag([], 8), ListTag([StringTag("a")])]),
            "compounds": ListTag([CompoundTag({"a": ByteTag(1)}), CompoundTag()]),
            "nested": CompoundTag({"deeper": CompoundTag({"x": DoubleTag(2.5)})}),
        }
    )


# ---------------------------------------------------------------------------
# The typed form: read back to the same tree


def without_nan(tag):
    """The tree without its NaN floats, which compare unequal to themselves."""
    return CompoundTag({k: v for k, v in tag.items() if not (isinstance(v, (FloatTag, DoubleTag)) and
                                                             math.isnan(v.py_float))})


def assert_typed_round_trip(tag, indent=None):
    text = to_json(tag, typed=True, indent=indent)
    strict_loads(text)  # valid, strict JSON
    back = from_json(text)
    assert nbt_bytes(back) == nbt_bytes(tag)  # every bit pattern, key order and element type
    assert_same(without_nan(back), without_nan(tag), binary=True)
    return back


@pytest.mark.parametrize("indent", [None, 0, 2], ids=["compact", "indent0", "indent2"])
def test_typed_round_trip_of_every_type_and_edge_value(indent):
    tree = all_types_tree()
    back = assert_typed_round_trip(tree, indent)
    for key in ("float_payload", "float_neg_nan", "double_payload", "float_neg_zero", "double_neg_zero"):
        assert back[key].to_nbt(compressed=False) == tree[key].to_nbt(compressed=False), key


LEAVES = [
    pytest.param(ByteTag(5), '{"byte":5}', id="byte"),
    pytest.param(LongTag(2**53 - 1), '{"long":9007199254740991}', id="long-safe"),
    pytest.param(LongTag(-(2**53)), '{"long":"-9007199254740992"}', id="long-unsafe"),
    pytest.param(FloatTag(0.1), '{"float":0.1}', id="float-shortest"),
    pytest.param(FloatTag(3.0), '{"float":3.0}', id="float-integral"),
    pytest.param(FloatTag(-0.0), '{"float":-0.0}', id="float-neg-zero"),
    pytest.param(FloatTag(float("nan")), '{"float":"nan"}', id="float-nan"),
    pytest.param(f32(0x7FA00001), '{"float":"0x7fa00001"}', id="float-nan-payload"),
    pytest.param(DoubleTag(float("-inf")), '{"double":"-inf"}', id="double-ninf"),
    pytest.param(f64(0xFFF8000000000000), '{"double":"0xfff8000000000000"}', id="double-neg-nan"),
    pytest.param(StringTag("\udc80"), '{"string":"\\udc80"}', id="lone-surrogate"),
    pytest.param(ListTag([]), '{"list":{"end":[]}}', id="empty-list"),
    pytest.param(ListTag([], 10), '{"list":{"compound":[]}}', id="empty-typed-list"),
    pytest.param(ListTag([ByteTag(1)]), '{"list":{"byte":[1]}}', id="list"),
    pytest.param(LongArrayTag(np.array([2**62], dtype=np.int64)), '{"long_array":["4611686018427387904"]}',
                 id="long-array"),
]


@pytest.mark.parametrize("tag, text", LEAVES)
def test_typed_text_of_leaves(tag, text):
    assert to_json(tag, typed=True) == text
    assert nbt_bytes(from_json(text)) == nbt_bytes(tag)


def test_named_tag_typed_keeps_its_name_and_plain_writes_the_tag():
    named = NamedTag(CompoundTag({"a": IntTag(1)}), "Level \u00e9")
    text = to_json(named, typed=True)
    assert json.loads(text) == {"name": "Level \u00e9", "tag": {"compound": {"a": {"int": 1}}}}
    back = from_json(text)
    assert isinstance(back, NamedTag) and back.name == named.name
    assert back.to_nbt(compressed=False) == named.to_nbt(compressed=False)
    assert to_json(named) == '{"a":1}'
    assert from_json('{"tag": {"int": 1}, "name": "x"}').name == "x"
    assert from_json('{"tag": {"int": 1}}').name == ""


def test_indented_typed_layout():
    tree = CompoundTag({"id": StringTag("pig"), "Pos": ListTag([DoubleTag(0.5), DoubleTag(-3.5)])})
    assert to_json(tree, typed=True, indent=2) == (
        '{"compound": {\n'
        '  "id": {"string": "pig"},\n'
        '  "Pos": {"list": {"double": [\n'
        "    0.5,\n"
        "    -3.5\n"
        "  ]}}\n"
        "}}"
    )


def test_typed_refuses_a_high_surrogate_right_before_a_low_one():
    # Their escapes read back as one astral character: the tree would not be the same.
    with pytest.raises(ValueError, match="lone high surrogate"):
        to_json(StringTag("\ud83d\ude00"), typed=True)
    assert json.loads(to_json(StringTag("\ud83d\ude00"))) == "\U0001f600"


@PROPERTY
@given(tree=trees(surrogates=True))
def test_typed_round_trip_property(tree):
    try:
        text = to_json(tree, typed=True)
    except ValueError as exc:
        assume("lone high surrogate" not in str(exc))
        raise
    back = from_json(text)
    assert nbt_bytes(back) == nbt_bytes(tree)
    assert_same(back, tree, binary=True)


def corpus_files():
    suffixes = (".nbt", ".dat", ".schematic", ".schem", ".litematic")
    names = [p.name for p in CORPUS.files() if p.suffix in suffixes]
    return [pytest.param(name, id=name) for name in names] or [pytest.param(None, id="no-corpus")]


@pytest.mark.parametrize("name", corpus_files())
def test_typed_round_trip_of_real_files(data_dir, name):
    try:
        roots = nbt.read_all(data_dir / name)
    except (nbt.NBTError, ValueError, OSError) as exc:
        pytest.skip(f"{name} does not load as binary NBT ({type(exc).__name__})")
    for root in roots:
        text = to_json(root, typed=True)
        back = from_json(text)
        assert back.name == root.name
        assert back.tag.to_nbt(compressed=False) == root.tag.to_nbt(compressed=False)
        assert from_json(to_json(root, typed=True, indent=1)).tag.to_nbt(compressed=False) == root.tag.to_nbt(
            compressed=False
        )
        json.loads(to_json(root.tag))


# ---------------------------------------------------------------------------
# The plain form, as json.loads reads it


class Binary32(float):
    """A FloatTag's value, as its shortest digits: the plain form may give any text that
    reads back to the same binary32 (C++'s shortest text is 36305072.0 where the fewest
    digits are 36305070.0), so `same_json` compares these as binary32."""


def same_json(got, expected) -> bool:
    """`got` (read back) is `expected` (python_value), floats of FloatTags as binary32."""
    if isinstance(expected, Binary32):
        return type(got) is float and np.float32(got) == np.float32(expected)
    if isinstance(expected, dict):
        return isinstance(got, dict) and list(got) == list(expected) and all(same_json(got[k], expected[k]) for k in expected)
    if isinstance(expected, list):
        return isinstance(got, list) and len(got) == len(expected) and all(map(same_json, got, expected))
    return type(got) is type(expected) and got == expected


def python_value(tag):
    """What the plain form of `tag` is expected to read back as."""
    if isinstance(tag, CompoundTag):
        return {k: python_value(v) for k, v in tag.items()}
    if isinstance(tag, ListTag):
        return [python_value(v) for v in tag]
    if isinstance(tag, nbt.AbstractBaseArrayTag):
        return [int(v) for v in tag.np_array]
    if isinstance(tag, FloatTag):
        v = tag.py_float
        return None if not math.isfinite(v) else Binary32(str(np.float32(v)))  # the shortest digits
    if isinstance(tag, DoubleTag):
        return tag.py_float if math.isfinite(tag.py_float) else None
    return tag.py_data


def strict_loads(text):
    def refuse(token):
        raise AssertionError(f"non-standard token {token}")

    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("indent", [None, 4])
def test_plain_form_reads_as_the_python_values(indent):
    tree = all_types_tree()
    got = strict_loads(to_json(tree, indent=indent))
    assert list(got) == list(tree)  # insertion order
    expected = python_value(tree)
    assert json.dumps(got, sort_keys=True) == json.dumps(expected, sort_keys=True)
    assert math.copysign(1, got["double_neg_zero"]) == -1


@pytest.mark.parametrize("value, text", [(0.1, "0.1"), (1e10, "1e+10"), (16777216.0, "16777216.0"),
                                         (3.4028234663852886e38, "3.4028235e+38"), (1.401298464324817e-45, "1e-45"),
                                         (36305072.0, "36305072.0")])  # fewer characters than 3.630507e+07
def test_plain_float_is_the_shortest_binary32_text(value, text):
    assert to_json(FloatTag(value)) == text
    assert np.float32(json.loads(text)) == np.float32(value)


def test_plain_indent_matches_json_dumps_for_containers_and_scalars():
    tree = CompoundTag({"a": ListTag([CompoundTag({"b": IntTag(1)}), CompoundTag()]), "c": StringTag("\u00e9\n"),
                        "d": ListTag([]), "e": CompoundTag()})
    assert to_json(tree, indent=3) == json.dumps(json.loads(to_json(tree)), indent=3, ensure_ascii=False)


@PROPERTY
@given(tree=trees(surrogates=True))
def test_plain_form_property(tree):
    expected = python_value(tree)
    assert same_json(strict_loads(to_json(tree)), expected)
    assert same_json(strict_loads(json.dumps(expected, allow_nan=False)), expected)  # the oracle is JSON itself


# ---------------------------------------------------------------------------
# Reading plain JSON with inferred types

INFERRED = [
    pytest.param("5", IntTag(5), id="int"),
    pytest.param("2147483648", LongTag(2**31), id="long-by-range"),
    pytest.param("-9223372036854775808", LongTag(-(2**63)), id="long-min"),
    pytest.param("1.5", DoubleTag(1.5), id="double"),
    pytest.param("1e400", None, id="double-overflow"),
    pytest.param("-1e-400", DoubleTag(-0.0), id="double-underflow"),
    pytest.param("true", ByteTag(1), id="true"),
    pytest.param('"\\ud800x"', StringTag("\ud800x"), id="lone-surrogate-escape"),
    pytest.param('"\\ud83d\\ude00"', StringTag("\U0001f600"), id="escaped-pair-joins"),
    pytest.param("[]", ListTag([]), id="empty-list"),
    pytest.param("[1, 2]", ListTag([IntTag(1), IntTag(2)]), id="ints"),
    pytest.param("[1, 3000000000]", ListTag([LongTag(1), LongTag(3000000000)]), id="int-and-long"),
    pytest.param("[true, 2, 0.5]", ListTag([DoubleTag(1.0), DoubleTag(2.0), DoubleTag(0.5)]), id="widest-double"),
    pytest.param("[false, true]", ListTag([ByteTag(0), ByteTag(1)]), id="booleans"),
    pytest.param('[[1], ["a"]]', ListTag([ListTag([IntTag(1)]), ListTag([StringTag("a")])]), id="lists-of-lists"),
    pytest.param('{"b": {"c": []}, "a": "x"}', CompoundTag({"b": CompoundTag({"c": ListTag([])}), "a": StringTag("x")}),
                 id="compound-order"),
]


@pytest.mark.parametrize("text, expected", INFERRED)
def test_plain_input_with_inferred_types(text, expected):
    if expected is None:
        with pytest.raises(JSONParseError, match="out of range"):
            from_json(text, typed=False)
        return
    got = from_json(text, typed=False)
    assert_same(got, expected, binary=True)
    assert nbt_bytes(got) == nbt_bytes(expected)


def test_plain_json_documents_read_back_to_equal_values():
    doc = {"name": "x", "pos": [1.5, -2.0, 3.25], "ids": [1, 2, 3], "flags": {"on": True}, "nested": [[{}]]}
    assert json.loads(to_json(from_json(json.dumps(doc), typed=False))) == {**doc, "flags": {"on": 1}}


# ---------------------------------------------------------------------------
# Malformed input: JSONParseError with the position

MALFORMED = [
    # (text, typed, message, index)
    pytest.param("", True, "expected '{' opening a tag, found the end of the text", 0, id="empty"),
    pytest.param('{"int": 1} x', True, "extra data after the document", 11, id="trailing"),
    pytest.param('{"int": 1, "byte": 2}', True, "expected '}' closing the tag", 9, id="two-types"),
    pytest.param('{"integer": 1}', True, "expected a tag type", 1, id="unknown-type"),
    pytest.param('{"end": 1}', True, "expected a tag type", 1, id="end-tag"),
    pytest.param('{"byte": 128}', True, "integer out of range for a byte (-128 to 127)", 9, id="byte-range"),
    pytest.param('{"int": 1.5}', True, "expected an integer for a int", 8, id="int-fraction"),
    pytest.param('{"int": "1"}', True, "expected a number", 8, id="int-as-string"),
    pytest.param('{"long": "1x"}', True, "expected '\"' closing the integer", 11, id="long-string"),
    pytest.param('{"long": 9223372036854775808}', True, "integer out of range for a long", 9, id="long-range"),
    pytest.param('{"float": 1e39}', True, "out of range for a float", 10, id="float-range"),
    pytest.param('{"float": "0x7fc0"}', True, "must be \"nan\", \"inf\", \"-inf\" or \"0x\" and 8 hex", 10,
                 id="float-bits"),
    pytest.param('{"double": NaN}', True, "expected a number, found 'N'", 11, id="nan-token"),
    pytest.param('{"double": 01}', True, "expected '}' closing the tag", 12, id="leading-zero"),
    pytest.param('{"double": 1.}', True, "expected a digit after the decimal point", 13, id="bare-point"),
    pytest.param('{"string": "a\nb"}', True, "control character U+000A in a string", 13, id="raw-newline"),
    pytest.param('{"string": "\\x41"}', True, "invalid escape", 12, id="bad-escape"),
    pytest.param('{"string": "\\u12"}', True, "\\u must be followed by four hex digits", 12, id="short-u"),
    pytest.param('{"string": "abc', True, "unterminated string", 11, id="unterminated"),
    pytest.param('{"byte_array": [1, 2,]}', True, "expected a number, found ']'", 21, id="trailing-comma"),
    pytest.param('{"byte_array": [1 2]}', True, "expected ',' or ']' in an array", 18, id="missing-comma"),
    pytest.param('{"list": {"end": [1]}}', True, "a list of element type end must be empty", 17, id="end-list"),
    pytest.param('{"list": [1]}', True, "expected '{' opening a list's element type", 9, id="list-untyped"),
    pytest.param('{"list": {"int": [1], "x": 1}}', True, "expected '}' closing the list", 20, id="list-two-keys"),
    pytest.param('{"compound": {"a": 1}}', True, "expected '{' opening a tag, found '1'", 19, id="untyped-child"),
    pytest.param('{"compound": {"a": {"int": 1}, "a": {"int": 2}}}', True, "duplicate key 'a'", 31,
                 id="duplicate-key"),
    pytest.param('{"compound": {a: {"int": 1}}}', True, "expected a string, found 'a'", 14, id="bare-key"),
    pytest.param('{"name": "x"}', True, 'a named root needs a "tag"', 0, id="named-no-tag"),
    pytest.param('{"name": "x", "name": "y", "tag": {"int": 1}}', True, "duplicate key", 14, id="named-twice"),
    pytest.param('{"x": 1}\n\n  {', False, "extra data after the document", 12, id="plain-trailing"),
    pytest.param("null", False, "null has no tag", 0, id="plain-null"),
    pytest.param('[1, "a"]', False, "a list holds one tag type: string after int", 4, id="plain-mixed"),
    pytest.param('[{}, []]', False, "a list holds one tag type: list after compound", 5, id="plain-mixed-containers"),
    pytest.param("[1, tru]", False, "expected a value, found 't'", 4, id="plain-bad-literal"),
    pytest.param("99999999999999999999", False, "integer out of range for a long", 0, id="plain-huge-int"),
    pytest.param('{"a": 1,}', False, "expected a string, found '}'", 8, id="plain-trailing-comma"),
    pytest.param("\ufeff{}", False, "expected a value, found U+FEFF", 0, id="bom"),
    pytest.param("1" * 4301, False, "numeral longer than 4300 characters", 0, id="long-numeral"),
]


@pytest.mark.parametrize("text, typed, message, index", MALFORMED)
def test_malformed_input_names_the_position(text, typed, message, index):
    with pytest.raises(JSONParseError, match=re.escape(message)) as info:
        from_json(text, typed=typed)
    assert info.value.index == index
    assert isinstance(info.value, ValueError) and isinstance(info.value, nbt.NBTError)
    line = text[:index].count("\n") + 1
    column = index - (text.rfind("\n", 0, index) + 1) + 1
    assert str(info.value).endswith(f"at line {line}, column {column} (character {index})")


def test_bytes_input_is_utf8():
    assert from_json('{"string": "\u00e9"}'.encode()).py_str == "\u00e9"
    assert from_json(bytearray(b"[1]"), typed=False) == ListTag([IntTag(1)])
    with pytest.raises(UnicodeDecodeError):
        from_json(b'{"string": "\xff"}')


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: to_json(5), TypeError, "expected AbstractBaseTag or NamedTag, got int"),
        (lambda: to_json(IntTag(1), indent=-1), ValueError, "indent must be between 0 and 1024, got -1"),
        (lambda: to_json(IntTag(1), indent="  "), TypeError, "expected None or int, got str"),
        (lambda: to_json(IntTag(1), True), TypeError, "takes at most 1 arguments (2 given)"),
        (lambda: from_json(5), TypeError, "expected str or bytes, got int"),
        (lambda: from_json(), TypeError, "missing required argument 'text'"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


# ---------------------------------------------------------------------------
# Depth limits, both ways


def nested_lists(levels: int):
    tag = ListTag([])
    for _ in range(levels - 1):
        tag = ListTag([tag])
    return tag


def nested_compounds(levels: int):
    tag = CompoundTag()
    for _ in range(levels - 1):
        tag = CompoundTag({"a": tag})
    return tag


@pytest.mark.parametrize("make", [nested_lists, nested_compounds], ids=["lists", "compounds"])
@pytest.mark.parametrize("typed", [True, False], ids=["typed", "plain"])
def test_writer_depth_limit(make, typed):
    assert from_json(to_json(make(512), typed=typed, indent=1), typed=typed)
    with pytest.raises(RecursionError, match="deeper than 512 levels"):
        to_json(make(513), typed=typed)


def one_level_more(text: str, typed: bool, kind: str) -> str:
    """The JSON of a tree with one container more around the tree `text` holds."""
    if not typed:
        return f"[{text}]" if kind == "lists" else f'{{"a":{text}}}'
    if kind == "compounds":
        return f'{{"compound":{{"a":{text}}}}}'
    return '{"list":{"list":[' + text[len('{"list":') : -1] + "]}}"


@pytest.mark.parametrize("make", [nested_lists, nested_compounds], ids=["lists", "compounds"])
@pytest.mark.parametrize("typed", [True, False], ids=["typed", "plain"])
def test_reader_depth_limit(make, typed):
    text = to_json(make(512), typed=typed)
    assert from_json(text, typed=typed)
    deeper = one_level_more(text, typed, make.__name__.split("_")[1])
    with pytest.raises(JSONParseError, match="nesting deeper than 512 levels"):
        from_json(deeper, typed=typed)


@pytest.mark.parametrize("typed", [True, False])
def test_hostile_depth_is_refused_not_a_crash(typed):
    with pytest.raises(JSONParseError):
        from_json("[" * 1_000_000, typed=typed)
    with pytest.raises(JSONParseError):
        from_json('{"list":' + '{"list":[' * 200_000 if typed else '{"a":' * 200_000, typed=typed)


def test_documents_one_after_another():
    from quorin_nbt._json import _from_json_documents

    docs = _from_json_documents('{"int": 1}\n{"name": "n", "tag": {"string": "s"}}\n\n')
    assert docs[0] == IntTag(1) and docs[1].name == "n"
    assert _from_json_documents("  ") == []
    with pytest.raises(JSONParseError, match="expected '{' opening a tag"):
        _from_json_documents('{"int": 1} 2')


def test_subclass_tags_write_as_their_native_class():
    class MyInt(IntTag):
        pass

    class MyCompound(CompoundTag):
        pass

    tree = MyCompound({"a": MyInt(3)})
    assert to_json(tree, typed=True) == '{"compound":{"a":{"int":3}}}'
    assert to_json(tree) == '{"a":3}'


def test_array_held_in_another_dtype_is_written_as_its_values():
    tag = IntArrayTag(np.array([1, 2, 3], dtype=np.int32))
    tag_view = IntArrayTag(np.array([1, 2, 3, 4, 5, 6], dtype=np.int32)[::2])
    assert to_json(tag) == "[1,2,3]"
    assert to_json(tag_view) == "[1,3,5]"
