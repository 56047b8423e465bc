"""The compound tag: construction, mapping protocol, equality, copying, typed accessors,
SNBT output and the binary payload."""

from __future__ import annotations

import copy
import ctypes
import gc
import pickle
import re
import sys
import weakref
from collections.abc import MutableMapping

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import run_under_major
from quorin_nbt import NBTLoadError
from quorin_nbt import _compound
from quorin_nbt._array import ByteArrayTag, IntArrayTag, LongArrayTag
from quorin_nbt._binload import load
from quorin_nbt._compound import NON_QUOTED_KEY, CompoundTag, CyCompoundTag
from quorin_nbt._float import DoubleTag, FloatTag
from quorin_nbt._int import ByteTag, IntTag, LongTag, ShortTag
from quorin_nbt._list import CyListTag, ListTag
from quorin_nbt._string import StringTag

ABT = "quorin_nbt._value.AbstractBaseTag"
EQ_WARNING = "NBT comparison operator (a == b) will only return True between classes of the same type."


def arg_type(arg: str, expected: str, got: str) -> str:
    return f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


class StrKey(str):
    pass


class SubCompound(CompoundTag):
    """A user subclass, at module level so that pickle can find it."""


# ---------------------------------------------------------------------------
# Construction and checks


class TestConstruction:
    def test_empty(self):
        tag = CompoundTag()
        assert (len(tag), str(tag), repr(tag)) == (0, "{}", "CompoundTag({})")
        assert repr(CyCompoundTag()) == "CyCompoundTag({})"
        assert not tag

    def test_keyword_arguments_override_equal_keys_of_value(self):
        five = ByteTag(5)
        tag = CompoundTag({"a": ByteTag(1)}, a=five)
        assert list(tag) == ["a"] and tag["a"] is five

    @pytest.mark.parametrize(
        "value",
        [
            pytest.param({"a": ByteTag(1), "b": IntTag(2)}, id="dict"),
            pytest.param([("a", ByteTag(1)), ("b", IntTag(2))], id="pairs"),
            pytest.param(CompoundTag(a=ByteTag(1), b=IntTag(2)), id="compound"),
        ],
    )
    def test_value_is_anything_dict_accepts(self, value):
        assert CompoundTag(value) == CompoundTag(a=ByteTag(1), b=IntTag(2))

    def test_value_may_be_passed_by_keyword(self):
        one = ByteTag(1)
        assert CompoundTag(value={"a": one})["a"] is one
        assert list(CompoundTag(value={"a": one}, b=one)) == ["a", "b"]

    def test_value_given_twice_or_too_many_positionals(self):
        with pytest.raises(TypeError, match="multiple values for argument 'value'"):
            CompoundTag({}, value={})
        with pytest.raises(TypeError, match="at most 1 positional argument"):
            CompoundTag({}, {})

    def test_constructor_copies_its_input(self):
        source = {"a": ByteTag(1)}
        tag = CompoundTag(source)
        source["b"] = ByteTag(2)
        assert list(tag) == ["a"]

    # (input, exception, message): the first offending pair in iteration order decides.
    BAD_INPUTS = [
        pytest.param({1: ByteTag(0)}, TypeError, "Expected str, got int", id="int-key"),
        pytest.param({StrKey("a"): ByteTag(0)}, TypeError, "Expected str, got StrKey", id="str-subclass-key"),
        pytest.param({"a": 1}, TypeError, f"Cannot convert int to {ABT}", id="int-value"),
        pytest.param({"a": None}, TypeError, "", id="none-value"),
        pytest.param({None: ByteTag(0)}, TypeError, "", id="none-key"),
        pytest.param({1: None}, TypeError, "Expected str, got int", id="key-checked-before-none"),
        pytest.param({None: 1}, TypeError, f"Cannot convert int to {ABT}", id="value-checked-before-none"),
        pytest.param({"a": None, 1: ByteTag(0)}, TypeError, "", id="first-pair-decides"),
        pytest.param({"a": ByteTag(0), "b": "x"}, TypeError, f"Cannot convert str to {ABT}", id="later-pair"),
        pytest.param(5, TypeError, None, id="not-iterable"),
        pytest.param([("a", ByteTag(0), 1)], ValueError, None, id="not-pairs"),
    ]

    @pytest.mark.parametrize(("value", "exc", "msg"), BAD_INPUTS)
    def test_bad_input(self, value, exc, msg):
        with pytest.raises(exc) as info:
            CompoundTag(value)
        if msg is not None:
            assert str(info.value) == msg

    @pytest.mark.parametrize(("value", "exc", "msg"), [p for p in BAD_INPUTS if isinstance(p.values[0], dict)])
    def test_check_dict_applies_the_same_rules(self, value, exc, msg):
        with pytest.raises(exc) as info:
            CyCompoundTag._check_dict(value)
        assert str(info.value) == msg

    def test_none_errors_carry_no_arguments(self):
        with pytest.raises(TypeError) as info:
            CompoundTag({"a": None})
        assert info.value.args == ()

    def test_failed_reinit_keeps_entries_and_reinit_replaces_them(self):
        one = ByteTag(1)
        tag = CompoundTag(a=one)
        with pytest.raises(TypeError):
            tag.__init__({"b": 1})
        assert tag["a"] is one and len(tag) == 1
        tag.__init__(b=one)
        assert list(tag) == ["b"]

    def test_create_always_makes_a_compound_tag(self):
        one = ByteTag(1)
        for cls in (CyCompoundTag, CompoundTag, SubCompound):
            made = cls.create({"a": one}, b=one)
            assert type(made) is CompoundTag and list(made) == ["a", "b"]
        assert type(CyCompoundTag.create()) is CompoundTag
        assert CompoundTag.create(value={"x": one})["x"] is one
        with pytest.raises(TypeError):
            CompoundTag.create({}, {})

    def test_create_annotation(self):
        assert CompoundTag.create.__annotations__ == {"return": "CompoundTag"}

    def test_create_finds_the_module_attribute_at_call_time(self, monkeypatch):
        monkeypatch.setattr(_compound, "CompoundTag", SubCompound)
        assert type(CyCompoundTag.create()) is SubCompound
        assert type(CyCompoundTag.fromkeys([])) is SubCompound

    def test_fromkeys(self):
        t = IntTag(3)
        tag = CompoundTag.fromkeys(["a", "b"], t)
        assert type(tag) is CompoundTag and tag["a"] is t and tag["b"] is t
        assert CompoundTag.fromkeys([]) == CompoundTag()
        assert type(CyCompoundTag.fromkeys(keys=iter("xy"), value=t)) is CompoundTag

    def test_fromkeys_errors(self):
        with pytest.raises(TypeError) as info:
            CompoundTag.fromkeys(["a", "b"])
        assert str(info.value) == ""
        with pytest.raises(TypeError, match=re.escape(arg_type("value", ABT, "int"))):
            CompoundTag.fromkeys(["a"], 1)
        with pytest.raises(TypeError, match="Expected str, got int"):
            CompoundTag.fromkeys([1], ByteTag())

    def test_class_attributes_and_documentation(self):
        assert CyCompoundTag.tag_id == 10 and CompoundTag.tag_id == 10
        assert CyCompoundTag.__doc__ == (
            "This class behaves like a python dictionary.\n"
            "All keys must be strings and all values must be NBT data types."
        )
        assert CyCompoundTag.py_dict.__doc__ == (
            "A python dictionary representation of the class.\n"
            "The returned list is a shallow copy of the class, meaning changes will not mirror the instance.\n"
            "Use the public API to modify the internal data."
        )
        assert CyCompoundTag.py_data.__doc__ == (
            "A python representation of the class. Note that the return type is undefined and may change in "
            "the future.\nYou would be better off using the py_{type} or np_array properties if you require a "
            "fixed type.\nThis is here for convenience to get a python representation under the same property "
            "name."
        )

    def test_compound_tag_class_shape(self):
        assert CompoundTag.__bases__ == (CyCompoundTag, MutableMapping)
        assert (CompoundTag.__module__, CompoundTag.__qualname__) == ("quorin_nbt._compound", "CompoundTag")
        assert type(CompoundTag) is type(MutableMapping)
        assert CompoundTag.__doc__ is None
        assert isinstance(CompoundTag(), MutableMapping)
        alias = CompoundTag[str, ByteTag]
        assert alias.__origin__ is CompoundTag and alias.__args__ == (str, ByteTag)

    def test_uninitialised_instance_raises_instead_of_crashing(self):
        class Lazy(CompoundTag):
            def __init__(self):
                pass

        tag = Lazy()
        assert repr(tag) == "Lazy(None)"
        for op in (len, list, lambda t: t["a"], lambda t: t.py_dict, lambda t: t.to_snbt(),
                   lambda t: t.to_snbt(indent=2), lambda t: t.to_nbt(compressed=False), copy.copy):
            with pytest.raises(TypeError):
                op(tag)
        with pytest.raises(TypeError):
            tag["a"] = ByteTag()
        assert tag.__reduce__() == (Lazy, (None,))
        CyCompoundTag.__init__(tag, a=ByteTag(1))
        assert tag.to_snbt() == "{a: 1b}"


# ---------------------------------------------------------------------------
# Mapping protocol and mix-ins


class TestMapping:
    def test_item_access_returns_the_stored_child(self):
        child = ByteTag(1)
        tag = CompoundTag()
        tag["a"] = child
        assert tag["a"] is child

    def test_missing_key(self):
        with pytest.raises(KeyError) as info:
            CompoundTag()["missing"]
        assert info.value.args == ("missing",)
        with pytest.raises(KeyError) as info:
            del CompoundTag()["missing"]
        assert info.value.args == ("missing",)

    @pytest.mark.parametrize("key", [0, None, b"a", StrKey("a")], ids=["int", "none", "bytes", "str-subclass"])
    @pytest.mark.parametrize("cls", [CyCompoundTag, CompoundTag])
    def test_keys_must_be_exactly_str(self, cls, key):
        msg = arg_type("key", "str", type(key).__name__)
        tag = cls(a=ByteTag())
        with pytest.raises(TypeError, match=re.escape(msg)):
            tag[key]
        with pytest.raises(TypeError, match=re.escape(msg)):
            tag[key] = ByteTag()
        with pytest.raises(TypeError, match=re.escape(msg)):
            del tag[key]
        assert list(tag) == ["a"]

    @pytest.mark.parametrize("value", [None, 1, "x", {}], ids=["none", "int", "str", "dict"])
    def test_values_must_be_tags(self, value):
        tag = CompoundTag()
        with pytest.raises(TypeError, match=re.escape(arg_type("value", ABT, type(value).__name__))):
            tag["a"] = value
        assert len(tag) == 0

    def test_insertion_order(self):
        t1, t2 = ByteTag(1), ByteTag(2)
        tag = CompoundTag({"b": t1, "a": t2})
        assert list(tag) == ["b", "a"]
        tag["b"] = t2
        assert list(tag) == ["b", "a"]
        del tag["b"]
        tag["b"] = t1
        assert list(tag) == ["a", "b"]

    def test_iteration_fails_when_the_size_changes(self):
        tag = CompoundTag(a=ByteTag(), b=ByteTag())
        it = iter(tag)
        assert next(it) == "a"
        tag["c"] = ByteTag()
        with pytest.raises(RuntimeError):
            next(it)

    def test_mixins_obey_the_key_rules(self):
        tag = CompoundTag(a=ByteTag(1))
        msg = re.escape(arg_type("key", "str", "int"))
        with pytest.raises(TypeError, match=msg):
            0 in tag
        with pytest.raises(TypeError, match=msg):
            tag.get(0)
        assert "missing" not in tag and "a" in tag
        assert tag.get("missing") is None

    def test_mixins_obey_the_value_rules(self):
        tag = CompoundTag()
        with pytest.raises(TypeError, match=re.escape(arg_type("value", ABT, "int"))):
            tag.update(a=1)
        with pytest.raises(TypeError, match=re.escape(arg_type("value", ABT, "NoneType"))):
            tag.setdefault("a")

    def test_mixin_methods(self):
        one, two = ByteTag(1), IntTag(2)
        tag = CompoundTag(b=one, a=two)
        assert list(tag.keys()) == ["b", "a"]
        assert list(tag.values()) == [one, two] and list(tag.items()) == [("b", one), ("a", two)]
        assert tag.popitem() == ("b", one)
        assert tag.pop("a") is two and len(tag) == 0
        tag.update({"x": one}, y=two)
        assert tag.setdefault("x", two) is one
        tag.clear()
        assert tag == CompoundTag()

    def test_bare_native_class_has_no_mixins(self):
        tag = CyCompoundTag(a=ByteTag())
        assert not hasattr(tag, "keys") and not hasattr(CyCompoundTag, "__class_getitem__")
        assert "a" in tag and "b" not in tag and None not in tag  # falls back to iteration
        assert len(tag) == 1 and list(tag) == ["a"]


# ---------------------------------------------------------------------------
# Equality


class TestEquality:
    def test_compounds_compare_their_entries(self):
        assert CyCompoundTag() == CompoundTag()
        assert CompoundTag(a=ByteTag(1), b=IntTag(2)) == SubCompound(b=IntTag(2), a=ByteTag(1))
        assert CompoundTag(a=ByteTag(1)) != CompoundTag(a=ByteTag(2))
        assert not (CompoundTag(a=ByteTag(1)) != CompoundTag(a=ByteTag(1)))
        assert CompoundTag(a=ByteTag(1)) != CompoundTag(b=ByteTag(1))

    @pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
    def test_ordering_is_refused(self, op):
        with pytest.raises(TypeError):
            eval(f"a {op} b", {"a": CompoundTag(), "b": CompoundTag()})

    @pytest.mark.parametrize("cls", [CyCompoundTag, CompoundTag])
    def test_unhashable(self, cls):
        with pytest.raises(TypeError):
            hash(cls())

    def test_legacy_comparison_with_other_objects_warns(self):
        # The package runs with __major__ 2 here.
        with pytest.warns(FutureWarning, match=re.escape(EQ_WARNING)):
            assert (CompoundTag() == {}) is True
        with pytest.warns(FutureWarning, match=re.escape(EQ_WARNING)):
            assert (CompoundTag() != {}) is False
        with pytest.warns(FutureWarning, match=re.escape(EQ_WARNING)):
            assert (CompoundTag() == ByteTag(1)) is False
        with pytest.warns(FutureWarning, match=re.escape(EQ_WARNING)):
            assert (CompoundTag(a=ByteTag(1)) == {"b": ByteTag(1)}) is False

    def test_legacy_warning_turned_into_an_error_propagates(self):
        with pytest.raises(FutureWarning):  # pytest's filterwarnings=error
            CompoundTag() == {}  # noqa: B015

    def test_other_major_version(self):
        out = run_under_major(
            """
            import warnings
            from quorin_nbt import _compound
            from quorin_nbt._compound import CompoundTag, CyCompoundTag
            from quorin_nbt._int import ByteTag
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                print(CompoundTag() == {}, CompoundTag() != {}, CompoundTag() == ByteTag(1))
            print(CyCompoundTag() == CompoundTag(), CompoundTag(a=ByteTag(1)) != CompoundTag())
            print(_compound.__major__, hasattr(_compound, "primitive_conversion"))
            """,
            3,
        )
        assert out.split() == ["False", "True", "False", "True", "True", "3", "False"]


# ---------------------------------------------------------------------------
# Copying, pickling, plain values


class TestCopying:
    def test_copy_shares_children_and_keeps_the_class(self):
        child = ByteTag(1)
        tag = SubCompound(a=child)
        dup = copy.copy(tag)
        assert type(dup) is SubCompound and dup["a"] is child
        dup["b"] = ByteTag()
        assert list(tag) == ["a"]

    def test_deepcopy_copies_children_with_the_memo(self):
        inner = CompoundTag(x=ByteTag(1))
        tag = SubCompound(a=inner, b=inner)
        dup = copy.deepcopy(tag)
        assert type(dup) is SubCompound and dup == tag
        assert dup["a"] is not inner and dup["a"] is dup["b"]
        assert type(tag.__deepcopy__()) is SubCompound
        assert type(tag.__deepcopy__(memo={})) is SubCompound

    @pytest.mark.parametrize("cls", [CompoundTag, SubCompound])
    def test_pickle_round_trip(self, cls):
        tag = cls(a=ByteTag(1), b=CompoundTag(c=IntTag(2)))
        back = pickle.loads(pickle.dumps(tag))
        assert type(back) is cls and back == tag and list(back) == ["a", "b"]

    def test_reduce_hands_out_the_entries(self):
        tag = CompoundTag(a=ByteTag(1))
        cls, (entries,) = tag.__reduce__()
        assert cls is CompoundTag and entries == {"a": ByteTag(1)}
        assert tag.__reduce__()[1][0] is entries

    def test_entries_broken_through_reduce_fail_cleanly(self):
        tag = CompoundTag(a=ByteTag(1))
        entries = tag.__reduce__()[1][0]
        entries["b"] = 5
        for op in (lambda: tag.to_snbt(), lambda: tag.to_snbt(indent=1), lambda: tag.to_nbt(compressed=False)):
            with pytest.raises(TypeError, match=re.escape(f"Cannot convert int to {ABT}")):
                op()
        del entries["b"]
        entries[1] = ByteTag()
        with pytest.raises(TypeError, match="Expected str, got int"):
            tag.to_snbt()
        with pytest.raises(TypeError, match="Expected str, got int"):
            tag.to_nbt(compressed=False)

    def test_py_dict_is_a_fresh_shallow_copy(self):
        child = CompoundTag()
        tag = CompoundTag(a=child)
        plain = tag.py_dict
        assert type(plain) is dict and plain == {"a": child} and plain is not tag.py_dict
        plain["b"] = ByteTag()
        assert list(tag) == ["a"]
        plain["a"]["x"] = ByteTag()
        assert "x" in tag["a"]
        assert tag.py_data == tag.py_dict

    def test_py_data_reads_py_dict_through_the_subclass(self):
        class Custom(CompoundTag):
            @property
            def py_dict(self):
                return "custom"

        assert Custom().py_data == "custom"


# ---------------------------------------------------------------------------
# Typed accessors

# (suffix, class named in messages, instance factory, class of a fresh default)
ROWS = [
    pytest.param("byte", ByteTag, ByteTag, ByteTag, id="byte"),
    pytest.param("short", ShortTag, ShortTag, ShortTag, id="short"),
    pytest.param("int", IntTag, IntTag, IntTag, id="int"),
    pytest.param("long", LongTag, LongTag, LongTag, id="long"),
    pytest.param("float", FloatTag, FloatTag, FloatTag, id="float"),
    pytest.param("double", DoubleTag, DoubleTag, DoubleTag, id="double"),
    pytest.param("string", StringTag, StringTag, StringTag, id="string"),
    pytest.param("list", CyListTag, CyListTag.create, type(CyListTag.create()), id="list"),
    pytest.param("compound", CyCompoundTag, CompoundTag, CompoundTag, id="compound"),
    pytest.param("byte_array", ByteArrayTag, ByteArrayTag, ByteArrayTag, id="byte_array"),
    pytest.param("int_array", IntArrayTag, IntArrayTag, IntArrayTag, id="int_array"),
    pytest.param("long_array", LongArrayTag, LongArrayTag, LongArrayTag, id="long_array"),
]
ROW_ORDER = ["byte", "short", "int", "long", "float", "double", "string", "list", "compound",
             "byte_array", "int_array", "long_array"]


def other_instance(cls):
    """An instance of a tag class that is not cls."""
    return StringTag("other") if cls is not StringTag else ByteTag(1)


def qualified(cls) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


@pytest.mark.parametrize(("suffix", "cls", "make", "fresh_cls"), ROWS)
class TestTypedAccessors:
    def test_get(self, suffix, cls, make, fresh_cls):
        get = getattr(CompoundTag, f"get_{suffix}")
        child, dflt = make(), make()
        tag = CompoundTag(a=child, b=other_instance(cls))
        assert get(tag, "a") is child
        assert get(tag, "a", dflt) is child
        assert get(tag, "b", dflt) is dflt and get(tag, "missing", dflt) is dflt
        assert get(tag, key="a", default=dflt) is child
        assert list(tag) == ["a", "b"] and tag["b"] is not dflt

    def test_get_errors(self, suffix, cls, make, fresh_cls):
        tag = CompoundTag(b=other_instance(cls))
        get = getattr(tag, f"get_{suffix}")
        wrong = f"Expected tag to be of type {cls.__name__} but got {type(tag['b'])}"
        with pytest.raises(TypeError, match=re.escape(wrong)):
            get("b")
        with pytest.raises(KeyError) as info:
            get("missing")
        assert info.value.args == ("missing",)
        with pytest.raises(TypeError, match=re.escape(arg_type("key", "str", "int"))):
            get(1, make())
        with pytest.raises(TypeError, match=re.escape(arg_type("default", qualified(cls), qualified(type(tag["b"]))))):
            get("b", other_instance(cls))
        with pytest.raises(TypeError):
            get()
        with pytest.raises(TypeError):
            get("a", None, None)

    def test_setdefault(self, suffix, cls, make, fresh_cls):
        tag = CompoundTag(z=ByteTag(), b=other_instance(cls))
        setdefault = getattr(tag, f"setdefault_{suffix}")
        made = setdefault("a")
        assert type(made) is fresh_cls and tag["a"] is made
        assert setdefault("a") is made and setdefault("a", make()) is made
        dflt = make()
        assert setdefault("b", dflt) is dflt and tag["b"] is dflt
        assert list(tag) == ["z", "b", "a"]
        assert setdefault(key="c", default=dflt) is dflt

    def test_setdefault_replaces_a_child_of_another_type_with_a_fresh_default(self, suffix, cls, make, fresh_cls):
        tag = CompoundTag(b=other_instance(cls))
        made = getattr(tag, f"setdefault_{suffix}")("b")
        assert type(made) is fresh_cls and tag["b"] is made

    def test_setdefault_errors_leave_the_compound_alone(self, suffix, cls, make, fresh_cls):
        tag = CompoundTag(b=other_instance(cls))
        setdefault = getattr(tag, f"setdefault_{suffix}")
        with pytest.raises(TypeError, match=re.escape(arg_type("key", "str", "bytes"))):
            setdefault(b"b")
        with pytest.raises(TypeError, match=re.escape(arg_type("default", qualified(cls), qualified(type(tag["b"]))))):
            setdefault("b", other_instance(cls))
        assert tag == CompoundTag(b=other_instance(cls))

    def test_none_key(self, suffix, cls, make, fresh_cls):
        msg = re.escape(arg_type("key", "str", "NoneType"))
        mixed = CompoundTag()  # the mix-in membership test reads the item
        with pytest.raises(TypeError, match=msg):
            getattr(mixed, f"get_{suffix}")(None)
        bare = CyCompoundTag()  # iterates instead: the key is absent
        dflt = make()
        assert getattr(bare, f"get_{suffix}")(None, dflt) is dflt
        with pytest.raises(KeyError) as info:
            getattr(bare, f"get_{suffix}")(None)
        assert info.value.args == (None,)
        with pytest.raises(TypeError, match=msg):
            getattr(bare, f"setdefault_{suffix}")(None)

    def test_subclass_instances_count(self, suffix, cls, make, fresh_cls):
        child = type("Sub", (cls,), {})()
        tag = CompoundTag(a=child)
        assert getattr(tag, f"get_{suffix}")("a") is child
        assert getattr(tag, f"setdefault_{suffix}")("a") is child

    def test_docstrings(self, suffix, cls, make, fresh_cls):
        name = cls.__name__
        assert getattr(CyCompoundTag, f"get_{suffix}").__doc__ == (
            f"Get the tag stored in key if it is a {name}.\n\n"
            ":param key: The key to get\n"
            ":param default: The value to return if the key does not exist or the type is wrong. "
            "If not defined errors are raised.\n"
            f":return: The {name}.\n"
            ":raises: KeyError if the key does not exist\n"
            f":raises: TypeError if the stored type is not a {name}"
        )
        assert getattr(CyCompoundTag, f"setdefault_{suffix}").__doc__ == (
            f"Populate key if not defined or value is not {name}. Return the value stored.\n\n"
            f"If default is a {name} then it will be stored under key else a default instance will be created.\n"
            ":param key: The key to populate and get\n"
            ":param default: The default value to use\n"
            f":return: The {name} stored in key\n"
            ":raises: TypeError if the input types are incorrect"
        )

    def test_native_entry_honours_a_python_override(self, suffix, cls, make, fresh_cls, native_accessors):
        row = ROW_ORDER.index(suffix)
        answer = make()
        seen = []

        class Overriding(CompoundTag):
            def override(self, key, default=None):
                seen.append((key, default))
                return answer

        setattr(Overriding, f"get_{suffix}", Overriding.override)
        setattr(Overriding, f"setdefault_{suffix}", Overriding.override)
        tag, dflt = Overriding(), make()
        get, setdefault = native_accessors("get", row), native_accessors("setdefault", row)
        # Dispatch on: the override runs, with both arguments.
        assert get(tag, "k", dflt, 1) is answer and setdefault(tag, "k", dflt, 1) is answer
        assert seen == [("k", dflt), ("k", dflt)] and len(tag) == 0
        # Dispatch off: the native algorithm.
        with pytest.raises(KeyError):
            get(tag, "k", None, 0)
        made = setdefault(tag, "k", None, 0)
        assert type(made) is fresh_cls and tag["k"] is made and len(seen) == 2

        def bad(self, key, default=None):
            return 5

        setattr(Overriding, f"get_{suffix}", bad)
        with pytest.raises(TypeError, match=re.escape(f"Cannot convert int to {qualified(cls)}")):
            native_accessors("get", row)(tag, "k", None, 1)
        # Exact native classes and subclasses without an override run the native code.
        plain = CompoundTag(k=answer)
        assert native_accessors("get", row)(plain, "k", None, 1) is answer
        assert native_accessors("get", row)(CyCompoundTag(k=answer), "k", None, 1) is answer


class _TagVTable(ctypes.Structure):
    _fields_ = [("slots", ctypes.c_void_p * 5), ("tag_id", ctypes.c_int8)]


class _CompoundVTable(ctypes.Structure):
    _fields_ = [("base", _TagVTable), ("get", ctypes.c_void_p * 12), ("setdefault", ctypes.c_void_p * 12)]


@pytest.fixture(scope="module")
def native_accessors():
    """Calls slots 5..28 of CyCompoundTag's native table, as a sibling module would."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    table = _CompoundVTable.from_address(get_pointer(_compound.__capi__["CyCompoundTag_vtable"], b"CompoundVTable"))
    assert table.base.tag_id == 10
    proto = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    decref = ctypes.pythonapi.Py_DecRef
    decref.argtypes = [ctypes.c_void_p]

    def entry(kind, row):
        fn = proto(getattr(table, kind)[row])

        def call(tag, key, default, dispatch):
            address = fn(tag, key, default, dispatch)  # a new reference
            result = ctypes.cast(address, ctypes.py_object).value
            decref(address)
            return result

        return call

    return entry


# ---------------------------------------------------------------------------
# SNBT output

WORKED = CompoundTag(b=CompoundTag(), a=CompoundTag(c=CompoundTag()))


def snbt_key_order(keys):
    return sorted(keys, key=lambda k: (k.lower(), k.swapcase()))


class TestSnbt:
    def test_worked_example(self):
        assert WORKED.to_snbt() == "{a: {c: {}}, b: {}}"
        assert WORKED.to_snbt(indent=2) == '{\n  "a": {\n    "c": {}\n  },\n  "b": {}\n}'
        assert WORKED.to_snbt(indent="  ") == WORKED.to_snbt(indent=2)

    def test_empty(self):
        assert CompoundTag().to_snbt() == "{}"
        assert CompoundTag().to_snbt(indent=4) == "{}"
        # A nested empty compound gets no lead: it follows its key on the same line.
        assert CompoundTag(a=CompoundTag()).to_snbt(indent=1, indent_chr="\t") == '{\n\t"a": {}\n}'

    def test_indented_layout(self):
        tag = CompoundTag(x=ByteTag(1), n=CompoundTag(y=IntTag(2), z=CompoundTag(w=ByteTag(3))))
        assert tag.to_snbt(indent="\t") == (
            '{\n\t"n": {\n\t\t"y": 2,\n\t\t"z": {\n\t\t\t"w": 3b\n\t\t}\n\t},\n\t"x": 1b\n}'
        )

    def test_empty_indentation_unit(self):
        assert CompoundTag(a=ByteTag(1)).to_snbt(indent="") == '{\n"a": 1b\n}'
        assert CompoundTag(a=ByteTag(1)).to_snbt(indent=0) == '{\n"a": 1b\n}'

    @pytest.mark.parametrize(
        ("keys", "order"),
        [
            pytest.param(["b", "B", "a", "A"], ["a", "A", "b", "B"], id="case-insensitive-lower-first"),
            pytest.param(["B", "b", "A", "a"], ["a", "A", "b", "B"], id="insertion-order-irrelevant"),
            pytest.param(["Z", "_x"], ["_x", "Z"], id="underscore-before-Z"),
            pytest.param(["ab", "a", "Ab", "AB", "aB"], ["a", "ab", "aB", "Ab", "AB"], id="prefixes"),
            pytest.param(["é", "e", "z", "É"], ["e", "z", "é", "É"], id="non-ascii"),
            pytest.param(["ß", "SS", "ss", "Ss"], ["ss", "Ss", "SS", "ß"], id="sharp-s"),
            pytest.param(["\u212a", "k", "K"], ["k", "\u212a", "K"], id="kelvin-sign-tie-keeps-insertion-order"),
            # lower() maps a capital sigma by its context: final after a letter, else medial.
            pytest.param(["ΑΣ", "ας", "ασ", "ΑΣΑ", "Σ"], ["ας", "ΑΣ", "ασ", "ΑΣΑ", "Σ"], id="final-sigma"),
            pytest.param(["\u0130x", "ix", "i\u0307", "Ix"], ["ix", "Ix", "i\u0307", "\u0130x"],
                         id="dotted-capital-i-lowers-to-two-characters"),
            pytest.param(["b", "Zé", "a", "ZE", "ze"], ["a", "b", "ze", "ZE", "Zé"], id="ascii-among-non-ascii"),
            pytest.param(["日本", "ключ", "Ключ", "z"], ["z", "ключ", "Ключ", "日本"], id="wide-characters"),
        ],
    )
    def test_key_order(self, keys, order):
        tag = CompoundTag({k: IntTag(i) for i, k in enumerate(keys)})
        assert order == snbt_key_order(keys)
        compact = "{" + ", ".join(
            f"{k}: {keys.index(k)}" if NON_QUOTED_KEY.fullmatch(k) else f'"{k}": {keys.index(k)}' for k in order
        ) + "}"
        assert tag.to_snbt() == compact
        assert tag.to_snbt(indent=1) == "{\n" + ",\n".join(f' "{k}": {keys.index(k)}' for k in order) + "\n}"

    def test_key_order_of_many_keys_as_separate_objects(self):
        # The same key texts in fresh str objects (as loaded files hold them), more distinct
        # texts than any cache keeps, some longer than 64 characters, in compounds above
        # and below 32 entries: every print sorts exactly as Python does.
        letters = "aAbBzZ_éÉωΩß"
        words = ["é" + letters[i % 12] * (1 + i % 3) + str(i // 7) for i in range(1500)]
        words += ["Ω" * 70 + "a", "ω" * 70 + "B", "Ω" * 70]
        rebuilt = lambda w: "".join(list(w))  # noqa: E731
        for size in (3, 31, 33, 200):
            for start in range(0, len(words), size * 5):
                keys = words[start:start + size][::-1]
                tag = CompoundTag({rebuilt(k): IntTag(i) for i, k in enumerate(keys)})
                order = snbt_key_order(keys)
                expected = "{\n" + ",\n".join(f'"{k}": {keys.index(k)}' for k in order) + "\n}"
                assert tag.to_snbt(indent="") == expected
                assert tag.to_snbt(indent="") == expected  # again, from what the first print kept

    @given(st.lists(st.text(alphabet=st.characters(blacklist_characters='"\\'), max_size=4), unique=True,
                    max_size=8))
    def test_key_order_matches_python_sorted(self, keys):
        tag = CompoundTag({k: IntTag(i) for i, k in enumerate(keys)})
        order = snbt_key_order(keys)
        expected = "{\n" + ",\n".join(f'"{k}": {keys.index(k)}' for k in order) + ("\n}" if keys else "}")
        assert tag.to_snbt(indent="") == (expected if keys else "{}")

    @pytest.mark.parametrize(
        ("key", "compact"),
        [
            pytest.param("hello world", '"hello world": 1b', id="space"),
            pytest.param("a:b", '"a:b": 1b', id="colon"),
            pytest.param("a.b-c+d_1", "a.b-c+d_1: 1b", id="bare"),
            pytest.param("", '"": 1b', id="empty"),
            pytest.param("é", '"é": 1b', id="non-ascii"),
            pytest.param("a\nb", '"a\nb": 1b', id="newline-raw"),
            pytest.param('a"b', '"a\\"b": 1b', id="quote-escaped"),
            pytest.param("a\\b", '"a\\\\b": 1b', id="backslash-escaped"),
            pytest.param('\\"', '"\\\\\\"": 1b', id="backslash-then-quote"),
        ],
    )
    def test_key_quoting(self, key, compact):
        tag = CompoundTag({key: ByteTag(1)})
        assert tag.to_snbt() == "{" + compact + "}"
        indented_key = compact if compact.startswith('"') else f'"{key}": 1b'
        assert tag.to_snbt(indent=2) == "{\n  " + indented_key + "\n}"

    def test_quoting_table_agrees_with_the_pattern(self):
        def printed(key):
            quoted = '"' + key.replace("\\", "\\\\").replace('"', '\\"') + '"'
            return "{" + (key if NON_QUOTED_KEY.fullmatch(key) else quoted) + ": 0b}"

        for key in [""] + [chr(c) for c in range(128)]:
            for candidate in (key, "a" + key, key + "9" + key):
                assert CompoundTag({candidate: ByteTag()}).to_snbt() == printed(candidate), repr(candidate)

    def test_pattern_attribute(self):
        assert NON_QUOTED_KEY.pattern == "[A-Za-z0-9._+-]+" and NON_QUOTED_KEY.flags == re.UNICODE

    def test_compact_form_honours_child_to_snbt_overrides(self):
        class Loud(CompoundTag):
            def to_snbt(self, indent=None, indent_chr=None):
                return "LOUD"

        tag = CompoundTag(a=Loud(x=ByteTag()))
        assert tag.to_snbt() == "{a: LOUD}"
        assert tag.to_snbt(indent=1) == '{\n "a": {\n  "x": 0b\n }\n}'  # indented form: native slot

    def test_child_text_errors_propagate(self):
        class Broken(CompoundTag):
            def to_snbt(self, indent=None, indent_chr=None):
                raise ValueError("broken")

        class NotText(CompoundTag):
            def to_snbt(self, indent=None, indent_chr=None):
                return 5

        with pytest.raises(ValueError, match="broken"):
            CompoundTag(a=Broken()).to_snbt()
        with pytest.raises(TypeError, match="Expected str, got int"):
            CompoundTag(a=NotText()).to_snbt()

    def test_removing_a_later_key_while_printing(self):
        class Remover(CompoundTag):
            def to_snbt(self, indent=None, indent_chr=None):
                del parent["b"]
                return "{}"

        parent = CompoundTag(a=Remover(), b=ByteTag())
        with pytest.raises(KeyError) as info:
            parent.to_snbt()
        assert info.value.args == ("b",)

    def test_a_child_whose_class_stops_being_a_tag_is_refused(self):
        # A class accepted by one print is checked again once it has been changed.
        from quorin_nbt._value import AbstractBase, AbstractBaseTag

        class Leaf(AbstractBaseTag):
            def to_snbt(self, indent=None, indent_chr=None):
                return "leaf"

        tag = CompoundTag(a=Leaf(), b=Leaf())
        assert tag.to_snbt() == "{a: leaf, b: leaf}"
        Leaf.__bases__ = (AbstractBase,)
        with pytest.raises(TypeError, match=re.escape(f"Cannot convert Leaf to {ABT}")):
            tag.to_snbt()
        with pytest.raises(TypeError, match=re.escape(f"Cannot convert Leaf to {ABT}")):
            tag.to_snbt(indent=2)

    def test_reinitialising_while_printing_is_safe(self):
        class Resetter(CompoundTag):
            def to_snbt(self, indent=None, indent_chr=None):
                parent.__init__()
                return "{}"

        parent = CompoundTag(a=Resetter(), b=ByteTag())
        with pytest.raises(KeyError):
            parent.to_snbt()


# Every tag class, and a trivial Python subclass of each: a subclass is printed through
# its own table slots, the package's classes straight into their parent's text.
SLOW = {cls: type("Slow" + cls.__name__, (cls,), {}) for cls in (
    ByteTag, ShortTag, IntTag, LongTag, FloatTag, DoubleTag, StringTag, ByteArrayTag, IntArrayTag,
    LongArrayTag, ListTag, CyListTag, CompoundTag, CyCompoundTag)}
SUFFIX = {ByteTag: "b", ShortTag: "s", IntTag: "", LongTag: "l"}
ARRAY_MARK = {ByteArrayTag: ("B", "b"), IntArrayTag: ("I", ""), LongArrayTag: ("L", "l")}


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def float_text(value):
    return "nan" if value != value else repr(value)


def reference_snbt(tag, unit=None, depth=0):
    """The SNBT text of `tag` by the documented rules, in Python (unit None: compact)."""
    if isinstance(tag, CyCompoundTag):
        keys = snbt_key_order(list(tag))
        if unit is None:
            return "{" + ", ".join(
                f"{k if NON_QUOTED_KEY.fullmatch(k) else quote(k)}: {reference_snbt(tag[k])}" for k in keys) + "}"
        if not keys:
            return "{}"
        entries = [f"{unit * (depth + 1)}{quote(k)}: {reference_snbt(tag[k], unit, depth + 1)}" for k in keys]
        return "{\n" + ",\n".join(entries) + "\n" + unit * depth + "}"
    if isinstance(tag, CyListTag):
        if unit is None:
            return "[" + ", ".join(reference_snbt(x) for x in tag) + "]"
        if not len(tag):
            return "[]"
        entries = [unit * (depth + 1) + reference_snbt(x, unit, depth + 1) for x in tag]
        return "[\n" + ",\n".join(entries) + "\n" + unit * depth + "]"
    base = next(c for c in type(tag).__mro__ if c in SUFFIX or c in ARRAY_MARK or c in (FloatTag, DoubleTag, StringTag))
    if base in SUFFIX:
        return f"{int(tag)}{SUFFIX[base]}"
    if base is FloatTag:
        return float_text(tag.py_float) + "f"
    if base is DoubleTag:
        return float_text(tag.py_float) + "d"
    if base is StringTag:
        return quote(tag.py_str)
    mark, suffix = ARRAY_MARK[base]
    return f"[{mark};" + ",".join(f" {v}{suffix}" for v in tag.np_array.tolist()) + "]"


def slow_twin(tag, every=1, depth=0):
    """The same tree built from the Python subclasses (at depths where depth % every == 0)."""
    cls = SLOW[type(tag)] if depth % every == 0 else type(tag)
    if isinstance(tag, CyCompoundTag):
        return cls({k: slow_twin(tag[k], every, depth + 1) for k in tag})
    if isinstance(tag, CyListTag):
        return cls([slow_twin(x, every, depth + 1) for x in tag], tag.element_tag_id)
    if isinstance(tag, (ByteArrayTag, IntArrayTag, LongArrayTag)):
        return cls(tag.np_array)
    if isinstance(tag, StringTag):
        return cls(tag.py_str)
    if isinstance(tag, (FloatTag, DoubleTag)):
        return cls(tag.py_float)
    return cls(int(tag))


def homogeneous(items, list_cls=ListTag):
    return list_cls([x for x in items if type(x) is type(items[0])]) if items else list_cls()


TEXTS = st.one_of(st.sampled_from(["", "a", "B", "pos", "x y", "é", "门", "😀", 'q"', "\\", "\ud800"]),
                  st.text(max_size=6))
LEAVES = st.one_of(
    st.integers(-(2**7), 2**7 - 1).map(ByteTag), st.integers(-(2**15), 2**15 - 1).map(ShortTag),
    st.integers(-(2**31), 2**31 - 1).map(IntTag), st.integers(-(2**63), 2**63 - 1).map(LongTag),
    st.floats(width=32).map(FloatTag), st.floats().map(DoubleTag), TEXTS.map(StringTag),
    st.lists(st.integers(-(2**7), 2**7 - 1), max_size=4).map(ByteArrayTag),
    st.lists(st.integers(-(2**31), 2**31 - 1), max_size=4).map(IntArrayTag),
    st.lists(st.integers(-(2**63), 2**63 - 1), max_size=4).map(LongArrayTag),
)
TREES = st.recursive(LEAVES, lambda children: st.one_of(
    st.dictionaries(TEXTS, children, max_size=5).map(CompoundTag),
    st.dictionaries(TEXTS, children, max_size=3).map(CyCompoundTag),
    st.lists(children, max_size=4).map(homogeneous),
    st.lists(children, max_size=3).map(lambda xs: homogeneous(xs, CyListTag)),
), max_leaves=25)
INDENTS = [pytest.param((), None, id="compact"), pytest.param((2,), "  ", id="two-spaces"),
           pytest.param(("\t",), "\t", id="tab"), pytest.param(("门",), "门", id="wide-unit"),
           pytest.param((1, "😀"), "😀", id="astral-unit"), pytest.param((0,), "", id="empty-unit")]


class TestSnbtPrintPaths:
    """Children of the package's own classes are appended straight into the parent's text;
    anything else goes through its slots. Both give the documented text."""

    @settings(max_examples=300, deadline=None)
    @given(TREES)
    def test_both_paths_give_the_documented_text(self, tree):
        twins = [slow_twin(tree), slow_twin(tree, every=2), slow_twin(tree, every=3)]
        for args, unit in [p.values for p in INDENTS]:
            expected = reference_snbt(tree, unit)
            assert tree.to_snbt(*args) == expected
            for twin in twins:
                assert twin.to_snbt(*args) == expected

    @pytest.mark.parametrize("args, unit", INDENTS)
    def test_wide_characters_anywhere(self, args, unit):
        tag = CompoundTag({
            "a": StringTag("x门\"y\\"), "门k": StringTag("é"), "é": ListTag([StringTag('😀"'), StringTag("\ud800")]),
            "z": StringTag("plain"), 'q"': IntTag(1), "\udfff": CompoundTag(deep=ListTag([DoubleTag(0.5)])),
            "latin": StringTag("ÿ"), "n": LongArrayTag([1, -2]),
        })
        assert tag.to_snbt(*args) == reference_snbt(tag, unit)
        assert slow_twin(tag).to_snbt(*args) == reference_snbt(tag, unit)

    def test_same_key_objects_in_any_insertion_order(self):
        keys = ["id", "Pos", "Motion", "Rotation", "FallDistance", "Fire", "Air", "OnGround", "a", "A", "b",
                "UUIDMost", "UUIDLeast", "x y", "CustomName", "Tags", "Invulnerable", "PortalCooldown"]
        for n in (2, 5, len(keys)):
            order = keys[:n]
            for shift in range(4):
                rotated = order[shift:] + order[:shift]
                for reverse in (False, True):
                    seq = rotated[::-1] if reverse else rotated
                    tag = CompoundTag({k: IntTag(i) for i, k in enumerate(seq)})
                    for args, unit in [((), None), ((1,), " ")]:
                        assert tag.to_snbt(*args) == reference_snbt(tag, unit)

    def test_native_container_classes_print_as_children(self):
        tag = CompoundTag(c=CyCompoundTag(a=ByteTag(1)), l=CyListTag([IntTag(2)]), e=CyListTag())
        assert tag.to_snbt() == "{c: {a: 1b}, e: [], l: [2]}"
        assert tag.to_snbt(indent=1) == '{\n "c": {\n  "a": 1b\n },\n "e": [],\n "l": [\n  2\n ]\n}'

    def test_a_class_level_override_added_after_a_print_is_honoured(self):
        tag = CompoundTag(a=IntTag(1), b=ListTag([IntTag(2)]))
        assert tag.to_snbt() == "{a: 1, b: [2]}"
        IntTag.to_snbt = lambda self, indent=None, indent_chr=None: "I"
        try:
            assert tag.to_snbt() == "{a: I, b: [I]}"
            assert tag.to_snbt(indent=1) == '{\n "a": 1,\n "b": [\n  2\n ]\n}'  # indented: native slot
        finally:
            del IntTag.to_snbt
        assert tag.to_snbt() == "{a: 1, b: [2]}"

    def test_an_override_on_either_list_class_added_after_a_print_is_honoured(self, monkeypatch):
        tag = CompoundTag(b=ListTag([IntTag(2)]), c=CyListTag([IntTag(3)]))
        assert tag.to_snbt() == "{b: [2], c: [3]}"  # both classes are seen unchanged first
        monkeypatch.setattr(ListTag, "to_snbt", lambda self, indent=None, indent_chr=None: "L", raising=False)
        assert tag.to_snbt() == "{b: L, c: [3]}"
        monkeypatch.undo()
        assert tag.to_snbt() == "{b: [2], c: [3]}"
        monkeypatch.setattr(CyListTag, "to_snbt", lambda self, indent=None, indent_chr=None: "C", raising=False)
        assert tag.to_snbt() == "{b: C, c: C}"  # ListTag inherits it
        monkeypatch.undo()
        assert tag.to_snbt() == "{b: [2], c: [3]}"

    def test_a_grandchild_override_that_edits_the_tree(self):
        class Remover(StringTag):
            def to_snbt(self, indent=None, indent_chr=None):
                del parent["c"]
                parent["b"] = IntTag(7)
                return '"r"'

        parent = CompoundTag(a=CompoundTag(x=ListTag([Remover("r")])), b=ByteTag(1), c=ByteTag(2))
        with pytest.raises(KeyError) as info:
            parent.to_snbt()
        assert info.value.args == ("c",)

        class Replacer(StringTag):
            def to_snbt(self, indent=None, indent_chr=None):
                parent["b"] = IntTag(7)
                return '"r"'

        parent = CompoundTag(a=CompoundTag(x=Replacer("r")), b=ByteTag(1))
        assert parent.to_snbt() == '{a: {x: "r"}, b: 7}'

    def test_indented_form_rereads_children_after_python_code(self):
        class Editing(StringTag):
            @property
            def py_str(self):
                parent["b"] = IntTag(7)
                return "e"

        parent = CompoundTag(a=CompoundTag(x=Editing("e")), b=ByteTag(1))
        assert parent.to_snbt(indent=1) == '{\n "a": {\n  "x": "e"\n },\n "b": 7\n}'

    @pytest.mark.parametrize("make_bad", [
        pytest.param(lambda: StringTag.__new__(StringTag), id="uninitialised-string"),
        pytest.param(lambda: reshaped(IntArrayTag([1, 2])), id="reshaped-array"),
    ])
    def test_child_errors_are_the_childs_own(self, make_bad):
        with pytest.raises(Exception) as own:
            make_bad().to_snbt()
        for container in (lambda b: CompoundTag(a=b), lambda b: ListTag([b]), lambda b: CompoundTag(a=ListTag([b]))):
            for args in [(), (2,)]:
                with pytest.raises(type(own.value), match=re.escape(str(own.value))):
                    container(make_bad()).to_snbt(*args)


def _make_compound_steal():
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(_compound.__capi__["make_compound_steal"], b"PyObject *(PyObject *, int)")
    fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(address)
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]

    def make(entries, built):
        incref(entries)  # the entry consumes one reference
        return fn(entries, built)

    return make


class TestMakeCompoundSteal:
    make = staticmethod(_make_compound_steal())

    @pytest.mark.parametrize("entries", [
        pytest.param({}, id="empty"),
        pytest.param({"a": ByteTag(1), "b": CompoundTag()}, id="tags"),
        pytest.param({"a": 1}, id="non-tag-value"),
        pytest.param({StrKey("a"): ByteTag(1)}, id="str-subclass-key"),
        pytest.param({"a": None}, id="none-value"),
    ])
    def test_builds_or_fails_as_create(self, entries):
        try:
            expected = CyCompoundTag.create(dict(entries))
        except TypeError as e:
            with pytest.raises(TypeError) as info:
                self.make(dict(entries), 0)
            assert str(info.value) == str(e)  # None gives an empty TypeError
        else:
            tag = self.make(dict(entries), 0)
            assert type(tag) is CompoundTag and tag == expected

    def test_takes_the_dict_itself(self):
        entries = {"a": ByteTag(1)}
        tag = self.make(entries, 1)
        tag["b"] = ByteTag(2)
        assert entries == {"a": ByteTag(1), "b": ByteTag(2)}

    def test_a_replaced_module_class_is_called_with_the_dict(self, monkeypatch):
        seen = []
        monkeypatch.setattr(_compound, "CompoundTag", lambda value=(): seen.append(value) or "made")
        assert self.make({"a": ByteTag(1)}, 1) == "made" and seen == [{"a": ByteTag(1)}]


def reshaped(tag):
    tag.np_array.shape = (1, 2)
    return tag


# ---------------------------------------------------------------------------
# Binary payload


def root(payload: bytes) -> bytes:
    """A document whose root is a compound with the empty name and this payload."""
    return b"\x0a\x00\x00" + payload


def read_root(payload: bytes, **kwargs):
    return load(root(payload), compressed=False, **kwargs).tag


class TestBinaryWrite:
    def test_empty_compound_is_one_zero_byte(self):
        assert CompoundTag().to_nbt(compressed=False) == root(b"\x00")

    def test_children_in_insertion_order(self):
        tag = CompoundTag(b=ByteTag(1), a=ByteTag(2))
        assert tag.to_nbt(compressed=False) == root(b"\x01\x00\x01b\x01" b"\x01\x00\x01a\x02" b"\x00")

    def test_nested_compounds_end_at_each_level(self):
        tag = CompoundTag(x=CompoundTag())
        assert tag.to_nbt(compressed=False) == root(b"\x0a\x00\x01x\x00" b"\x00")

    def test_byte_orders_differ_only_in_lengths_and_numbers(self):
        tag = CompoundTag(ab=IntTag(1), n=CompoundTag(s=ShortTag(2)))
        big = tag.to_nbt(compressed=False)
        little = tag.to_nbt(compressed=False, little_endian=True)
        assert big == root(b"\x03\x00\x02ab\x00\x00\x00\x01" b"\x0a\x00\x01n" b"\x02\x00\x01s\x00\x02\x00" b"\x00")
        assert little == root(b"\x03\x02\x00ab\x01\x00\x00\x00" b"\x0a\x01\x00n" b"\x02\x01\x00s\x02\x00\x00" b"\x00")

    def test_encoder_errors_propagate(self):
        def encoder(text):
            if text == "b":
                raise UnicodeError("no b")
            return text.encode()

        with pytest.raises(UnicodeError, match="no b"):
            CompoundTag(a=ByteTag(), b=ByteTag()).to_nbt(compressed=False, string_encoder=encoder)

    def test_encoder_that_resizes_the_compound(self):
        tag = CompoundTag(a=ByteTag(), b=ByteTag(), c=ByteTag())

        def encoder(text):
            if text == "a":
                del tag["c"]
            return text.encode()

        with pytest.raises(RuntimeError, match="changed size during iteration"):
            tag.to_nbt(compressed=False, string_encoder=encoder)

    def test_encoder_that_reinitialises_the_compound(self):
        tag = CompoundTag(a=ByteTag(), b=ByteTag())

        def encoder(text):
            if text == "a":
                tag.__init__(x=ByteTag(), y=ByteTag())
            return text.encode()

        # The walk keeps the dict it started with, so the output stays consistent.
        assert tag.to_nbt(compressed=False, string_encoder=encoder) == root(
            b"\x01\x00\x01a\x00" b"\x01\x00\x01b\x00" b"\x00"
        )


class TestBinaryRead:
    def test_empty(self):
        tag = read_root(b"\x00")
        assert type(tag) is CompoundTag and len(tag) == 0

    def test_round_trip_keeps_order(self, little_endian):
        tag = CompoundTag(b=ByteTag(1), a=CompoundTag(z=IntTag(-5), y=StringTag("t")), c=LongTag(7))
        data = tag.to_nbt(compressed=False, little_endian=little_endian)
        back = load(data, compressed=False, little_endian=little_endian).tag
        assert back == tag and list(back) == ["b", "a", "c"] and list(back["a"]) == ["z", "y"]
        assert type(back["a"]) is CompoundTag

    def test_duplicate_name_keeps_the_first_position(self):
        tag = read_root(b"\x01\x00\x01a\x01" b"\x01\x00\x01b\x02" b"\x01\x00\x01a\x03" b"\x00")
        assert list(tag) == ["a", "b"] and tag["a"] == ByteTag(3)

    @pytest.mark.parametrize(("byte", "shown"), [(b"\x0d", 13), (b"\xff", -1), (b"\x80", -128)])
    def test_unknown_child_id_fails_after_the_name(self, byte, shown):
        with pytest.raises(NBTLoadError, match=re.escape(f"Tag {shown} does not exist.")):
            read_root(byte + b"\x00\x01a")

    @pytest.mark.parametrize(
        "payload",
        [
            pytest.param(b"", id="no-end-marker"),
            pytest.param(b"\x01\x00\x01a\x05", id="after-a-child"),
            pytest.param(b"\x01\x00\x05ab", id="inside-a-name"),
            pytest.param(b"\x03\x00\x01a\x00\x00", id="inside-a-payload"),
        ],
    )
    def test_truncated(self, payload):
        with pytest.raises(NBTLoadError, match="unexpected end of data"):
            read_root(payload)

    def test_decoder_returning_a_non_str_name(self):
        with pytest.raises(TypeError, match=re.escape(arg_type("key", "str", "bytes"))):
            read_root(b"\x01\x00\x01a\x01\x00", string_decoder=lambda raw: raw if raw else "")

    def test_custom_decoder_reaches_nested_keys(self):
        tag = read_root(b"\x0a\x00\x01n" b"\x01\x00\x01k\x01\x00" b"\x00", string_decoder=lambda raw: raw.decode().upper())
        assert list(tag) == ["N"] and list(tag["N"]) == ["K"]

    @staticmethod
    def nested(levels: int) -> bytes:
        """A root compound holding `levels - 1` compounds nested under key 'a'."""
        return root(b"\x0a\x00\x01a" * (levels - 1) + b"\x00" * levels)

    def test_nesting_limit(self):
        tag = load(self.nested(512), compressed=False).tag
        depth = 1
        while "a" in tag:
            tag, depth = tag["a"], depth + 1
        assert depth == 512
        with pytest.raises(NBTLoadError, match=re.escape("NBT data is nested deeper than 512 levels")):
            load(self.nested(513), compressed=False)
        # The depth count is released on every path: a later load starts from zero again.
        assert load(self.nested(512), compressed=False).tag is not None

    def test_reader_uses_a_replaced_compound_class(self, monkeypatch):
        stored = []

        class Recording(CompoundTag):
            def __setitem__(self, key, value):
                stored.append(key)
                super().__setitem__(key, value)

        monkeypatch.setattr(_compound, "CompoundTag", Recording)
        tag = read_root(b"\x0a\x00\x01n\x00" b"\x01\x00\x01a\x01" b"\x00")
        assert type(tag) is Recording and type(tag["n"]) is Recording and stored == ["n", "a"]

    def test_reader_refuses_a_class_that_makes_no_compound(self, monkeypatch):
        monkeypatch.setattr(_compound, "CompoundTag", ByteTag)
        with pytest.raises(TypeError, match=re.escape("Cannot convert quorin_nbt._int.ByteTag to "
                                                      "quorin_nbt._compound.CyCompoundTag")):
            read_root(b"\x00")

    def test_export_signature(self):
        get_name = ctypes.pythonapi.PyCapsule_GetName
        get_name.restype = ctypes.c_char_p
        get_name.argtypes = [ctypes.py_object]
        cap = _compound.__capi__["read_compound_tag"]
        assert get_name(cap) == b"PyObject *(BufferContextObject *, int, PyObject *)"


# ---------------------------------------------------------------------------
# Deep and cyclic trees


@pytest.fixture(scope="module")
def deep():
    """Two equal compounds nested far deeper than the recursion limit."""
    levels = sys.getrecursionlimit() * 20

    def build():
        tag = CompoundTag()
        for _ in range(levels):
            tag = CompoundTag(a=tag)
        return tag

    return build(), build()


class TestDeepTrees:
    @pytest.mark.parametrize(
        "op",
        [
            pytest.param(repr, id="repr"),
            pytest.param(str, id="str"),
            pytest.param(lambda t: t.to_snbt(), id="to_snbt"),
            pytest.param(lambda t: t.to_snbt(indent=1), id="to_snbt-indented"),
            pytest.param(lambda t: t.to_nbt(compressed=False), id="to_nbt"),
            pytest.param(copy.deepcopy, id="deepcopy"),
        ],
    )
    def test_recursion_error(self, deep, op):
        with pytest.raises(RecursionError):
            op(deep[0])

    def test_equality_recursion_error(self, deep):
        with pytest.raises(RecursionError):
            deep[0] == deep[1]  # noqa: B015

    def test_deep_tree_deallocates(self):
        tag = CompoundTag()
        for _ in range(200_000):
            tag = CompoundTag(a=tag, b=ByteTag())
        del tag
        bare = CyCompoundTag()
        for _ in range(200_000):
            bare = CyCompoundTag(a=bare)
        del bare

    def test_cycles(self):
        tag = CompoundTag(x=ByteTag())
        tag["self"] = tag
        assert repr(tag) == "CompoundTag({'x': ByteTag(0), 'self': CompoundTag({...})})"
        other = CompoundTag(x=ByteTag())
        other["self"] = other
        # The names are deleted below, after these calls.
        for op in (lambda: tag.to_snbt(), lambda: tag.to_snbt(indent=1), lambda: tag.to_nbt(compressed=False),  # noqa: F821
                   lambda: tag == other):  # noqa: F821
            with pytest.raises(RecursionError):
                op()
        refs = weakref.ref(tag), weakref.ref(other)
        del tag, other, op
        gc.collect()
        assert [r() for r in refs] == [None, None]


# ---------------------------------------------------------------------------
# Import orders


@pytest.mark.parametrize("first", ["_compound", "_binload"])
def test_either_module_may_be_imported_first(first):
    out = run_under_major(
        f"""
        import quorin_nbt.{first}
        from quorin_nbt._binload import load
        from quorin_nbt._compound import CompoundTag
        from quorin_nbt._int import ByteTag
        tag = CompoundTag(a=CompoundTag(b=ByteTag(1)))
        print(load(tag.to_nbt(compressed=False), compressed=False).tag == tag)
        """,
        2,
    )
    assert out.split() == ["True"]
