"""The list tag: element rules, the sequence protocol, equality, copies, SNBT and binary forms."""

from __future__ import annotations

import collections.abc
import copy
import ctypes
import gc
import pickle
import re
import struct
import weakref

import pytest

import quorin_nbt
from conftest import run_under_major
from quorin_nbt import (
    AbstractBaseTag,
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    CyListTag,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    NBTLoadError,
    ShortTag,
    StringTag,
    load,
)

NOT_A_TAG = "Argument 'value' has incorrect type (expected quorin_nbt._value.AbstractBaseTag, got {})"
FUTURE = "NBT comparison operator (a == b) will only return True between classes of the same type."


def ints(*values):
    return ListTag([IntTag(v) for v in values])


def state(tag):
    """Everything a failed mutation must leave as it was: the element objects and the type."""
    return [id(e) for e in tag], tag.element_tag_id


class MyInt(IntTag):
    pass


# One tag of each class, with the id a list of it gets.
ELEMENTS = [
    pytest.param(lambda: ByteTag(1), 1, id="byte"),
    pytest.param(lambda: ShortTag(1), 2, id="short"),
    pytest.param(lambda: IntTag(1), 3, id="int"),
    pytest.param(lambda: LongTag(1), 4, id="long"),
    pytest.param(lambda: FloatTag(1.5), 5, id="float"),
    pytest.param(lambda: DoubleTag(1.5), 6, id="double"),
    pytest.param(lambda: ByteArrayTag([1]), 7, id="byte_array"),
    pytest.param(lambda: StringTag("a"), 8, id="string"),
    pytest.param(lambda: ListTag([ByteTag(1)]), 9, id="list"),
    pytest.param(lambda: CompoundTag(), 10, id="compound"),
    pytest.param(lambda: IntArrayTag([1]), 11, id="int_array"),
    pytest.param(lambda: LongArrayTag([1]), 12, id="long_array"),
]


class TestClass:
    def test_list_tag_is_the_native_class_plus_the_mutable_sequence_mixin(self):
        assert ListTag.__bases__ == (CyListTag, collections.abc.MutableSequence)
        assert type(ListTag) is type(collections.abc.MutableSequence)
        assert (ListTag.__module__, ListTag.__qualname__, ListTag.__name__) == (
            "quorin_nbt._list",
            "ListTag",
            "ListTag",
        )
        assert ListTag.__abstractmethods__ == frozenset()
        assert CyListTag.__mro__[1] is quorin_nbt.AbstractBaseMutableTag
        assert quorin_nbt.ListTag is ListTag and quorin_nbt.CyListTag is CyListTag

    def test_tag_id_and_export_table(self):
        import ctypes

        from quorin_nbt import _list

        assert ListTag.tag_id == CyListTag.tag_id == 9
        get_name = ctypes.pythonapi.PyCapsule_GetName
        get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        assert get_name(_list.__capi__["read_list_tag"]) == b"PyObject *(BufferContextObject *, int, PyObject *)"

    def test_not_hashable_and_not_ordered(self):
        with pytest.raises(TypeError):
            hash(ListTag())
        with pytest.raises(TypeError):
            ListTag() < ListTag()  # noqa: B015

    def test_a_subclass_that_skips_init_is_still_a_valid_empty_list(self):
        class Lazy(ListTag):
            def __init__(self):
                pass

        tag = Lazy()
        assert (len(tag), tag.element_tag_id, tag.to_snbt()) == (0, 0, "[]")
        tag.append(ByteTag(1))
        assert tag.to_snbt() == "[1b]"


class TestConstruction:
    def test_empty(self):
        tag = ListTag()
        assert (len(tag), tag.element_tag_id, repr(tag), str(tag)) == (0, 0, "ListTag([])", "[]")

    @pytest.mark.parametrize("make, tag_id", ELEMENTS)
    def test_element_type_comes_from_the_first_element(self, make, tag_id):
        first, second = make(), make()
        tag = ListTag([first, second])
        assert tag.element_tag_id == tag_id
        assert tag[0] is first and tag[1] is second
        assert ListTag([], tag_id).element_tag_id == tag_id
        assert ListTag([first], element_tag_id=tag_id).element_tag_id == tag_id

    def test_value_may_be_any_iterable_and_is_copied(self):
        source = [IntTag(1), IntTag(2)]
        tag = ListTag(iter(source))
        source.append(IntTag(3))
        assert tag.py_list == source[:2]
        assert ListTag(ListTag([ByteTag(1)])).element_tag_id == 1

    def test_subclass_instances_count_as_their_class(self):
        tag = ListTag([MyInt(1), IntTag(2)])
        assert tag.element_tag_id == 3
        assert CyListTag([ListTag()]).element_tag_id == 9
        assert ListTag([CompoundTag()], 10).element_tag_id == 10

    BAD = [
        pytest.param(([IntTag(1), ByteTag(2)],), {}, TypeError, "ListTag holds IntTag elements, got ByteTag",
                     id="mixed-classes"),
        pytest.param(([IntTag(1)], 1), {}, TypeError, "ListTag holds ByteTag elements, got IntTag",
                     id="id-disagrees"),
        pytest.param(([ByteTag(1)], 9), {}, TypeError, "ListTag holds CyListTag elements, got ByteTag",
                     id="id-disagrees-list"),
        pytest.param(([IntTag(1), 5],), {}, TypeError, NOT_A_TAG.format("int"), id="non-tag"),
        pytest.param(([None],), {}, TypeError, NOT_A_TAG.format("NoneType"), id="none"),
        pytest.param(([AbstractBaseTag()],), {}, TypeError,
                     "ListTag elements must be instances of one of the twelve tag classes, got AbstractBaseTag",
                     id="abstract-tag"),
        pytest.param((), {"element_tag_id": 13}, ValueError, "element_tag_id must be between 0 and 12, got 13",
                     id="id-too-large"),
        pytest.param((), {"element_tag_id": -1}, ValueError, "element_tag_id must be between 0 and 12, got -1",
                     id="id-negative"),
        pytest.param((), {"element_tag_id": "3"}, TypeError,
                     "Argument 'element_tag_id' has incorrect type (expected int, got str)", id="id-not-int"),
        pytest.param((5,), {}, TypeError, "'int' object is not iterable", id="not-iterable"),
    ]

    @pytest.mark.parametrize("args, kwargs, exc, message", BAD)
    def test_bad_input_is_refused_and_reinit_keeps_the_old_contents(self, args, kwargs, exc, message):
        with pytest.raises(exc, match=re.escape(message)):
            ListTag(*args, **kwargs)
        tag = ints(7)
        before = state(tag)
        with pytest.raises(exc, match=re.escape(message)):
            tag.__init__(*args, **kwargs)
        assert state(tag) == before

    def test_reinit_replaces_the_contents(self):
        tag = ints(1, 2)
        tag.__init__([ByteTag(3)])
        assert (tag.py_list, tag.element_tag_id) == ([ByteTag(3)], 1)
        tag.__init__()
        assert (tag.py_list, tag.element_tag_id) == ([], 0)

    def test_create_always_returns_a_list_tag(self):
        class Sub(ListTag):
            pass

        for cls in (CyListTag, ListTag, Sub):
            empty = cls.create()
            assert type(empty) is ListTag and (len(empty), empty.element_tag_id) == (0, 0)
            made = cls.create([ByteTag(1), ByteTag(2)], 1)
            assert type(made) is ListTag and made.py_list == [ByteTag(1), ByteTag(2)]
            assert made.element_tag_id == 1
        assert ListTag.create([], 8).element_tag_id == 8
        with pytest.raises(TypeError, match=re.escape("ListTag holds StringTag elements, got ByteTag")):
            ListTag.create([ByteTag(1)], 8)


class TestElementRules:
    # Each mutation receives the list [IntTag(0), IntTag(1), IntTag(2)] and one bad value.
    MUTATIONS = [
        pytest.param(lambda t, v: t.append(v), id="append"),
        pytest.param(lambda t, v: t.insert(1, v), id="insert"),
        pytest.param(lambda t, v: t.__setitem__(1, v), id="setitem"),
        pytest.param(lambda t, v: t.__setitem__(-1, v), id="setitem-negative"),
        pytest.param(lambda t, v: t.__setitem__(slice(0, 1), [IntTag(9), v]), id="slice-second-bad"),
        pytest.param(lambda t, v: t.__setitem__(slice(3, 3), [v]), id="slice-insert"),
        pytest.param(lambda t, v: t.__setitem__(slice(None, None, 2), [IntTag(9), v]), id="extended-slice"),
        pytest.param(lambda t, v: t.extend([IntTag(9), v]), id="extend"),
        pytest.param(lambda t, v: t.extend(iter([IntTag(9), v])), id="extend-iterator"),
        pytest.param(lambda t, v: t.__iadd__([IntTag(9), v]), id="iadd"),
    ]

    @pytest.mark.parametrize("mutate", MUTATIONS)
    @pytest.mark.parametrize(
        "bad, message",
        [
            pytest.param(ByteTag(1), "ListTag holds IntTag elements, got ByteTag", id="other-class"),
            pytest.param(ListTag(), "ListTag holds IntTag elements, got ListTag", id="list"),
            pytest.param(1, NOT_A_TAG.format("int"), id="int"),
            pytest.param(None, NOT_A_TAG.format("NoneType"), id="none"),
        ],
    )
    def test_wrong_elements_are_refused_and_nothing_changes(self, mutate, bad, message):
        tag = ints(0, 1, 2)
        before = state(tag)
        with pytest.raises(TypeError, match=re.escape(message)):
            mutate(tag, bad)
        assert state(tag) == before

    @pytest.mark.parametrize("mutate", MUTATIONS)
    def test_subclass_elements_are_accepted(self, mutate):
        tag = ints(0, 1, 2)
        mutate(tag, MyInt(5))
        assert any(type(e) is MyInt for e in tag)
        assert tag.element_tag_id == 3

    FIRST_ELEMENT = [
        pytest.param(lambda t, v: t.append(v), id="append"),
        pytest.param(lambda t, v: t.insert(0, v), id="insert"),
        pytest.param(lambda t, v: t.extend([v]), id="extend"),
        pytest.param(lambda t, v: t.__setitem__(slice(None), [v]), id="slice"),
        pytest.param(lambda t, v: t.__iadd__([v]), id="iadd"),
    ]

    @pytest.mark.parametrize("mutate", FIRST_ELEMENT)
    def test_first_element_of_an_untyped_list_sets_the_type(self, mutate):
        tag = ListTag()
        mutate(tag, ShortTag(1))
        assert tag.element_tag_id == 2
        with pytest.raises(TypeError, match=re.escape("ListTag holds ShortTag elements, got IntTag")):
            tag.append(IntTag(1))

    @pytest.mark.parametrize("mutate", FIRST_ELEMENT)
    def test_a_typed_empty_list_keeps_its_type(self, mutate):
        tag = ListTag([], 10)
        with pytest.raises(TypeError, match=re.escape("ListTag holds CyCompoundTag elements, got ShortTag")):
            mutate(tag, ShortTag(1))
        assert state(tag) == ([], 10)
        mutate(tag, CompoundTag())
        assert tag.element_tag_id == 10

    def test_untyped_list_refuses_a_tag_of_no_tag_class(self):
        class Odd(quorin_nbt.AbstractBaseMutableTag):
            pass

        with pytest.raises(TypeError, match="must be instances of one of the twelve tag classes, got Odd"):
            ListTag().append(Odd())

    def test_empty_slice_assignment_leaves_an_untyped_list_untyped(self):
        tag = ListTag()
        tag[:] = []
        assert tag.element_tag_id == 0

    @pytest.mark.parametrize(
        "empty",
        [
            pytest.param(lambda t: t.clear(), id="clear"),
            pytest.param(lambda t: t.pop(), id="pop"),
            pytest.param(lambda t: t.__delitem__(0), id="del-item"),
            pytest.param(lambda t: t.__delitem__(slice(None)), id="del-slice"),
            pytest.param(lambda t: t.remove(IntTag(1)), id="remove"),
        ],
    )
    def test_emptying_keeps_the_element_type(self, empty):
        tag = ints(1)
        empty(tag)
        assert (len(tag), tag.element_tag_id) == (0, 3)
        with pytest.raises(TypeError, match="ListTag holds IntTag elements, got ByteTag"):
            tag.append(ByteTag(1))

    def test_messages_name_a_subclass_of_the_list_and_of_the_element(self):
        class Inventory(ListTag):
            pass

        with pytest.raises(TypeError, match=re.escape("Inventory holds ByteTag elements, got MyInt")):
            Inventory([ByteTag(1)]).append(MyInt(1))


T = [IntTag(i) for i in range(8)]

# Operations run on a ListTag and on a plain list of the same tags; both must agree.
SEQUENCE_OPS = [
    pytest.param(lambda s: s[1], id="getitem"),
    pytest.param(lambda s: s[-1], id="getitem-negative"),
    pytest.param(lambda s: s[1:3], id="slice"),
    pytest.param(lambda s: s[::-2], id="extended-slice"),
    pytest.param(lambda s: s[10:], id="empty-slice"),
    pytest.param(lambda s: s.__setitem__(0, T[5]), id="setitem"),
    pytest.param(lambda s: s.__setitem__(slice(1, 3), [T[6], T[7], T[5]]), id="slice-grow"),
    pytest.param(lambda s: s.__setitem__(slice(0, 4), []), id="slice-shrink"),
    pytest.param(lambda s: s.__setitem__(slice(None, None, -2), [T[6], T[7]]), id="extended-slice-set"),
    pytest.param(lambda s: s.__setitem__(slice(None), s), id="slice-from-self"),
    pytest.param(lambda s: s.__delitem__(-2), id="delitem"),
    pytest.param(lambda s: s.__delitem__(slice(None, None, 2)), id="del-extended-slice"),
    pytest.param(lambda s: s.insert(-1, T[5]), id="insert-negative"),
    pytest.param(lambda s: s.insert(100, T[5]), id="insert-past-end"),
    pytest.param(lambda s: s.insert(-100, T[5]), id="insert-before-start"),
    pytest.param(lambda s: s.append(T[5]), id="append"),
    pytest.param(lambda s: s.extend(s), id="extend-self"),
    pytest.param(lambda s: s.extend(x for x in [T[6], T[7]]), id="extend-generator"),
    pytest.param(lambda s: s.pop(), id="pop"),
    pytest.param(lambda s: s.pop(0), id="pop-first"),
    pytest.param(lambda s: s.pop(-2), id="pop-negative"),
    pytest.param(lambda s: s.remove(IntTag(2)), id="remove-equal"),
    pytest.param(lambda s: s.index(IntTag(2)), id="index"),
    pytest.param(lambda s: s.index(T[3], 1, 4), id="index-range"),
    pytest.param(lambda s: s.count(IntTag(1)), id="count"),
    pytest.param(lambda s: s.reverse(), id="reverse"),
    pytest.param(lambda s: s.clear(), id="clear"),
    pytest.param(lambda s: list(iter(s)), id="iter"),
    pytest.param(lambda s: list(reversed(s)), id="reversed"),
    pytest.param(lambda s: (T[1] in s, IntTag(3) in s, IntTag(9) in s), id="contains"),
    pytest.param(lambda s: len(s), id="len"),
    pytest.param(lambda s: s.__iadd__([T[6]]) is s, id="iadd"),
]


class TestSequence:
    @pytest.mark.parametrize("op", SEQUENCE_OPS)
    @pytest.mark.parametrize("cls", [ListTag, CyListTag])
    def test_behaves_like_a_python_list(self, cls, op):
        tag, plain = cls(T[:4]), list(T[:4])
        got, want = op(tag), op(plain)
        if isinstance(got, CyListTag):
            got = got.py_list
        assert got == want
        assert tag.py_list == plain and tag.element_tag_id == 3

    ERRORS = [
        pytest.param(lambda s: s[4], IndexError, "list index out of range", id="getitem"),
        pytest.param(lambda s: s[-5], IndexError, "list index out of range", id="getitem-negative"),
        pytest.param(lambda s: s.__setitem__(4, T[0]), IndexError, "list assignment index out of range",
                     id="setitem"),
        pytest.param(lambda s: s.__delitem__(-5), IndexError, "list assignment index out of range",
                     id="delitem"),
        pytest.param(lambda s: s["a"], TypeError, "list indices must be integers or slices, not str",
                     id="key-type"),
        pytest.param(lambda s: s.__setitem__(1.0, T[0]), TypeError,
                     "list indices must be integers or slices, not float", id="set-key-type"),
        pytest.param(lambda s: s[2**100], IndexError, "cannot fit 'int' into an index-sized integer",
                     id="huge-index"),
        pytest.param(lambda s: s.__setitem__(slice(None, None, 2), [T[0]]), ValueError,
                     "attempt to assign sequence of size 1 to extended slice of size 2", id="extended-size"),
        pytest.param(lambda s: s.__setitem__(slice(None, None, 0), []), ValueError,
                     "slice step cannot be zero", id="zero-step"),
        pytest.param(lambda s: s.__setitem__(slice(0, 1), 5), TypeError, "'int' object is not iterable",
                     id="slice-not-iterable"),
        pytest.param(lambda s: s.pop(4), IndexError, "pop index out of range", id="pop-range"),
        pytest.param(lambda s: s.pop(2**100), OverflowError, "cannot fit 'int' into an index-sized integer",
                     id="pop-huge"),
        pytest.param(lambda s: s.insert(2**100, T[0]), OverflowError,
                     "cannot fit 'int' into an index-sized integer", id="insert-huge"),
        pytest.param(lambda s: s.insert("a", T[0]), TypeError,
                     "'str' object cannot be interpreted as an integer", id="insert-index-type"),
        pytest.param(lambda s: s.insert(T[0]), TypeError, "insert expected 2 arguments, got 1", id="insert-args"),
        pytest.param(lambda s: s.remove(IntTag(9)), ValueError, "x not in list", id="remove-missing"),
        pytest.param(lambda s: s.index(IntTag(9)), ValueError, "is not in list", id="index-missing"),
    ]

    @pytest.mark.parametrize("op, exc, message", ERRORS)
    def test_errors_leave_the_list_unchanged(self, op, exc, message):
        tag = ListTag(T[:4])
        before = state(tag)
        with pytest.raises(exc, match=re.escape(message)):
            op(tag)
        assert state(tag) == before

    def test_pop_from_empty(self):
        with pytest.raises(IndexError, match="pop from empty list"):
            ListTag([], 3).pop()

    def test_slices_are_list_tags_of_the_same_element_type(self):
        tag = ListTag([StringTag("a"), StringTag("b"), StringTag("c")])
        part = tag[::2]
        assert type(part) is ListTag and part.element_tag_id == 8
        assert part.py_list == [tag[0], tag[2]] and part[0] is tag[0]
        empty = ListTag([], 6)[1:]
        assert (type(empty), empty.element_tag_id) == (ListTag, 6)

    def test_a_slice_is_independent_of_its_source(self):
        tag = ints(1, 2, 3)
        part = tag[:]
        part.append(IntTag(4))
        assert len(tag) == 3

    def test_iteration_sees_the_list_as_it_changes(self):
        tag = ints(1, 2)
        seen = []
        for element in tag:
            seen.append(element)
            if len(tag) < 4:
                tag.append(IntTag(len(tag) + 1))
        assert seen == [IntTag(1), IntTag(2), IntTag(3), IntTag(4)]

    def test_index_that_mutates_the_list_cannot_break_the_element_rule(self):
        tag = ListTag()

        class Sneaky:
            def __index__(self):
                tag.append(ByteTag(1))  # fixes the element type to ByteTag
                return 0

        with pytest.raises(TypeError, match="ListTag holds ByteTag elements, got IntTag"):
            tag[Sneaky():Sneaky()] = [IntTag(1)]
        assert (tag.py_list, tag.element_tag_id) == ([ByteTag(1), ByteTag(1)], 1)

    def test_slice_bounds_that_replace_the_contents_give_a_consistent_slice(self):
        tag = ints(1, 2)

        class Reinit:
            def __index__(self):
                tag.__init__([ByteTag(5)])
                return 0

        part = tag[Reinit():]
        assert (part.py_list, part.element_tag_id) == ([ByteTag(5)], 1)
        del tag[Reinit():]
        assert (len(tag), tag.element_tag_id) == (0, 1)

    def test_sequence_protocol_is_visible_to_c_code(self):
        import operator

        tag = ints(1, 2, 3)
        assert isinstance(tag, collections.abc.MutableSequence)
        assert operator.getitem(tag, -1) == IntTag(3)
        assert tuple(tag) == (IntTag(1), IntTag(2), IntTag(3))
        assert [*tag] == tag.py_list


class TestProperties:
    def test_py_list_is_a_shallow_copy(self):
        tag = ints(1, 2)
        plain = tag.py_list
        assert type(plain) is list and plain == [IntTag(1), IntTag(2)] and plain[0] is tag[0]
        plain.append(5)
        assert len(tag) == 2 and tag.py_list is not tag.py_list

    def test_py_data_goes_through_py_list(self):
        class Shown(ListTag):
            @property
            def py_list(self):
                return ["overridden"]

        assert ints(1).py_data == [IntTag(1)]
        assert Shown([IntTag(1)]).py_data == ["overridden"]

    def test_docstrings(self):
        assert ListTag.py_list.__doc__ == (
            "A python list representation of the class.\n"
            "The returned list is a shallow copy of the class, meaning changes will not mirror the instance.\n"
            "Use the public API to modify the internal data."
        )
        assert ListTag.py_data.__doc__.startswith("A python representation of the class.")

    def test_element_tag_id_is_read_only(self):
        with pytest.raises(AttributeError):
            ListTag().element_tag_id = 3

    def test_repr_and_str(self):
        tag = ListTag([ListTag([ByteTag(1)]), ListTag()])
        assert repr(tag) == "ListTag([ListTag([ByteTag(1)]), ListTag([])])"
        assert str(tag) == "[ListTag([ByteTag(1)]), ListTag([])]"
        assert repr(CyListTag([IntTag(5)])) == "CyListTag([IntTag(5)])"

        class Inventory(ListTag):
            pass

        assert repr(Inventory()) == "Inventory([])"


class TestEquality:
    EQUAL = [
        pytest.param(ints(1, 2), ints(1, 2), True, id="same"),
        pytest.param(ints(1, 2), ints(2, 1), False, id="order"),
        pytest.param(ints(1), ints(1, 1), False, id="length"),
        pytest.param(ListTag(), ListTag([], 3), True, id="empty-typed-and-untyped"),
        pytest.param(CyListTag([IntTag(1)]), ListTag([IntTag(1)]), True, id="native-and-python-class"),
        pytest.param(ListTag([ListTag([ByteTag(1)])]), ListTag([ListTag([ByteTag(1)])]), True, id="nested"),
        pytest.param(ListTag([ListTag([ByteTag(1)])]), ListTag([ListTag([ByteTag(2)])]), False,
                     id="nested-differs"),
    ]

    @pytest.mark.parametrize("a, b, equal", EQUAL)
    def test_list_tags_compare_their_elements(self, a, b, equal):
        assert (a == b, b == a, a != b) == (equal, equal, not equal)

    @pytest.mark.parametrize(
        "other, equal",
        [
            pytest.param([IntTag(1)], True, id="plain-list"),
            pytest.param([IntTag(2)], False, id="plain-list-differs"),
            pytest.param((IntTag(1),), False, id="tuple"),
            pytest.param(IntTag(1), False, id="other-tag"),
        ],
    )
    def test_legacy_comparison_with_other_objects_warns_then_compares_plain_values(self, other, equal):
        tag = ints(1)
        with pytest.warns(FutureWarning, match=re.escape(FUTURE)):
            assert (tag == other) is equal
        with pytest.warns(FutureWarning, match=re.escape(FUTURE)):
            assert (tag != other) is (not equal)

    def test_legacy_warning_turned_into_an_error_propagates(self):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("error", FutureWarning)
            with pytest.raises(FutureWarning):
                ListTag() == []  # noqa: B015

    def test_without_legacy_mode_other_objects_are_not_equal(self):
        out = run_under_major(
            """
            from quorin_nbt._list import ListTag, CyListTag
            from quorin_nbt._int import IntTag
            a = ListTag([IntTag(1)])
            print(a == [IntTag(1)], a != [IntTag(1)], ListTag() == [], a == IntTag(1))
            print(a.__eq__([IntTag(1)]) is NotImplemented, a.__ne__(()) is NotImplemented)
            print(a == ListTag([IntTag(1)]), a == CyListTag([IntTag(2)]), a != ListTag([IntTag(1)]))
            """,
            3,
        )
        assert out.split() == ["False", "True", "False", "False", "True", "True", "True", "False", "False"]


class TestCopies:
    @pytest.mark.parametrize(
        "tag",
        [
            pytest.param(ints(1, 2), id="ints"),
            pytest.param(ListTag(), id="empty"),
            pytest.param(ListTag([], 10), id="empty-typed"),
            pytest.param(ListTag([ListTag([], 4), ListTag([LongTag(1)])]), id="nested"),
        ],
    )
    @pytest.mark.parametrize(
        "duplicate",
        [
            pytest.param(copy.copy, id="copy"),
            pytest.param(copy.deepcopy, id="deepcopy"),
            pytest.param(lambda t: pickle.loads(pickle.dumps(t)), id="pickle"),
        ],
    )
    def test_copies_keep_class_elements_and_element_type(self, tag, duplicate):
        twin = duplicate(tag)
        assert twin is not tag and type(twin) is type(tag)
        assert twin == tag and twin.element_tag_id == tag.element_tag_id
        assert [e.element_tag_id for e in twin if isinstance(e, CyListTag)] == [
            e.element_tag_id for e in tag if isinstance(e, CyListTag)
        ]
        before = state(tag)
        twin.clear()
        assert state(tag) == before

    def test_shallow_copy_shares_elements_deep_copy_does_not(self):
        inner = ListTag([ByteTag(1)])
        tag = ListTag([inner])
        assert copy.copy(tag)[0] is inner
        deep = copy.deepcopy(tag)
        assert deep[0] is not inner and deep[0] == inner
        assert copy.deepcopy(tag, memo={})[0] is not inner
        assert tag.__deepcopy__(memo={}) == tag and tag.__deepcopy__() == tag

    def test_subclasses_copy_and_pickle_as_themselves(self):
        tag = Inventory([IntTag(1)])
        for twin in (copy.copy(tag), copy.deepcopy(tag), pickle.loads(pickle.dumps(tag))):
            assert type(twin) is Inventory and twin == tag

    def test_reduce_hands_out_a_copy_of_the_elements(self):
        tag = ints(1)
        cls, (items, tag_id) = tag.__reduce__()
        assert (cls, items, tag_id) == (ListTag, [IntTag(1)], 3)
        items.append(5)
        assert len(tag) == 1


class Inventory(ListTag):
    pass


class LoudInt(IntTag):
    def to_snbt(self, indent=None, indent_chr=None):
        return "loud"


class TestSnbt:
    COMPACT = [
        pytest.param(ListTag(), "[]", id="empty"),
        pytest.param(ListTag([], 3), "[]", id="empty-typed"),
        pytest.param(ListTag([ByteTag(1), ByteTag(-2)]), "[1b, -2b]", id="bytes"),
        pytest.param(ListTag([ShortTag(1)]), "[1s]", id="shorts"),
        pytest.param(ints(1, 2), "[1, 2]", id="ints"),
        pytest.param(ListTag([LongTag(5)]), "[5l]", id="longs"),
        pytest.param(ListTag([FloatTag(1.5), FloatTag(2)]), "[1.5f, 2.0f]", id="floats"),
        pytest.param(ListTag([StringTag("a"), StringTag("b c")]), '["a", "b c"]', id="strings"),
        pytest.param(ListTag([ListTag([ByteTag(1)]), ListTag()]), "[[1b], []]", id="nested-lists"),
        pytest.param(ListTag([CompoundTag({"a": IntTag(1)}), CompoundTag()]), "[{a: 1}, {}]", id="compounds"),
        pytest.param(ListTag([IntArrayTag([1, 2]), IntArrayTag()]), "[[I; 1, 2], [I;]]", id="int-arrays"),
        pytest.param(ListTag([LoudInt(1), IntTag(2)]), "[loud, 2]", id="python-override"),
    ]

    @pytest.mark.parametrize("tag, text", COMPACT)
    def test_compact(self, tag, text):
        assert tag.to_snbt() == text

    PRETTY = [
        pytest.param(ListTag(), 2, None, "[]", id="empty"),
        pytest.param(ListTag([ByteTag(1), ByteTag(2)]), 2, None, "[\n  1b,\n  2b\n]", id="bytes"),
        pytest.param(ListTag([ByteTag(1)]), "\t", None, "[\n\t1b\n]", id="str-unit"),
        pytest.param(ListTag([ByteTag(1), ByteTag(2)]), 1, "-", "[\n-1b,\n-2b\n]", id="indent-chr"),
        pytest.param(ListTag([ByteTag(1), ByteTag(2)]), 0, None, "[\n1b,\n2b\n]", id="empty-unit"),
        pytest.param(ListTag([ListTag([IntTag(1)]), ListTag()]), 2, None, "[\n  [\n    1\n  ],\n  []\n]",
                     id="nested-lists"),
        pytest.param(ListTag([CompoundTag({"a": IntTag(1)}), CompoundTag()]), 2, None,
                     '[\n  {\n    "a": 1\n  },\n  {}\n]', id="compounds"),
        pytest.param(CompoundTag({"l": ints(1, 2), "e": ListTag()}), 2, None,
                     '{\n  "e": [],\n  "l": [\n    1,\n    2\n  ]\n}', id="inside-a-compound"),
        pytest.param(ListTag([ListTag([ListTag([StringTag("x")])])]), 1, None, '[\n [\n  [\n   "x"\n  ]\n ]\n]',
                     id="three-levels"),
    ]

    @pytest.mark.parametrize("tag, indent, indent_chr, text", PRETTY)
    def test_indented(self, tag, indent, indent_chr, text):
        assert tag.to_snbt(indent=indent, indent_chr=indent_chr) == text

    READ_BACK = [
        pytest.param(ints(1, -2), id="ints"),
        pytest.param(ListTag([StringTag("a b"), StringTag('say "hi"\\')]), id="strings"),
        pytest.param(ListTag([ListTag([ByteTag(1)]), ListTag()]), id="nested-lists"),
        pytest.param(ListTag([CompoundTag({"k": ListTag([DoubleTag(0.5)])}), CompoundTag()]), id="compounds"),
        pytest.param(ListTag([LongArrayTag([1, 2]), LongArrayTag()]), id="long-arrays"),
    ]

    @pytest.mark.parametrize("tag", READ_BACK)
    @pytest.mark.parametrize("indent", [None, 2], ids=["compact", "indented"])
    def test_printed_text_reads_back(self, tag, indent):
        from quorin_nbt._textload import from_snbt

        back = from_snbt(tag.to_snbt(indent=indent))
        assert type(back) is ListTag and back == tag and back.element_tag_id == tag.element_tag_id

    def test_a_python_override_of_the_list_is_used_by_its_parent(self):
        class Quiet(ListTag):
            def to_snbt(self, indent=None, indent_chr=None):
                return "quiet"

        assert ListTag([Quiet(), ListTag()]).to_snbt() == "[quiet, []]"

    def test_child_that_resizes_the_list_while_printing_fails_cleanly(self):
        tag = ListTag()

        class Shrinking(IntTag):
            def to_snbt(self, indent=None, indent_chr=None):
                tag.clear()
                return "0"

        tag.extend([Shrinking(1), Shrinking(2)])
        with pytest.raises(RuntimeError, match="ListTag changed size during SNBT output"):
            tag.to_snbt()


def le32(value, little_endian):
    return struct.pack("<i" if little_endian else ">i", value)


def list_payload(element_id, count, body, little_endian):
    return bytes([element_id]) + le32(count, little_endian) + body


# (tag, payload as a function of the byte order)
BINARY = [
    pytest.param(lambda: ListTag(), lambda le: list_payload(0, 0, b"", le), id="empty"),
    pytest.param(lambda: ListTag([], 10), lambda le: list_payload(10, 0, b"", le), id="empty-typed"),
    pytest.param(lambda: ListTag([ByteTag(1), ByteTag(-1)]), lambda le: list_payload(1, 2, b"\x01\xff", le),
                 id="bytes"),
    pytest.param(lambda: ints(1, -2), lambda le: list_payload(3, 2, le32(1, le) + le32(-2, le), le), id="ints"),
    pytest.param(lambda: ListTag([DoubleTag(1.5)]),
                 lambda le: list_payload(6, 1, struct.pack("<d" if le else ">d", 1.5), le), id="doubles"),
    pytest.param(lambda: ListTag([StringTag("hi")]),
                 lambda le: list_payload(8, 1, struct.pack("<H" if le else ">H", 2) + b"hi", le), id="strings"),
    pytest.param(lambda: ListTag([ListTag([ShortTag(7)]), ListTag([], 8)]),
                 lambda le: list_payload(
                     9, 2, list_payload(2, 1, struct.pack("<h" if le else ">h", 7), le) + list_payload(8, 0, b"", le),
                     le),
                 id="nested-lists"),
    pytest.param(lambda: ListTag([CompoundTag(), CompoundTag({"a": ByteTag(1)})]),
                 lambda le: list_payload(10, 2, b"\x00" + b"\x01" + struct.pack("<H" if le else ">H", 1) + b"a\x01\x00",
                                         le),
                 id="compounds"),
    pytest.param(lambda: ListTag([LongArrayTag([1])]),
                 lambda le: list_payload(12, 1, le32(1, le) + struct.pack("<q" if le else ">q", 1), le),
                 id="long-arrays"),
]


class TestBinary:
    @pytest.mark.parametrize("make, payload", BINARY)
    def test_written_bytes(self, make, payload, little_endian):
        data = make().to_nbt(compressed=False, little_endian=little_endian)
        assert data == b"\x09\x00\x00" + payload(little_endian)

    @pytest.mark.parametrize("make, payload", BINARY)
    def test_read_back_byte_for_byte(self, make, payload, little_endian):
        data = b"\x09\x00\x00" + payload(little_endian)
        tag = load(data, compressed=False, little_endian=little_endian).tag
        assert type(tag) is ListTag and tag == make()
        assert tag.element_tag_id == make().element_tag_id
        assert tag.to_nbt(compressed=False, little_endian=little_endian) == data

    def test_nested_lists_read_as_list_tags(self):
        data = ListTag([ListTag([ListTag([], 3)])]).to_nbt(compressed=False)
        tag = load(data, compressed=False).tag
        assert type(tag[0]) is ListTag and type(tag[0][0]) is ListTag
        assert tag[0][0].element_tag_id == 3

    def test_elements_are_read_with_the_callers_decoder(self, little_endian):
        tag = ListTag([ListTag([StringTag("a")]), ListTag([CompoundTag({"k": StringTag("b")})])])
        data = tag.to_nbt(compressed=False, little_endian=little_endian)
        back = load(data, compressed=False, little_endian=little_endian,
                    string_decoder=lambda raw: raw.decode().upper()).tag
        assert back == ListTag([ListTag([StringTag("A")]), ListTag([CompoundTag({"K": StringTag("B")})])])

    def test_a_failing_child_write_propagates(self):
        text = StringTag("x" * 70000)
        with pytest.raises(OverflowError):
            ListTag([StringTag("a"), text]).to_nbt(compressed=False)

    def test_encoder_that_resizes_the_list_while_writing_fails_cleanly(self):
        tag = ListTag([StringTag("a"), StringTag("b")])
        calls = []

        def encoder(text):
            calls.append(text)
            if len(calls) == 2:  # the root name, then the first element
                tag.clear()
            return text.encode()

        with pytest.raises(RuntimeError, match="ListTag changed size during writing"):
            tag.to_nbt(compressed=False, string_encoder=encoder)

    def test_an_element_smuggled_into_the_list_is_refused_not_trusted(self):
        tag = ints(1)
        inner = next(r for r in gc.get_referents(tag) if type(r) is list)
        inner.append(ByteTag(2))
        inner.append(5)
        message = "ListTag holds IntTag elements, got ByteTag"
        with pytest.raises(TypeError, match=message):
            tag.to_nbt(compressed=False)
        with pytest.raises(TypeError, match=message):
            tag.to_snbt()
        with pytest.raises(TypeError, match=message):
            tag.to_snbt(indent=1)
        del inner[1]
        with pytest.raises(TypeError, match=re.escape(NOT_A_TAG.format("int"))):
            tag.to_nbt(compressed=False)


def read(payload, little_endian=False):
    return load(b"\x09\x00\x00" + payload, compressed=False, little_endian=little_endian).tag


class TestReader:
    HOSTILE = [
        pytest.param(b"\x01" + le32(-1, False), "list length -1 is negative", id="negative-count"),
        pytest.param(b"\x00" + le32(5, False) + b"\x00" * 8, "list of 5 elements has element type 0 (TAG_End)",
                     id="end-elements"),
        pytest.param(b"\x0d" + le32(0, False), "list element type 13 at byte 3 is not a tag type (0 to 12)",
                     id="id-too-large"),
        pytest.param(b"\xff" + le32(0, False), "list element type -1 at byte 3 is not a tag type (0 to 12)",
                     id="id-negative"),
        pytest.param(b"\x01" + le32(2**31 - 1, False) + b"abc",
                     "list of 2147483647 elements of type 1 needs at least 2147483647 bytes, only 3 left",
                     id="huge-count"),
        pytest.param(b"\x0a" + le32(2**31 - 1, False),
                     "list of 2147483647 elements of type 10 needs at least 2147483647 bytes, only 0 left",
                     id="huge-compound-count"),
        pytest.param(b"\x03" + le32(2, False) + le32(1, False),
                     "list of 2 elements of type 3 needs at least 8 bytes, only 4 left", id="short-ints"),
        pytest.param(b"\x09" + le32(2, False) + b"\x00" * 9,
                     "list of 2 elements of type 9 needs at least 10 bytes, only 9 left", id="short-lists"),
        pytest.param(b"\x08" + le32(1, False) + b"\x00\x05ab", "unexpected end of data at byte 10: needed 5 more",
                     id="truncated-string"),
        pytest.param(b"\x01" + le32(0, False)[:2], "unexpected end of data at byte 4: needed 4 more",
                     id="truncated-count"),
    ]

    @pytest.mark.parametrize("payload, message", HOSTILE)
    def test_malformed_payloads_raise_load_errors(self, payload, message):
        with pytest.raises(NBTLoadError, match=re.escape(message)):
            read(payload)

    @staticmethod
    def nested(levels, little_endian=False):
        return (b"\x09" + le32(1, little_endian)) * (levels - 1) + b"\x00" + le32(0, little_endian)

    def test_nesting_limit(self, little_endian):
        tag = read(self.nested(512, little_endian), little_endian)
        for _ in range(511):
            tag = tag[0]
        assert (len(tag), tag.element_tag_id) == (0, 0)
        with pytest.raises(NBTLoadError, match="NBT data is nested deeper than 512 levels"):
            read(self.nested(513, little_endian), little_endian)

    def test_depth_is_released_after_each_list(self):
        # 600 sibling lists each one level deep never reach the limit.
        siblings = b"\x09" + le32(600, False) + (b"\x00" + le32(0, False)) * 600
        assert len(read(siblings)) == 600
        # A failure deep inside does not leave the depth raised for the next load.
        with pytest.raises(NBTLoadError):
            read(self.nested(513))
        assert len(read(siblings)) == 600


DEEP = 100_000


def deep_list(levels=DEEP):
    tag = ListTag()
    for _ in range(levels):
        tag = ListTag([tag])
    return tag


@pytest.fixture(scope="module")
def deep():
    return deep_list()


class TestRecursion:
    @pytest.mark.parametrize(
        "operation",
        [
            pytest.param(repr, id="repr"),
            pytest.param(str, id="str"),
            pytest.param(lambda t: t == deep_list(), id="eq"),
            pytest.param(lambda t: t.to_snbt(), id="to_snbt"),
            pytest.param(lambda t: t.to_snbt(indent=1), id="to_snbt-indented"),
            pytest.param(lambda t: t.to_nbt(compressed=False), id="to_nbt"),
            pytest.param(copy.deepcopy, id="deepcopy"),
        ],
    )
    def test_deep_trees_raise_recursion_error(self, deep, operation):
        with pytest.raises(RecursionError):
            operation(deep)

    def test_deep_tree_deallocates(self):
        tag = deep_list(300_000)
        del tag
        gc.collect()

    def test_self_containing_list(self):
        tag = ListTag()
        tag.append(tag)
        assert tag.element_tag_id == 9
        assert repr(tag) == "ListTag([ListTag([...])])"
        assert tag == tag
        with pytest.raises(RecursionError):
            tag.to_nbt(compressed=False)
        with pytest.raises(RecursionError):
            tag.to_snbt()
        ref = weakref.ref(tag)
        del tag
        gc.collect()
        assert ref() is None


def test_cyclic_garbage_through_a_compound_is_collected():
    outer = ListTag([CompoundTag()])
    outer[0]["back"] = ListTag([outer])
    ref = weakref.ref(outer)
    del outer
    gc.collect()
    assert ref() is None


def _make_list_steal():
    from quorin_nbt import _list

    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(_list.__capi__["make_list_steal"], b"PyObject *(PyObject *, int)")
    fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(address)
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]

    def make(items, tag_id):
        incref(items)  # the entry consumes one reference
        return fn(items, tag_id)

    return make


make_list_steal = _make_list_steal()


@pytest.mark.parametrize("items, tag_id", [
    pytest.param([IntTag(1), IntTag(2)], 3, id="ints"),
    pytest.param([IntTag(1)], 0, id="type-from-first-element"),
    pytest.param([], 0, id="empty"),
    pytest.param([], 5, id="empty-typed"),
    pytest.param([IntTag(1), ByteTag(2)], 0, id="mixed"),
    pytest.param([IntTag(1)], 1, id="wrong-id"),
    pytest.param([IntTag(1)], 13, id="id-out-of-range"),
])
def test_make_list_steal_builds_or_fails_as_create(items, tag_id):
    try:
        expected = ListTag.create(list(items), tag_id)
    except (TypeError, ValueError) as e:
        with pytest.raises(type(e), match=re.escape(str(e))):
            make_list_steal(list(items), tag_id)
    else:
        tag = make_list_steal(list(items), tag_id)
        assert type(tag) is ListTag and tag == expected and tag.element_tag_id == expected.element_tag_id
