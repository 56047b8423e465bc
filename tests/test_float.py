"""FloatTag and DoubleTag: construction, conversions, text, hashing, copying, payloads,
comparisons and the deprecated operators."""

from __future__ import annotations

import copy
import ctypes
import gzip
import math
import pickle
import re
import struct
from decimal import Decimal
from fractions import Fraction

import pytest
from conftest import run_fresh, run_under_major
from hypothesis import given
from hypothesis import strategies as st

import quorin_nbt
from quorin_nbt import AbstractBaseFloatTag, DoubleTag, FloatTag, NBTLoadError
from quorin_nbt import _float
from quorin_nbt._numeric import AbstractBaseNumericTag
from quorin_nbt._util import BufferContext

INF = math.inf
NAN = math.nan
FLT_MAX = struct.unpack(">f", bytes.fromhex("7F7FFFFF"))[0]
# Halfway between FLT_MAX and 2**128: the smallest magnitude that rounds to infinity.
FLT_OVERFLOW = 2.0**128 - 2.0**103
FLT_MIN_SUBNORMAL = struct.unpack(">f", bytes.fromhex("00000001"))[0]


class MyFloat(FloatTag):
    pass


class MyDouble(DoubleTag):
    pass


class BoomDouble(DoubleTag):
    """A tag whose plain value cannot be taken: shows when operands are converted."""

    @property
    def py_data(self):
        raise RuntimeError("py_data was read")


class OnlyIndex:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class IntFromFloat:
    def __float__(self):
        return 1


def same_float(a: float, b: float) -> bool:
    """Equal as stored values: NaN matches NaN, and the sign of zero counts."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def deprecation(method: str, cls: type) -> str:
    return (
        f"{method} is depreciated on {cls.__name__} and will be removed in the future. "
        "Please use .py_float to achieve the same behaviour."
    )


def comparison(symbol: str) -> str:
    return (
        f"NBT comparison operator (a {symbol} b) will only return True "
        "between classes of the same type."
    )


# ---------------------------------------------------------------------------
# Classes


def test_class_tree_and_ids():
    assert issubclass(AbstractBaseFloatTag, AbstractBaseNumericTag)
    assert FloatTag.__bases__ == (AbstractBaseFloatTag,)
    assert DoubleTag.__bases__ == (AbstractBaseFloatTag,)
    assert (FloatTag.tag_id, DoubleTag.tag_id) == (5, 6)
    assert (FloatTag.__name__, DoubleTag.__name__) == ("FloatTag", "DoubleTag")
    assert FloatTag.__module__ == "quorin_nbt._float"
    assert quorin_nbt.FloatTag is _float.FloatTag and quorin_nbt.DoubleTag is _float.DoubleTag
    assert quorin_nbt.AbstractBaseFloatTag is _float.AbstractBaseFloatTag


def test_docstrings():
    assert AbstractBaseFloatTag.__doc__ == "Abstract Base Class for all float Tag classes"
    assert FloatTag.__doc__ == "A single precision float class."
    assert DoubleTag.__doc__ == "A double precision float class."
    py_float_doc = (
        "A python float representation of the class.\n"
        "The returned data is immutable so changes will not mirror the instance."
    )
    for cls in (AbstractBaseFloatTag, FloatTag, DoubleTag):
        assert cls.py_float.__doc__ == py_float_doc
    assert AbstractBaseFloatTag.py_data.__doc__ == (
        "A python representation of the class. Note that the return type is undefined and may "
        "change in the future.\n"
        "You would be better off using the py_{type} or np_array properties if you require a "
        "fixed type.\n"
        "This is here for convenience to get a python representation under the same property name."
    )


def test_abstract_base_has_no_value():
    tag = AbstractBaseFloatTag()
    with pytest.raises(NotImplementedError) as info:
        tag.py_float
    assert info.value.args == ()
    with pytest.raises(NotImplementedError):
        tag.py_data


def test_py_data_reads_py_float_as_an_attribute():
    class Fixed(AbstractBaseFloatTag):
        py_float = property(lambda self: 4.25)

    assert Fixed().py_data == 4.25


@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
def test_instances_are_immutable(cls):
    tag = cls(1.5)
    assert not hasattr(tag, "__dict__")
    with pytest.raises(AttributeError):
        tag.py_float = 2.0
    with pytest.raises(AttributeError):
        tag.value = 2.0
    tag.__init__(7)  # construction happens in __new__: a second __init__ changes nothing
    assert tag.py_float == 1.5


# ---------------------------------------------------------------------------
# Construction

CONSTRUCTION = [
    pytest.param(FloatTag, 1, 1.0, id="int"),
    pytest.param(DoubleTag, -2.5, -2.5, id="float"),
    pytest.param(DoubleTag, True, 1.0, id="bool"),
    pytest.param(FloatTag, "  1_000.5 ", 1000.5, id="str-underscore-whitespace"),
    pytest.param(DoubleTag, "\t-1e3\n", -1000.0, id="str-exponent"),
    pytest.param(FloatTag, "inf", INF, id="str-inf"),
    pytest.param(DoubleTag, "-Infinity", -INF, id="str-infinity"),
    pytest.param(FloatTag, "nAn", NAN, id="str-nan"),
    pytest.param(DoubleTag, b"2.5", 2.5, id="bytes"),
    pytest.param(DoubleTag, bytearray(b" 3 "), 3.0, id="bytearray"),
    pytest.param(DoubleTag, Fraction(1, 4), 0.25, id="__float__"),
    pytest.param(DoubleTag, Decimal("1.5"), 1.5, id="decimal"),
    pytest.param(DoubleTag, OnlyIndex(3), 3.0, id="__index__"),
    pytest.param(FloatTag, DoubleTag(2.5), 2.5, id="double-tag"),
    pytest.param(DoubleTag, FloatTag(0.1), 0.10000000149011612, id="float-tag"),
    pytest.param(FloatTag, 0.1, 0.10000000149011612, id="binary32-rounding"),
    pytest.param(DoubleTag, 0.1, 0.1, id="binary64-kept"),
    pytest.param(FloatTag, 2**24 + 1, float(2**24), id="tie-to-even"),
    pytest.param(FloatTag, 2**24 + 3, float(2**24 + 4), id="tie-to-even-up"),
    pytest.param(FloatTag, 3.5e38, INF, id="overflow"),
    pytest.param(FloatTag, -1e39, -INF, id="negative-overflow"),
    pytest.param(FloatTag, FLT_MAX, FLT_MAX, id="max"),
    pytest.param(FloatTag, math.nextafter(FLT_OVERFLOW, 0.0), FLT_MAX, id="below-overflow-midpoint"),
    pytest.param(FloatTag, FLT_OVERFLOW, INF, id="overflow-midpoint"),
    pytest.param(FloatTag, -FLT_OVERFLOW, -INF, id="negative-overflow-midpoint"),
    pytest.param(FloatTag, 1e-45, FLT_MIN_SUBNORMAL, id="subnormal"),
    pytest.param(FloatTag, 1e-46, 0.0, id="underflow"),
    pytest.param(FloatTag, -1e-46, -0.0, id="negative-underflow"),
    pytest.param(DoubleTag, -0.0, -0.0, id="negative-zero"),
    pytest.param(DoubleTag, 5e-324, 5e-324, id="double-subnormal"),
    pytest.param(DoubleTag, 2**1023, 2.0**1023, id="big-int"),
]


@pytest.mark.parametrize("cls, arg, expected", CONSTRUCTION)
def test_construction(cls, arg, expected):
    tag = cls(arg)
    assert type(tag) is cls
    assert type(tag.py_float) is float
    assert same_float(tag.py_float, expected)
    assert same_float(cls(value=arg).py_float, expected)


@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
def test_default_is_positive_zero(cls):
    for tag in (cls(), cls.__new__(cls)):
        assert same_float(tag.py_float, 0.0)
        assert not tag


CONSTRUCTION_ERRORS = [
    pytest.param("1.5f", id="snbt-suffix"),
    pytest.param("", id="empty"),
    pytest.param("1__0", id="double-underscore"),
    pytest.param("_1", id="leading-underscore"),
    pytest.param(None, id="none"),
    pytest.param([1.0], id="list"),
    pytest.param(1j, id="complex"),
    pytest.param(10**400, id="int-too-large"),
    pytest.param(IntFromFloat(), id="__float__-returns-int"),
]


@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
@pytest.mark.parametrize("arg", CONSTRUCTION_ERRORS)
def test_construction_errors_are_those_of_float(cls, arg):
    with pytest.raises(Exception) as expected:
        float(arg)
    with pytest.raises(expected.type, match=re.escape(str(expected.value))):
        cls(arg)


def test_construction_error_types():
    with pytest.raises(ValueError):
        FloatTag("1.5f")
    with pytest.raises(TypeError):
        FloatTag(None)
    with pytest.raises(OverflowError):
        DoubleTag(10**400)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        pytest.param((1, 2), {}, "FloatTag() takes at most 1 argument (2 given)", id="two-positional"),
        # The interpreter words this one differently across versions; both name the keyword.
        pytest.param((), {"val": 1}, "'val'", id="bad-keyword"),
        pytest.param((1,), {"value": 2}, "FloatTag()", id="positional-and-keyword"),
    ],
)
def test_constructor_arguments(args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        FloatTag(*args, **kwargs)


@given(st.floats(min_value=-FLT_MAX, max_value=FLT_MAX, allow_nan=False))
def test_float_tag_rounds_like_a_binary32_cast(x):
    expected = struct.unpack("<f", struct.pack("<f", x))[0]
    assert same_float(FloatTag(x).py_float, expected)


# ---------------------------------------------------------------------------
# Conversions


@pytest.mark.parametrize(
    "tag, as_float, as_int, truth",
    [
        pytest.param(FloatTag(0.1), 0.10000000149011612, 0, True, id="float-0.1"),
        pytest.param(DoubleTag(0.1), 0.1, 0, True, id="double-0.1"),
        pytest.param(DoubleTag(-2.7), -2.7, -2, True, id="truncates-toward-zero"),
        pytest.param(FloatTag(2.0**40), 2.0**40, 2**40, True, id="large"),
        pytest.param(FloatTag(-0.0), -0.0, 0, False, id="negative-zero"),
        pytest.param(FloatTag(1e-300), 0.0, 0, False, id="underflows-to-zero"),
        pytest.param(DoubleTag(1e-300), 1e-300, 0, True, id="tiny-double"),
    ],
)
def test_conversions(tag, as_float, as_int, truth):
    assert same_float(tag.py_float, as_float)
    assert same_float(float(tag), as_float) and type(float(tag)) is float
    assert same_float(tag.py_data, as_float)
    assert int(tag) == as_int and type(int(tag)) is int
    assert bool(tag) is truth


@pytest.mark.parametrize(
    "value, exc, message",
    [
        pytest.param(INF, OverflowError, "cannot convert float infinity to integer", id="inf"),
        pytest.param(-INF, OverflowError, "cannot convert float infinity to integer", id="-inf"),
        pytest.param(NAN, ValueError, "cannot convert float NaN to integer", id="nan"),
    ],
)
@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
def test_int_of_special_values(cls, value, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        int(cls(value))


def test_nan_is_true():
    assert FloatTag(NAN) and DoubleTag(NAN)


# ---------------------------------------------------------------------------
# Text

TEXTS = [
    pytest.param(FloatTag(), "0.0f", "0.0", id="float-zero"),
    pytest.param(DoubleTag(), "0.0d", "0.0", id="double-zero"),
    pytest.param(FloatTag(1), "1.0f", "1.0", id="adds-dot-zero"),
    pytest.param(FloatTag(0.1), "0.10000000149011612f", "0.10000000149011612", id="float-0.1"),
    pytest.param(FloatTag(1e20), "1.0000000200408773e+20f", "1.0000000200408773e+20", id="float-1e20"),
    pytest.param(DoubleTag(0.1), "0.1d", "0.1", id="double-0.1"),
    pytest.param(DoubleTag(1e16), "1e+16d", "1e+16", id="exponent-from-1e16"),
    pytest.param(DoubleTag(1e15), "1000000000000000.0d", "1000000000000000.0", id="below-1e16"),
    pytest.param(DoubleTag(0.0001), "0.0001d", "0.0001", id="1e-4"),
    pytest.param(DoubleTag(0.00001), "1e-05d", "1e-05", id="below-1e-4"),
    pytest.param(FloatTag(-0.0), "-0.0f", "-0.0", id="negative-zero"),
    pytest.param(FloatTag(-1.5), "-1.5f", "-1.5", id="negative"),
    pytest.param(DoubleTag(1.7976931348623157e308), "1.7976931348623157e+308d", "1.7976931348623157e+308",
                 id="double-max"),
    pytest.param(DoubleTag(5e-324), "5e-324d", "5e-324", id="double-min-subnormal"),
    pytest.param(FloatTag(INF), "inff", "inf", id="float-inf"),
    pytest.param(FloatTag(-INF), "-inff", "-inf", id="float-minus-inf"),
    pytest.param(FloatTag(NAN), "nanf", "nan", id="float-nan"),
    pytest.param(DoubleTag(INF), "infd", "inf", id="double-inf"),
    pytest.param(DoubleTag(-INF), "-infd", "-inf", id="double-minus-inf"),
    pytest.param(DoubleTag(NAN), "nand", "nan", id="double-nan"),
    pytest.param(DoubleTag(-NAN), "nand", "nan", id="double-negative-nan"),
]


def repr_text(value):
    return "nan" if math.isnan(value) else repr(value)


# Values where the text's layout or digits change: around 2**53 (integers print through
# their own digits below it), the positional/exponent boundaries and the binary32 values.
LAYOUT_EDGES = [2.0**53 - 1, 2.0**53, 2.0**53 + 2, 1e16 - 2, 9999999999999998.0, 1e16, 123456789012345680.0,
                0.0001, 0.00009999999999999999, 1e-4 - 1e-20, 1.5e-5, 5e-324, 2.2250738585072014e-308,
                1.7976931348623157e308, 0.1, 0.2, 0.30000000000000004, 1 / 3, -1522.135, 100.0, -0.0, 0.0]


@pytest.mark.parametrize("value", LAYOUT_EDGES)
def test_text_is_repr_at_layout_edges(value):
    assert DoubleTag(value).to_snbt() == repr(value) + "d" and str(DoubleTag(value)) == repr(value)
    assert FloatTag(value).to_snbt() == repr_text(FloatTag(value).py_float) + "f"


@given(st.floats())
def test_double_text_is_repr(value):
    assert DoubleTag(value).to_snbt() == repr_text(value) + "d"


@given(st.integers(0, 2**32 - 1))
def test_float_text_is_repr_of_every_binary32_pattern(bits):
    value = struct.unpack("<f", struct.pack("<I", bits))[0]
    assert FloatTag(value).to_snbt() == repr_text(value) + "f"


@given(st.lists(st.sampled_from(LAYOUT_EDGES) | st.floats(), max_size=30))
def test_texts_of_repeated_values_inside_a_list(values):
    # Containers print the values into one text, remembering recent ones: each is still its own.
    tag = quorin_nbt.ListTag([DoubleTag(v) for v in values * 2])
    assert tag.to_snbt() == "[" + ", ".join(repr_text(v) + "d" for v in values * 2) + "]"


@pytest.mark.parametrize("tag, snbt, text", TEXTS)
def test_text_forms(tag, snbt, text):
    assert tag.to_snbt() == snbt
    assert tag.to_snbt(indent=4) == snbt  # a leaf has no indented form of its own
    assert str(tag) == text
    assert repr(tag) == f"{type(tag).__name__}({text})"


def test_repr_uses_the_class_name():
    assert repr(FloatTag(0.1)) == "FloatTag(0.10000000149011612)"
    assert repr(DoubleTag(1e16)) == "DoubleTag(1e+16)"
    assert repr(MyFloat(2)) == "MyFloat(2.0)"
    assert MyDouble(2).to_snbt() == "2.0d"


# ---------------------------------------------------------------------------
# Hashing


@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
@pytest.mark.parametrize("value", [0.0, 1.5, -2.0, 0.1, INF, 1e300])
def test_hash_is_of_id_and_value(cls, value):
    tag = cls(value)
    assert hash(tag) == hash((cls.tag_id, tag.py_float))


def test_hash_distinguishes_classes_and_equates_zeros():
    assert hash(FloatTag(0.0)) == hash(FloatTag(-0.0))
    assert hash(DoubleTag(0.0)) == hash(DoubleTag(-0.0))
    assert hash(FloatTag(1.5)) != hash(DoubleTag(1.5))
    assert {FloatTag(1.5), MyFloat(1.5)} == {FloatTag(1.5)}


def test_hash_reads_tag_id_from_the_instance():
    class Renumbered(FloatTag):
        tag_id = 99

    assert hash(Renumbered(1.5)) == hash((99, 1.5))


@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
def test_nan_tag_hash_is_stable(cls):
    tag = cls(NAN)
    first = hash(tag)
    keep = [float(i) + 0.5 for i in range(200)]  # other floats take the freed addresses
    assert hash(tag) == first
    assert tag in {tag}
    assert cls(NAN) not in {tag}
    del keep


# ---------------------------------------------------------------------------
# Copying and pickling

COPIES = [
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda t: t.__deepcopy__({}), id="deepcopy-memo-positional"),
    pytest.param(lambda t: t.__deepcopy__(memo=None), id="deepcopy-memo-keyword"),
] + [
    pytest.param(lambda t, p=p: pickle.loads(pickle.dumps(t, protocol=p)), id=f"pickle-{p}")
    for p in range(pickle.HIGHEST_PROTOCOL + 1)
]


@pytest.mark.parametrize("duplicate", COPIES)
@pytest.mark.parametrize("cls", [FloatTag, DoubleTag, MyFloat, MyDouble])
@pytest.mark.parametrize("value", [0.1, -0.0, INF, NAN, 3e38])
def test_copies_keep_class_and_value(duplicate, cls, value):
    tag = cls(value)
    dup = duplicate(tag)
    assert type(dup) is cls
    assert same_float(dup.py_float, tag.py_float)


def test_reduce():
    assert MyFloat(0.1).__reduce__() == (MyFloat, (0.10000000149011612,))
    assert DoubleTag(2).__reduce__() == (DoubleTag, (2.0,))


# ---------------------------------------------------------------------------
# Binary payload

PAYLOADS = [
    pytest.param(FloatTag(1.5), "3FC00000", id="float-1.5"),
    pytest.param(FloatTag(0.1), "3DCCCCCD", id="float-0.1"),
    pytest.param(FloatTag(-0.0), "80000000", id="float-negative-zero"),
    pytest.param(FloatTag(INF), "7F800000", id="float-inf"),
    pytest.param(FloatTag(FLT_MIN_SUBNORMAL), "00000001", id="float-subnormal"),
    pytest.param(DoubleTag(1.5), "3FF8000000000000", id="double-1.5"),
    pytest.param(DoubleTag(-2.5), "C004000000000000", id="double-negative"),
    pytest.param(DoubleTag(-INF), "FFF0000000000000", id="double-minus-inf"),
    pytest.param(DoubleTag(5e-324), "0000000000000001", id="double-subnormal"),
]


@pytest.mark.parametrize("tag, big_endian_hex", PAYLOADS)
def test_payload_bytes(tag, big_endian_hex, little_endian):
    payload = bytes.fromhex(big_endian_hex)
    if little_endian:
        payload = payload[::-1]
    name_len = b"\x01\x00" if little_endian else b"\x00\x01"
    expected = bytes([tag.tag_id]) + name_len + b"v" + payload
    assert tag.to_nbt(compressed=False, little_endian=little_endian, name="v") == expected
    assert gzip.decompress(tag.to_nbt(little_endian=little_endian, name="v")) == expected


def test_float_payload_example():
    header_float, header_double = b"\x05\x00\x00", b"\x06\x00\x00"
    assert FloatTag(1.5).to_nbt(compressed=False) == header_float + bytes.fromhex("3FC00000")
    assert FloatTag(1.5).to_nbt(compressed=False, little_endian=True) == header_float + bytes.fromhex("0000C03F")
    assert DoubleTag(1.5).to_nbt(compressed=False) == header_double + bytes.fromhex("3FF8000000000000")


def _native(name):
    """The exported native reader `name` as a callable (buffer, little_endian) -> tag."""
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    capsule = _float.__capi__[name]
    signature = api.PyCapsule_GetName(capsule)
    pointer = api.PyCapsule_GetPointer(capsule, signature)
    # PYFUNCTYPE keeps the GIL and raises the exception a null result leaves set.
    return signature, ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(pointer)


@pytest.fixture(params=[(FloatTag, "read_float_tag", "f"), (DoubleTag, "read_double_tag", "d")],
                ids=["float", "double"])
def reader(request):
    cls, name, code = request.param
    signature, fn = _native(name)
    assert signature == b"PyObject *(BufferContextObject *, int)"
    return cls, fn, code


def test_export_table():
    assert sorted(_float.__capi__) == ["append_snbt", "make_float_tag", "read_double_tag", "read_float_tag"]


@pytest.mark.parametrize("hex_big_endian", ["3FF8000000000000C0040000", "0000000000000001", "7FF0000000000000"])
def test_reader_decodes_both_byte_orders(reader, hex_big_endian, little_endian):
    cls, read, code = reader
    width = struct.calcsize(code)
    data = bytes.fromhex(hex_big_endian)[:width] + b"\xAA\xBB"
    buf = BufferContext(data)
    tag = read(buf, int(little_endian))
    assert type(tag) is cls
    assert buf.offset == width
    expected = struct.unpack(("<" if little_endian else ">") + code, data[:width])[0]
    assert same_float(tag.py_float, expected)


def test_reader_example_values():
    _, read = _native("read_float_tag")
    payload = bytes.fromhex("3FC00000")
    assert read(BufferContext(payload), 0).py_float == 1.5
    assert read(BufferContext(payload), 1).py_float != 1.5


def test_reader_refuses_a_short_buffer(reader):
    cls, read, code = reader
    width = struct.calcsize(code)
    buf = BufferContext(b"\x3F" * (width - 1))
    with pytest.raises(NBTLoadError, match=re.escape(f"unexpected end of data at byte 0: needed {width} more")):
        read(buf, 0)
    assert buf.offset <= buf.size


@pytest.mark.parametrize(
    "cls, hex_payload",
    [
        pytest.param(FloatTag, "7F800001", id="float-signalling-nan"),
        pytest.param(FloatTag, "FFC12345", id="float-negative-nan-payload"),
        pytest.param(FloatTag, "80000001", id="float-negative-subnormal"),
        pytest.param(DoubleTag, "7FF0000000000001", id="double-signalling-nan"),
        pytest.param(DoubleTag, "FFF8DEADBEEF0001", id="double-nan-payload"),
    ],
)
def test_read_then_write_keeps_every_bit(cls, hex_payload, little_endian):
    _, read = _native("read_float_tag" if cls is FloatTag else "read_double_tag")
    payload = bytes.fromhex(hex_payload)
    if little_endian:
        payload = payload[::-1]
    tag = read(BufferContext(payload), int(little_endian))
    assert tag.to_nbt(compressed=False, little_endian=little_endian)[3:] == payload


# ---------------------------------------------------------------------------
# Comparisons

OPERATORS = {
    "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
    "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b,
    ">": lambda a, b: a > b,
    ">=": lambda a, b: a >= b,
}

SAME_CLASS_PAIRS = [
    pytest.param(1.0, 2.0, id="less"),
    pytest.param(2.0, 1.0, id="greater"),
    pytest.param(0.1, 0.1, id="equal"),
    pytest.param(-0.0, 0.0, id="signed-zeros"),
    pytest.param(NAN, NAN, id="nan-nan"),
    pytest.param(NAN, 1.0, id="nan-number"),
    pytest.param(INF, INF, id="inf-inf"),
    pytest.param(-INF, FLT_MAX, id="minus-inf"),
]


@pytest.mark.parametrize("symbol", OPERATORS)
@pytest.mark.parametrize("a, b", SAME_CLASS_PAIRS)
@pytest.mark.parametrize("left_cls, right_cls", [(FloatTag, FloatTag), (DoubleTag, DoubleTag),
                                                  (FloatTag, MyFloat), (MyDouble, DoubleTag)])
def test_same_class_comparison_is_native_and_silent(left_cls, right_cls, a, b, symbol):
    op = OPERATORS[symbol]
    left, right = left_cls(a), right_cls(b)
    result = op(left, right)
    assert result is op(left.py_float, right.py_float)


def test_same_class_comparison_uses_the_class_precision():
    assert FloatTag(0.1) == FloatTag(0.10000000000000002)
    assert DoubleTag(0.1) != DoubleTag(0.10000000000000002)
    assert FloatTag(0.1) == FloatTag(0.1)
    assert FloatTag(-0.0) == FloatTag(0.0)
    nan = FloatTag(NAN)
    assert nan != nan and not nan == nan


LEGACY_COMPARISONS = [
    pytest.param(lambda: FloatTag(0.5) == DoubleTag(0.5), True, "==", id="float-eq-double"),
    pytest.param(lambda: FloatTag(0.1) == 0.1, False, "==", id="float-eq-python-float"),
    pytest.param(lambda: DoubleTag(0.1) == 0.1, True, "==", id="double-eq-python-float"),
    pytest.param(lambda: FloatTag(1) != 2, True, "==", id="ne"),
    pytest.param(lambda: DoubleTag(1) != 1, False, "==", id="ne-equal"),
    pytest.param(lambda: FloatTag(1) == "1.0", False, "==", id="eq-str"),
    pytest.param(lambda: FloatTag(1) < 2, True, "<", id="lt"),
    pytest.param(lambda: FloatTag(1) <= 1, True, "<=", id="le"),
    pytest.param(lambda: DoubleTag(1) > 2, False, ">", id="gt"),
    pytest.param(lambda: DoubleTag(2) >= DoubleTag(1).py_float, True, ">=", id="ge"),
    pytest.param(lambda: 2 > FloatTag(1), True, "<", id="reflected-lt"),
    pytest.param(lambda: DoubleTag(NAN) != DoubleTag(NAN).py_float, True, "==", id="nan-ne"),
    pytest.param(lambda: FloatTag(1) < DoubleTag(2), True, "<", id="lt-other-tag-class"),
]


@pytest.mark.parametrize("compare, expected, symbol", LEGACY_COMPARISONS)
def test_legacy_comparison_warns_then_compares_plain_values(compare, expected, symbol):
    with pytest.warns(FutureWarning, match=re.escape(comparison(symbol))) as record:
        result = compare()
    assert result is expected
    assert len(record) == 1


def test_legacy_ordering_with_str_raises_after_the_warning():
    with pytest.warns(FutureWarning, match=re.escape(comparison("<"))):
        with pytest.raises(TypeError):
            FloatTag(1) < "a"


def test_comparison_warning_as_error_comes_before_conversion():
    with pytest.raises(FutureWarning, match=re.escape(comparison("=="))):
        FloatTag(1) == BoomDouble(1)
    with pytest.warns(FutureWarning):
        with pytest.raises(RuntimeError, match="py_data was read"):
            FloatTag(1) == BoomDouble(1)


# ---------------------------------------------------------------------------
# Deprecated operators


class Probe:
    """Answers every operator with the int 7 when the other operand is a plain float,
    and declines otherwise: shows which operands reach Python and how results are converted."""


def _probe_answer(self, other):
    return 7 if type(other) is float else NotImplemented


for _name in ("add", "sub", "mul", "truediv", "floordiv", "mod", "divmod", "lshift", "rshift",
              "and", "xor", "or", "pow"):
    setattr(Probe, f"__{_name}__", _probe_answer)
    setattr(Probe, f"__r{_name}__", _probe_answer)


# (method, call, converts the result to float)
BINARY_METHODS = [
    ("__add__", lambda t: t + Probe(), True),
    ("__radd__", lambda t: Probe() + t, True),
    ("__sub__", lambda t: t - Probe(), True),
    ("__rsub__", lambda t: Probe() - t, True),
    ("__mul__", lambda t: t * Probe(), True),
    ("__rmul__", lambda t: Probe() * t, False),
    ("__truediv__", lambda t: t / Probe(), True),
    ("__rtruediv__", lambda t: Probe() / t, True),
    ("__floordiv__", lambda t: t // Probe(), False),
    ("__rfloordiv__", lambda t: Probe() // t, False),
    ("__mod__", lambda t: t % Probe(), False),
    ("__rmod__", lambda t: Probe() % t, False),
    ("__divmod__", lambda t: divmod(t, Probe()), False),
    ("__rdivmod__", lambda t: divmod(Probe(), t), False),
    ("__lshift__", lambda t: t << Probe(), False),
    ("__rlshift__", lambda t: Probe() << t, False),
    ("__rshift__", lambda t: t >> Probe(), False),
    ("__rrshift__", lambda t: Probe() >> t, False),
    ("__and__", lambda t: t & Probe(), False),
    ("__rand__", lambda t: Probe() & t, False),
    ("__xor__", lambda t: t ^ Probe(), False),
    ("__rxor__", lambda t: Probe() ^ t, False),
    ("__or__", lambda t: t | Probe(), False),
    ("__ror__", lambda t: Probe() | t, False),
    ("__pow__", lambda t: t ** Probe(), False),
    ("__rpow__", lambda t: Probe() ** t, False),
]

# (method, call, stored value, expected result)
UNARY_AND_ROUNDING = [
    ("__neg__", lambda t: -t, 2.5, -2.5),
    ("__pos__", lambda t: +t, 2.5, 2.5),
    ("__abs__", abs, -2.5, 2.5),
    ("__round__", round, 2.5, 2),
    ("__trunc__", math.trunc, 2.5, 2),
    ("__floor__", math.floor, 2.5, 2),
    ("__ceil__", math.ceil, 2.5, 3),
]


@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
@pytest.mark.parametrize("method, call, to_float", [pytest.param(*m, id=m[0]) for m in BINARY_METHODS])
def test_binary_method_warns_and_converts_as_documented(cls, method, call, to_float):
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation(method, cls))) as record:
        result = call(cls(1.5))
    assert len(record) == 1
    assert result == 7
    assert type(result) is (float if to_float else int)


@pytest.mark.parametrize("cls", [FloatTag, DoubleTag])
@pytest.mark.parametrize("method, call, stored, expected",
                         [pytest.param(*m, id=m[0]) for m in UNARY_AND_ROUNDING])
def test_unary_and_rounding_methods(cls, method, call, stored, expected):
    tag = cls(stored)
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation(method, cls))) as record:
        result = call(tag)
    assert len(record) == 1
    assert result == expected and type(result) is type(expected)


ARITHMETIC = [
    pytest.param(lambda: FloatTag(1.5) + 1, 2.5, ["__add__"], id="add"),
    pytest.param(lambda: 1 - FloatTag(0.5), 0.5, ["__rsub__"], id="rsub"),
    pytest.param(lambda: FloatTag(0.1) * 1, 0.10000000149011612, ["__mul__"], id="float-precision"),
    pytest.param(lambda: DoubleTag(0.1) * 1, 0.1, ["__mul__"], id="double-precision"),
    pytest.param(lambda: 3 * DoubleTag(0.5), 1.5, ["__rmul__"], id="rmul"),
    pytest.param(lambda: FloatTag(1) / 4, 0.25, ["__truediv__"], id="truediv"),
    pytest.param(lambda: 1 / DoubleTag(4), 0.25, ["__rtruediv__"], id="rtruediv"),
    pytest.param(lambda: FloatTag(7) // 2, 3.0, ["__floordiv__"], id="floordiv"),
    pytest.param(lambda: 7 // FloatTag(2), 3.0, ["__rfloordiv__"], id="rfloordiv"),
    pytest.param(lambda: FloatTag(-7) % 3, 2.0, ["__mod__"], id="mod"),
    pytest.param(lambda: 7 % DoubleTag(-3), -2.0, ["__rmod__"], id="rmod"),
    pytest.param(lambda: divmod(FloatTag(7), 2), (3.0, 1.0), ["__divmod__"], id="divmod"),
    pytest.param(lambda: divmod(7, DoubleTag(2)), (3.0, 1.0), ["__rdivmod__"], id="rdivmod"),
    pytest.param(lambda: 2 ** FloatTag(3), 8.0, ["__rpow__"], id="rpow"),
    pytest.param(lambda: FloatTag(2) ** 3, 8.0, ["__pow__"], id="pow"),
    pytest.param(lambda: FloatTag(2) ** FloatTag(3), 8.0, ["__pow__", "__rpow__"], id="pow-tag-tag"),
    pytest.param(lambda: FloatTag(1.5) + DoubleTag(1), 2.5, ["__add__"], id="left-tag-decides"),
    pytest.param(lambda: DoubleTag(5) - FloatTag(1), 4.0, ["__sub__"], id="left-double-decides"),
    pytest.param(lambda: FloatTag(0.5) - FloatTag(2), -1.5, ["__sub__"], id="same-class"),
    pytest.param(lambda: MyFloat(2) * 3, 6.0, ["__mul__"], id="subclass-names-base"),
    pytest.param(lambda: DoubleTag(-2.0).__abs__(), 2.0, ["__abs__"], id="abs"),
    pytest.param(lambda: round(DoubleTag(2.5), 0), 2.0, ["__round__"], id="round-digits"),
    pytest.param(lambda: round(FloatTag(2.675), 2), 2.67, ["__round__"], id="round-float-precision"),
    pytest.param(lambda: round(DoubleTag(1234.5), -1), 1230.0, ["__round__"], id="round-negative-digits"),
    pytest.param(lambda: FloatTag(3.5).__round__(n=None), 4, ["__round__"], id="round-keyword"),
    pytest.param(lambda: math.floor(FloatTag(-1.5)), -2, ["__floor__"], id="floor-negative"),
    pytest.param(lambda: math.ceil(FloatTag(-1.5)), -1, ["__ceil__"], id="ceil-negative"),
    pytest.param(lambda: math.trunc(DoubleTag(-1.5)), -1, ["__trunc__"], id="trunc-negative"),
    pytest.param(lambda: -FloatTag(1.5), -1.5, ["__neg__"], id="neg"),
    pytest.param(lambda: -FloatTag(0.0), -0.0, ["__neg__"], id="neg-zero"),
    pytest.param(lambda: FloatTag(1).__radd__(2), 3.0, ["__radd__"], id="radd-by-name"),
]


@pytest.mark.parametrize("call, expected, methods", ARITHMETIC)
def test_deprecated_arithmetic(call, expected, methods):
    with pytest.warns(DeprecationWarning) as record:
        result = call()
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, float):
        assert math.copysign(1.0, result) == math.copysign(1.0, expected)
    assert [str(w.message).split(" ")[0] for w in record] == methods


def test_reflected_method_by_name_with_a_tag_operand():
    with pytest.warns(DeprecationWarning):
        assert FloatTag(2).__rsub__(FloatTag(5)) == 3.0
    with pytest.warns(DeprecationWarning):
        assert DoubleTag(2).__rtruediv__(DoubleTag(1)) == 0.5


def test_in_place_operator_rebinds_to_the_plain_result():
    tag = FloatTag(1)
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation("__add__", FloatTag))):
        tag += 1
    assert tag == 2.0 and type(tag) is float


OPERATOR_ERRORS = [
    pytest.param(lambda: FloatTag(3) / 0, ZeroDivisionError, "__truediv__", id="division-by-zero"),
    pytest.param(lambda: 1 % DoubleTag(0), ZeroDivisionError, "__rmod__", id="modulo-by-zero"),
    pytest.param(lambda: FloatTag(1) << 1, TypeError, "__lshift__", id="shift-of-float"),
    pytest.param(lambda: 1 | DoubleTag(1), TypeError, "__ror__", id="bitwise-or-of-float"),
    pytest.param(lambda: FloatTag(1) + "a", TypeError, "__add__", id="add-str"),
    pytest.param(lambda: FloatTag(1) + 1j, TypeError, "__add__", id="complex-result-to-float"),
    pytest.param(lambda: DoubleTag(1e308) * 10**400, OverflowError, "__mul__", id="overflow"),
    pytest.param(lambda: pow(FloatTag(2), 3, 5), TypeError, "__pow__", id="pow-modulus"),
    pytest.param(lambda: round(FloatTag(INF)), OverflowError, "__round__", id="round-inf"),
    pytest.param(lambda: round(DoubleTag(NAN)), ValueError, "__round__", id="round-nan"),
    pytest.param(lambda: math.trunc(FloatTag(-INF)), OverflowError, "__trunc__", id="trunc-inf"),
    pytest.param(lambda: math.floor(DoubleTag(INF)), OverflowError, "__floor__", id="floor-inf"),
    pytest.param(lambda: math.ceil(FloatTag(NAN)), ValueError, "__ceil__", id="ceil-nan"),
    pytest.param(lambda: math.floor(FloatTag(NAN)), ValueError, "__floor__", id="floor-nan"),
]


@pytest.mark.parametrize("call, exc, method", OPERATOR_ERRORS)
def test_operator_errors_follow_the_warning(call, exc, method):
    with pytest.warns(DeprecationWarning, match=re.escape(method)):
        with pytest.raises(exc):
            call()


def test_complex_result_raises_the_float_conversion_error():
    with pytest.raises(TypeError) as expected:
        float(1j)
    with pytest.warns(DeprecationWarning):
        with pytest.raises(TypeError, match=re.escape(str(expected.value))):
            FloatTag(0) + 1j


def test_special_value_rounding_messages():
    with pytest.warns(DeprecationWarning):
        with pytest.raises(OverflowError, match="cannot convert float infinity to integer"):
            math.floor(FloatTag(INF))
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
            round(DoubleTag(NAN))


def test_deprecation_as_error_comes_before_conversion():
    with pytest.raises(DeprecationWarning, match=re.escape(deprecation("__add__", FloatTag))):
        FloatTag(1) + BoomDouble(1)
    with pytest.raises(DeprecationWarning, match=re.escape(deprecation("__rsub__", DoubleTag))):
        1 - BoomDouble(1)
    with pytest.warns(DeprecationWarning):
        with pytest.raises(RuntimeError, match="py_data was read"):
            FloatTag(1) + BoomDouble(1)


def test_operands_come_from_py_data():
    class Shifted(FloatTag):
        py_float = property(lambda self: 10.0)

    with pytest.warns(DeprecationWarning):
        assert Shifted(1) + 1 == 11.0
    with pytest.warns(DeprecationWarning):
        assert -Shifted(1) == -1.0  # unary operators use the stored value


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda t: t.__trunc__(1), "__trunc__() takes no arguments (1 given)", id="trunc"),
        pytest.param(lambda t: t.__floor__(1), "__floor__() takes no arguments (1 given)", id="floor"),
        pytest.param(lambda t: t.__ceil__(1), "__ceil__() takes no arguments (1 given)", id="ceil"),
        pytest.param(lambda t: t.__round__(1, 2), "__round__() takes at most 1 argument (2 given)", id="round"),
        pytest.param(lambda t: t.__round__(m=1), "'m'", id="round-keyword"),
    ],
)
def test_rounding_argument_errors_come_before_the_warning(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call(FloatTag(1.5))


# ---------------------------------------------------------------------------
# Import and __major__ above 2


def test_imports_first_in_a_fresh_interpreter():
    out = run_fresh(
        """
        import quorin_nbt._float as f
        import quorin_nbt
        assert quorin_nbt.FloatTag is f.FloatTag
        print(f.FloatTag(1.5).to_snbt(), f.DoubleTag.tag_id, sorted(f.__capi__))
        """
    )
    assert out.split("\n")[0] == "1.5f 6 ['append_snbt', 'make_float_tag', 'read_double_tag', 'read_float_tag']"


def test_behaviour_under_major_3():
    out = run_under_major(
        """
        import math, sys, warnings
        from quorin_nbt._float import DoubleTag, FloatTag
        assert "quorin_nbt._value" in sys.modules  # _float imported its bases itself

        # Comparisons with other classes: no warning, no legacy conversion.
        assert (FloatTag(0.5) == DoubleTag(0.5)) is False
        assert (FloatTag(1) == 1) is False
        assert (FloatTag(1) != 1) is True
        assert FloatTag(1).__eq__(1) is NotImplemented
        try:
            FloatTag(1) < 2
        except TypeError:
            pass
        else:
            raise AssertionError("ordering with an int must raise")
        assert FloatTag(0.5) == FloatTag(0.5) and FloatTag(1) < FloatTag(2)

        # Operators still warn first, then compute on plain values.
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            results = [FloatTag(1.5) + DoubleTag(1), 1 - FloatTag(0.5), FloatTag(2) ** FloatTag(3),
                       divmod(DoubleTag(7), 2), round(FloatTag(2.5)), -DoubleTag(1)]
        print(results)
        print([str(w.message).split(" ")[0] for w in record])
        print({w.category.__name__ for w in record})
        """,
        3,
    )
    lines = out.splitlines()
    assert lines[0] == "[2.5, 0.5, 8.0, (3.0, 1.0), 2, -1.0]"
    assert lines[1] == "['__add__', '__rsub__', '__pow__', '__rpow__', '__divmod__', '__round__', '__neg__']"
    assert lines[2] == "{'DeprecationWarning'}"


def _float_entry(name, restype, *argtypes):
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype, api.PyCapsule_GetName.argtypes = ctypes.c_char_p, [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    capsule = _float.__capi__[name]
    return ctypes.PYFUNCTYPE(restype, *argtypes)(api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule)))


make_float_tag = _float_entry("make_float_tag", ctypes.py_object, ctypes.c_int, ctypes.c_double)


@pytest.mark.parametrize("value", [0.1, -0.0, 1e39, -1e39, 5e-324, 2.0**24 + 1, INF, NAN])
def test_make_float_tag_builds_what_the_constructors_build(value):
    for tag_id, cls in ((5, FloatTag), (6, DoubleTag)):
        tag = make_float_tag(tag_id, value)
        assert type(tag) is cls and same_float(tag.py_float, cls(value).py_float)


@pytest.mark.parametrize("tag_id", [0, 4, 7, -1])
def test_make_float_tag_refuses_other_ids(tag_id):
    with pytest.raises(ValueError, match=re.escape(f"make_float_tag(): {tag_id} is not the id of a float tag (5 or 6)")):
        make_float_tag(tag_id, 1.0)
