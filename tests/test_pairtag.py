"""NamedTag: the record and its accessors, the deprecated compound proxy, pickling and
the serialisers that forward to the root tag."""

from __future__ import annotations

import copy
import ctypes
import gc
import gzip
import inspect
import io
import pickle
import re
import typing
import weakref

import mutf8
import pytest

import quorin_nbt
from conftest import run_under_major
from quorin_nbt import NamedTag, _pairtag
from quorin_nbt._array import ByteArrayTag, IntArrayTag, LongArrayTag
from quorin_nbt._binload import load
from quorin_nbt._compound import CompoundTag, CyCompoundTag
from quorin_nbt._float import DoubleTag, FloatTag
from quorin_nbt._int import ByteTag, IntTag, LongTag, ShortTag
from quorin_nbt._list import ListTag
from quorin_nbt._string import StringTag
from quorin_nbt._value import AbstractBaseTag

TAG_BASE = "quorin_nbt._value.AbstractBaseTag"
COMPOUND_BASE = "quorin_nbt._compound.CyCompoundTag"


def arg_type_msg(arg: str, expected: str, got: str) -> str:
    return f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


def proxy_msg(lead: str) -> str:
    return f"{lead} Use the compound property to implement the same behaviour."


GETITEM_MSG = (
    "The behaviour of __getitem__ is changing to make NamedTag behave like a named tuple. "
    "access the tag to get the same behaviour"
)
LEGACY_SAVE_MSG = "save_to arguments are going to become keyword only"


@pytest.fixture
def record():
    """A record whose root compound holds two entries."""
    return NamedTag(CompoundTag({"a": IntTag(1), "b": IntTag(2)}), "root")


class MyStr(str):
    pass


# ---------------------------------------------------------------------------
# Construction and attributes


def test_default_record_holds_a_new_empty_compound_and_empty_name():
    first, second = NamedTag(), NamedTag()
    assert type(first.tag) is CompoundTag and len(first.tag) == 0
    assert first.name == ""
    assert first.tag is not second.tag


def test_none_tag_also_gets_a_new_compound():
    nt = NamedTag(None, "x")
    assert type(nt.tag) is CompoundTag and nt.name == "x"


def test_constructor_keywords_and_shared_tag():
    tag = IntTag(3)
    nt = NamedTag(name="n", tag=tag)
    assert nt.tag is tag and nt.name == "n"


@pytest.mark.parametrize(
    ("args", "msg"),
    [
        pytest.param((5,), arg_type_msg("tag", TAG_BASE, "int"), id="tag-int"),
        pytest.param(("x",), arg_type_msg("tag", TAG_BASE, "str"), id="tag-str"),
        pytest.param((NamedTag(),), arg_type_msg("tag", TAG_BASE, "quorin_nbt._pairtag.NamedTag"), id="tag-record"),
        pytest.param((IntTag(1), None), arg_type_msg("name", "str", "NoneType"), id="name-none"),
        pytest.param((IntTag(1), 5), arg_type_msg("name", "str", "int"), id="name-int"),
        pytest.param((IntTag(1), MyStr("x")), arg_type_msg("name", "str", "MyStr"), id="name-str-subclass"),
    ],
)
def test_constructor_refuses(args, msg):
    with pytest.raises(TypeError, match=re.escape(msg)):
        NamedTag(*args)


def test_constructor_takes_at_most_two_positional_arguments():
    with pytest.raises(TypeError):
        NamedTag(IntTag(1), "a", "b")


def test_default_compound_comes_from_create_at_call_time(monkeypatch):
    monkeypatch.setattr(CyCompoundTag, "create", classmethod(lambda cls: IntTag(7)))
    assert NamedTag().tag == IntTag(7)
    monkeypatch.setattr(CyCompoundTag, "create", classmethod(lambda cls: 5))
    with pytest.raises(TypeError, match=re.escape(f"Cannot convert int to {TAG_BASE}")):
        NamedTag()


def test_tag_attribute():
    nt = NamedTag(IntTag(1), "x")
    nt.tag = StringTag("s")
    assert nt.tag == StringTag("s")
    with pytest.raises(TypeError, match=re.escape(f"Cannot convert int to {TAG_BASE}")):
        nt.tag = 5
    assert nt.tag == StringTag("s")  # a refused assignment keeps the old value
    nt.tag = None
    assert nt.tag is None
    nt.tag = IntTag(2)
    del nt.tag
    assert nt.tag is None


def test_name_attribute():
    nt = NamedTag(IntTag(1), "x")
    nt.name = None
    assert nt.name is None
    assert repr(nt) == 'NamedTag(IntTag(1), "None")'
    nt.name = "y"
    for bad, got in [(5, "int"), (MyStr("z"), "MyStr"), (b"z", "bytes")]:
        with pytest.raises(TypeError, match=re.escape(f"Expected str, got {got}")):
            nt.name = bad
        assert nt.name == "y"
    del nt.name
    assert nt.name is None


def test_instance_made_without_constructor_holds_none():
    nt = NamedTag.__new__(NamedTag)
    assert nt.tag is None and nt.name is None


def test_value_property_is_deprecated():
    assert NamedTag.value.__doc__ == (
        "Legacy property to get the tag. Depreciated. Use :attr:`tag` or get_{type} instead."
    )
    nt = NamedTag(IntTag(1))
    with pytest.warns(DeprecationWarning, match=re.escape("value property is depreciated. Use tag attribute instead.")):
        assert nt.value is nt.tag
    # The type check comes before the warning (a warning here would be raised as an error).
    with pytest.raises(TypeError, match=re.escape(arg_type_msg("value", TAG_BASE, "int"))):
        nt.value = 5
    with pytest.warns(DeprecationWarning, match=r"^value property is depreciated\.$"):
        nt.value = StringTag("v")
    assert nt.tag == StringTag("v")
    with pytest.warns(DeprecationWarning, match=r"^value property is depreciated\.$"):
        nt.value = None
    assert nt.tag is None
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del nt.value


def test_subclass_from_python():
    class Sub(NamedTag):
        pass

    s = Sub(IntTag(1), "s")
    assert isinstance(s, NamedTag) and s.tag == IntTag(1) and s.name == "s"
    assert s == NamedTag(IntTag(1), "s")


def test_not_hashable():
    with pytest.raises(TypeError):
        hash(NamedTag())


# ---------------------------------------------------------------------------
# Typed read-only properties. Each row's mismatching tag is the next row's, so
# neighbouring numeric and array kinds are never converted into each other.

# property, factory, type name of what the factory makes, required class name
TYPED_ROWS = [
    ("byte", lambda: ByteTag(1), "quorin_nbt._int.ByteTag", "quorin_nbt._int.ByteTag"),
    ("short", lambda: ShortTag(1), "quorin_nbt._int.ShortTag", "quorin_nbt._int.ShortTag"),
    ("int", lambda: IntTag(1), "quorin_nbt._int.IntTag", "quorin_nbt._int.IntTag"),
    ("long", lambda: LongTag(1), "quorin_nbt._int.LongTag", "quorin_nbt._int.LongTag"),
    ("float", lambda: FloatTag(1.5), "quorin_nbt._float.FloatTag", "quorin_nbt._float.FloatTag"),
    ("double", lambda: DoubleTag(1.5), "quorin_nbt._float.DoubleTag", "quorin_nbt._float.DoubleTag"),
    ("string", lambda: StringTag("s"), "quorin_nbt._string.StringTag", "quorin_nbt._string.StringTag"),
    ("list", lambda: ListTag(), "ListTag", "quorin_nbt._list.CyListTag"),
    ("compound", lambda: CompoundTag(), "CompoundTag", COMPOUND_BASE),
    ("byte_array", lambda: ByteArrayTag([1]), "quorin_nbt._array.ByteArrayTag", "quorin_nbt._array.ByteArrayTag"),
    ("int_array", lambda: IntArrayTag([1]), "quorin_nbt._array.IntArrayTag", "quorin_nbt._array.IntArrayTag"),
    ("long_array", lambda: LongArrayTag([1]), "quorin_nbt._array.LongArrayTag", "quorin_nbt._array.LongArrayTag"),
]
TYPED = [
    pytest.param(attr, make, TYPED_ROWS[(i + 1) % len(TYPED_ROWS)], required, id=attr)
    for i, (attr, make, _, required) in enumerate(TYPED_ROWS)
]


@pytest.mark.parametrize(("attr", "make", "other", "required"), TYPED)
def test_typed_property(attr, make, other, required):
    tag = make()
    assert getattr(NamedTag(tag), attr) is tag
    subclassed = type("Sub", (type(tag),), {})()
    assert getattr(NamedTag(subclassed), attr) is subclassed
    empty = NamedTag(tag)
    empty.tag = None
    assert getattr(empty, attr) is None
    _, make_other, other_name, _ = other
    mismatched = NamedTag(make_other(), "m")
    with pytest.raises(TypeError, match=re.escape(f"Cannot convert {other_name} to {required}")):
        getattr(mismatched, attr)
    with pytest.raises(AttributeError):
        setattr(mismatched, attr, tag)
    cls = required.rsplit(".", 1)[1]
    assert getattr(NamedTag, attr).__doc__ == (
        f"Get the tag if it is a {cls}.\n\n:return: The {cls}.\n:raises: TypeError if the stored type is not a {cls}"
    )


# ---------------------------------------------------------------------------
# Equality and text


class Loud(IntTag):
    """An int tag whose equality fails loudly, to show when tags are compared."""

    def __eq__(self, other):
        raise AssertionError("tags compared")

    __hash__ = None


class Odd(IntTag):
    """An int tag whose equality returns a non-bool object."""

    def __eq__(self, other):
        return "odd"

    __hash__ = None


EQUALITY = [
    pytest.param(NamedTag(IntTag(1), "a"), NamedTag(IntTag(1), "a"), True, id="same"),
    pytest.param(NamedTag(IntTag(1), "a"), NamedTag(IntTag(2), "a"), False, id="other-tag"),
    pytest.param(NamedTag(Loud(1), "a"), NamedTag(Loud(1), "b"), False, id="other-name-tags-not-compared"),
    pytest.param(NamedTag(IntTag(1), ""), NamedTag(IntTag(1), "A"), False, id="case"),
    pytest.param(NamedTag.__new__(NamedTag), NamedTag.__new__(NamedTag), True, id="both-empty"),
    pytest.param(NamedTag.__new__(NamedTag), NamedTag(IntTag(1), ""), False, id="none-name-vs-empty"),
    pytest.param(NamedTag(IntTag(1), "a"), ("a", IntTag(1)), False, id="tuple"),
    pytest.param(NamedTag(IntTag(1), "a"), "a", False, id="str"),
]


@pytest.mark.parametrize(("a", "b", "equal"), EQUALITY)
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


def test_equality_returns_the_tags_result_unchanged():
    a, b = NamedTag(Odd(1), "n"), NamedTag(Odd(2), "n")
    assert (a == b) == "odd"
    assert (a != b) is False


def test_not_equal_passes_not_implemented_through():
    assert NamedTag().__ne__(5) is NotImplemented
    assert NamedTag().__eq__(5) is NotImplemented


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_orderings_are_not_defined(op):
    a, b = NamedTag(IntTag(1)), NamedTag(IntTag(2))
    assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        {"__lt__": lambda: a < b, "__le__": lambda: a <= b, "__gt__": lambda: a > b, "__ge__": lambda: a >= b}[op]()


@pytest.mark.parametrize(
    ("nt", "text"),
    [
        pytest.param(NamedTag(IntTag(5), "x"), 'NamedTag(IntTag(5), "x")', id="plain"),
        pytest.param(NamedTag(IntTag(5), 'a"b\\'), 'NamedTag(IntTag(5), "a"b\\")', id="name-raw"),
        pytest.param(NamedTag.__new__(NamedTag), 'NamedTag(None, "None")', id="empty"),
    ],
)
def test_repr(nt, text):
    assert repr(nt) == text
    assert str(nt) == text


# ---------------------------------------------------------------------------
# Indexing as the pair (name, tag)


@pytest.mark.parametrize(
    ("index", "field"),
    [
        pytest.param(0, "name", id="0"),
        pytest.param(1, "tag", id="1"),
        pytest.param(-1, "tag", id="-1"),
        pytest.param(-2, "name", id="-2"),
        pytest.param(True, "tag", id="True"),
        pytest.param(False, "name", id="False"),
    ],
)
def test_int_index_reads_the_pair(record, index, field):
    assert record[index] is getattr(record, field)


@pytest.mark.parametrize("index", [2, -3, 10**30, -(10**30)])
def test_int_index_out_of_range(record, index):
    with pytest.raises(IndexError):
        record[index]


@pytest.mark.parametrize("item", [slice(0, 1), 1.0, None, b"a", (0,)], ids=["slice", "float", "None", "bytes", "tuple"])
def test_other_index_types_are_refused(record, item):
    with pytest.raises(TypeError, match="^Item must be an int$"):
        record[item]


def test_str_index_warns_then_reads_the_compound(record):
    with pytest.warns(DeprecationWarning, match=re.escape(GETITEM_MSG)):
        assert record["a"] == IntTag(1)
    # A str subclass passes the record's own test; the compound then refuses it.
    with pytest.warns(DeprecationWarning, match=re.escape(GETITEM_MSG)):
        with pytest.raises(TypeError, match=re.escape(arg_type_msg("key", "str", "MyStr"))):
            record[MyStr("b")]


def test_str_index_on_a_non_compound_warns_then_refuses():
    nt = NamedTag(StringTag("s"))
    with pytest.warns(DeprecationWarning, match=re.escape(GETITEM_MSG)):
        with pytest.raises(
            TypeError, match=re.escape(f"Cannot convert quorin_nbt._string.StringTag to {COMPOUND_BASE}")
        ):
            nt["a"]


def test_str_index_missing_key_propagates_after_warning(record):
    with pytest.warns(DeprecationWarning, match=re.escape(GETITEM_MSG)):
        with pytest.raises(KeyError):
            record["missing"]


def sequence_getitem(obj, index):
    """Item access through the sequence protocol, as native callers use it."""
    fn = ctypes.pythonapi.PySequence_GetItem
    fn.restype = ctypes.py_object
    fn.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    return fn(obj, index)


def test_sequence_protocol_item_access(record):
    # Negative indices must not go through len(), which is the deprecated proxy.
    assert sequence_getitem(record, 0) is record.name
    assert sequence_getitem(record, 1) is record.tag
    assert sequence_getitem(record, -1) is record.tag
    assert sequence_getitem(record, -2) is record.name
    with pytest.raises(IndexError):
        sequence_getitem(record, 2)


# ---------------------------------------------------------------------------
# The deprecated compound proxy


def op_iter(nt):
    return [key for key in nt]  # list(nt) would also ask len() for a size hint


def op_len(nt):
    return len(nt)


def op_setitem(nt):
    nt["c"] = IntTag(3)
    return dict(nt.tag)


def op_delitem(nt):
    del nt["a"]
    return dict(nt.tag)


def op_pop(nt):
    return nt.pop("a"), dict(nt.tag)


PROXY = [
    pytest.param(op_iter, FutureWarning, "iter behaviour on NamedTag is changing.", ["a", "b"], id="iter"),
    pytest.param(op_len, DeprecationWarning, "len on NamedTag is depreciated.", 2, id="len"),
    pytest.param(
        op_setitem,
        DeprecationWarning,
        "setitem on NamedTag is depreciated.",
        {"a": IntTag(1), "b": IntTag(2), "c": IntTag(3)},
        id="setitem",
    ),
    pytest.param(op_delitem, DeprecationWarning, "delitem on NamedTag is depreciated.", {"b": IntTag(2)}, id="delitem"),
    pytest.param(lambda nt: "a" in nt, DeprecationWarning, "contains on NamedTag is depreciated.", True, id="contains"),
    pytest.param(
        lambda nt: "z" in nt, DeprecationWarning, "contains on NamedTag is depreciated.", False, id="contains-missing"
    ),
    pytest.param(
        lambda nt: list(nt.keys()), DeprecationWarning, "keys on NamedTag is depreciated.", ["a", "b"], id="keys"
    ),
    pytest.param(
        lambda nt: list(nt.values()),
        DeprecationWarning,
        "values on NamedTag is depreciated.",
        [IntTag(1), IntTag(2)],
        id="values",
    ),
    pytest.param(
        lambda nt: list(nt.items()),
        DeprecationWarning,
        "items on NamedTag is depreciated.",
        [("a", IntTag(1)), ("b", IntTag(2))],
        id="items",
    ),
    pytest.param(
        op_pop, DeprecationWarning, "pop on NamedTag is depreciated.", (IntTag(1), {"b": IntTag(2)}), id="pop"
    ),
    pytest.param(lambda nt: nt.pop("z"), DeprecationWarning, "pop on NamedTag is depreciated.", None, id="pop-missing"),
    pytest.param(
        lambda nt: nt.pop(k="z", default=IntTag(9)),
        DeprecationWarning,
        "pop on NamedTag is depreciated.",
        IntTag(9),
        id="pop-keywords",
    ),
    pytest.param(lambda nt: nt.get("b"), DeprecationWarning, "get on NamedTag is depreciated.", IntTag(2), id="get"),
    pytest.param(lambda nt: nt.get("z"), DeprecationWarning, "get on NamedTag is depreciated.", None, id="get-missing"),
    pytest.param(
        lambda nt: nt.get("z", IntTag(4)),
        DeprecationWarning,
        "get on NamedTag is depreciated.",
        IntTag(4),
        id="get-default",
    ),
]


@pytest.mark.parametrize(("op", "category", "lead", "expected"), PROXY)
def test_proxy_warns_then_forwards(record, op, category, lead, expected):
    with pytest.warns(category, match=re.escape(proxy_msg(lead))) as caught:
        result = op(record)
    assert result == expected
    assert type(result) is type(expected)
    assert {w.category for w in caught} == {category}


@pytest.mark.parametrize(("op", "category", "lead", "expected"), PROXY)
def test_proxy_on_a_non_compound_warns_then_refuses(op, category, lead, expected):
    nt = NamedTag(StringTag("s"))
    msg = f"Cannot convert quorin_nbt._string.StringTag to {COMPOUND_BASE}"
    with pytest.warns(category, match=re.escape(proxy_msg(lead))):
        with pytest.raises(TypeError, match=re.escape(msg)):
            op(nt)


@pytest.mark.parametrize(("op", "category", "lead", "expected"), PROXY)
def test_proxy_stops_when_the_warning_is_an_error(record, op, category, lead, expected):
    before = dict(record.tag)
    with pytest.raises(category, match=re.escape(proxy_msg(lead))):
        op(record)  # warnings are errors in this suite
    assert dict(record.tag) == before


KEY_CHECKED = [
    pytest.param(lambda nt, k: nt.__setitem__(k, IntTag(1)), id="setitem"),
    pytest.param(lambda nt, k: nt.__delitem__(k), id="delitem"),
    pytest.param(lambda nt, k: k in nt, id="contains"),
]


@pytest.mark.parametrize("op", KEY_CHECKED)
@pytest.mark.parametrize(
    ("key", "got"), [(0, "int"), (MyStr("a"), "MyStr"), (None, "NoneType")], ids=["int", "str-subclass", "None"]
)
def test_proxy_key_must_be_exactly_str_before_any_warning(record, op, key, got):
    with pytest.raises(TypeError, match=re.escape(arg_type_msg("key", "str", got))):
        op(record, key)


def test_proxy_errors_of_the_compound_propagate(record):
    with pytest.warns(DeprecationWarning, match=re.escape(proxy_msg("delitem on NamedTag is depreciated."))):
        with pytest.raises(KeyError):
            del record["missing"]


def test_iteration_warns_when_the_first_item_is_asked_for(record):
    it = iter(record)  # no warning yet: it would be raised as an error here
    record.tag = CompoundTag({"late": IntTag(1), "later": IntTag(2)})  # looked up lazily
    with pytest.warns(FutureWarning, match=re.escape(proxy_msg("iter behaviour on NamedTag is changing."))):
        assert next(it) == "late"
    assert list(it) == ["later"]  # no further warning
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_ends_when_its_warning_is_an_error(record):
    it = iter(record)
    with pytest.raises(FutureWarning):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_over_none_tag_fails_after_the_warning():
    nt = NamedTag(IntTag(1))
    nt.tag = None
    with pytest.warns(FutureWarning):
        with pytest.raises(TypeError):
            next(iter(nt))


@pytest.mark.parametrize(
    "name", ["keys", "values", "items", "pop", "get", "__len__", "__setitem__", "__delitem__", "__contains__"]
)
def test_proxy_docstrings(name):
    assert getattr(NamedTag, name).__doc__ == "Depreciated. Do not use."


@pytest.mark.parametrize("name", ["pop", "get"])
def test_pop_and_get_signature(name):
    fn = getattr(NamedTag, name)
    assert str(inspect.signature(fn)) == "(self, k, default=None) -> 'AnyNBT'"
    assert fn.__annotations__ == {"return": "AnyNBT"}


@pytest.mark.parametrize("name", ["keys", "values", "items"])
def test_keys_values_items_take_no_arguments(record, name):
    with pytest.raises(TypeError):
        getattr(record, name)("a")


# ---------------------------------------------------------------------------
# Pickling and copying


class Annotated(NamedTag):
    """A subclass whose instances carry attributes of their own."""


def test_state_is_name_then_tag(record):
    assert record.__getstate__() == ("root", record.tag)
    assert record.__getstate__()[1] is record.tag
    sub = Annotated(IntTag(1), "s")
    assert sub.__getstate__() == ("s", IntTag(1))  # an empty __dict__ does not travel
    sub.note = "kept"
    assert sub.__getstate__() == ("s", IntTag(1), {"note": "kept"})


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(record, protocol):
    back = pickle.loads(pickle.dumps(record, protocol=protocol))
    assert type(back) is NamedTag
    assert back == record and back.tag is not record.tag


def test_pickle_subclass_with_attributes():
    sub = Annotated(StringTag("v"), "s")
    sub.note = [1, 2]
    back = pickle.loads(pickle.dumps(sub))
    assert type(back) is Annotated
    assert (back.name, back.tag, back.note) == ("s", StringTag("v"), [1, 2])


def test_copy_shares_the_tag_and_deepcopy_copies_it(record):
    shallow = copy.copy(record)
    assert type(shallow) is NamedTag and shallow is not record
    assert shallow.tag is record.tag and shallow.name == "root"
    deep = copy.deepcopy(record)
    assert deep.tag is not record.tag and deep == record
    sub = Annotated(CompoundTag({"a": IntTag(1)}), "s")
    sub.note = ["x"]
    deep_sub = copy.deepcopy(sub)
    assert type(deep_sub) is Annotated and deep_sub.note == ["x"] and deep_sub.note is not sub.note


def test_copy_of_an_empty_record():
    back = copy.copy(NamedTag.__new__(NamedTag))
    assert back.name is None and back.tag is None


BAD_STATES = [
    pytest.param((1, IntTag(1)), "Expected str, got int", id="name-int"),
    pytest.param((b"n", IntTag(1)), "Expected str, got bytes", id="name-bytes"),
    pytest.param(("n", 1), f"Cannot convert int to {TAG_BASE}", id="tag-int"),
    pytest.param(("n", NamedTag()), f"Cannot convert quorin_nbt._pairtag.NamedTag to {TAG_BASE}", id="tag-record"),
    pytest.param(["n", IntTag(1)], "Expected tuple, got list", id="not-a-tuple"),
    pytest.param(("n",), "NamedTag state must have 2 to 4 items, not 1", id="too-short"),
    pytest.param(("n", IntTag(1), {}, None, 5), "NamedTag state must have 2 to 4 items, not 5", id="too-long"),
    pytest.param(
        ("n", IntTag(1), {"a": 1}),
        "quorin_nbt._pairtag.NamedTag instances have no __dict__ to restore",
        id="dict-for-plain",
    ),
]


@pytest.mark.parametrize(("state", "msg"), BAD_STATES)
def test_bad_states_are_refused_and_change_nothing(record, state, msg):
    tag = record.tag
    with pytest.raises(TypeError, match=re.escape(msg)):
        record.__setstate__(state)
    assert record.name == "root" and record.tag is tag


def test_state_dict_must_be_a_dict():
    sub = Annotated(IntTag(1), "s")
    with pytest.raises(TypeError, match=re.escape("Expected dict, got list")):
        sub.__setstate__(("t", IntTag(2), [("a", 1)]))
    assert sub.name == "s"


def test_state_accepts_none_fields_and_merges_the_dict():
    sub = Annotated(IntTag(1), "s")
    sub.keep = 1
    sub.__setstate__((None, None, {"added": 2}))
    assert sub.name is None and sub.tag is None
    assert vars(sub) == {"keep": 1, "added": 2}


# ---------------------------------------------------------------------------
# Cycle collection goes through the tag


def test_cycle_through_the_tag_is_collected():
    class Holder(CompoundTag):
        pass

    tag = Holder()
    nt = NamedTag(tag, "cycle")
    tag.back = nt  # nt -> tag -> nt
    assert any(r is tag for r in gc.get_referents(nt))
    alive = weakref.ref(tag)
    del tag, nt
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------
# to_snbt


class SpyTag(IntTag):
    """An int tag whose to_snbt, overridden from Python, reports its arguments."""

    def to_snbt(self, indent=None, indent_chr=None):
        return f"spy({indent!r}, {indent_chr!r})"


def test_to_snbt_is_the_tags_text():
    tag = CompoundTag({"a": IntTag(1), "b": StringTag("x")})
    nt = NamedTag(tag, "never-shown")
    assert nt.to_snbt() == tag.to_snbt()
    assert nt.to_snbt(2) == tag.to_snbt(2)
    assert nt.to_snbt(indent=1, indent_chr="\t") == tag.to_snbt(1, "\t")
    assert "never-shown" not in nt.to_snbt(4)


def test_to_snbt_honours_the_tags_python_override_and_passes_arguments_unchanged():
    nt = NamedTag(SpyTag(1))
    assert nt.to_snbt() == "spy(None, None)"
    assert nt.to_snbt(3, "-") == "spy(3, '-')"
    assert nt.to_snbt(indent_chr="x") == "spy(None, 'x')"


def test_to_snbt_without_tag_raises_attribute_error():
    nt = NamedTag(IntTag(1))
    nt.tag = None
    with pytest.raises(AttributeError, match="to_snbt"):
        nt.to_snbt()


def test_to_snbt_argument_count():
    with pytest.raises(TypeError):
        NamedTag().to_snbt(1, " ", 3)


def native_to_snbt(obj, indent=None, indent_chr=None):
    """Calls slot 0 of obj's native method table, the way sibling modules call it."""
    vtab = ctypes.c_void_p.from_address(id(obj) + object.__basicsize__).value
    fn = ctypes.c_void_p.from_address(vtab).value
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    return proto(fn)(obj, indent, indent_chr)


class TextRecord(NamedTag):
    def to_snbt(self, indent=None, indent_chr=None):
        return f"record {self.name} {indent!r}"


class SilentRecord(NamedTag):
    def to_snbt(self, indent=None, indent_chr=None):
        return None


class WrongRecord(NamedTag):
    def to_snbt(self, indent=None, indent_chr=None):
        return 5


class PlainRecord(NamedTag):
    pass


def test_native_slot_of_a_plain_record_forwards_to_the_tag():
    assert native_to_snbt(NamedTag(SpyTag(1)), 2, "-") == "spy(2, '-')"
    assert native_to_snbt(PlainRecord(IntTag(5))) == IntTag(5).to_snbt()


def test_native_slot_honours_a_python_override():
    assert native_to_snbt(TextRecord(IntTag(1), "n"), 2) == "record n 2"
    assert native_to_snbt(SilentRecord(IntTag(1))) is None
    with pytest.raises(TypeError, match=re.escape("Expected str, got int")):
        native_to_snbt(WrongRecord(IntTag(1)))


# ---------------------------------------------------------------------------
# to_nbt and save_to


class RecordingCompound(CompoundTag):
    """Records the arguments its to_nbt and save_to receive and returns `result`."""

    result = b"recorded"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def to_nbt(self, *args, **kwargs):
        self.calls.append(("to_nbt", args, list(kwargs.items())))
        return self.result

    def save_to(self, *args, **kwargs):
        self.calls.append(("save_to", args, list(kwargs.items())))
        return self.result


def expected_header(name: str, little_endian: bool) -> bytes:
    encoded = name.encode()
    return b"\x0a" + len(encoded).to_bytes(2, "little" if little_endian else "big") + encoded


def test_to_nbt_writes_the_root_header_and_payload(record, little_endian):
    raw = record.to_nbt(compressed=False, little_endian=little_endian)
    assert raw.startswith(expected_header("root", little_endian))
    assert raw == record.tag.to_nbt(compressed=False, little_endian=little_endian, name="root")
    packed = record.to_nbt(compressed=True, little_endian=little_endian)
    assert packed[:2] == b"\x1f\x8b" and gzip.decompress(packed) == raw


def test_to_nbt_defaults_are_compressed_big_endian(record):
    assert record.to_nbt() == record.to_nbt(compressed=True, little_endian=False)
    assert gzip.decompress(record.to_nbt()).startswith(expected_header("root", False))


def test_to_nbt_options_use_truth_values(record):
    assert record.to_nbt(compressed=0, little_endian=[1]) == record.to_nbt(compressed=False, little_endian=True)


def test_to_nbt_passes_bools_encoder_and_name_in_order():
    tag = RecordingCompound()
    encoder = mutf8.encode_modified_utf8
    NamedTag(tag, "n").to_nbt(compressed=0, little_endian="yes")
    NamedTag(tag, "m").to_nbt()
    assert tag.calls == [
        ("to_nbt", (), [("compressed", False), ("little_endian", True), ("string_encoder", encoder), ("name", "n")]),
        ("to_nbt", (), [("compressed", True), ("little_endian", False), ("string_encoder", encoder), ("name", "m")]),
    ]


def test_save_to_passes_the_target_positionally():
    tag = RecordingCompound()
    target = io.BytesIO()
    encoder = lambda s: s.encode()  # noqa: E731
    NamedTag(tag, "n").save_to(target, little_endian=1, string_encoder=encoder)
    NamedTag(tag, "n").save_to()
    assert tag.calls == [
        (
            "save_to",
            (target,),
            [("compressed", True), ("little_endian", True), ("string_encoder", encoder), ("name", "n")],
        ),
        (
            "save_to",
            (None,),
            [
                ("compressed", True),
                ("little_endian", False),
                ("string_encoder", mutf8.encode_modified_utf8),
                ("name", "n"),
            ],
        ),
    ]


@pytest.mark.parametrize("method", ["to_nbt", "save_to"])
@pytest.mark.parametrize(
    ("result", "msg"),
    [
        pytest.param("text", "Expected bytes, got str", id="str"),
        pytest.param(bytearray(b"x"), "Expected bytes, got bytearray", id="bytearray"),
        pytest.param(5, "Expected bytes, got int", id="int"),
    ],
)
def test_writer_result_must_be_bytes(method, result, msg):
    tag = RecordingCompound()
    tag.result = result
    with pytest.raises(TypeError, match=re.escape(msg)):
        getattr(NamedTag(tag), method)()


@pytest.mark.parametrize("method", ["to_nbt", "save_to"])
def test_writer_result_may_be_none(method):
    tag = RecordingCompound()
    tag.result = None
    assert getattr(NamedTag(tag), method)() is None


def test_custom_encoder_is_used(record):
    seen = []

    def encoder(text):
        seen.append(text)
        return mutf8.encode_modified_utf8(text)

    assert record.to_nbt(compressed=False, string_encoder=encoder) == record.to_nbt(compressed=False)
    assert "root" in seen and "a" in seen


def test_to_nbt_is_keyword_only(record):
    with pytest.raises(TypeError):
        record.to_nbt(True)


@pytest.mark.parametrize("method", ["to_nbt", "save_to"])
def test_writers_without_tag_raise_attribute_error(method):
    nt = NamedTag(IntTag(1))
    nt.tag = None
    with pytest.raises(AttributeError, match=method):
        getattr(nt, method)()


def test_writer_errors_propagate_unchanged(record):
    record.name = None  # the tag's writer refuses a missing name
    with pytest.raises(TypeError, match=re.escape(arg_type_msg("name", "str", "NoneType"))):
        record.to_nbt()

    def failing(text):
        raise LookupError("encoder failed")

    record.name = "root"
    with pytest.raises(LookupError, match="encoder failed"):
        record.save_to(string_encoder=failing)


def test_save_to_path_and_stream(record, little_endian, tmp_path):
    expected = record.to_nbt(compressed=False, little_endian=little_endian)
    path = tmp_path / "out.nbt"
    assert record.save_to(str(path), compressed=False, little_endian=little_endian) == expected
    assert path.read_bytes() == expected
    assert record.save_to(path, little_endian=little_endian) == record.to_nbt(little_endian=little_endian)
    buffer = io.BytesIO()
    assert record.save_to(filepath_or_buffer=buffer, compressed=False, little_endian=little_endian) == expected
    assert buffer.getvalue() == expected


def test_save_to_without_target_returns_the_document(record):
    assert record.save_to() == record.to_nbt()


LEGACY_POSITIONAL = [
    pytest.param((False,), {}, {"compressed": False}, id="compressed"),
    pytest.param((False, True), {}, {"compressed": False, "little_endian": True}, id="compressed-little-endian"),
    pytest.param((0, 1, "ignored"), {}, {"compressed": False, "little_endian": True}, id="extra-ignored"),
    pytest.param(
        (False,),
        {"compressed": True, "little_endian": True},
        {"compressed": False, "little_endian": True},
        id="replaces-keyword",
    ),
]


@pytest.mark.parametrize(("extra", "kwargs", "same_as"), LEGACY_POSITIONAL)
def test_save_to_legacy_positional_options(record, tmp_path, extra, kwargs, same_as):
    assert _pairtag.__major__ == quorin_nbt.__major__ <= 2
    path = tmp_path / "legacy.nbt"
    with pytest.warns(FutureWarning, match=f"^{re.escape(LEGACY_SAVE_MSG)}$"):
        data = record.save_to(str(path), *extra, **kwargs)
    assert data == record.to_nbt(**same_as)
    assert path.read_bytes() == data


def test_save_to_legacy_warning_as_error_writes_nothing(record, tmp_path):
    path = tmp_path / "never.nbt"
    with pytest.raises(FutureWarning):
        record.save_to(str(path), False)
    assert not path.exists()


def test_save_to_legacy_handling_runs_before_the_missing_tag_error():
    nt = NamedTag(IntTag(1))
    nt.tag = None
    with pytest.warns(FutureWarning, match=re.escape(LEGACY_SAVE_MSG)):
        with pytest.raises(AttributeError):
            nt.save_to(None, False)


def test_save_to_positional_options_refused_under_major_3(tmp_path):
    path = tmp_path / "major3.nbt"
    out = run_under_major(
        f"""
        import quorin_nbt._pairtag as p
        from quorin_nbt._pairtag import NamedTag
        from quorin_nbt._int import IntTag
        nt = NamedTag(IntTag(5), "x")
        print(p.__major__)
        for extra in [(True,), (True, False)]:
            try:
                nt.save_to({str(path)!r}, *extra)
            except TypeError as e:
                print(e)
        import os
        print(os.path.exists({str(path)!r}))
        print(nt.save_to({str(path)!r}, compressed=False) == nt.to_nbt(compressed=False))
        """,
        3,
    )
    assert out.splitlines() == [
        "3",
        "save_to() takes 1 to 2 positional arguments but 3 were given",
        "save_to() takes 1 to 2 positional arguments but 4 were given",
        "False",
        "True",
    ]


# ---------------------------------------------------------------------------
# Round trips through the loader

ROUND_TRIP = [
    pytest.param(lambda: IntTag(-5), id="int"),
    pytest.param(lambda: StringTag("h\u00e9llo \u2603 \x00 \U0001f600"), id="string"),
    pytest.param(lambda: ListTag([DoubleTag(0.5), DoubleTag(-2.0)]), id="list"),
    pytest.param(lambda: LongArrayTag([-(2**63), 2**63 - 1]), id="long-array"),
    pytest.param(
        lambda: CompoundTag(
            {
                "byte": ByteTag(-1),
                "short": ShortTag(300),
                "long": LongTag(2**40),
                "float": FloatTag(1.5),
                "bytes": ByteArrayTag([1, -2]),
                "ints": IntArrayTag([7]),
                "nested": CompoundTag({"empty": CompoundTag(), "list": ListTag([StringTag("x")])}),
            }
        ),
        id="compound",
    ),
]


@pytest.mark.parametrize("make", ROUND_TRIP)
@pytest.mark.parametrize("compressed", [True, False], ids=["gzip", "raw"])
def test_load_gives_back_the_record(make, compressed, little_endian):
    nt = NamedTag(make(), "n\u00e4me")
    data = nt.to_nbt(compressed=compressed, little_endian=little_endian)
    back = load(data, compressed=compressed, little_endian=little_endian)
    assert type(back) is NamedTag
    assert back == nt and back.name == "n\u00e4me"
    assert back.to_nbt(compressed=compressed, little_endian=little_endian) == data


def test_saved_file_loads_back(tmp_path, little_endian):
    nt = NamedTag(CompoundTag({"a": IntTag(1), "s": StringTag("v")}), "file")
    path = tmp_path / "doc.nbt"
    nt.save_to(str(path), little_endian=little_endian)
    assert load(str(path), little_endian=little_endian) == nt
    assert load(NamedTag().to_nbt()) == NamedTag()


# ---------------------------------------------------------------------------
# Introspection and module namespace


def test_writer_signatures_and_annotations():
    encoder = mutf8.encode_modified_utf8
    defaults = {"compressed": True, "little_endian": False, "string_encoder": encoder}
    for name in ["to_nbt", "save_to"]:
        fn = getattr(NamedTag, name)
        assert fn.__annotations__ == {"string_encoder": "EncoderType", "return": "bytes"}
        assert fn.__kwdefaults__ == defaults and list(fn.__kwdefaults__) == list(defaults)
        assert fn.__qualname__ == f"NamedTag.{name}"
    assert str(inspect.signature(NamedTag.to_nbt)) == (
        f"(self, *, compressed=True, little_endian=False, string_encoder: 'EncoderType' = {encoder!r}) -> 'bytes'"
    )
    assert str(inspect.signature(NamedTag.save_to)) == (
        "(self, filepath_or_buffer=None, *args, compressed=True, little_endian=False, "
        f"string_encoder: 'EncoderType' = {encoder!r}) -> 'bytes'"
    )
    assert str(inspect.signature(NamedTag.to_snbt)) == "(self, /, indent=None, indent_chr=None, *, syntax=None)"
    assert str(inspect.signature(NamedTag)) == "(tag=None, name='')"


def test_writers_check_their_receiver():
    with pytest.raises(TypeError, match=re.escape(arg_type_msg("self", "quorin_nbt._pairtag.NamedTag", "int"))):
        NamedTag.to_nbt(5)


def test_module_namespace():
    import warnings

    from quorin_nbt import _dtype

    assert _pairtag.warnings is warnings
    assert _pairtag.encode_modified_utf8 is mutf8.encode_modified_utf8
    assert _pairtag.__major__ == quorin_nbt.__major__
    assert _pairtag.AnyNBT is _dtype.AnyNBT and _pairtag.EncoderType is _dtype.EncoderType
    assert _pairtag.Type is typing.Type and _pairtag.TypeVar is typing.TypeVar
    assert isinstance(_pairtag.T, typing.TypeVar) and _pairtag.T.__name__ == "T"
    assert NamedTag.__module__ == "quorin_nbt._pairtag"
    assert quorin_nbt.NamedTag is NamedTag
    assert issubclass(NamedTag, quorin_nbt.AbstractBase) and not issubclass(NamedTag, AbstractBaseTag)
