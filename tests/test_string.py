"""StringTag: construction, text forms, hashing, comparisons, deprecated operators,
copying and the binary payload."""

from __future__ import annotations

import copy
import ctypes
import operator
import pickle
import re
import struct
import sys

import mutf8
import pytest
from conftest import run_fresh, run_under_major
from quorin_nbt._util import BufferContext

import quorin_nbt
from quorin_nbt import AbstractBaseImmutableTag, NBTFormat, StringTag

RAW_JAVA = NBTFormat.JAVA.replace(compression="none")

BYTES_MSG = (
    "StringTag no longer takes bytes as input. You will need to decode this to a string "
    "before giving it here. The string of the object will be used instead."
)


def deprecated(op: str) -> str:
    return (
        f"{op} is depreciated on StringTag and will be removed in the future. "
        "Please use .py_str to achieve the same behaviour."
    )


def compare_msg(expr: str) -> str:
    return f"NBT comparison operator ({expr}) will only return True between classes of the same type."


PY_DATA_DOC = (
    "A python representation of the class. Note that the return type is undefined and may "
    "change in the future.\n"
    "You would be better off using the py_{type} or np_array properties if you require a "
    "fixed type.\n"
    "This is here for convenience to get a python representation under the same property name."
)


class Boom(Exception):
    pass


class FakeTag(AbstractBaseImmutableTag):
    """A tag of another class whose plain value is 'z'."""

    @property
    def py_data(self):
        return "z"


class ExplodingTag(AbstractBaseImmutableTag):
    """A tag whose plain value must never be asked for."""

    @property
    def py_data(self):
        raise AssertionError("converted before the warning was issued")


class SubTag(StringTag):
    pass


def messages(record) -> list[str]:
    return [str(w.message) for w in record]


# ---------------------------------------------------------------------------
# The class


def test_class_shape():
    assert StringTag.tag_id == 8
    assert quorin_nbt.StringTag is quorin_nbt._string.StringTag
    assert issubclass(StringTag, AbstractBaseImmutableTag)
    assert not hasattr(StringTag(), "__dict__")
    # Truth, iteration and `in` go through __len__ and __getitem__ only.
    for name in ("__bool__", "__iter__", "__contains__"):
        assert not hasattr(StringTag, name), name


def test_docstrings():
    assert StringTag.__doc__ == "A class that behaves like a string."
    assert StringTag.py_str.__doc__ == "A python string representation of the class."
    assert StringTag.py_data.__doc__ == PY_DATA_DOC


# ---------------------------------------------------------------------------
# Construction


class StrSubclass(str):
    pass


CONSTRUCTION = [
    pytest.param((), {}, "", id="default-empty"),
    pytest.param(("abc",), {}, "abc", id="positional"),
    pytest.param((), {"value": "abc"}, "abc", id="keyword"),
    pytest.param((5,), {}, "5", id="int-via-str"),
    pytest.param((1.5,), {}, "1.5", id="float-via-str"),
    pytest.param((None,), {}, "None", id="none-via-str"),
    pytest.param((bytearray(b"x"),), {}, "bytearray(b'x')", id="bytearray-no-warning"),
    pytest.param((StrSubclass("sub"),), {}, "sub", id="str-subclass-to-exact-str"),
    pytest.param((StringTag("inner"),), {}, "inner", id="tag-via-str"),
]


@pytest.mark.parametrize(("args", "kwargs", "text"), CONSTRUCTION)
def test_construction(args, kwargs, text):
    tag = StringTag(*args, **kwargs)
    assert type(tag.py_str) is str
    assert tag.py_str == text


def test_exact_str_is_stored_itself():
    text = "".join(["ab", "cd"])  # noqa: FLY002 - built at run time, not a shared constant
    tag = StringTag(text)
    assert tag.py_str is text
    assert tag.py_data is text


@pytest.mark.parametrize("raw", [b"x", type("BytesSub", (bytes,), {})(b"x")], ids=["bytes", "bytes-subclass"])
def test_bytes_warn_and_are_not_decoded(raw):
    with pytest.warns(DeprecationWarning) as record:
        tag = StringTag(raw)
    assert messages(record) == [BYTES_MSG]
    assert tag.py_str == "b'x'"


def test_bytes_warning_as_error_keeps_previous_text():
    tag = StringTag("keep")
    with pytest.raises(DeprecationWarning, match=re.escape(BYTES_MSG)):
        tag.__init__(b"x")
    assert tag.py_str == "keep"


def test_failing_str_propagates_and_keeps_previous_text():
    class Unprintable:
        def __str__(self):
            raise Boom("no text")

    with pytest.raises(Boom):
        StringTag(Unprintable())
    tag = StringTag("keep")
    with pytest.raises(Boom):
        tag.__init__(Unprintable())
    assert tag.py_str == "keep"


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param(("a", "b"), {}, id="two-positional"),
        pytest.param((), {"text": "a"}, id="unknown-keyword"),
        pytest.param(("a",), {"value": "b"}, id="value-twice"),
    ],
)
def test_bad_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError):
        StringTag(*args, **kwargs)


def uninitialised():
    return StringTag.__new__(StringTag)


class SkipsInit(StringTag):
    def __init__(self, value):  # never calls StringTag.__init__
        pass


@pytest.mark.parametrize("make", [uninitialised, lambda: SkipsInit("x")], ids=["__new__", "skipped-init"])
def test_uninitialised_tag_is_valid(make):
    tag = make()
    assert tag.py_str is None
    assert str(tag) == "None"
    with pytest.raises(TypeError, match=re.escape("object of type 'NoneType' has no len()")):
        len(tag)
    replace_msg = "'NoneType' object has no attribute 'replace'"
    with pytest.raises(AttributeError, match=re.escape(replace_msg)):
        tag.to_snbt()
    with pytest.raises(AttributeError, match=re.escape(replace_msg)):
        repr(tag)
    with pytest.raises(TypeError):
        tag.to_nbt(compressed=False)


# ---------------------------------------------------------------------------
# Text forms

SNBT = [
    pytest.param("", '""', id="empty"),
    pytest.param("plain", '"plain"', id="plain"),
    pytest.param('say "hi" \\o/', '"say \\"hi\\" \\\\o/"', id="quotes-and-backslash"),
    pytest.param('a\\"', '"a\\\\\\""', id="backslash-then-quote"),
    pytest.param("\\\\", '"\\\\\\\\"', id="two-backslashes"),
    pytest.param("line\nbreak\ttab\r", '"line\nbreak\ttab\r"', id="control-chars-raw"),
    pytest.param("\x00\x01\x7f", '"\x00\x01\x7f"', id="nul-and-del-raw"),
    pytest.param("it's", '"it\'s"', id="single-quote-raw"),
    pytest.param('caf\u00e9 "\\', '"caf\u00e9 \\"\\\\"', id="latin1-width"),
    pytest.param('\u4e2d "\\', '"\u4e2d \\"\\\\"', id="ucs2-width"),
    pytest.param('\U0001f600 "\\', '"\U0001f600 \\"\\\\"', id="ucs4-width"),
    pytest.param("\u00e9\u4e2d\U0001f600", '"\u00e9\u4e2d\U0001f600"', id="non-ascii-raw"),
]


@pytest.mark.parametrize(("text", "snbt"), SNBT)
def test_snbt_and_repr(text, snbt):
    tag = StringTag(text)
    assert tag.to_snbt() == snbt
    assert tag.to_snbt(indent=2) == snbt  # a leaf has no indented form
    assert repr(tag) == f"StringTag({snbt})"
    assert str(tag) == text


# ASCII texts of 4 to 64 characters are scanned for \\ and " a word at a time: every
# length of that range, with one backslash (and no quote) at each place in turn.
@pytest.mark.parametrize("length", range(4, 65))
def test_one_backslash_in_a_short_ascii_text_is_escaped_as_value_and_key(length):
    for where in range(length):
        text = "x" * where + "\\" + "y" * (length - where - 1)
        quoted = '"' + text.replace("\\", "\\\\") + '"'
        assert StringTag(text).to_snbt() == quoted, where
        tree = quorin_nbt.CompoundTag({text: StringTag(text)})
        for _ in range(2):  # the second print of a key uses what the first learned about it
            assert tree.to_snbt() == "{" + quoted + ": " + quoted + "}", where
        assert quorin_nbt.from_snbt(tree.to_snbt()) == tree, where


def test_subclass_repr_uses_its_name():
    assert repr(SubTag('a"b')) == 'SubTag("a\\"b")'


class Shout(StringTag):
    @property
    def py_str(self):
        return StringTag.py_str.__get__(self).upper()


def test_py_str_override_controls_printed_text_not_stored_text():
    tag = Shout('a"b')
    assert tag.to_snbt() == '"A\\"B"'
    assert repr(tag) == 'Shout("A\\"B")'
    assert tag.py_data == 'A"B'
    assert str(tag) == 'a"b'
    assert tag.to_nbt(compressed=False) == b'\x08\x00\x00\x00\x03a"b'


@pytest.mark.parametrize(
    ("value", "exc", "msg"),
    [
        pytest.param(None, AttributeError, "'NoneType' object has no attribute 'replace'", id="none"),
        pytest.param(5, TypeError, "Argument 'text' has incorrect type (expected str, got int)", id="int"),
        pytest.param(
            b"x", TypeError, "Argument 'text' has incorrect type (expected str, got bytes)", id="bytes"
        ),
    ],
)
@pytest.mark.parametrize("render", [repr, StringTag.to_snbt], ids=["repr", "to_snbt"])
def test_non_str_py_str_cannot_be_escaped(value, exc, msg, render):
    class Odd(StringTag):
        py_str = value

    with pytest.raises(exc, match=re.escape(msg)):
        render(Odd("x"))


# ---------------------------------------------------------------------------
# Length, truth and hash


@pytest.mark.parametrize("text", ["", "a", "ab\x00", "\U0001f600"], ids=["empty", "one", "nul", "emoji"])
def test_len_and_truth(text):
    tag = StringTag(text)
    assert len(tag) == len(text)
    assert bool(tag) is bool(text)


def test_hash():
    assert hash(StringTag("a")) == hash(StringTag("a")) == hash((8, "a"))
    assert {StringTag("a"), StringTag("a"), StringTag("b")} == {StringTag("a"), StringTag("b")}


def test_hash_reads_tag_id_of_the_instance():
    class Renumbered(StringTag):
        tag_id = 99

    assert hash(Renumbered("a")) == hash((99, "a"))


# ---------------------------------------------------------------------------
# Comparisons

OPERATORS = ["eq", "ne", "lt", "le", "gt", "ge"]
TEXT_PAIRS = [
    pytest.param("a", "a", id="same"),
    pytest.param("a", "b", id="less"),
    pytest.param("ab", "a", id="longer"),
    pytest.param("", "a", id="empty"),
    pytest.param("B", "a", id="code-points-upper-first"),
    pytest.param("\u00e9", "z", id="code-points-non-ascii"),
]


@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize(("left", "right"), TEXT_PAIRS)
@pytest.mark.parametrize("right_class", [StringTag, SubTag], ids=["same-class", "subclass"])
def test_tag_comparisons_follow_str(op, left, right, right_class):
    fn = getattr(operator, op)
    assert fn(StringTag(left), right_class(right)) is fn(left, right)


LEGACY_COMPARISONS = [
    pytest.param(operator.eq, "a", True, "a == b", id="eq-str"),
    pytest.param(operator.eq, "b", False, "a == b", id="eq-other-str"),
    pytest.param(operator.ne, "a", False, "a == b", id="ne-str"),
    pytest.param(operator.ne, "b", True, "a == b", id="ne-other-str"),
    pytest.param(operator.lt, "b", True, "a < b", id="lt"),
    pytest.param(operator.le, "a", True, "a <= b", id="le"),
    pytest.param(operator.gt, "a", False, "a > b", id="gt"),
    pytest.param(operator.ge, "b", False, "a >= b", id="ge"),
    pytest.param(operator.eq, 1, False, "a == b", id="eq-int"),
    pytest.param(operator.eq, FakeTag(), False, "a == b", id="eq-other-tag"),
]


@pytest.mark.parametrize(("fn", "other", "expected", "expr"), LEGACY_COMPARISONS)
def test_legacy_comparison_with_other_classes(fn, other, expected, expr):
    with pytest.warns(FutureWarning) as record:
        assert fn(StringTag("a"), other) is expected
    assert messages(record) == [compare_msg(expr)]


def test_legacy_comparison_converts_other_tags():
    with pytest.warns(FutureWarning, match=re.escape(compare_msg("a == b"))):
        assert StringTag("z") == FakeTag()


def test_legacy_comparison_reflected():
    with pytest.warns(FutureWarning, match=re.escape(compare_msg("a == b"))):
        assert "a" == StringTag("a")


@pytest.mark.parametrize(
    ("fn", "expr", "symbol"),
    [
        (operator.lt, "a < b", "<"),
        (operator.le, "a <= b", "<="),
        (operator.gt, "a > b", ">"),
        (operator.ge, "a >= b", ">="),
    ],
    ids=["lt", "le", "gt", "ge"],
)
def test_legacy_ordering_with_int_warns_then_raises(fn, expr, symbol):
    msg = f"'{symbol}' not supported between instances of 'str' and 'int'"
    with (
        pytest.warns(FutureWarning, match=re.escape(compare_msg(expr))),
        pytest.raises(TypeError, match=re.escape(msg)),
    ):
        fn(StringTag("a"), 1)


@pytest.mark.parametrize("op", OPERATORS)
def test_legacy_warning_as_error_raises_before_converting(op):
    with pytest.raises(FutureWarning):
        getattr(operator, op)(StringTag("a"), ExplodingTag())


def test_comparisons_without_legacy_mode():
    out = run_under_major(
        """
        import warnings
        from quorin_nbt._string import StringTag
        from quorin_nbt._value import AbstractBaseImmutableTag

        class FakeTag(AbstractBaseImmutableTag):
            py_data = property(lambda self: "z")

        warnings.simplefilter("error")
        print(StringTag("a") == "a", StringTag("a") != "a", StringTag("a") == FakeTag())
        print(StringTag("a") == StringTag("a"), StringTag("a") < StringTag("b"))
        try:
            StringTag("a") < 1
        except TypeError as exc:
            print("TypeError:", exc)
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            print(StringTag("ab") + "c", "c" + StringTag("ab"), StringTag("ab") * 2,
                  2 * StringTag("ab"), StringTag("ab") + StringTag("cd"), StringTag("ab") + FakeTag())
        print([str(w.message).split(" ")[0] for w in record])
        """,
        3,
    )
    assert out.splitlines() == [
        "False True False",
        "True True",
        "TypeError: '<' not supported between instances of 'quorin_nbt._string.StringTag' and 'int'",
        "abc cab abab abab abcd abz",
        "['__add__', '__radd__', '__mul__', '__rmul__', '__add__', '__add__']",
    ]


# ---------------------------------------------------------------------------
# Deprecated operators

OPERATIONS = [
    pytest.param(lambda t: t[0], "__getitem__", "a", id="index"),
    pytest.param(lambda t: t[-1], "__getitem__", "b", id="negative-index"),
    pytest.param(lambda t: t[::-1], "__getitem__", "ba", id="slice"),
    pytest.param(lambda t: t + "c", "__add__", "abc", id="add"),
    pytest.param(lambda t: "c" + t, "__radd__", "cab", id="radd"),
    pytest.param(lambda t: t * 2, "__mul__", "abab", id="mul"),
    pytest.param(lambda t: 2 * t, "__rmul__", "abab", id="rmul"),
    pytest.param(lambda t: t + StringTag("cd"), "__add__", "abcd", id="add-tag-left-only"),
    pytest.param(lambda t: t + FakeTag(), "__add__", "abz", id="add-other-tag"),
]


@pytest.mark.parametrize(("fn", "method", "expected"), OPERATIONS)
def test_deprecated_operators(fn, method, expected):
    with pytest.warns(DeprecationWarning) as record:
        result = fn(StringTag("ab"))
    assert messages(record) == [deprecated(method)]
    assert type(result) is str
    assert result == expected


@pytest.mark.parametrize(
    ("fn", "expected", "visited"),
    [
        pytest.param(list, ["a", "b"], 3, id="iterate"),
        pytest.param(lambda t: "b" in t, True, 2, id="contains-found"),
        pytest.param(lambda t: "z" in t, False, 3, id="contains-missing"),
    ],
)
def test_index_protocol_warns_per_index(fn, expected, visited):
    with pytest.warns(DeprecationWarning) as record:
        assert fn(StringTag("ab")) == expected
    assert messages(record) == [deprecated("__getitem__")] * visited


@pytest.mark.parametrize(
    ("fn", "method", "exc"),
    [
        pytest.param(lambda t: t + 1, "__add__", TypeError, id="add-int"),
        pytest.param(lambda t: 1 + t, "__radd__", TypeError, id="radd-int"),
        pytest.param(lambda t: t * "x", "__mul__", TypeError, id="mul-str"),
        pytest.param(lambda t: t[5], "__getitem__", IndexError, id="index-out-of-range"),
    ],
)
def test_deprecated_operator_errors_follow_str(fn, method, exc):
    with pytest.warns(DeprecationWarning) as record, pytest.raises(exc):
        fn(StringTag("ab"))
    assert messages(record) == [deprecated(method)]


@pytest.mark.parametrize(
    "fn",
    [
        lambda t: t[0],
        lambda t: t + ExplodingTag(),
        lambda t: ExplodingTag() * t,
        lambda t: t * ExplodingTag(),
    ],
    ids=["getitem", "add", "rmul", "mul"],
)
def test_deprecated_warning_as_error_raises_before_computing(fn):
    with pytest.raises(DeprecationWarning):
        fn(StringTag("ab"))


# ---------------------------------------------------------------------------
# Copying and pickling

COPIES = [
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda t: t.__deepcopy__({}), id="deepcopy-positional-memo"),
    pytest.param(lambda t: t.__deepcopy__(memo={}), id="deepcopy-keyword-memo"),
    pytest.param(lambda t: pickle.loads(pickle.dumps(t)), id="pickle"),
]


@pytest.mark.parametrize("cls", [StringTag, SubTag], ids=["StringTag", "subclass"])
@pytest.mark.parametrize("duplicate", COPIES)
def test_copies_keep_class_and_text(cls, duplicate):
    tag = cls('a"\u4e2d')
    dup = duplicate(tag)
    assert type(dup) is cls
    assert dup is not tag
    assert dup.py_str == tag.py_str
    assert dup == tag


def test_reduce():
    assert SubTag("x").__reduce__() == (SubTag, ("x",))


# ---------------------------------------------------------------------------
# Binary payload


def container(text: str, name: str, little_endian: bool) -> bytes:
    """One uncompressed container for a string tag, built from the mutf8 codec."""
    prefix = "<H" if little_endian else ">H"
    enc_name = mutf8.encode_modified_utf8(name)
    enc_text = mutf8.encode_modified_utf8(text)
    return (
        b"\x08"
        + struct.pack(prefix, len(enc_name))
        + enc_name
        + struct.pack(prefix, len(enc_text))
        + enc_text
    )


def via_codec(text: str) -> bytes:
    """The default codec behind a different function object, so no native shortcut applies."""
    return mutf8.encode_modified_utf8(text)


def test_exact_bytes(little_endian):
    expected = (
        b"\x08\x00\x04name\x00\x03a\xc3\xa9" if not little_endian else b"\x08\x04\x00name\x03\x00a\xc3\xa9"
    )
    assert StringTag("a\u00e9").to_nbt(compressed=False, little_endian=little_endian, name="name") == expected


TEXTS = [
    pytest.param("", id="empty"),
    pytest.param("hello world", id="ascii"),
    pytest.param("a\x00b", id="nul"),
    pytest.param("caf\u00e9", id="two-byte"),
    pytest.param("\u4e2d\u6587", id="three-byte"),
    pytest.param("\U0001f600", id="surrogate-pair"),
    pytest.param("x" * 65535, id="65535-ascii-bytes"),
    pytest.param("\u4e2d" * 21845, id="65535-three-byte-bytes"),
]


@pytest.mark.parametrize("text", TEXTS)
def test_payload_matches_codec(text, little_endian):
    expected = container(text, "n\u00e9", little_endian)
    tag = StringTag(text)
    fast = tag.to_nbt(compressed=False, little_endian=little_endian, name="n\u00e9")
    slow = tag.to_nbt(compressed=False, little_endian=little_endian, name="n\u00e9", string_encoder=via_codec)
    assert fast == expected
    assert slow == expected


TOO_LONG = [
    pytest.param("x" * 65536, 65536, id="ascii"),
    pytest.param("\x00" * 32768, 65536, id="nul"),
    pytest.param("\u4e2d" * 21846, 65538, id="three-byte"),
]


@pytest.mark.parametrize(("text", "length"), TOO_LONG)
@pytest.mark.parametrize("encoder", [mutf8.encode_modified_utf8, via_codec], ids=["default", "codec"])
@pytest.mark.parametrize("where", ["payload", "name"])
def test_too_long_text_raises(text, length, encoder, where, little_endian):
    msg = f"string of {length} encoded bytes is too long for NBT (at most 65535)"
    tag, name = (StringTag(text), "") if where == "payload" else (StringTag(""), text)
    with pytest.raises(OverflowError, match=re.escape(msg)):
        tag.to_nbt(compressed=False, little_endian=little_endian, name=name, string_encoder=encoder)


# Texts inside containers are written by the container itself; the bytes and errors are
# those of the encoder.
IN_CONTAINERS = [
    pytest.param(lambda t: quorin_nbt.CompoundTag({"k": StringTag(t)}), id="compound-value"),
    pytest.param(lambda t: quorin_nbt.CompoundTag({t: StringTag("v")}), id="compound-key"),
    pytest.param(lambda t: quorin_nbt.CompoundTag({t: quorin_nbt.ListTag([quorin_nbt.IntTag(1)])}),
                 id="compound-key-of-list"),
    pytest.param(lambda t: quorin_nbt.ListTag([StringTag("v"), StringTag(t)]), id="list-element"),
]


@pytest.mark.parametrize("text", TEXTS + [pytest.param("\ud800x\udfff", id="lone-surrogates"),
                                          pytest.param("\U0010ffff\x7f\x80\u07ff\u0800\uffff", id="boundaries"),
                                          pytest.param("\U0001f600" * 10922, id="65532-bytes-of-pairs")])
@pytest.mark.parametrize("build", IN_CONTAINERS)
def test_texts_in_containers_match_codec(text, build, little_endian):
    tag = build(text)
    fast = tag.to_nbt(compressed=False, little_endian=little_endian)
    assert fast == tag.to_nbt(compressed=False, little_endian=little_endian, string_encoder=via_codec)
    assert mutf8.encode_modified_utf8(text) in fast


@pytest.mark.parametrize(("text", "length"), TOO_LONG + [pytest.param("\U0001f600" * 10923, 65538, id="pairs")])
@pytest.mark.parametrize("build", IN_CONTAINERS)
def test_too_long_text_in_a_container_raises(text, length, build, little_endian):
    msg = f"string of {length} encoded bytes is too long for NBT (at most 65535)"
    with pytest.raises(OverflowError, match=re.escape(msg)):
        build(text).to_nbt(compressed=False, little_endian=little_endian)


def test_custom_encoder_is_used_for_name_and_payload(little_endian):
    data = StringTag("abc").to_nbt(
        compressed=False, little_endian=little_endian, name="n", string_encoder=lambda s: s.upper().encode()
    )
    assert data == (b"\x08\x01\x00N\x03\x00ABC" if little_endian else b"\x08\x00\x01N\x00\x03ABC")


def test_encoder_error_propagates():
    def encoder(text):
        if text == "bad":
            raise Boom(text)
        return mutf8.encode_modified_utf8(text)

    tag = StringTag("bad")
    with pytest.raises(Boom):
        tag.to_nbt(compressed=False, string_encoder=encoder)
    assert tag.py_str == "bad"


@pytest.mark.parametrize(
    ("result", "name"),
    [
        pytest.param("abc", "str", id="str"),
        pytest.param(bytearray(b"abc"), "bytearray", id="bytearray"),
        pytest.param(None, "NoneType", id="none"),
    ],
)
def test_encoder_must_return_bytes(result, name):
    with pytest.raises(TypeError, match=re.escape(f"Expected bytes, got {name}")):
        StringTag("abc").to_nbt(compressed=False, string_encoder=lambda s: result)


# ---------------------------------------------------------------------------
# Import


def test_imports_first_in_fresh_interpreter():
    out = run_fresh(
        """
        import quorin_nbt._string as m
        print(m.StringTag('a"b').to_snbt())
        for name, capsule in sorted(m.__capi__.items()):
            print(name, repr(capsule).split('"')[1])
        """
    )
    assert out.splitlines() == [
        '"a\\"b"',
        "append_snbt int (PyObject *, TextWriter *)",
        "escape PyObject *(PyObject *)",
        "is_shared_string_tag bool (PyObject *)",
        "loaded_string_tag PyObject *(PyObject *)",
        "make_string_tag PyObject *(PyObject *)",
        "read_string_tag PyObject *(BufferContextObject *, int, PyObject *)",
    ]


# ---------------------------------------------------------------------------
# The native reader, called through its export table


@pytest.fixture(scope="module")
def read_string_tag():
    """read_string_tag as a Python callable (buffer, little_endian, decoder)."""
    capsule = quorin_nbt._string.__capi__["read_string_tag"]
    name = b"PyObject *(BufferContextObject *, int, PyObject *)"
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.py_object)
    return proto(get_pointer(capsule, name))


def via_codec_decoder(raw: bytes) -> str:
    return mutf8.decode_modified_utf8(raw)


@pytest.mark.parametrize("decoder", [mutf8.decode_modified_utf8, via_codec_decoder], ids=["default", "codec"])
@pytest.mark.parametrize("text", TEXTS)
def test_reader_round_trip(read_string_tag, text, decoder, little_endian):
    payload = container(text, "", little_endian)[3:]
    buffer = BufferContext(payload + b"rest")
    tag = read_string_tag(buffer, little_endian, decoder)
    assert type(tag) is StringTag
    assert type(tag.py_str) is str
    assert tag.py_str == text
    assert buffer.offset == len(payload)


@pytest.mark.parametrize(
    "payload",
    [
        pytest.param(b"", id="no-length"),
        pytest.param(b"\x00", id="half-length"),
        pytest.param(b"\x00\x03ab", id="short-text"),
    ],
)
def test_reader_short_buffer(read_string_tag, payload):
    buffer = BufferContext(payload)
    with pytest.raises(quorin_nbt.NBTLoadError, match="unexpected end of data"):
        read_string_tag(buffer, False, mutf8.decode_modified_utf8)
    assert buffer.offset <= buffer.size


def test_reader_decoder_error_propagates(read_string_tag):
    def decoder(raw):
        raise Boom(raw)

    with pytest.raises(Boom):
        read_string_tag(BufferContext(b"\x00\x01a"), False, decoder)


def test_reader_refuses_non_str_from_decoder(read_string_tag):
    with pytest.raises(TypeError, match=re.escape("Expected str, got bytes")):
        read_string_tag(BufferContext(b"\x00\x01a"), False, lambda raw: raw)


# ---------------------------------------------------------------------------
# Loaded texts share one tag per short ASCII text


def nbt_of(tag) -> bytes:
    return quorin_nbt.NamedTag(tag).to_nbt(compressed=False)


# Each loader of a compound, as its users call it.
LOADERS = [
    pytest.param(lambda c: quorin_nbt.load(nbt_of(c), compressed=False).tag, id="load"),
    pytest.param(lambda c: quorin_nbt.view(nbt_of(c), RAW_JAVA).to_tag(), id="view-to-tag"),
    pytest.param(lambda c: quorin_nbt.from_snbt(c.to_snbt()), id="snbt"),
    pytest.param(lambda c: quorin_nbt.from_snbt(c.to_snbt(syntax="1.21.5"), syntax="1.21.5"), id="snbt-1.21.5"),
    pytest.param(lambda c: quorin_nbt.from_json(quorin_nbt.to_json(c, typed=True)), id="json-typed"),
    pytest.param(lambda c: quorin_nbt.from_json(quorin_nbt.to_json(c), typed=False), id="json-plain"),
]

SHARED_TEXTS = [
    pytest.param("minecraft:stone", id="id"),
    pytest.param("", id="empty"),
    pytest.param("x" * 64, id="64-bytes"),
    pytest.param("quoted in SNBT", id="quoted"),
]
UNSHARED_TEXTS = [
    pytest.param("x" * 65, id="65-bytes"),
    pytest.param("caf\u00e9", id="latin-1"),
    pytest.param("\u2603 snow", id="bmp"),
]


def tree_of(text: str):
    return quorin_nbt.CompoundTag(a=StringTag(text), b=quorin_nbt.ListTag([StringTag(text), StringTag(text)]))


@pytest.mark.parametrize("text", SHARED_TEXTS)
@pytest.mark.parametrize("loader", LOADERS)
def test_equal_short_ascii_texts_load_as_one_tag(loader, text):
    first, second = loader(tree_of(text)), loader(tree_of(text))
    assert first["a"] is first["b"][0] is first["b"][1] is second["a"]
    assert type(first["a"]) is StringTag and first["a"].py_str == text


@pytest.mark.parametrize("text", UNSHARED_TEXTS)
@pytest.mark.parametrize("loader", LOADERS)
def test_long_or_wide_texts_load_as_a_tag_each(loader, text):
    tree = loader(tree_of(text))
    tags = [tree["a"], tree["b"][0], tree["b"][1], loader(tree_of(text))["a"]]
    assert len({id(t) for t in tags}) == 4
    assert all(t.py_str == text for t in tags)


def test_other_decoders_load_a_tag_each():
    data = nbt_of(tree_of("minecraft:stone"))

    def decoder(raw):
        return sys.intern(mutf8.decode_modified_utf8(raw))  # one str per text: still a tag each

    for chosen in (decoder, quorin_nbt.utf8_decoder):
        tree = quorin_nbt.load(data, compressed=False, string_decoder=chosen).tag
        assert tree["a"] is not tree["b"][0] and tree["a"] == tree["b"][0] == StringTag("minecraft:stone")


def test_shared_tags_survive_their_cache_slot_being_replaced():
    tree = quorin_nbt.load(nbt_of(tree_of("kept:text")), compressed=False).tag
    tag = tree["a"]
    # Enough other short texts to replace every slot of the loader's caches many times.
    others = quorin_nbt.CompoundTag({f"k{i}": StringTag(f"text:{i}") for i in range(20000)})
    for _ in range(2):
        quorin_nbt.load(nbt_of(others), compressed=False)
    assert tree["a"] is tag is tree["b"][0] is tree["b"][1]
    assert tag.py_str == "kept:text" and tag.to_snbt() == '"kept:text"'
    again = quorin_nbt.load(nbt_of(tree_of("kept:text")), compressed=False).tag
    assert again["a"] == tag and again["a"] is again["b"][0]


def test_a_reinitialised_tag_is_not_handed_out_again():
    tree = quorin_nbt.load(nbt_of(tree_of("before")), compressed=False).tag
    tree["a"].__init__("after")  # the one object everywhere this load shared it
    assert [t.py_str for t in (tree["a"], *tree["b"])] == ["after"] * 3
    again = quorin_nbt.load(nbt_of(tree_of("before")), compressed=False).tag
    assert again["a"].py_str == "before" and again["a"] is not tree["a"] and again["a"] is again["b"][0]


def test_constructed_tags_are_not_shared():
    assert StringTag("abc") is not StringTag("abc")
    loaded = quorin_nbt.load(nbt_of(tree_of("abc")), compressed=False).tag["a"]
    assert StringTag("abc") is not loaded and copy.copy(loaded) is not loaded


def test_loaded_tags_are_shared_outside_the_legacy_mode():
    out = run_under_major(
        """
        from quorin_nbt._binload import load
        from quorin_nbt._pairtag import NamedTag
        from quorin_nbt._textload import from_snbt
        back = from_snbt('{a:t,b:"t"}')
        again = load(NamedTag(back).to_nbt(compressed=False), compressed=False).tag
        print(back["a"] is back["b"], again["a"] is back["a"])
        """
    )
    assert out.split() == ["True", "True"]


def test_a_reimport_shares_tags_of_the_new_class():
    out = run_fresh(
        """
        import sys
        import quorin_nbt._string as first
        old = first.StringTag
        for name in [m for m in sys.modules if m.startswith("quorin_nbt")]:
            del sys.modules[name]
        import quorin_nbt
        back = quorin_nbt.from_snbt('{a:t,b:t}')
        print(type(back["a"]) is quorin_nbt.StringTag, quorin_nbt.StringTag is not old, back["a"] is back["b"])
        """
    )
    assert out.split() == ["True", "True", "True"]
