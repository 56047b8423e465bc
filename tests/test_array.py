"""ByteArrayTag, IntArrayTag and LongArrayTag: construction, numpy aliasing, SNBT and payloads."""

from __future__ import annotations

import copy
import ctypes
import enum
import pickle
import re
import sys
import warnings

import numpy as np
import pytest
from conftest import run_fresh, run_under_major

from quorin_nbt import (
    AbstractBaseArrayTag,
    AbstractBaseMutableTag,
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DoubleTag,
    FloatTag,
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
    diff,
    from_json,
    from_snbt,
    load,
    to_json,
    view,
)
from quorin_nbt import _array
from quorin_nbt._util import BufferContext

LEGACY_EQ = "NBT comparison operator (a == b) will only return True between classes of the same type."

# class, element dtype, tag id, SNBT marker, SNBT suffix, value range
KINDS = {
    ByteArrayTag: (np.int8, 7, "B", "b", -(2**7), 2**7 - 1),
    IntArrayTag: (np.int32, 11, "I", "", -(2**31), 2**31 - 1),
    LongArrayTag: (np.int64, 12, "L", "l", -(2**63), 2**63 - 1),
}
ALL_CLASSES = [pytest.param(cls, id=cls.__name__) for cls in KINDS]


class MyIntArray(IntArrayTag):
    """A Python subclass, at module level so that pickle finds it."""


class MyByteArray(ByteArrayTag):
    pass


class Colour(enum.IntEnum):
    RED = 3


class Index:
    """Not an int, but usable as one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def values_of(tag):
    return tag.np_array.tolist()


def assert_owned_layout(tag):
    """The array has the layout native code relies on."""
    dtype = KINDS[next(c for c in KINDS if isinstance(tag, c))][0]
    arr = tag.np_array
    assert type(arr) is np.ndarray
    assert arr.dtype == dtype and arr.dtype.isnative
    assert arr.ndim == 1 and arr.flags.c_contiguous and arr.flags.owndata


# ---------------------------------------------------------------------------
# Classes


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_class_attributes_and_default_value(cls):
    dtype, tag_id = KINDS[cls][:2]
    assert issubclass(cls, AbstractBaseArrayTag)
    assert issubclass(AbstractBaseArrayTag, AbstractBaseMutableTag)
    assert cls.tag_id == tag_id
    assert cls.__module__ == "quorin_nbt._array"
    tag = cls()
    assert values_of(tag) == []
    assert len(tag) == 0
    assert tag.np_array.dtype == dtype
    assert_owned_layout(tag)


class DirectSubclass(AbstractBaseArrayTag):
    pass


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(AbstractBaseArrayTag, id="base"),
        pytest.param(DirectSubclass, id="direct-subclass"),
    ],
)
def test_abstract_base_cannot_be_instantiated(make):
    msg = (
        "AbstractBaseArrayTag is abstract and cannot be instantiated; "
        "use ByteArrayTag, IntArrayTag or LongArrayTag"
    )
    with pytest.raises(TypeError, match=re.escape(msg)):
        make()


def test_subclass_skipping_init_is_still_valid():
    class Lazy(IntArrayTag):
        def __init__(self, *args):
            pass  # deliberately no super().__init__()

    tag = Lazy([1, 2])
    assert values_of(tag) == []
    assert tag.to_snbt() == "[I;]"
    assert tag.to_nbt(compressed=False) == b"\x0b\x00\x00\x00\x00\x00\x00"


# ---------------------------------------------------------------------------
# Construction

CONSTRUCT = [
    pytest.param(IntArrayTag, [1, -2, 3], [1, -2, 3], id="list"),
    pytest.param(IntArrayTag, (4, 5), [4, 5], id="tuple"),
    pytest.param(LongArrayTag, (i * 3 for i in range(4)), [0, 3, 6, 9], id="generator"),
    pytest.param(LongArrayTag, range(3), [0, 1, 2], id="range"),
    pytest.param(IntArrayTag, [True, False], [1, 0], id="bools"),
    pytest.param(IntArrayTag, [np.True_, np.False_], [1, 0], id="numpy-bools"),
    pytest.param(IntArrayTag, [1, np.int64(2), np.uint8(3)], [1, 2, 3], id="numpy-scalars"),
    pytest.param(IntArrayTag, [1, Index(7)], [1, 7], id="index-objects"),
    pytest.param(ByteArrayTag, [Colour.RED], [3], id="int-enum"),
    pytest.param(IntArrayTag, [], [], id="empty-list"),
    pytest.param(ByteArrayTag, [-128, 127], [-128, 127], id="byte-range-ends"),
    pytest.param(IntArrayTag, [-(2**31), 2**31 - 1], [-(2**31), 2**31 - 1], id="int-range-ends"),
    pytest.param(LongArrayTag, [-(2**63), 2**63 - 1], [-(2**63), 2**63 - 1], id="long-range-ends"),
    pytest.param(IntArrayTag, np.array([1, 2], np.int8), [1, 2], id="numpy-int8"),
    pytest.param(IntArrayTag, np.array([65535], np.uint16), [65535], id="numpy-uint16"),
    pytest.param(ByteArrayTag, np.array([-5, 7], np.int64), [-5, 7], id="numpy-int64-narrowed"),
    pytest.param(LongArrayTag, np.array([2**63 - 1], np.uint64), [2**63 - 1], id="numpy-uint64"),
    pytest.param(IntArrayTag, np.array([True, False, True]), [1, 0, 1], id="numpy-bool"),
    pytest.param(IntArrayTag, np.array([1, 256], ">i4"), [1, 256], id="numpy-big-endian"),
    pytest.param(LongArrayTag, np.arange(10, dtype=np.int64)[::3], [0, 3, 6, 9], id="numpy-strided"),
    pytest.param(IntArrayTag, np.array([1, Index(2)], dtype=object), [1, 2], id="numpy-object"),
    pytest.param(ByteArrayTag, b"\x00\x7f\x80\xff", [0, 127, -128, -1], id="bytes"),
    pytest.param(ByteArrayTag, bytearray(b"\x01\x02"), [1, 2], id="bytearray"),
    pytest.param(ByteArrayTag, memoryview(b"abcdef")[::2], [97, 99, 101], id="strided-memoryview"),
    pytest.param(ByteArrayTag, b"", [], id="empty-bytes"),
    pytest.param(IntArrayTag, ByteArrayTag(b"\xff\x01"), [-1, 1], id="other-array-tag"),
    pytest.param(LongArrayTag, IntArrayTag([2**31 - 1]), [2**31 - 1], id="widening-array-tag"),
]


@pytest.mark.parametrize("cls, value, expected", CONSTRUCT)
def test_construction(cls, value, expected):
    tag = cls(value)
    assert type(tag) is cls
    assert values_of(tag) == expected
    assert_owned_layout(tag)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_value_keyword_and_reinitialisation(cls):
    tag = cls(value=[1, 2])
    assert values_of(tag) == [1, 2]
    tag.__init__([3])
    assert values_of(tag) == [3]


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(np.array([1, 2, 3], np.int32), id="same-dtype"),
        pytest.param(np.array([1, 2, 3], np.int64), id="other-dtype"),
    ],
)
def test_numpy_input_is_copied(source):
    tag = IntArrayTag(source)
    source[0] = 99
    assert values_of(tag) == [1, 2, 3]
    assert not np.shares_memory(tag.np_array, source)


def test_array_tag_input_is_copied():
    original = IntArrayTag([1, 2])
    tag = IntArrayTag(original)
    tag[0] = 5
    assert values_of(original) == [1, 2]


def test_list_edited_by_element_index_uses_values_at_call_time():
    """__index__ of one element empties the list; conversion neither crashes nor loses values."""
    items = [1, None, 3, 4]

    class Clearing:
        def __index__(self):
            items.clear()
            return 2

    items[1] = Clearing()
    assert values_of(IntArrayTag(items)) == [1, 2, 3, 4]
    assert items == []


def out_of_range_cases():
    cases = []
    for cls, (_dtype, _id, _m, _s, lo, hi) in KINDS.items():
        name = cls.__name__
        for bad in (lo - 1, hi + 1):
            msg = f"{name} value {bad} is out of range [{lo}, {hi}]"
            side = "low" if bad < lo else "high"
            cases.append(pytest.param(cls, [0, bad], msg, id=f"{name}-list-{side}"))
            cases.append(pytest.param(cls, iter([bad]), msg, id=f"{name}-iterator-{side}"))
            cases.append(pytest.param(cls, [0, Index(bad)], msg, id=f"{name}-index-{side}"))
        if hi < 2**63 - 1:
            msg = f"{name} value {hi + 1} is out of range [{lo}, {hi}]"
            cases.append(pytest.param(cls, np.array([0, hi + 1], np.int64), msg, id=f"{name}-numpy-high"))
            msg = f"{name} value {lo - 1} is out of range [{lo}, {hi}]"
            cases.append(pytest.param(cls, np.array([lo - 1], np.int64), msg, id=f"{name}-numpy-low"))
        msg = f"{name} value {2**64 - 1} is out of range [{lo}, {hi}]"
        cases.append(pytest.param(cls, np.array([2**64 - 1], np.uint64), msg, id=f"{name}-numpy-uint64"))
    msg = "ByteArrayTag value 300 is out of range [-128, 127]"
    cases.append(pytest.param(ByteArrayTag, IntArrayTag([1, 300]), msg, id="narrowing-array-tag"))
    return cases


@pytest.mark.parametrize("cls, value, msg", out_of_range_cases())
def test_out_of_range_values_raise_instead_of_wrapping(cls, value, msg):
    with pytest.raises(OverflowError, match=re.escape(msg)):
        cls(value)


def range_end_cases():
    """Both ends of each element type through the paths other than exact ints: __index__
    objects and numpy scalars, in a list and from an iterator, and a numpy array."""
    cases = []
    for cls, (dtype, _id, _m, _s, lo, hi) in KINDS.items():
        name = cls.__name__
        for end, side in ((lo, "low"), (hi, "high")):
            for label, make in (("index", Index), ("numpy-scalar", dtype), ("numpy-int64", np.int64)):
                cases.append(pytest.param(cls, [0, make(end)], end, id=f"{name}-list-{label}-{side}"))
                cases.append(pytest.param(cls, iter([make(end)]), end, id=f"{name}-iterator-{label}-{side}"))
            cases.append(pytest.param(cls, np.array([0, end], np.int64), end, id=f"{name}-numpy-array-{side}"))
        cases.append(pytest.param(cls, [np.uint64(hi)], hi, id=f"{name}-list-numpy-uint64-high"))
        cases.append(pytest.param(cls, np.array([hi], np.uint64), hi, id=f"{name}-numpy-uint64-array-high"))
    return cases


@pytest.mark.parametrize("cls, value, end", range_end_cases())
def test_values_at_the_ends_of_the_range_are_kept(cls, value, end):
    assert values_of(cls(value))[-1] == end


INTS = "an iterable of ints or a numpy integer array"
BYTES = "an iterable of ints, a numpy integer array or a bytes-like object"
BAD_VALUES = [
    pytest.param(IntArrayTag, [1, 1.5], TypeError, "IntArrayTag values must be integers, not float", id="float"),
    pytest.param(LongArrayTag, (x for x in [1, "2"]), TypeError, "LongArrayTag values must be integers, not str",
                 id="str-element"),
    pytest.param(ByteArrayTag, [np.float32(1)], TypeError, "ByteArrayTag values must be integers, not numpy.float32",
                 id="numpy-float-element"),
    pytest.param(IntArrayTag, [[1]], TypeError, "IntArrayTag values must be integers, not list", id="nested"),
    pytest.param(IntArrayTag, "12", TypeError, f"IntArrayTag value must be {INTS}, not str", id="str"),
    pytest.param(ByteArrayTag, 5, TypeError, f"ByteArrayTag value must be {BYTES}, not int", id="int"),
    pytest.param(LongArrayTag, None, TypeError, f"LongArrayTag value must be {INTS}, not NoneType", id="none"),
    pytest.param(IntArrayTag, np.array([1.0]), TypeError, "IntArrayTag values must be integers, not float64",
                 id="float-array"),
    pytest.param(ByteArrayTag, np.array(["a"]), TypeError, "ByteArrayTag values must be integers, not <U1",
                 id="str-array"),
    pytest.param(IntArrayTag, np.zeros((2, 2), np.int32), ValueError,
                 "IntArrayTag value must be a 1-D array, not a 2-D one", id="2-d-array"),
    pytest.param(IntArrayTag, np.array(5), ValueError, "IntArrayTag value must be a 1-D array, not a 0-D one",
                 id="0-d-array"),
    pytest.param(IntArrayTag, np.array([], np.float64), TypeError, "IntArrayTag values must be integers, not float64",
                 id="empty-float-array"),
    pytest.param(IntArrayTag, b"\x01\x02\x03\x04", TypeError,
                 f"IntArrayTag cannot be built from a bytes-like object (got bytes); pass {INTS}", id="int-bytes"),
    pytest.param(LongArrayTag, bytearray(8), TypeError,
                 f"LongArrayTag cannot be built from a bytes-like object (got bytearray); pass {INTS}",
                 id="long-bytearray"),
    pytest.param(IntArrayTag, memoryview(b"abcd"), TypeError,
                 f"IntArrayTag cannot be built from a bytes-like object (got memoryview); pass {INTS}",
                 id="int-memoryview"),
]


@pytest.mark.parametrize("cls, value, exc, msg", BAD_VALUES)
def test_bad_values_are_refused(cls, value, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        cls(value)


def test_too_many_arguments():
    with pytest.raises(TypeError, match=re.escape("IntArrayTag() takes at most 1 argument (2 given)")):
        IntArrayTag([1], [2])


def test_errors_from_iteration_propagate():
    def broken():
        yield 1
        raise KeyError("from the generator")

    with pytest.raises(KeyError, match="from the generator"):
        IntArrayTag(broken())


# ---------------------------------------------------------------------------
# The array and the sequence protocol


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_np_array_is_the_tag_storage(cls):
    tag = cls([1, 2, 3])
    arr = tag.np_array
    assert arr is tag.np_array is tag.py_data
    arr[0] = 9
    assert tag[0] == 9
    assert values_of(tag) == [9, 2, 3]
    assert tag.to_snbt().startswith(f"[{KINDS[cls][2]}; 9")


def test_py_data_docstring_is_shared():
    assert IntArrayTag.py_data.__doc__.startswith("A python representation of the class.")
    assert "np_array" in IntArrayTag.py_data.__doc__


def test_sequence_protocol_delegates():
    tag = LongArrayTag([5, 6, 7])
    assert len(tag) == 3
    assert list(tag) == [5, 6, 7]
    assert tag[-1] == 7
    assert tag[1:].tolist() == [6, 7]
    assert tag[np.array([2, 0])].tolist() == [7, 5]
    assert 6 in tag
    with pytest.raises(IndexError):
        tag[3]


def test_numpy_sees_the_same_memory():
    tag = IntArrayTag([1, 2])
    view = np.asarray(tag)
    assert np.shares_memory(view, tag.np_array)
    view[1] = 40
    assert values_of(tag) == [1, 40]
    wider = np.asarray(tag, dtype=np.int64)
    assert wider.dtype == np.int64 and wider.tolist() == [1, 40]
    copied = np.array(tag, copy=True)
    assert not np.shares_memory(copied, tag.np_array)
    assert (np.add(tag, 1) == [2, 41]).all()


SETITEM = [
    pytest.param(0, 7, [7, 2, 3], id="index"),
    pytest.param(-1, -7, [1, 2, -7], id="negative-index"),
    pytest.param(slice(0, 2), [8, 9], [8, 9, 3], id="slice-list"),
    pytest.param(slice(None), 0, [0, 0, 0], id="broadcast"),
    pytest.param(slice(1, None), np.array([5, 6], np.int64), [1, 5, 6], id="slice-array"),
    pytest.param(0, np.int64(4), [4, 2, 3], id="numpy-scalar"),
    pytest.param(0, np.array(6), [6, 2, 3], id="0-d-array"),
    pytest.param(1, True, [1, 1, 3], id="bool"),
    pytest.param(np.array([True, False, True]), [0, 0], [0, 2, 0], id="mask"),
]


@pytest.mark.parametrize("key, value, expected", SETITEM)
def test_setitem(key, value, expected):
    tag = IntArrayTag([1, 2, 3])
    arr = tag.np_array
    tag[key] = value
    assert values_of(tag) == expected
    assert tag.np_array is arr


def test_setitem_bytes_on_byte_array():
    tag = ByteArrayTag(b"abc")
    tag[1:] = b"\xff\x00"
    assert values_of(tag) == [97, -1, 0]


SETITEM_ERRORS = [
    pytest.param(IntArrayTag, 2**31, OverflowError,
                 "IntArrayTag value 2147483648 is out of range [-2147483648, 2147483647]", id="int-high"),
    pytest.param(IntArrayTag, -(2**31) - 1, OverflowError,
                 "IntArrayTag value -2147483649 is out of range [-2147483648, 2147483647]", id="int-low"),
    pytest.param(ByteArrayTag, np.int16(128), OverflowError,
                 "ByteArrayTag value 128 is out of range [-128, 127]", id="numpy-scalar"),
    pytest.param(ByteArrayTag, np.array([1, 200]), OverflowError,
                 "ByteArrayTag value 200 is out of range [-128, 127]", id="array-would-wrap"),
    pytest.param(LongArrayTag, [2**63], OverflowError,
                 "LongArrayTag value 9223372036854775808 is out of range "
                 "[-9223372036854775808, 9223372036854775807]", id="list"),
    pytest.param(IntArrayTag, 1.9, TypeError, "IntArrayTag values must be integers, not float", id="float"),
    pytest.param(IntArrayTag, "5", TypeError, "IntArrayTag values must be integers, not str", id="str"),
    pytest.param(IntArrayTag, np.array([0.5]), TypeError, "IntArrayTag values must be integers, not float64",
                 id="float-array"),
    pytest.param(IntArrayTag, b"\x01", TypeError,
                 f"IntArrayTag cannot be built from a bytes-like object (got bytes); pass {INTS}", id="bytes"),
]


@pytest.mark.parametrize("cls, value, exc, msg", SETITEM_ERRORS)
def test_setitem_refuses_values_numpy_would_wrap_or_truncate(cls, value, exc, msg):
    tag = cls([1, 2])
    key = 0 if np.ndim(value) == 0 and not isinstance(value, bytes) else slice(None)
    with pytest.raises(exc, match=re.escape(msg)):
        tag[key] = value
    assert values_of(tag) == [1, 2]


def test_delitem_is_refused_by_numpy():
    tag = IntArrayTag([1, 2])
    with pytest.raises(ValueError):
        del tag[0]
    assert values_of(tag) == [1, 2]


# ---------------------------------------------------------------------------
# Comparison, hashing, repr


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_equality_with_the_same_class(cls):
    a = cls([1, 2])
    assert (a == cls([1, 2])) is True
    assert (a != cls([1, 2])) is False
    assert (a == cls([1, 3])) is False
    assert (a == cls([1])) is False
    assert (a != cls([1, 2, 0])) is True
    assert (cls() == cls()) is True


def test_equality_with_a_subclass_instance():
    assert (MyIntArray([4]) == IntArrayTag([4])) is True
    assert (IntArrayTag([4]) == MyIntArray([4])) is True
    assert (MyIntArray([4]) != IntArrayTag([5])) is True


ORDERINGS = [
    pytest.param(lambda a, b: a < b, id="lt"),
    pytest.param(lambda a, b: a <= b, id="le"),
    pytest.param(lambda a, b: a > b, id="gt"),
    pytest.param(lambda a, b: a >= b, id="ge"),
]


@pytest.mark.parametrize("op", ORDERINGS)
def test_orderings_are_not_supported(op):
    with pytest.raises(TypeError, match="not supported between instances"):
        op(IntArrayTag([1]), IntArrayTag([2]))


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_not_hashable(cls):
    assert cls.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type"):
        hash(cls([1]))


LEGACY_COMPARISONS = [
    pytest.param(IntArrayTag([1, 2]), [1, 2], True, id="list-equal"),
    pytest.param(IntArrayTag([1, 2]), (1, 3), False, id="tuple-unequal"),
    pytest.param(IntArrayTag([1, 2]), ByteArrayTag([1, 2]), True, id="other-array-class"),
    pytest.param(LongArrayTag([5]), np.array([5]), True, id="numpy-array"),
    pytest.param(ByteArrayTag([1]), "a", False, id="str"),
    pytest.param(ByteArrayTag(), None, False, id="none"),
]


@pytest.mark.parametrize("tag, other, equal", LEGACY_COMPARISONS)
def test_legacy_equality_with_other_classes_warns(tag, other, equal):
    with pytest.warns(FutureWarning, match=re.escape(LEGACY_EQ)):
        assert (tag == other) is equal
    with pytest.warns(FutureWarning, match=re.escape(LEGACY_EQ)):
        assert (tag != other) is (not equal)


def test_legacy_equality_warning_as_error_propagates():
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        with pytest.raises(FutureWarning, match=re.escape(LEGACY_EQ)):
            IntArrayTag([1]) == [1]  # noqa: B015


def test_comparisons_without_legacy_mode():
    out = run_under_major(
        """
        import quorin_nbt._array as a
        results = {
            "eq-list": (a.IntArrayTag([1]) == [1]) is False,
            "ne-list": (a.IntArrayTag([1]) != [1]) is True,
            "eq-other-class": (a.ByteArrayTag([1]) == a.IntArrayTag([1])) is False,
            "eq-same-class": (a.IntArrayTag([1]) == a.IntArrayTag([1])) is True,
            "ne-same-class": (a.LongArrayTag([1]) != a.LongArrayTag([2])) is True,
        }
        try:
            a.IntArrayTag([1]) < [2]
        except TypeError:
            results["lt-raises"] = True
        print(sorted(name for name, ok in results.items() if ok))
        """,
        3,
    )
    expected = ["eq-list", "eq-other-class", "eq-same-class", "lt-raises", "ne-list", "ne-same-class"]
    assert out.strip() == repr(expected)


# Number and string tags beside array tags whose elements equal their value: numpy's
# element-wise answer once made `{k: 1}` equal `{k: [B; 1b]}` and raised for two elements.
LEAVES = [pytest.param(cls(1), id=cls.__name__) for cls in (ByteTag, ShortTag, IntTag, LongTag, FloatTag, DoubleTag)]
LEAVES.append(pytest.param(StringTag("1"), id="StringTag"))
ARRAYS_OF_ONES = [
    pytest.param(cls(ones), id=f"{cls.__name__}-{name}")
    for cls in KINDS
    for name, ones in (("empty", []), ("one", [1]), ("two", [1, 1]))
]


def leaf_and_array_pairs(leaf, array):
    """The pair either way round, alone, as compound values and as list elements."""
    return [
        (leaf, array), (array, leaf),
        (CompoundTag(k=leaf), CompoundTag(k=array)), (CompoundTag(k=array), CompoundTag(k=leaf)),
        (ListTag([leaf]), ListTag([array])), (ListTag([array]), ListTag([leaf])),
    ]


@pytest.mark.parametrize("array", ARRAYS_OF_ONES)
@pytest.mark.parametrize("leaf", LEAVES)
def test_legacy_equality_of_a_leaf_tag_and_an_array_tag_is_false(leaf, array):
    for a, b in leaf_and_array_pairs(leaf, array):
        with pytest.warns(FutureWarning, match=re.escape(LEGACY_EQ)):
            assert (a == b) is False
        with pytest.warns(FutureWarning, match=re.escape(LEGACY_EQ)):
            assert (a != b) is True


@pytest.mark.parametrize("op", ORDERINGS)
@pytest.mark.parametrize("array", ARRAYS_OF_ONES)
@pytest.mark.parametrize("leaf", LEAVES)
def test_legacy_ordering_of_a_leaf_tag_and_an_array_tag_raises_type_error(leaf, array, op):
    for a, b in ((leaf, array), (array, leaf)):
        with pytest.warns(FutureWarning, match="NBT comparison operator"), \
                pytest.raises(TypeError, match="not supported between instances"):
            op(a, b)


def test_sorting_leaf_tags_with_an_array_tag_raises_type_error():
    with pytest.warns(FutureWarning), pytest.raises(TypeError, match="not supported between instances"):
        sorted([IntTag(2), ByteArrayTag([1, 1]), IntTag(1)])


# A list or compound tag beside an array tag: the array tag answers for both sides with
# numpy.array_equal, so the result is one bool whichever side leads (a list compared with
# the numpy array used to give an element-wise array, which raised inside a compound).
CONTAINER_VS_ARRAY = [
    pytest.param(ListTag([ByteTag(1), ByteTag(1)]), ByteArrayTag([1, 1]), True, id="list-equal"),
    pytest.param(ListTag([IntTag(1), IntTag(2)]), IntArrayTag([1, 1]), False, id="list-unequal"),
    pytest.param(ListTag(), LongArrayTag([]), True, id="list-empty"),
    pytest.param(CompoundTag(), ByteArrayTag([]), False, id="compound-empty"),
    pytest.param(CompoundTag(k=IntTag(1)), IntArrayTag([1]), False, id="compound"),
]


@pytest.mark.parametrize("container, array, equal", CONTAINER_VS_ARRAY)
def test_legacy_equality_of_a_container_and_an_array_tag_is_one_bool(container, array, equal):
    for a, b in ((container, array), (array, container)):
        with pytest.warns(FutureWarning, match=re.escape(LEGACY_EQ)):
            assert (a == b) is equal
        with pytest.warns(FutureWarning, match=re.escape(LEGACY_EQ)):
            assert (a != b) is (not equal)
    with pytest.warns(FutureWarning):
        assert (CompoundTag(k=container) == CompoundTag(k=array)) is equal


# Legacy comparisons between other classes keep their results.
LEGACY_KEPT = [
    pytest.param(lambda: IntTag(1) == ShortTag(1), True, id="int-short"),
    pytest.param(lambda: CompoundTag(k=IntTag(1)) == CompoundTag(k=ShortTag(1)), True, id="compound-int-short"),
    pytest.param(lambda: ListTag([FloatTag(1)]) == ListTag([IntTag(1)]), True, id="list-float-int"),
    pytest.param(lambda: IntTag(1) < DoubleTag(1.5), True, id="int-lt-double"),
    pytest.param(lambda: StringTag("1") == IntTag(1), False, id="string-int"),
    pytest.param(lambda: ByteArrayTag([1]) == [1], True, id="array-list"),
]


@pytest.mark.parametrize("compare, expected", LEGACY_KEPT)
def test_other_legacy_comparisons_keep_their_results(compare, expected):
    with pytest.warns(FutureWarning, match="NBT comparison operator"):
        assert compare() is expected


def test_leaf_tags_and_array_tags_without_legacy_mode():
    out = run_under_major(
        """
        from quorin_nbt._array import ByteArrayTag, IntArrayTag
        from quorin_nbt._compound import CompoundTag
        from quorin_nbt._float import FloatTag
        from quorin_nbt._int import IntTag
        from quorin_nbt._string import StringTag
        results = []
        for leaf in (IntTag(1), FloatTag(1), StringTag("1")):
            for array in (ByteArrayTag([1]), IntArrayTag([1, 1])):
                results += [(leaf == array) is False, (array != leaf) is True,
                            leaf.__eq__(array) is NotImplemented,
                            (CompoundTag(k=leaf) == CompoundTag(k=array)) is False]
                try:
                    leaf < array
                except TypeError:
                    results.append(True)
        print(len(results), all(results))
        """,
        3,
    )
    assert out.split() == ["30", "True"]


REPRS = [
    pytest.param(IntArrayTag([1, 2]), "IntArrayTag([1, 2])", id="int"),
    pytest.param(ByteArrayTag(b"\xff"), "ByteArrayTag([-1])", id="byte"),
    pytest.param(LongArrayTag([-(2**63)]), "LongArrayTag([-9223372036854775808])", id="long"),
    pytest.param(LongArrayTag(), "LongArrayTag([])", id="empty"),
    pytest.param(MyIntArray([3]), "MyIntArray([3])", id="subclass"),
]


@pytest.mark.parametrize("tag, text", REPRS)
def test_repr(tag, text):
    assert repr(tag) == text


# ---------------------------------------------------------------------------
# Copies and pickling

COPIERS = [
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda t: pickle.loads(pickle.dumps(t)), id="pickle"),
    pytest.param(lambda t: t.__deepcopy__({}), id="deepcopy-memo"),
]
COPIED = [
    pytest.param(ByteArrayTag(b"\x01\x02"), id="byte"),
    pytest.param(IntArrayTag([1, 2]), id="int"),
    pytest.param(LongArrayTag([1, 2]), id="long"),
    pytest.param(MyIntArray([1, 2]), id="int-subclass"),
    pytest.param(MyByteArray(b"\x01\x02"), id="byte-subclass"),
]


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("tag", COPIED)
def test_copies_are_equal_and_independent(tag, copier):
    tag = copy.copy(tag)  # the table's instance is shared between cases; mutate our own
    dup = copier(tag)
    assert type(dup) is type(tag)
    assert dup == tag
    assert dup.np_array.dtype == tag.np_array.dtype
    assert not np.shares_memory(dup.np_array, tag.np_array)
    tag[0] = 100
    assert values_of(dup) == [1, 2]


def test_reduce_gives_class_and_array_copy():
    tag = IntArrayTag([3])
    cls, (arr,) = tag.__reduce__()
    assert cls is IntArrayTag
    assert arr.tolist() == [3] and not np.shares_memory(arr, tag.np_array)


# ---------------------------------------------------------------------------
# SNBT

SNBT = [
    pytest.param(ByteArrayTag(), "[B;]", id="byte-empty"),
    pytest.param(IntArrayTag(), "[I;]", id="int-empty"),
    pytest.param(LongArrayTag(), "[L;]", id="long-empty"),
    pytest.param(ByteArrayTag([1, 2]), "[B; 1b, 2b]", id="byte"),
    pytest.param(IntArrayTag([1, 2]), "[I; 1, 2]", id="int"),
    pytest.param(LongArrayTag([1, 2]), "[L; 1l, 2l]", id="long"),
    pytest.param(ByteArrayTag([-128, 127, 0]), "[B; -128b, 127b, 0b]", id="byte-ends"),
    pytest.param(IntArrayTag([-(2**31), 2**31 - 1]), "[I; -2147483648, 2147483647]", id="int-ends"),
    pytest.param(LongArrayTag([-(2**63), 2**63 - 1]), "[L; -9223372036854775808l, 9223372036854775807l]",
                 id="long-ends"),
    pytest.param(IntArrayTag([0]), "[I; 0]", id="single"),
]


@pytest.mark.parametrize("tag, text", SNBT)
def test_snbt(tag, text):
    assert tag.to_snbt() == text
    assert tag.to_snbt(indent=4) == text  # leaf tags have no separate indented form


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_snbt_of_every_digit_length_in_long_runs(cls):
    # Every digit count and both ends of the range, repeated past several thousand
    # elements, inside a compound so the text grows while the array is written.
    _, _, marker, suffix, lo, hi = KINDS[cls]
    values = {0, 1, -1, lo, hi, lo + 1, hi - 1}
    for e in range(1, 20):
        values.update(v for v in (10**e - 1, 10**e, 1 - 10**e, -(10**e)) if lo <= v <= hi)
    values = sorted(values) + (list(range(lo, hi + 1)) if hi < 128 else [])
    values = values * (9000 // len(values) + 1)
    expected = f"[{marker}; " + ", ".join(f"{v}{suffix}" for v in values) + "]"
    assert cls(values).to_snbt() == expected
    assert CompoundTag(a=StringTag("x" * 3000), b=cls(values)).to_snbt() == f'{{a: "{"x" * 3000}", b: {expected}}}'


def test_snbt_of_a_long_array_matches_python_formatting():
    values = np.random.default_rng(7).integers(-(2**63), 2**63 - 1, 2000, dtype=np.int64, endpoint=True)
    expected = "[L; " + ", ".join(f"{v}l" for v in values.tolist()) + "]"
    assert LongArrayTag(values).to_snbt() == expected


# ---------------------------------------------------------------------------
# Binary payload

PAYLOADS = [
    pytest.param(ByteArrayTag(), b"\x00\x00\x00\x00", b"\x00\x00\x00\x00", id="byte-empty"),
    pytest.param(ByteArrayTag(b"\x01\xff"), b"\x00\x00\x00\x02\x01\xff", b"\x02\x00\x00\x00\x01\xff", id="byte"),
    pytest.param(IntArrayTag([1, -2]), b"\x00\x00\x00\x02\x00\x00\x00\x01\xff\xff\xff\xfe",
                 b"\x02\x00\x00\x00\x01\x00\x00\x00\xfe\xff\xff\xff", id="int"),
    pytest.param(LongArrayTag([0x0102030405060708]), b"\x00\x00\x00\x01\x01\x02\x03\x04\x05\x06\x07\x08",
                 b"\x01\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01", id="long"),
    pytest.param(LongArrayTag(), b"\x00\x00\x00\x00", b"\x00\x00\x00\x00", id="long-empty"),
]


@pytest.mark.parametrize("tag, big, little", PAYLOADS)
def test_to_nbt_bytes(tag, big, little, little_endian):
    payload = little if little_endian else big
    head = bytes([tag.tag_id]) + b"\x00\x00"
    assert tag.to_nbt(compressed=False, little_endian=little_endian) == head + payload
    named = tag.to_nbt(compressed=False, little_endian=little_endian, name="ab")
    name = b"\x00\x02ab" if not little_endian else b"\x02\x00ab"
    assert named == bytes([tag.tag_id]) + name + payload


# Lengths around the vector widths of the byte-swapping copy (its tails and the first
# full blocks), and names of both parities so the payload starts at odd and even offsets.
@pytest.mark.parametrize("cls, dtype", [pytest.param(IntArrayTag, "i4", id="int"),
                                        pytest.param(LongArrayTag, "i8", id="long"),
                                        pytest.param(ByteArrayTag, "i1", id="byte")])
@pytest.mark.parametrize("count", [1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 64, 67, 1000, 4099])
@pytest.mark.parametrize("name", ["", "x"])
def test_payload_is_every_element_in_the_requested_order(cls, dtype, count, name, little_endian):
    info = np.iinfo(dtype)
    values = np.random.default_rng(count).integers(info.min, info.max, count, dtype=dtype, endpoint=True)
    order = "<" if little_endian else ">"
    raw = cls(values).to_nbt(compressed=False, little_endian=little_endian, name=name)
    head = bytes([cls.tag_id]) + len(name).to_bytes(2, "little" if little_endian else "big") + name.encode()
    expected = head + np.array([count], dtype=order + "i4").tobytes() + values.astype(order + dtype).tobytes()
    assert raw == expected


def test_writing_leaves_the_array_in_host_order(little_endian):
    tag = LongArrayTag([1, 2, 3])
    tag.to_nbt(compressed=False, little_endian=little_endian)
    assert values_of(tag) == [1, 2, 3]


# Reader test hook: call the exported native readers through their capsules.
READ_SIG = b"PyObject *(BufferContextObject *, int)"
READERS = {ByteArrayTag: "read_byte_array_tag", IntArrayTag: "read_int_array_tag", LongArrayTag: "read_long_array_tag"}


def native_reader(cls):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(_array.__capi__[READERS[cls]], READ_SIG)
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(address)


def test_export_table_names_and_signatures():
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    assert {name: get_name(cap) for name, cap in _array.__capi__.items()} == {
        **dict.fromkeys(READERS.values(), READ_SIG),
        "append_snbt": b"int (PyObject *, TextWriter *)",
        "make_array_tag": b"PyObject *(int, const long long *, Py_ssize_t)",
        "np_array_of": b"PyObject *(PyObject *)",
    }


ROUND_TRIP = [
    pytest.param(ByteArrayTag(b"\x00\x80\xff\x7f"), id="byte"),
    pytest.param(IntArrayTag([-(2**31), 0, 2**31 - 1, 0x01020304]), id="int"),
    pytest.param(LongArrayTag([-(2**63), 2**63 - 1, 0x0102030405060708]), id="long"),
    pytest.param(IntArrayTag(), id="empty"),
]


@pytest.mark.parametrize("tag", ROUND_TRIP)
def test_reader_reads_what_the_writer_wrote(tag, little_endian):
    cls = next(c for c in KINDS if isinstance(tag, c))
    payload = tag.to_nbt(compressed=False, little_endian=little_endian)[3:]
    buf = BufferContext(payload + b"tail")
    back = native_reader(cls)(buf, little_endian)
    assert type(back) is cls
    assert back == tag
    assert_owned_layout(back)
    assert buf.offset == len(payload)


def test_reader_does_not_run_init(monkeypatch):
    calls = []
    monkeypatch.setattr(IntArrayTag, "__init__", lambda self, *args: calls.append(args))
    assert values_of(IntArrayTag([1])) == [] and calls == [([1],)]  # the spy is in place
    back = native_reader(IntArrayTag)(BufferContext(b"\x00\x00\x00\x01\x00\x00\x00\x05"), 0)
    assert type(back) is IntArrayTag and values_of(back) == [5]
    assert calls == [([1],)]


BAD_PAYLOADS = [
    pytest.param(IntArrayTag, b"\xff\xff\xff\xff", "IntArrayTag has a negative length (-1) at byte 0", 4,
                 id="negative"),
    pytest.param(ByteArrayTag, b"\x80\x00\x00\x00", "ByteArrayTag has a negative length (-2147483648) at byte 0", 4,
                 id="most-negative"),
    pytest.param(LongArrayTag, b"\x00\x00", "unexpected end of data at byte 0: needed 4 more", 0, id="short-count"),
    pytest.param(IntArrayTag, b"\x00\x00\x00\x02\x00\x00\x00\x01", "unexpected end of data at byte 4: needed 8 more",
                 4, id="short-elements"),
    pytest.param(LongArrayTag, b"\x7f\xff\xff\xff" + bytes(64),
                 "unexpected end of data at byte 4: needed 17179869176 more", 4, id="huge-count"),
    pytest.param(ByteArrayTag, b"\x7f\xff\xff\xff", "unexpected end of data at byte 4: needed 2147483647 more", 4,
                 id="huge-byte-count"),
]


@pytest.mark.parametrize("cls, data, msg, offset", BAD_PAYLOADS)
def test_reader_refuses_bad_lengths_before_allocating(cls, data, msg, offset):
    buf = BufferContext(data)
    with pytest.raises(NBTLoadError, match=re.escape(msg)):
        native_reader(cls)(buf, 0)
    assert buf.offset == offset <= buf.size


# ---------------------------------------------------------------------------
# An array edited out of shape through np_array


def reshape_in_place(arr):
    arr.shape = (1, arr.size)


def retype_in_place(arr):
    arr.dtype = np.int16


def byte_order_in_place(arr):
    arr.dtype = arr.dtype.newbyteorder()


DAMAGE = [
    pytest.param(reshape_in_place, "dtype int32 and shape (1, 2)", id="2-d"),
    pytest.param(retype_in_place, "dtype int16 and shape (4,)", id="dtype"),
    pytest.param(byte_order_in_place, "dtype >i4 and shape (2,)", id="byte-order"),
]


@pytest.mark.parametrize("damage, detail", DAMAGE)
def test_native_paths_refuse_an_array_changed_in_place(damage, detail):
    tag = IntArrayTag([1, 2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # numpy deprecates these setters
        damage(tag.np_array)
    msg = f"IntArrayTag.np_array must stay a 1-D C-contiguous array of native int32 (it now has {detail})"
    for operation in (tag.to_snbt, lambda: tag.to_nbt(compressed=False), lambda: tag == IntArrayTag([1, 2])):
        with pytest.raises(ValueError, match=re.escape(msg)):
            operation()


# ---------------------------------------------------------------------------
# Import


def test_array_module_imports_first_in_a_fresh_interpreter():
    out = run_fresh(
        """
        import sys
        import quorin_nbt._array as a
        print(a.IntArrayTag([1, 2]).to_snbt(), a.ByteArrayTag.__module__, "quorin_nbt._value" in sys.modules)
        """
    )
    assert out.split() == ["[I;", "1,", "2]", "quorin_nbt._array", "True"]


def _make_array_tag():
    capsule = _array.__capi__["make_array_tag"]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(capsule, b"PyObject *(int, const long long *, Py_ssize_t)")
    fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_int, ctypes.POINTER(ctypes.c_longlong), ctypes.c_ssize_t)(address)

    def make(tag_id, values):
        return fn(tag_id, (ctypes.c_longlong * max(1, len(values)))(*values), len(values))

    return make


make_array_tag = _make_array_tag()
ARRAY_IDS = [pytest.param(ByteArrayTag, 7, id="byte"), pytest.param(IntArrayTag, 11, id="int"),
             pytest.param(LongArrayTag, 12, id="long")]


@pytest.mark.parametrize("cls, tag_id", ARRAY_IDS)
@pytest.mark.parametrize("values", [[], [0], [-128, 127, 5], [-(2**31), 2**31 - 1], [-(2**63), 2**63 - 1]])
def test_make_array_tag_builds_or_fails_as_the_constructor(cls, tag_id, values):
    try:
        expected = cls(values)
    except OverflowError as e:
        with pytest.raises(OverflowError, match=re.escape(str(e))):
            make_array_tag(tag_id, values)
    else:
        tag = make_array_tag(tag_id, values)
        assert type(tag) is cls and tag == expected


@pytest.mark.parametrize("tag_id", [0, 8, 9, 13])
def test_make_array_tag_refuses_other_ids(tag_id):
    msg = f"make_array_tag(): {tag_id} is not the id of an array tag (7, 11 or 12)"
    with pytest.raises(ValueError, match=re.escape(msg)):
        make_array_tag(tag_id, [1])


# ---------------------------------------------------------------------------
# Loaded arrays: the same behaviour whether or not their numpy array was made yet


def nbt_of(tag) -> bytes:
    return NamedTag(CompoundTag(v=tag)).to_nbt(compressed=False)


# How a tree reaches its array tags: each loader, and deep copies of what one loaded.
ARRAY_LOADERS = [
    pytest.param(lambda t: load(nbt_of(t), compressed=False).tag["v"], id="load"),
    pytest.param(lambda t: view(nbt_of(t), NBTFormat.JAVA.replace(compression="none")).to_tag()["v"], id="view"),
    pytest.param(lambda t: from_snbt(CompoundTag(v=t).to_snbt())["v"], id="snbt"),
    pytest.param(lambda t: from_json(to_json(CompoundTag(v=t), typed=True))["v"], id="json"),
    pytest.param(lambda t: copy.deepcopy(load(nbt_of(t), compressed=False).tag)["v"], id="deepcopy"),
]


def loaded_cases():
    """(class, element count) around the size a tag holds its elements itself up to."""
    for cls, (dtype, *_) in KINDS.items():
        held = 24 // np.dtype(dtype).itemsize
        for n, name in ((0, "empty"), (held, "small"), (held + 1, "large")):
            yield pytest.param((cls, n), id=f"{cls.__name__}-{name}")


def values_for(cls, n):
    lo, hi = KINDS[cls][4], KINDS[cls][5]
    return [[lo, hi, -1, 0, 1][i % 5] for i in range(n)]


@pytest.fixture(params=list(loaded_cases()))
def case(request):
    """(class, values)."""
    cls, n = request.param
    return cls, values_for(cls, n)


@pytest.fixture(params=[False, True], ids=["untouched", "np_array-read"])
def touched(request):
    """Whether np_array is read before the behaviour under test."""
    return request.param


@pytest.fixture(params=ARRAY_LOADERS)
def loaded_tag(request, case, touched):
    cls, values = case
    tag = request.param(cls(values))
    assert type(tag) is cls
    if touched:
        tag.np_array  # noqa: B018
    return tag


def test_loaded_np_array_is_one_owned_array_of_the_class(loaded_tag, case):
    cls, values = case
    arr = loaded_tag.np_array
    assert arr is loaded_tag.np_array is loaded_tag.py_data
    assert arr.dtype == KINDS[cls][0] and arr.shape == (len(values),) and arr.tolist() == values
    assert arr.flags.owndata and arr.flags.writeable and arr.flags.c_contiguous
    assert sys.getrefcount(arr) == sys.getrefcount(cls(values).np_array)  # held by its tag alone


def test_loaded_edits_through_np_array_are_the_tag(loaded_tag, case):
    cls, values = case
    if not values:
        pytest.skip("an empty array has no element to edit")
    loaded_tag.np_array[0] = 5
    edited = [5, *values[1:]]
    assert loaded_tag[0] == 5 and list(loaded_tag) == edited
    assert loaded_tag == cls(edited) and loaded_tag != cls(values)
    assert loaded_tag.to_nbt(compressed=False) == cls(edited).to_nbt(compressed=False)
    assert loaded_tag.to_snbt() == cls(edited).to_snbt()


def test_loaded_tag_reads_as_a_constructed_one(loaded_tag, case):
    cls, values = case
    made = cls(values)
    assert loaded_tag == made and not (loaded_tag != made)
    assert len(loaded_tag) == len(values) and list(loaded_tag) == values
    assert repr(loaded_tag) == repr(made)
    assert loaded_tag[-1:].tolist() == values[-1:]
    assert sys.getsizeof(loaded_tag) == sys.getsizeof(made)
    with pytest.raises(TypeError, match="unhashable"):
        hash(loaded_tag)
    with pytest.raises(TypeError):
        memoryview(loaded_tag)
    assert np.shares_memory(np.asarray(loaded_tag), loaded_tag.np_array) or not values


@pytest.mark.parametrize(
    "write",
    [
        pytest.param(lambda t: t.to_nbt(compressed=False), id="nbt"),
        pytest.param(lambda t: t.to_nbt(compressed=False, little_endian=True), id="nbt-little-endian"),
        pytest.param(lambda t: t.to_snbt(), id="snbt"),
        pytest.param(lambda t: t.to_snbt(syntax="1.21.5"), id="snbt-1.21.5"),
        pytest.param(lambda t: to_json(t), id="json"),
        pytest.param(lambda t: to_json(t, typed=True), id="json-typed"),
        pytest.param(lambda t: CompoundTag(a=t, b=t).to_snbt(indent=2), id="in-a-container"),
    ],
)
def test_loaded_tag_writes_as_a_constructed_one(loaded_tag, case, write):
    cls, values = case
    assert write(loaded_tag) == write(cls(values))


@pytest.mark.parametrize("copier", COPIERS)
def test_loaded_copies_are_equal_and_independent(loaded_tag, case, copier):
    cls, values = case
    dup = copier(loaded_tag)
    assert type(dup) is cls and dup == loaded_tag and list(dup) == values
    if values:
        dup.np_array[0] = 1
        assert list(loaded_tag) == values
        loaded_tag.np_array[-1] = 1
        assert list(dup) == [1, *values[1:]]


def test_loaded_tags_compare_in_a_diff(loaded_tag, case):
    cls, values = case
    assert list(diff(CompoundTag(v=loaded_tag), CompoundTag(v=cls(values)))) == []
    other = values[:-1] + [7] if values else [7]
    assert [d.kind for d in diff(CompoundTag(v=loaded_tag), CompoundTag(v=cls(other)))] == ["changed"]


def test_loaded_legacy_equality_with_other_classes(loaded_tag, case):
    cls, values = case
    with pytest.warns(FutureWarning, match=re.escape(LEGACY_EQ)):
        assert (loaded_tag == values) is True
    assert loaded_tag.np_array.tolist() == values


def test_loaded_tag_reinitialised():
    tag = load(nbt_of(IntArrayTag([1, 2, 3, 4])), compressed=False).tag["v"]
    tag.__init__([9] * 10)
    assert list(tag) == [9] * 10 and tag.np_array is tag.np_array
    tag.__init__([])
    assert len(tag) == 0 and tag.to_snbt() == "[I;]"


def test_two_untouched_loaded_tags_compare_without_numpy():
    a = load(nbt_of(IntArrayTag([1, 2, 3, 4])), compressed=False).tag["v"]
    b = from_snbt("[I; 1, 2, 3, 4]")
    assert a == b and list(diff(CompoundTag(v=a), CompoundTag(v=b))) == []
    assert from_snbt("[I; 1, 2, 3, 5]") != a
