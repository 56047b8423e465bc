"""How the native methods that take keywords read their arguments, and what a call they refuse raises."""

from __future__ import annotations

import inspect
import re
import sys
import warnings

import numpy as np
import pytest

from quorin_nbt import ByteArrayTag, ByteTag, CompoundTag, DoubleTag, FloatTag, IntArrayTag, IntTag, ListTag
from quorin_nbt import LongArrayTag, LongTag, NamedTag, ShortTag, StringTag
from quorin_nbt._binload import safe_gunzip
from quorin_nbt._textload import _parse_snbt_recursive


def unknown(fname, keyword):
    """PyArg_ParseTupleAndKeywords' text for a keyword naming no parameter, on this CPython.

    3.13 also suggests a parameter with a close name; the keywords used here are close to none.
    """
    if sys.version_info >= (3, 13):
        return f"{fname}() got an unexpected keyword argument '{keyword}'"
    return f"'{keyword}' is an invalid keyword argument for {fname}()"


def at_most(fname, n, given):
    noun = "argument" if n == 1 else "arguments"
    return f"{fname}() takes at most {n} {noun} ({given} given)"


def by_name_and_position(fname, name):
    return f"argument for {fname}() given by name ('{name}') and position (1)"


def refused(call, message, id):
    return pytest.param(call, TypeError, message, id=id)


# Methods with a single `memo` or `n` parameter that raise PyArg_ParseTupleAndKeywords'
# texts: (make the bound method, its name, the parameter, a value for it).
ONE_PARAMETER = [
    pytest.param(lambda: IntArrayTag([1]).__deepcopy__, "__deepcopy__", "memo", {}, id="IntArrayTag-deepcopy"),
    pytest.param(lambda: ByteArrayTag([1]).__deepcopy__, "__deepcopy__", "memo", {}, id="ByteArrayTag-deepcopy"),
    pytest.param(lambda: LongArrayTag([1]).__deepcopy__, "__deepcopy__", "memo", {}, id="LongArrayTag-deepcopy"),
    pytest.param(lambda: FloatTag(1.5).__deepcopy__, "__deepcopy__", "memo", {}, id="FloatTag-deepcopy"),
    pytest.param(lambda: DoubleTag(1.5).__deepcopy__, "__deepcopy__", "memo", {}, id="DoubleTag-deepcopy"),
    pytest.param(lambda: FloatTag(1.5).__round__, "__round__", "n", 1, id="FloatTag-round"),
    pytest.param(lambda: DoubleTag(1.5).__round__, "__round__", "n", 1, id="DoubleTag-round"),
    pytest.param(lambda: ByteTag(1).__deepcopy__, "__deepcopy__", "memo", {}, id="ByteTag-deepcopy"),
    pytest.param(lambda: LongTag(1).__deepcopy__, "__deepcopy__", "memo", {}, id="LongTag-deepcopy"),
    pytest.param(lambda: ShortTag(1).__round__, "__round__", "n", 1, id="ShortTag-round"),
    pytest.param(lambda: IntTag(1).__round__, "__round__", "n", 1, id="IntTag-round"),
    pytest.param(lambda: StringTag("a").__deepcopy__, "__deepcopy__", "memo", {}, id="StringTag-deepcopy"),
    pytest.param(lambda: NamedTag(IntTag(1)).__deepcopy__, "__deepcopy__", "memo", {}, id="NamedTag-deepcopy"),
]


@pytest.mark.parametrize("method, fname, name, value", ONE_PARAMETER)
@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda m, name, v: m(v, v), lambda f: at_most(f, 1, 2), id="two-positional"),
        pytest.param(lambda m, name, v: m(v, **{name: v}), lambda f: at_most(f, 1, 2), id="by-position-and-name"),
        pytest.param(lambda m, name, v: m(**{name: v, "foo": 1}),
                     lambda f: f"{f}() takes at most 1 keyword argument (2 given)", id="two-keywords"),
        pytest.param(lambda m, name, v: m(foo=1), lambda f: unknown(f, "foo"), id="unknown-keyword"),
    ],
)
def test_one_parameter_methods_refuse_as_pyarg_parse_did(method, fname, name, value, call, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message(fname))}$"):
        call(method(), name, value)


@pytest.mark.parametrize("method, fname, name, value", ONE_PARAMETER)
def test_one_parameter_methods_take_their_argument_either_way(method, fname, name, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # __round__ is deprecated
        by_position = method()(value)
        by_name = method()(**{name: value})
    assert type(by_name) is type(by_position) and by_name == by_position


# (call, exception, message): calls each converted method refuses, in the texts it has
# always raised. The order rows pin which of two faults a call reports.
REFUSED = [
    # PyArg_ParseTupleAndKeywords' texts
    refused(lambda: IntArrayTag([1]).__array__(None, None, None), at_most("__array__", 2, 3), "array-three"),
    refused(lambda: IntArrayTag([1]).__array__(foo=1), unknown("__array__", "foo"), "array-unknown"),
    refused(lambda: IntArrayTag([1]).__array__(None, dtype=None), by_name_and_position("__array__", "dtype"),
            "array-twice"),
    refused(lambda: IntArrayTag([1]).__array__(None, None, foo=1), at_most("__array__", 2, 3), "array-order"),
    refused(lambda: ListTag.create([], None, None), at_most("create", 2, 3), "create-three"),
    refused(lambda: ListTag.create(value=[]), unknown("create", "value"), "create-unknown"),
    refused(lambda: ListTag.create([], items=[]), by_name_and_position("create", "items"), "create-twice"),
    refused(lambda: ListTag.create([], foo=1), unknown("create", "foo"), "create-unknown-after-positional"),
    refused(lambda: ListTag.create(foo=1, tag_id=None, items=[]),
            "create() takes at most 2 keyword arguments (3 given)", "create-order"),
    refused(lambda: NamedTag().to_snbt(None, None, None), at_most("to_snbt", 2, 3), "named-to-snbt-three"),
    refused(lambda: NamedTag().to_snbt(width=2), unknown("to_snbt", "width"), "named-to-snbt-unknown"),
    refused(lambda: NamedTag().to_snbt(None, indent=None), by_name_and_position("to_snbt", "indent"),
            "named-to-snbt-twice"),
    refused(lambda: safe_gunzip(), "safe_gunzip() missing required argument 'data' (pos 1)", "gunzip-missing"),
    refused(lambda: safe_gunzip(max_decompressed_size=1), "safe_gunzip() missing required argument 'data' (pos 1)",
            "gunzip-only-keyword-only"),
    refused(lambda: safe_gunzip(b"", None), "safe_gunzip() takes at most 1 positional argument (2 given)",
            "gunzip-keyword-only-by-position"),
    refused(lambda: safe_gunzip(b"", None, None), at_most("safe_gunzip", 2, 3), "gunzip-three"),
    refused(lambda: safe_gunzip(b"", data=b""), by_name_and_position("safe_gunzip", "data"), "gunzip-twice"),
    refused(lambda: safe_gunzip(b"", limit=1), unknown("safe_gunzip", "limit"), "gunzip-unknown"),
    refused(lambda: _parse_snbt_recursive(), "_parse_snbt_recursive() missing required argument 'snbt' (pos 1)",
            "parse-missing"),
    # syntax is keyword-only, so CPython counts the positional arguments.
    refused(lambda: _parse_snbt_recursive("1b", 0, 0), "_parse_snbt_recursive() takes at most 2 positional arguments (3 given)",
            "parse-three"),
    pytest.param(lambda: _parse_snbt_recursive("1b", syntax="1.20"), ValueError,
                 "_parse_snbt_recursive(): syntax must be None or '1.21.5', not '1.20'", id="parse-bad-syntax"),
    refused(lambda: _parse_snbt_recursive("1b", snbt="1b"), by_name_and_position("_parse_snbt_recursive", "snbt"),
            "parse-twice"),
    refused(lambda: _parse_snbt_recursive("1b", pos=0), unknown("_parse_snbt_recursive", "pos"), "parse-unknown"),
    refused(lambda: _parse_snbt_recursive(index=1.5),
            "_parse_snbt_recursive() missing required argument 'snbt' (pos 1)", "parse-missing-before-index"),
    refused(lambda: _parse_snbt_recursive("1b", 1.5), "'float' object cannot be interpreted as an integer",
            "parse-index-float"),
    refused(lambda: _parse_snbt_recursive(5, index="0"), "'str' object cannot be interpreted as an integer",
            "parse-index-before-snbt"),
    pytest.param(lambda: _parse_snbt_recursive("1b", 2**70), OverflowError,
                 "Python int too large to convert to C ssize_t", id="parse-index-too-large"),
    # the compound's own texts
    refused(lambda: CompoundTag.fromkeys([], None, None), "fromkeys() takes at most 2 arguments (3 given)",
            "fromkeys-three"),
    refused(lambda: CompoundTag.fromkeys(), "fromkeys() missing required argument 'keys' (pos 1)",
            "fromkeys-missing"),
    refused(lambda: CompoundTag.fromkeys([], keys=[]), "fromkeys() got multiple values for argument 'keys'",
            "fromkeys-twice"),
    refused(lambda: CompoundTag.fromkeys(iterable=[]), "fromkeys() got an unexpected keyword argument 'iterable'",
            "fromkeys-unknown-before-missing"),
    refused(lambda: CompoundTag().__deepcopy__({}, {}), "__deepcopy__() takes at most 1 arguments (2 given)",
            "compound-deepcopy-two"),
    refused(lambda: CompoundTag().__deepcopy__({}, memo={}), "__deepcopy__() got multiple values for argument 'memo'",
            "compound-deepcopy-twice"),
    refused(lambda: CompoundTag().__deepcopy__(foo=1), "__deepcopy__() got an unexpected keyword argument 'foo'",
            "compound-deepcopy-unknown"),
    refused(lambda: CompoundTag().get_int("a", None, None), "get_int() takes at most 2 arguments (3 given)",
            "get-three"),
    refused(lambda: CompoundTag().get_int(), "get_int() missing required argument 'key' (pos 1)", "get-missing"),
    refused(lambda: CompoundTag().get_int(default=None), "get_int() missing required argument 'key' (pos 1)",
            "get-only-default"),
    refused(lambda: CompoundTag().setdefault_list("a", key="a"),
            "setdefault_list() got multiple values for argument 'key'", "setdefault-twice"),
    refused(lambda: CompoundTag().setdefault_list(k="a"),
            "setdefault_list() got an unexpected keyword argument 'k'", "setdefault-unknown"),
    # the list's __deepcopy__: PyArg_UnpackTuple's count first
    refused(lambda: ListTag().__deepcopy__({}, {}), "__deepcopy__ expected at most 1 argument, got 2",
            "list-deepcopy-two"),
    refused(lambda: ListTag().__deepcopy__({}, memo={}), "__deepcopy__ expected at most 1 argument, got 2",
            "list-deepcopy-twice"),
    refused(lambda: ListTag().__deepcopy__(memo={}, foo=1), "__deepcopy__ expected at most 1 argument, got 2",
            "list-deepcopy-two-keywords"),
    refused(lambda: ListTag().__deepcopy__(foo=1), "__deepcopy__() got an unexpected keyword argument 'foo'",
            "list-deepcopy-unknown"),
]


@pytest.mark.parametrize("call, exception, message", REFUSED)
def test_refused_calls(call, exception, message):
    with pytest.raises(exception, match=f"^{re.escape(message)}$"):
        call()


# (call, check): every parameter of the converted methods by keyword, and keyword-only ones
# after a positional.
ACCEPTED = [
    pytest.param(lambda: IntArrayTag([1, 2]).__array__(dtype=np.int64, copy=True),
                 lambda r: r.dtype == np.int64 and list(r) == [1, 2], id="array"),
    pytest.param(lambda: ListTag.create(items=[IntTag(1)], tag_id=3),
                 lambda r: type(r) is ListTag and r.element_tag_id == 3 and r == ListTag([IntTag(1)]), id="create"),
    pytest.param(lambda: ListTag.create(tag_id=8), lambda r: r.element_tag_id == 8 and len(r) == 0,
                 id="create-tag-id-alone"),
    pytest.param(lambda: NamedTag(CompoundTag(a=ByteTag(1))).to_snbt(indent=1, indent_chr="\t"),
                 lambda r: r == '{\n\t"a": 1b\n}', id="named-to-snbt"),
    pytest.param(lambda: safe_gunzip(b"x", max_decompressed_size=None), lambda r: r == b"x", id="gunzip"),
    pytest.param(lambda: safe_gunzip(data=b"x"), lambda r: r == b"x", id="gunzip-by-name"),
    pytest.param(lambda: _parse_snbt_recursive(snbt=" 1b,", index=1), lambda r: r == (ByteTag(1), 3),
                 id="parse"),
    pytest.param(lambda: _parse_snbt_recursive("x1b", True), lambda r: r == (ByteTag(1), 3), id="parse-index-bool"),
    pytest.param(lambda: _parse_snbt_recursive("{a: 1ub}\n{}", 0, syntax="1.21.5"),
                 lambda r: r == (CompoundTag({"a": ByteTag(1)}), 8), id="parse-current-syntax"),
    pytest.param(lambda: CompoundTag.fromkeys(value=ByteTag(1), keys=["a"]),
                 lambda r: r == CompoundTag(a=ByteTag(1)), id="fromkeys"),
    pytest.param(lambda: CompoundTag(a=IntTag(1)).get_int(default=None, key="a"), lambda r: r == IntTag(1),
                 id="get"),
    pytest.param(lambda: ListTag([IntTag(1)]).__deepcopy__(memo={}), lambda r: r == ListTag([IntTag(1)]),
                 id="list-deepcopy"),
    pytest.param(lambda: CompoundTag(a=IntTag(1)).__deepcopy__(memo={}), lambda r: r == CompoundTag(a=IntTag(1)),
                 id="compound-deepcopy"),
]


@pytest.mark.parametrize("call, check", ACCEPTED)
def test_accepted_calls(call, check):
    assert check(call())


@pytest.mark.parametrize(
    "method, signature",
    [
        pytest.param(IntArrayTag.__array__, "(self, /, dtype=None, copy=None)", id="array"),
        pytest.param(IntArrayTag.__deepcopy__, "(self, /, memo=None)", id="array-deepcopy"),
        pytest.param(FloatTag.__deepcopy__, "(self, /, memo=None)", id="float-deepcopy"),
        pytest.param(DoubleTag.__round__, "(self, /, n=None)", id="float-round"),
        pytest.param(ListTag.create, "(items=(), tag_id=None)", id="create"),
        pytest.param(NamedTag.to_snbt, "(self, /, indent=None, indent_chr=None, *, syntax=None)", id="named-to-snbt"),
        pytest.param(NamedTag.__deepcopy__, "(self, /, memo=None)", id="named-deepcopy"),
        pytest.param(safe_gunzip, "(data, *, max_decompressed_size=None)", id="gunzip"),
        pytest.param(CompoundTag.fromkeys, "(keys, value=None)", id="fromkeys"),
        pytest.param(CompoundTag.__deepcopy__, "(self, /, memo=None)", id="compound-deepcopy"),
        pytest.param(CompoundTag.get_int, "(self, /, key, default=None)", id="get"),
    ],
)
def test_signatures_name_the_accepted_parameters(method, signature):
    assert str(inspect.signature(method)) == signature
