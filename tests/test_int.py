"""The integer tags: construction, conversions, comparisons, text, binary output,
copying, the deprecated operators and the native readers of quorin_nbt._int."""

from __future__ import annotations

import copy
import ctypes
import gzip
import io
import math
import operator
import pickle
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
import quorin_nbt
from quorin_nbt import (
    AbstractBaseIntTag,
    AbstractBaseNumericTag,
    AbstractBaseTag,
    ByteTag,
    CompoundTag,
    IntTag,
    ListTag,
    LongTag,
    NBTLoadError,
    ShortTag,
)
from quorin_nbt._util import BufferContext

from conftest import run_fresh, run_under_major

INT_CLASSES = [ByteTag, ShortTag, IntTag, LongTag]
# class, tag id, minimum, maximum, SNBT suffix, payload width
LIMITS = [
    pytest.param(ByteTag, 1, -(2**7), 2**7 - 1, "b", 1, id="byte"),
    pytest.param(ShortTag, 2, -(2**15), 2**15 - 1, "s", 2, id="short"),
    pytest.param(IntTag, 3, -(2**31), 2**31 - 1, "", 4, id="int"),
    pytest.param(LongTag, 4, -(2**63), 2**63 - 1, "l", 8, id="long"),
]
CLASS_IDS = ["byte", "short", "int", "long"]

DEPRECATION = (
    "{method} is depreciated on {cls} and will be removed in the future. "
    "Please use .py_int to achieve the same behaviour."
)
COMPARISON = (
    "NBT comparison operator (a {op} b) will only return True between classes of the same type."
)


def deprecation(method: str, cls: type) -> str:
    return DEPRECATION.format(method=method, cls=cls.__name__)


# Module level, so that pickle finds them.
class MyByte(ByteTag):
    pass


class MyShort(ShortTag):
    pass


class MyInt(IntTag):
    pass


class MyLong(LongTag):
    pass


SUBCLASSES = [MyByte, MyShort, MyInt, MyLong]


class Indexable:
    def __index__(self):
        return 7


class Intable:
    def __int__(self):
        return -3


@pytest.fixture(params=INT_CLASSES, ids=CLASS_IDS)
def cls(request):
    return request.param


# ---------------------------------------------------------------------------
# Classes


def test_class_tree_and_names(cls):
    assert issubclass(cls, AbstractBaseIntTag)
    assert issubclass(AbstractBaseIntTag, AbstractBaseNumericTag)
    assert issubclass(AbstractBaseNumericTag, AbstractBaseTag)
    assert cls.__module__ == "quorin_nbt._int"
    assert getattr(quorin_nbt, cls.__name__) is cls


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_tag_id_is_a_class_attribute(cls, tag_id, lo, hi, suffix, width):
    assert type(cls.tag_id) is int and cls.tag_id == tag_id
    assert cls().tag_id == tag_id
    assert getattr(quorin_nbt, "ID_" + cls.__name__[:-3].upper()) == tag_id


def test_instances_are_immutable_and_have_no_dict(cls):
    tag = cls(5)
    assert not hasattr(tag, "__dict__")
    with pytest.raises(AttributeError):
        tag.extra = 1
    with pytest.raises(AttributeError):
        tag.py_int = 6
    assert tag.py_int == 5


def test_docstrings():
    py_int_doc = (
        "A python int representation of the class.\n"
        "The returned data is immutable so changes will not mirror the instance."
    )
    py_data_doc = (
        "A python representation of the class. Note that the return type is undefined and may change "
        "in the future.\nYou would be better off using the py_{type} or np_array properties if you "
        "require a fixed type.\nThis is here for convenience to get a python representation under "
        "the same property name."
    )
    for c in [AbstractBaseIntTag, *INT_CLASSES]:
        assert c.py_int.__doc__ == py_int_doc
        assert c.py_data.__doc__ == py_data_doc


def test_abstract_base_has_no_value():
    tag = AbstractBaseIntTag()
    with pytest.raises(NotImplementedError):
        tag.py_int
    with pytest.raises(NotImplementedError):
        tag.py_data


# ---------------------------------------------------------------------------
# Construction

CONVERSIONS = [
    pytest.param("5", 5, id="str"),
    pytest.param(" -7\n", -7, id="str-whitespace"),
    pytest.param("1_0", 10, id="str-underscore"),
    pytest.param(b"12", 12, id="bytes"),
    pytest.param(bytearray(b"-3"), -3, id="bytearray"),
    pytest.param(3.99, 3, id="float-truncates"),
    pytest.param(-3.99, -3, id="negative-float-truncates"),
    pytest.param(True, 1, id="bool"),
    pytest.param(Fraction(7, 2), 3, id="fraction"),
    pytest.param(Decimal("-4.5"), -4, id="decimal"),
    pytest.param(Indexable(), 7, id="__index__"),
    pytest.param(Intable(), -3, id="__int__"),
    pytest.param(np.int64(9), 9, id="numpy-int"),
    pytest.param(ByteTag(-2), -2, id="byte-tag"),
    pytest.param(LongTag(100), 100, id="long-tag"),
]


@pytest.mark.parametrize(("arg", "expected"), CONVERSIONS)
def test_constructor_converts_like_int(cls, arg, expected):
    tag = cls(arg)
    assert tag.py_int == expected
    assert cls(value=arg).py_int == expected


def test_default_is_zero(cls):
    tag = cls()
    assert tag.py_int == 0 and not tag
    assert tag.to_snbt() == "0" + {ByteTag: "b", ShortTag: "s", IntTag: "", LongTag: "l"}[cls]


BAD_VALUES = [
    pytest.param(None, id="none"),
    pytest.param("5b", id="snbt-suffix"),
    pytest.param("1.5", id="float-text"),
    pytest.param("", id="empty"),
    pytest.param(float("inf"), id="inf"),
    pytest.param(float("nan"), id="nan"),
    pytest.param(object(), id="object"),
    pytest.param([1], id="list"),
    pytest.param(1j, id="complex"),
]


@pytest.mark.parametrize("arg", BAD_VALUES)
def test_constructor_errors_are_those_of_int(cls, arg):
    with pytest.raises(Exception) as expected:
        int(arg)
    with pytest.raises(expected.type, match=re.escape(str(expected.value))):
        cls(arg)


def test_constructor_argument_errors(cls):
    with pytest.raises(TypeError):
        cls(1, 2)
    with pytest.raises(TypeError):
        cls(val=1)


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_range_limits(cls, tag_id, lo, hi, suffix, width):
    assert cls(lo).py_int == lo
    assert cls(hi).py_int == hi
    for bad in (lo - 1, hi + 1, str(hi + 1), float(2 * (hi + 1)), 2**64, -(2**64)):
        value = int(bad)
        msg = f"{cls.__name__} value {value} is out of range [{lo}, {hi}]"
        with pytest.raises(OverflowError, match=re.escape(msg)):
            cls(bad)


def test_range_error_names_the_subclass():
    with pytest.raises(
        OverflowError, match=re.escape("MyByte value 128 is out of range [-128, 127]")
    ):
        MyByte(128)


def test_range_error_for_an_int_too_long_to_print(cls):
    # str() refuses this many digits; the error is still the range error.
    huge = 10**5000
    lo, hi = {
        ByteTag: (-128, 127),
        ShortTag: (-32768, 32767),
        IntTag: (-(2**31), 2**31 - 1),
        LongTag: (-(2**63), 2**63 - 1),
    }[cls]
    msg = f"{cls.__name__} value of {huge.bit_length()} bits is out of range [{lo}, {hi}]"
    with pytest.raises(OverflowError, match=re.escape(msg)):
        cls(huge)


# ---------------------------------------------------------------------------
# Conversions


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_conversions(cls, tag_id, lo, hi, suffix, width):
    for v in (lo, -1, 0, 1, hi):
        tag = cls(v)
        for got in (tag.py_int, tag.py_data, int(tag), operator.index(tag)):
            assert type(got) is int and got == v
        assert type(float(tag)) is float and float(tag) == float(v)
        assert bool(tag) is (v != 0)


def test_index_protocol(cls):
    items = ["a", "b", "c", "d"]
    assert items[cls(2)] == "c"
    assert items[cls(-1)] == "d"
    assert list(range(cls(3))) == [0, 1, 2]
    assert hex(cls(100)) == "0x64"


def test_subclass_py_data_follows_py_int():
    class Doubled(IntTag):
        @property
        def py_int(self):
            return int(self) * 2

    assert Doubled(3).py_data == 6
    assert int(Doubled(3)) == 3


# ---------------------------------------------------------------------------
# Hash, equality and ordering


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_hash_is_hash_of_id_and_value(cls, tag_id, lo, hi, suffix, width):
    for v in (lo, -1, 0, 5, hi):
        assert hash(cls(v)) == hash((tag_id, v))
    assert len({cls(5), cls(5), cls(6)}) == 2


def test_hash_reads_tag_id_from_the_instance():
    class Renumbered(IntTag):
        tag_id = 99

    assert hash(Renumbered(5)) == hash((99, 5))


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_same_class_comparisons(cls, tag_id, lo, hi, suffix, width):
    small, big = cls(lo), cls(hi)
    assert small == cls(lo) and not (small != cls(lo))
    assert small != big and not (small == big)
    assert small < big and small <= big and big > small and big >= small
    assert not (big < small) and not (big <= small)
    assert small <= cls(lo) and small >= cls(lo)
    assert sorted([cls(1), big, small, cls(0)]) == [small, cls(0), cls(1), big]


def test_subclass_instances_compare_as_their_class():
    assert MyInt(5) == IntTag(5)
    assert IntTag(5) == MyInt(5)
    assert MyInt(4) < IntTag(5)
    assert hash(MyInt(5)) == hash(IntTag(5))


LEGACY_COMPARISONS = [
    pytest.param(lambda: IntTag(5) == 5, "==", True, id="eq-int"),
    pytest.param(lambda: IntTag(5) != 5, "==", False, id="ne-int"),
    pytest.param(lambda: IntTag(5) == 5.0, "==", True, id="eq-float"),
    pytest.param(lambda: IntTag(5) == 5.5, "==", False, id="eq-float-unequal"),
    pytest.param(lambda: IntTag(5) == "5", "==", False, id="eq-str"),
    pytest.param(lambda: IntTag(5) != "5", "==", True, id="ne-str"),
    pytest.param(lambda: IntTag(5) == None, "==", False, id="eq-none"),
    pytest.param(lambda: ByteTag(5) == IntTag(5), "==", True, id="eq-other-tag"),
    pytest.param(lambda: LongTag(5) != ShortTag(6), "==", True, id="ne-other-tag"),
    pytest.param(lambda: IntTag(5) < 6, "<", True, id="lt"),
    pytest.param(lambda: IntTag(5) <= 5, "<=", True, id="le"),
    pytest.param(lambda: IntTag(5) > 6, ">", False, id="gt"),
    pytest.param(lambda: IntTag(5) >= 4.5, ">=", True, id="ge"),
    pytest.param(lambda: ByteTag(1) < LongTag(2), "<", True, id="lt-other-tag"),
    # A plain value on the left: the tag's reflected comparison runs.
    pytest.param(lambda: 3 < IntTag(5), ">", True, id="reflected-lt"),
    pytest.param(lambda: 5 == IntTag(5), "==", True, id="reflected-eq"),
]


@pytest.mark.parametrize(("compare", "op", "expected"), LEGACY_COMPARISONS)
def test_legacy_comparisons_warn_then_compare_values(compare, op, expected):
    with pytest.warns(FutureWarning, match=re.escape(COMPARISON.format(op=op))):
        assert compare() is expected


def test_legacy_ordering_with_an_incomparable_value():
    with (
        pytest.warns(FutureWarning, match=re.escape(COMPARISON.format(op="<"))),
        pytest.raises(TypeError),
    ):
        IntTag(5) < "6"


def test_legacy_comparison_warning_as_error_comes_first():
    class Unconvertible(ShortTag):
        @property
        def py_data(self):
            raise RuntimeError("converted")

    # pytest turns warnings into errors: the warning is raised, py_data never runs.
    with pytest.raises(FutureWarning):
        IntTag(1) == Unconvertible(1)


# ---------------------------------------------------------------------------
# Text


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_text_forms(cls, tag_id, lo, hi, suffix, width):
    for v in (lo, -1, 0, 42, hi):
        tag = cls(v)
        assert repr(tag) == f"{cls.__name__}({v})"
        assert str(tag) == str(v)
        assert tag.to_snbt() == f"{v}{suffix}"
        # Leaf tags have no separate indented form.
        assert tag.to_snbt(indent=2) == f"{v}{suffix}"
        assert tag.to_snbt(4, "\t") == f"{v}{suffix}"
        assert tag.to_snbt(indent="--") == f"{v}{suffix}"


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_snbt_at_every_digit_count_and_power_of_two(cls, tag_id, lo, hi, suffix, width):
    # Where the number of digits changes (9/10, 99/100, ...) and around every power of two,
    # alone and as a child printed into its container's text.
    values = {lo, lo + 1, hi - 1, hi}
    for e in range(20):
        values.update((10**e - 1, 10**e, -(10**e) + 1, -(10**e)))
    for b in range(64):
        values.update((2**b - 1, 2**b, -(2**b), 1 - 2**b))
    values = sorted(v for v in values if lo <= v <= hi)
    for v in values:
        assert cls(v).to_snbt() == f"{v}{suffix}"
    assert ListTag([cls(v) for v in values]).to_snbt() == "[" + ", ".join(f"{v}{suffix}" for v in values) + "]"
    assert CompoundTag(a=cls(lo), b=cls(hi)).to_snbt() == f"{{a: {lo}{suffix}, b: {hi}{suffix}}}"


def test_repr_names_the_subclass():
    assert repr(MyShort(-4)) == "MyShort(-4)"
    assert str(MyShort(-4)) == "-4"


INDENT_ERRORS = [
    pytest.param(
        {"indent": 1.5}, "to_snbt(): indent must be None, an int or a str, not float", id="indent"
    ),
    pytest.param(
        {"indent": 2, "indent_chr": 5},
        "to_snbt(): indent_chr must be None or a str, not int",
        id="indent_chr",
    ),
]


@pytest.mark.parametrize(("kwargs", "msg"), INDENT_ERRORS)
def test_to_snbt_indent_errors(cls, kwargs, msg):
    with pytest.raises(TypeError, match=re.escape(msg)):
        cls(1).to_snbt(**kwargs)


# ---------------------------------------------------------------------------
# Binary output

PAYLOADS = [
    pytest.param(ByteTag(-2), b"\xfe", b"\xfe", id="byte"),
    pytest.param(ByteTag(127), b"\x7f", b"\x7f", id="byte-max"),
    pytest.param(ShortTag(0x0102), b"\x01\x02", b"\x02\x01", id="short"),
    pytest.param(ShortTag(-32768), b"\x80\x00", b"\x00\x80", id="short-min"),
    pytest.param(IntTag(1), b"\x00\x00\x00\x01", b"\x01\x00\x00\x00", id="int"),
    pytest.param(IntTag(-0x01020304), b"\xfe\xfd\xfc\xfc", b"\xfc\xfc\xfd\xfe", id="int-negative"),
    pytest.param(
        LongTag(0x0102030405060708), bytes(range(1, 9)), bytes(range(8, 0, -1)), id="long"
    ),
    pytest.param(LongTag(-2), b"\xff" * 7 + b"\xfe", b"\xfe" + b"\xff" * 7, id="long-negative"),
]
SUBCLASS_PAYLOAD = [pytest.param(MyInt(2), b"\x00\x00\x00\x02", b"\x02\x00\x00\x00", id="subclass")]


@pytest.mark.parametrize(("tag", "big", "little"), PAYLOADS + SUBCLASS_PAYLOAD)
def test_to_nbt_exact_bytes(tag, big, little):
    tid = bytes([tag.tag_id])
    assert tag.to_nbt(compressed=False, name="a") == tid + b"\x00\x01a" + big
    assert tag.to_nbt(compressed=False, name="a", little_endian=True) == tid + b"\x01\x00a" + little
    assert tag.to_nbt(compressed=False) == tid + b"\x00\x00" + big


def test_to_nbt_example():
    assert IntTag(1).to_nbt(compressed=False, name="a") == b"\x03\x00\x01a\x00\x00\x00\x01"


def test_to_nbt_compressed_is_deterministic_gzip(cls, little_endian):
    tag = cls(-5)
    raw = tag.to_nbt(compressed=False, little_endian=little_endian, name="v")
    packed = tag.to_nbt(little_endian=little_endian, name="v")
    assert packed[:2] == b"\x1f\x8b"
    assert gzip.decompress(packed) == raw
    assert tag.to_nbt(little_endian=little_endian, name="v") == packed


def test_save_to_path_and_stream(cls, tmp_path):
    tag = cls(7)
    expected = tag.to_nbt(compressed=False, name="x")
    path = tmp_path / "tag.nbt"
    assert tag.save_to(str(path), compressed=False, name="x") == expected
    assert path.read_bytes() == expected
    assert tag.save_to(path, name="x") == path.read_bytes()
    assert gzip.decompress(path.read_bytes()) == expected
    stream = io.BytesIO()
    assert tag.save_to(stream, compressed=False, name="x") == expected
    assert stream.getvalue() == expected


# ---------------------------------------------------------------------------
# Copies and pickling


@pytest.mark.parametrize("sub", SUBCLASSES, ids=CLASS_IDS)
def test_copy_deepcopy_pickle_keep_the_subclass(sub):
    tag = sub(-7)
    results = [
        copy.copy(tag),
        copy.deepcopy(tag),
        tag.__deepcopy__({}),
        tag.__deepcopy__(memo=None),
    ]
    results += [
        pickle.loads(pickle.dumps(tag, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)
    ]
    for got in results:
        assert type(got) is sub
        assert got.py_int == -7
        assert got == tag
    assert tag.__reduce__() == (sub, (-7,))


def test_deepcopy_inside_a_container():
    tag = IntTag(3)
    doubled = copy.deepcopy([tag, tag])
    assert doubled == [IntTag(3), IntTag(3)]
    assert doubled[0] is doubled[1]  # the memo is passed on


# ---------------------------------------------------------------------------
# Deprecated operators: (method, operation on the class, expected plain result)

OPERATORS = [
    pytest.param("__add__", lambda c: c(5) + 2, 7, id="add"),
    pytest.param("__radd__", lambda c: 2 + c(5), 7, id="radd"),
    pytest.param("__sub__", lambda c: c(5) - 7, -2, id="sub"),
    pytest.param("__rsub__", lambda c: 2 - c(5), -3, id="rsub"),
    pytest.param("__mul__", lambda c: c(5) * 3, 15, id="mul"),
    pytest.param("__rmul__", lambda c: 3 * c(5), 15, id="rmul"),
    pytest.param("__truediv__", lambda c: c(5) / 2, 2.5, id="truediv"),
    pytest.param("__rtruediv__", lambda c: 2 / c(4), 0.5, id="rtruediv"),
    pytest.param("__floordiv__", lambda c: c(-7) // 2, -4, id="floordiv"),
    pytest.param("__rfloordiv__", lambda c: 7 // c(2), 3, id="rfloordiv"),
    pytest.param("__mod__", lambda c: c(-7) % 3, 2, id="mod"),
    pytest.param("__rmod__", lambda c: 7 % c(3), 1, id="rmod"),
    pytest.param("__divmod__", lambda c: divmod(c(7), 2), (3, 1), id="divmod"),
    pytest.param("__rdivmod__", lambda c: divmod(7, c(2)), (3, 1), id="rdivmod"),
    pytest.param("__lshift__", lambda c: c(1) << 70, 2**70, id="lshift"),
    pytest.param("__rlshift__", lambda c: 1 << c(3), 8, id="rlshift"),
    pytest.param("__rshift__", lambda c: c(-16) >> 2, -4, id="rshift"),
    pytest.param("__rrshift__", lambda c: 16 >> c(2), 4, id="rrshift"),
    pytest.param("__and__", lambda c: c(6) & 3, 2, id="and"),
    pytest.param("__rand__", lambda c: 6 & c(3), 2, id="rand"),
    pytest.param("__xor__", lambda c: c(6) ^ 3, 5, id="xor"),
    pytest.param("__rxor__", lambda c: 6 ^ c(3), 5, id="rxor"),
    pytest.param("__or__", lambda c: c(4) | 1, 5, id="or"),
    pytest.param("__ror__", lambda c: 4 | c(1), 5, id="ror"),
    pytest.param("__pow__", lambda c: c(2) ** 100, 2**100, id="pow"),
    pytest.param("__pow__", lambda c: pow(c(2), 10, 1000), 24, id="pow-modulus"),
    pytest.param("__pow__", lambda c: c(2) ** -1, 0.5, id="pow-negative"),
    pytest.param("__rpow__", lambda c: 2 ** c(10), 1024, id="rpow"),
    pytest.param("__rpow__", lambda c: pow(2, c(10), 1000), 24, id="rpow-modulus"),
    pytest.param("__neg__", lambda c: -c(5), -5, id="neg"),
    pytest.param("__pos__", lambda c: +c(-5), -5, id="pos"),
    pytest.param("__abs__", lambda c: abs(c(-5)), 5, id="abs"),
    pytest.param("__round__", lambda c: round(c(5)), 5, id="round"),
    pytest.param("__round__", lambda c: round(c(15), -1), 20, id="round-digits"),
    pytest.param("__round__", lambda c: round(c(25), -1), 20, id="round-ties-even"),
    pytest.param("__round__", lambda c: c(15).__round__(n=-1), 20, id="round-keyword"),
    pytest.param("__trunc__", lambda c: math.trunc(c(-5)), -5, id="trunc"),
    pytest.param("__floor__", lambda c: math.floor(c(-5)), -5, id="floor"),
    pytest.param("__ceil__", lambda c: math.ceil(c(-5)), -5, id="ceil"),
    # Called by name; a tag on both sides runs the left tag's forward method.
    pytest.param("__rsub__", lambda c: c(5).__rsub__(2), -3, id="rsub-by-name"),
    pytest.param("__sub__", lambda c: c(5) - ShortTag(7), -2, id="sub-two-tags"),
]


@pytest.mark.parametrize(("method", "operation", "expected"), OPERATORS)
def test_deprecated_operators(cls, method, operation, expected):
    with pytest.warns(DeprecationWarning) as record:
        result = operation(cls)
    assert [str(w.message) for w in record] == [deprecation(method, cls)]
    assert type(result) is type(expected)
    assert result == expected


def test_results_are_not_narrowed_or_wrapped():
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation("__neg__", ByteTag))):
        assert -ByteTag(-128) == 128
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation("__abs__", LongTag))):
        assert abs(LongTag(-(2**63))) == 2**63
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation("__mul__", LongTag))):
        assert LongTag(2**62) * 4 == 2**64


def test_power_of_two_tags_warns_for_both_sides():
    with pytest.warns(DeprecationWarning) as record:
        assert IntTag(2) ** ByteTag(3) == 8
    assert [str(w.message) for w in record] == [
        deprecation("__pow__", IntTag),
        deprecation("__rpow__", ByteTag),
    ]


def test_tag_as_modulus_only_is_refused():
    with pytest.raises(TypeError, match="unsupported operand"):
        pow(2, 3, IntTag(5))


def test_in_place_operators_rebind_to_the_plain_result():
    tag = IntTag(5)
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation("__add__", IntTag))):
        tag += 1
    assert type(tag) is int and tag == 6


OPERATOR_ERRORS = [
    pytest.param("__truediv__", lambda: IntTag(5) / 0, ZeroDivisionError, id="zero-division"),
    pytest.param("__add__", lambda: IntTag(5) + "a", TypeError, id="unsupported"),
    pytest.param("__lshift__", lambda: IntTag(1) << -1, ValueError, id="negative-shift"),
    pytest.param("__round__", lambda: round(IntTag(5), "x"), TypeError, id="round-digits-type"),
]


@pytest.mark.parametrize(("method", "operation", "error"), OPERATOR_ERRORS)
def test_operator_errors_follow_the_warning(method, operation, error):
    with (
        pytest.warns(DeprecationWarning, match=re.escape(deprecation(method, IntTag))),
        pytest.raises(error),
    ):
        operation()


def test_operators_use_py_data_of_tags():
    class Doubled(IntTag):
        @property
        def py_data(self):
            return int(self) * 2

    with pytest.warns(DeprecationWarning, match=re.escape(deprecation("__add__", IntTag))):
        assert Doubled(3) + ShortTag(1) == 7
    with pytest.warns(DeprecationWarning, match=re.escape(deprecation("__sub__", ShortTag))):
        assert ShortTag(1) - Doubled(3) == -5


def test_operator_warning_as_error_comes_before_conversion():
    class Unconvertible(IntTag):
        @property
        def py_data(self):
            raise RuntimeError("converted")

    # pytest turns warnings into errors: the warning is raised, py_data never runs.
    with pytest.raises(DeprecationWarning):
        Unconvertible(1) + 1
    with pytest.raises(DeprecationWarning):
        round(IntTag(1))


def test_operator_with_self_returning_py_data_raises():
    class Loop(IntTag):
        @property
        def py_data(self):
            return self

    with pytest.warns(DeprecationWarning), pytest.raises(RecursionError):
        Loop(1) + 1


def test_rounding_argument_errors():
    with pytest.raises(TypeError):
        IntTag(1).__round__(1, 2)
    with pytest.raises(TypeError):
        IntTag(1).__trunc__(1)
    with pytest.raises(TypeError):
        IntTag(1).__floor__(1)


# ---------------------------------------------------------------------------
# Native entries, called through their export table


def native_entry(name: str, restype, *argtypes):
    capsule = quorin_nbt._int.__capi__[name]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return ctypes.PYFUNCTYPE(restype, *argtypes)(get_pointer(capsule, get_name(capsule)))


READERS = {
    c: native_entry(
        f"read_{c.__name__[:-3].lower()}_tag", ctypes.py_object, ctypes.py_object, ctypes.c_int
    )
    for c in INT_CLASSES
}
make_int_tag = native_entry("make_int_tag", ctypes.py_object, ctypes.c_int, ctypes.c_longlong)


def test_export_signatures():
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    table = quorin_nbt._int.__capi__
    assert {name: get_name(cap).decode() for name, cap in table.items()} == {
        "read_byte_tag": "PyObject *(BufferContextObject *, int)",
        "read_short_tag": "PyObject *(BufferContextObject *, int)",
        "read_int_tag": "PyObject *(BufferContextObject *, int)",
        "read_long_tag": "PyObject *(BufferContextObject *, int)",
        "make_int_tag": "PyObject *(int, long long)",
        "append_snbt": "int (PyObject *, TextWriter *)",
    }


@pytest.mark.parametrize(("tag", "big", "little"), PAYLOADS)
def test_readers_read_back_the_payload(tag, big, little):
    cls = type(tag)
    for data, flag in ((big, 0), (little, 1)):
        buf = BufferContext(data + b"rest")
        got = READERS[cls](buf, flag)
        assert type(got) is cls and got == tag
        assert buf.offset == len(data)


def test_readers_refuse_a_short_buffer(cls):
    width = {ByteTag: 1, ShortTag: 2, IntTag: 4, LongTag: 8}[cls]
    buf = BufferContext(b"\x00" * (2 * width - 1))
    READERS[cls](buf, 0)
    msg = f"unexpected end of data at byte {width}: needed {width} more"
    with pytest.raises(NBTLoadError, match=re.escape(msg)):
        READERS[cls](buf, 0)
    assert buf.offset == width


def test_read_byte_tags_are_valid_shared_instances():
    buf = BufferContext(bytes(range(256)) * 2)
    first = [READERS[ByteTag](buf, 0) for _ in range(256)]
    second = [READERS[ByteTag](buf, 1) for _ in range(256)]
    assert [t.py_int for t in first] == [b - 256 if b > 127 else b for b in range(256)]
    assert first == second
    assert all(type(t) is ByteTag for t in first)
    # A copy is a tag of its own.
    assert copy.copy(first[5]) is not first[5]


@pytest.mark.parametrize(("cls", "tag_id", "lo", "hi", "suffix", "width"), LIMITS)
def test_make_int_tag(cls, tag_id, lo, hi, suffix, width):
    for v in (lo, 0, hi):
        got = make_int_tag(tag_id, v)
        assert type(got) is cls and got.py_int == v
    if cls is not LongTag:
        for bad in (lo - 1, hi + 1):
            msg = f"{cls.__name__} value {bad} is out of range [{lo}, {hi}]"
            with pytest.raises(OverflowError, match=re.escape(msg)):
                make_int_tag(tag_id, bad)


@pytest.mark.parametrize("tag_id", [0, 5, -1, 12])
def test_make_int_tag_refuses_other_ids(tag_id):
    msg = f"make_int_tag(): {tag_id} is not the id of an integer tag (1 to 4)"
    with pytest.raises(ValueError, match=re.escape(msg)):
        make_int_tag(tag_id, 0)


# ---------------------------------------------------------------------------
# Other interpreters


def test_imports_first_in_a_fresh_interpreter():
    out = run_fresh(
        """
        import ctypes, importlib, sys
        import quorin_nbt._int as m
        tag = m.LongTag(-3)
        print(tag.to_snbt(), repr(m.ByteTag(1)), tag.to_nbt(compressed=False).hex())

        # A second import makes new classes; the shared byte tags follow them.
        del sys.modules["quorin_nbt._int"]
        again = importlib.import_module("quorin_nbt._int")
        assert again.ByteTag is not m.ByteTag
        capsule = again.__capi__["read_byte_tag"]
        get_name = ctypes.pythonapi.PyCapsule_GetName
        get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        reader = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(
            get_pointer(capsule, get_name(capsule)))
        from quorin_nbt._util import BufferContext
        got = reader(BufferContext(b"\\x07"), 0)
        print(type(got) is again.ByteTag, got == again.ByteTag(7))
        """
    )
    assert out.split() == ["-3l", "ByteTag(1)", "040000fffffffffffffffd", "True", "True"]


def test_behaviour_under_major_3():
    out = run_under_major(
        """
        import operator
        import warnings
        from quorin_nbt._int import ByteTag, IntTag, LongTag

        # Comparisons with other classes give NotImplemented, without a warning.
        assert (IntTag(5) == 5) is False
        assert (IntTag(5) != 5) is True
        assert (ByteTag(5) == IntTag(5)) is False
        assert IntTag(5).__eq__(5) is NotImplemented
        assert IntTag(5).__lt__(LongTag(6)) is NotImplemented
        assert IntTag(5) == IntTag(5) and IntTag(4) < IntTag(5)
        for order in (operator.lt, operator.le, operator.gt, operator.ge):
            try:
                order(IntTag(1), 2)
            except TypeError:
                pass
            else:
                raise AssertionError(order.__name__ + " did not raise")

        # The deprecated operators still compute on plain values.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert IntTag(5) + ByteTag(1) == 6
            assert 2 ** IntTag(3) == 8
        assert [type(w.message) for w in caught] == [DeprecationWarning, DeprecationWarning]
        print("ok")
        """,
        3,
    )
    assert out.strip() == "ok"
