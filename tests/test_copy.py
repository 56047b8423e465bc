"""Deep copies of tag trees made in one native pass.

A memo that is not an exact dict sends every tag through its own __deepcopy__ one
Python call at a time, so `Memo()` gives the reference result the native pass must
agree with: the same values and classes, and the same sharing of mutable tags.
"""

from __future__ import annotations

import copy
import gc
import re
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given

from quorin_nbt import (
    ByteTag,
    CompoundTag,
    CyCompoundTag,
    CyListTag,
    DoubleTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    StringTag,
    load,
)
from quorin_nbt._array import AbstractBaseArrayTag
from test_array import DAMAGE
from test_roundtrip import PROPERTY, trees


class Memo(dict):
    """A memo the native pass leaves alone."""


MUTABLE = (CyCompoundTag, CyListTag, AbstractBaseArrayTag)


def walk(tag):
    yield tag
    if isinstance(tag, CyCompoundTag):
        for child in tag.py_dict.values():
            yield from walk(child)
    elif isinstance(tag, CyListTag):
        for child in tag:
            yield from walk(child)


def sharing(tag):
    """The tree's mutable tags as indexes of first appearance: equal lists mean the same aliasing."""
    first: dict[int, int] = {}
    return [first.setdefault(id(t), len(first)) for t in walk(tag) if isinstance(t, MUTABLE)]


def same_tree(a, b):
    return a == b and [type(t) for t in walk(a)] == [type(t) for t in walk(b)] and sharing(a) == sharing(b)


class SubCompound(CompoundTag):
    pass


class SubList(ListTag):
    pass


class CountingInt(IntTag):
    calls = 0

    def __deepcopy__(self, memo=None):
        type(self).calls += 1
        return CountingInt(int(self) + 1)  # visibly its own copy


def sample_tree():
    shared = ListTag([IntTag(1), IntTag(2)])
    return CompoundTag(
        a=shared,
        b=CompoundTag(again=shared, arr=LongArrayTag([1, -(2**63)]), text=StringTag("é")),
        c=ListTag([CompoundTag(x=ByteTag(5)), CompoundTag(y=DoubleTag(0.5))]),
        d=IntArrayTag([]),
    )


class TestAgreesWithThePerTagProtocol:
    @PROPERTY
    @given(trees())
    def test_random_trees(self, tree):
        for root in (CompoundTag(r=tree, twin=tree), ListTag([tree, tree])):
            assert same_tree(copy.deepcopy(root), copy.deepcopy(root, Memo()))

    @pytest.mark.parametrize("cls", [CompoundTag, CyCompoundTag, SubCompound])
    def test_classes_of_the_root(self, cls):
        tree = cls(sample_tree())
        for dup in (copy.deepcopy(tree), tree.__deepcopy__(), tree.__deepcopy__(memo={})):
            assert type(dup) is cls and same_tree(dup, copy.deepcopy(tree, Memo()))

    @pytest.mark.parametrize("cls", [ListTag, CyListTag, SubList])
    def test_list_roots_keep_their_element_type(self, cls):
        for tree in (cls([IntTag(3)]), cls([], 8)):
            dup = copy.deepcopy(tree)
            assert type(dup) is cls and dup == tree and dup.element_tag_id == tree.element_tag_id


class TestCopiesAreIndependent:
    def test_no_tag_is_shared_with_the_original(self):
        tree = sample_tree()
        dup = copy.deepcopy(tree)
        assert dup == tree
        assert not {id(t) for t in walk(tree)} & {id(t) for t in walk(dup)}
        assert sharing(dup) == sharing(tree)  # the list held twice is one list in the copy
        assert dup["a"] is dup["b"]["again"]

    def test_arrays_are_copied(self):
        tree = sample_tree()
        dup = copy.deepcopy(tree)
        dup["b"]["arr"][0] = 7
        assert tree["b"]["arr"].np_array.tolist() == [1, -(2**63)]
        assert dup["b"]["arr"].np_array.dtype == np.int64 and dup["d"].np_array.dtype == np.int32

    @pytest.mark.parametrize("damage, detail", DAMAGE)
    def test_an_array_changed_in_place_copies_as_its_constructor_makes_it(self, damage, detail):
        tag = IntArrayTag([1, 2])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # numpy deprecates these setters
            damage(tag.np_array)
        tree = CompoundTag(a=tag)

        def outcome(memo):
            try:
                arr = copy.deepcopy(tree, memo)["a"].np_array
            except ValueError as e:
                return "refused", str(e)
            return arr.dtype, arr.tolist()

        assert outcome({}) == outcome(Memo())

    def test_loaded_tree(self):
        data = CompoundTag(x=ListTag([CompoundTag(n=IntTag(i)) for i in range(50)])).to_nbt(compressed=False)
        tree = load(data, compressed=False).tag
        dup = copy.deepcopy(tree)
        assert dup == tree and dup.to_nbt(compressed=False) == data


class TestMemo:
    def test_caller_memo_holds_what_the_caller_holds(self):
        tree = sample_tree()
        held = tree["c"]
        memo: dict = {}
        dup = copy.deepcopy(tree, memo)
        assert memo[id(held)] is dup["c"]
        assert copy.deepcopy(held, memo) is dup["c"]
        assert sum(kept is held for kept in memo[id(memo)]) == 1  # kept alive once, as copy.deepcopy keeps it

    def test_preseeded_entries_are_used(self):
        leaf, inner = IntTag(1), CompoundTag(z=ByteTag(0))
        stand_in_leaf, stand_in_inner = IntTag(9), CompoundTag()
        tree = CompoundTag(leaf=leaf, inner=inner, other=ListTag([inner]))
        memo = {id(leaf): stand_in_leaf, id(inner): stand_in_inner}
        dup = copy.deepcopy(tree, memo)
        assert dup["leaf"] is stand_in_leaf and dup["inner"] is stand_in_inner
        assert dup["other"][0] is stand_in_inner

    @pytest.mark.parametrize(
        "tree",
        [pytest.param(lambda leaf: CompoundTag(a=leaf), id="compound"),
         pytest.param(lambda leaf: ListTag([leaf]), id="list")],
    )
    def test_a_preseeded_non_tag_is_refused_by_the_constructor(self, tree):
        leaf = IntTag(1)
        root = tree(leaf)
        with pytest.raises(TypeError) as native:
            copy.deepcopy(root, {id(leaf): 5})
        with pytest.raises(TypeError) as reference:
            copy.deepcopy(root, Memo({id(leaf): 5}))
        assert str(native.value) == str(reference.value)


    def test_the_copy_sets_off_no_collection_of_itself(self):
        tree = CompoundTag(items=ListTag([CompoundTag(n=IntTag(i)) for i in range(5000)]))
        started = []

        def note(phase, info):
            if phase == "start":
                started.append(info["generation"])

        gc.collect()
        gc.callbacks.append(note)
        try:
            dup = copy.deepcopy(tree)
        finally:
            gc.callbacks.remove(note)
        assert started == [] and dup == tree


class TestPythonCodeDuringTheCopy:
    def test_subclass_children_use_their_own_deepcopy(self):
        CountingInt.calls = 0
        tree = CompoundTag(a=CountingInt(1), b=ListTag([CountingInt(2)]), c=SubCompound(d=IntTag(4)))
        dup = copy.deepcopy(tree)
        assert CountingInt.calls == 2 and dup["a"] == CountingInt(2) and dup["b"][0] == CountingInt(3)
        assert type(dup["c"]) is SubCompound and dup["c"] == tree["c"]

    def test_a_class_given_another_deepcopy_is_honoured(self, monkeypatch):
        tree = CompoundTag(a=IntTag(1), b=ListTag([StringTag("s")]))
        copy.deepcopy(tree)  # the unpatched classes are seen first
        monkeypatch.setattr(IntTag, "__deepcopy__", lambda self, memo=None: IntTag(int(self) * 10), raising=False)
        monkeypatch.setattr(StringTag, "__deepcopy__", lambda self, memo=None: StringTag("patched"), raising=False)
        dup = copy.deepcopy(tree)
        assert dup == CompoundTag(a=IntTag(10), b=ListTag([StringTag("patched")]))
        monkeypatch.undo()
        assert copy.deepcopy(tree) == tree

    def test_a_deepcopy_given_to_either_compound_class_is_honoured(self, monkeypatch):
        tree = ListTag([CompoundTag(a=IntTag(1)), CyCompoundTag(b=IntTag(2))])
        assert copy.deepcopy(tree) == tree  # both classes are seen unchanged first
        monkeypatch.setattr(CompoundTag, "__deepcopy__", lambda self, memo=None: CompoundTag(p=IntTag(0)))
        dup = copy.deepcopy(tree)
        assert dup[0] == CompoundTag(p=IntTag(0)) and dup[1] == CyCompoundTag(b=IntTag(2))
        monkeypatch.undo()
        assert copy.deepcopy(tree)[0] == CompoundTag(a=IntTag(1))
        monkeypatch.setattr(CyCompoundTag, "__deepcopy__", lambda self, memo=None: CyCompoundTag(q=IntTag(0)))
        dup = copy.deepcopy(tree)
        assert dup[0] == CyCompoundTag(q=IntTag(0)) and dup[1] == CyCompoundTag(q=IntTag(0))  # inherited
        monkeypatch.undo()
        assert copy.deepcopy(tree) == tree

    def test_a_compound_changed_while_copied(self):
        tree = CompoundTag()

        class Meddler(IntTag):
            def __deepcopy__(self, memo=None):
                tree.pop("z", None)
                return IntTag(int(self))

        tree.update(a=Meddler(1), z=IntTag(2))
        message = "dictionary changed size during iteration"
        with pytest.raises(RuntimeError, match=re.escape(message)):
            copy.deepcopy(tree)

    @pytest.mark.parametrize("change", ["shrink", "grow"])
    def test_a_list_changed_while_copied(self, change):
        def make():
            lst = ListTag()

            class Meddler(IntTag):
                def __deepcopy__(self, memo=None):
                    if change == "shrink":
                        del lst[1:]
                    elif len(lst) < 4:
                        lst.append(IntTag(len(lst)))
                    return IntTag(int(self))

            lst.extend([Meddler(0), IntTag(1), IntTag(2)])
            return lst

        native, reference = copy.deepcopy(make()), copy.deepcopy(make(), Memo())
        assert native == reference


class TestDepth:
    def test_deeper_than_python_frames_would_allow(self):
        depth = 512  # the deepest a loaded document can be
        tree = leaf = CompoundTag()
        for i in range(depth - 1):
            tree = CompoundTag(a=tree) if i % 2 else ListTag([tree])
        dup = copy.deepcopy(tree)
        node = dup
        for _ in range(depth - 1):
            node = node["a"] if isinstance(node, CyCompoundTag) else node[0]
        assert node == leaf and node is not leaf

    def test_a_list_holding_itself(self):
        lst = ListTag([ListTag()])
        lst.append(lst)
        with pytest.raises(RecursionError):
            copy.deepcopy(lst)
        lst.pop()

    def test_far_deeper_than_the_recursion_limit(self):
        tree = CompoundTag()  # beyond the interpreter's C recursion limit too (10,000 levels on 3.13)
        for _ in range(sys.getrecursionlimit() * 20):
            tree = CompoundTag(a=tree)
        with pytest.raises(RecursionError):
            copy.deepcopy(tree)
