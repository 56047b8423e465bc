"""Deep copies of tag trees made in one native pass.

A memo that is not an exact dict sends every tag through its own __deepcopy__ one
Python call at a time, so `Memo()` gives the reference result the native pass must
agree with: the same values and classes, and the same sharing of tags, leaves included.
"""

from __future__ import annotations

import copy
import copyreg
import gc
import pickle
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
    LongTag,
    NamedTag,
    ShortTag,
    StringTag,
    load,
    read,
)
from quorin_nbt._array import AbstractBaseArrayTag
from quorin_nbt._value import AbstractBaseTag
from test_array import DAMAGE
from test_corpus import params, plain_bytes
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


def first_appearance(objs):
    """Each object as the index of its first appearance: equal lists mean the same aliasing."""
    first: dict[int, int] = {}
    return [first.setdefault(id(o), len(first)) for o in objs]


def sharing(tag, kinds=AbstractBaseTag):
    """The tree's tags (of `kinds`) as indexes of first appearance."""
    return first_appearance(t for t in walk(tag) if isinstance(t, kinds))


def same_tree(a, b):
    return a == b and [type(t) for t in walk(a)] == [type(t) for t in walk(b)] and sharing(a) == sharing(b)


def objects(obj):
    """Every container and tag reachable from obj through plain containers and tags."""
    if isinstance(obj, (str, int, float)):
        return
    yield obj
    if isinstance(obj, dict):
        children = obj.values()
    elif isinstance(obj, (list, tuple, CyListTag)):
        children = obj
    elif isinstance(obj, CyCompoundTag):
        children = obj.py_dict.values()
    elif isinstance(obj, NamedTag):
        children = [obj.tag]
    else:
        children = ()
    for child in children:
        yield from objects(child)


def aliasing(obj):
    """objects(obj) as indexes of first appearance, and their classes."""
    found = list(objects(obj))
    return list(zip(first_appearance(found), map(type, found)))


def loaded(tag):
    """`tag` as the loader gives it back: a small int comes as the loader's shared tag."""
    return load(NamedTag(CompoundTag(v=tag)).to_nbt(compressed=False), compressed=False).tag["v"]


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

    @pytest.mark.parametrize("name, little_endian, header", params("round-trip"))
    def test_real_files(self, data_dir, name, little_endian, header):
        data = plain_bytes(data_dir, name, header)
        named = load(data, compressed=False, little_endian=little_endian)
        assert copy.deepcopy(named.tag).to_nbt(compressed=False, little_endian=little_endian, name=named.name) == data
        dup = copy.deepcopy(named)
        assert dup.to_nbt(compressed=False, little_endian=little_endian) == data  # == is false where a NaN is
        tags, dup_tags = list(walk(named.tag)), list(walk(dup.tag))
        assert [type(t) for t in dup_tags] == [type(t) for t in tags]
        assert first_appearance(dup_tags) == first_appearance(tags)
        assert not {id(t) for t in dup_tags} & {id(t) for t in tags}
        for tag in dup_tags:  # every container of the copy changed: the original is not
            if isinstance(tag, CyCompoundTag):
                tag["__copy_probe__"] = ByteTag(1)
            elif isinstance(tag, CyListTag):
                tag.clear()
        assert named.to_nbt(compressed=False, little_endian=little_endian) == data


# Tags one tree holds twice, each made by a call so that nothing else references them
# (the loader's shared small ints excepted: its cache holds them too).
TWICE = [
    pytest.param(lambda: CompoundTag(z=ByteTag(0)), id="compound"),
    pytest.param(lambda: ListTag([IntTag(1)]), id="list"),
    pytest.param(lambda: IntArrayTag([1, 2]), id="int-array"),
    pytest.param(lambda: StringTag("twice"), id="string"),
    pytest.param(lambda: IntTag(70000), id="int"),
    pytest.param(lambda: ByteTag(3), id="byte"),
    pytest.param(lambda: LongTag(-5), id="long"),
    pytest.param(lambda: DoubleTag(0.5), id="double"),
    pytest.param(lambda: loaded(IntTag(7)), id="shared-small-int"),
    pytest.param(lambda: loaded(ShortTag(-1)), id="shared-small-short"),
    pytest.param(lambda: loaded(ByteTag(1)), id="shared-byte"),
]

# (hold the tag twice in a new tree, reach both places in a tree)
HOLDERS = [
    pytest.param(lambda t: ListTag([t, t]), lambda c: (c[0], c[1]), id="list"),
    pytest.param(lambda t: CompoundTag(a=t, b=t), lambda c: (c["a"], c["b"]), id="compound"),
    pytest.param(lambda t: CompoundTag(a=t, deeper=ListTag([CompoundTag(b=t)])),
                 lambda c: (c["a"], c["deeper"][0]["b"]), id="far-apart"),
]


class TestSharing:
    @pytest.mark.parametrize("make", TWICE)
    @pytest.mark.parametrize("hold, reach", HOLDERS)
    def test_a_tag_held_twice_is_one_new_tag_twice(self, make, hold, reach):
        tree = hold(make())
        original = reach(tree)[0]
        first, second = reach(copy.deepcopy(tree))
        assert first is second and first is not original
        assert first == original and type(first) is type(original)
        assert same_tree(copy.deepcopy(tree), copy.deepcopy(tree, Memo()))

    # Trees whose shared tag nothing outside them references: held by its parents alone,
    # twice, so it is not a child only its parent references, though no caller holds it.
    @pytest.mark.parametrize(
        "make, reach",
        [
            pytest.param(lambda: ListTag([CompoundTag(a=IntTag(1))] * 2), lambda c: (c[0], c[1]), id="list-compound"),
            pytest.param(lambda: ListTag([ListTag([IntTag(1)])] * 2), lambda c: (c[0], c[1]), id="list-list"),
            pytest.param(lambda: ListTag([IntArrayTag([1, 2])] * 2), lambda c: (c[0], c[1]), id="list-array"),
            pytest.param(lambda: ListTag([StringTag("s")] * 2), lambda c: (c[0], c[1]), id="list-string"),
            pytest.param(lambda: CompoundTag(dict.fromkeys("ab", CompoundTag(x=ByteTag(2)))),
                         lambda c: (c["a"], c["b"]), id="compound-compound"),
        ],
    )  # fmt: skip
    def test_a_tag_only_its_two_parents_hold_is_one_new_tag_twice(self, make, reach):
        tree = make()
        dup = copy.deepcopy(tree)
        first, second = reach(dup)
        assert first is second
        assert first is not reach(tree)[0] and first == reach(tree)[0]

    def test_a_loaded_tree_keeps_its_small_ints_shared_as_new_tags(self):
        tree = loaded(CompoundTag(a=IntTag(5), b=ListTag([IntTag(5), IntTag(5)]), c=ByteTag(1), d=ByteTag(1)))
        assert tree["a"] is tree["b"][0] is tree["b"][1] and tree["c"] is tree["d"]  # the loader's shared tags
        held = tree["a"]
        memo: dict = {}
        dup = copy.deepcopy(tree, memo)
        assert dup["a"] is dup["b"][0] is dup["b"][1] and dup["c"] is dup["d"]
        assert dup["a"] is not tree["a"] and dup["c"] is not tree["c"]
        # held by the caller, so in the memo (whether the shared ByteTag(1) is depends on
        # what else in the process holds that one object)
        assert memo[id(held)] is dup["a"]
        assert sharing(dup) == sharing(tree)

    def test_a_loaded_tree_keeps_its_shared_texts_shared_as_new_tags(self):
        tree = loaded(
            CompoundTag(
                a=StringTag("stone"),
                b=ListTag([StringTag("stone")] * 2),
                c=StringTag("dirt"),
                d=CompoundTag(e=StringTag("dirt")),
            )
        )
        assert tree["a"] is tree["b"][0] is tree["b"][1] and tree["c"] is tree["d"]["e"]  # the loader's shared tags
        held = tree["a"]
        memo: dict = {}
        dup = copy.deepcopy(tree, memo)
        assert dup["a"] is dup["b"][0] is dup["b"][1] and dup["c"] is dup["d"]["e"]
        assert dup["a"] is not tree["a"] and dup["c"] is not tree["c"] and dup == tree
        assert memo[id(held)] is dup["a"]  # held by the caller, so in the memo
        assert sharing(dup) == sharing(tree)
        assert same_tree(dup, copy.deepcopy(tree, Memo()))

    def test_a_shared_text_held_elsewhere_is_in_the_memo(self):
        data = NamedTag(CompoundTag(a=StringTag("both"), b=StringTag("both"))).to_nbt(compressed=False)
        tree, other = load(data, compressed=False).tag, load(data, compressed=False).tag
        assert tree["a"] is other["a"]
        memo: dict = {}
        dup = copy.deepcopy(tree, memo)
        assert memo[id(tree["a"])] is dup["a"] is dup["b"]  # `other` holds it: someone may ask for its copy


class TestNestedInALargerCopy:
    """copy.deepcopy of plain structures holding tags keeps every sharing the per-tag
    protocol keeps: the native pass and the structure's own copy share one memo."""

    @staticmethod
    def structures():
        def tree_and_parts():
            leaf, text, inner = IntTag(70000), StringTag("s"), CompoundTag(z=ByteTag(0))
            return CompoundTag(leaf=leaf, text=text, inner=inner, again=ListTag([inner])), leaf, text, inner

        def tree_twice():
            tree = tree_and_parts()[0]
            return {"a": tree, "b": tree}

        def leaf_before_its_tree():
            tree, leaf, text, _ = tree_and_parts()
            return [leaf, tree, text]

        def leaf_after_its_tree():
            tree, leaf, text, inner = tree_and_parts()
            return (tree, {"leaf": leaf, "inner": inner}, [text])

        def leaf_in_two_trees():
            leaf = StringTag("both")
            return [CompoundTag(x=leaf), ListTag([leaf]), leaf]

        def small_ints():
            small = loaded(IntTag(3))
            return {"tree": CompoundTag(a=small, b=ListTag([small])), "alone": small, "list": [small]}

        def named_and_its_tree():
            tree, leaf, _, _ = tree_and_parts()
            return {"named": NamedTag(tree, "n"), "tree": tree, "leaf": leaf}

        return [tree_twice, leaf_before_its_tree, leaf_after_its_tree, leaf_in_two_trees, small_ints,
                named_and_its_tree]

    @pytest.mark.parametrize("make", [pytest.param(f, id=f.__name__) for f in structures()])
    def test_sharing_as_the_per_tag_protocol_keeps_it(self, make):
        plain = make()
        native, reference = copy.deepcopy(plain), copy.deepcopy(plain, Memo())
        assert native == plain == reference
        assert aliasing(native) == aliasing(reference) == aliasing(plain)
        assert not {id(o) for o in objects(native)} & {id(o) for o in objects(plain)}



class TestMemo:
    def test_caller_memo_holds_what_the_caller_holds(self):
        tree = sample_tree()
        held = tree["c"]
        memo: dict = {}
        dup = copy.deepcopy(tree, memo)
        assert memo[id(held)] is dup["c"]
        assert copy.deepcopy(held, memo) is dup["c"]
        assert sum(kept is held for kept in memo[id(memo)]) == 1  # kept alive once, as copy.deepcopy keeps it

    def test_caller_held_leaves_are_in_the_memo(self):
        text, number = StringTag("held"), IntTag(70000)
        tree = CompoundTag(t=text, n=ListTag([number]))
        memo: dict = {}
        dup = copy.deepcopy(tree, memo)
        assert memo[id(text)] is dup["t"] and memo[id(number)] is dup["n"][0]
        assert copy.deepcopy(text, memo) is dup["t"]
        assert sum(kept is text for kept in memo[id(memo)]) == 1

    def test_tags_only_the_tree_holds_stay_out_of_the_memo(self):
        # A loaded record, whose small ints are the loader's shared tags (its cache holds
        # them too), and a string the tree holds twice: no one else can ask for their
        # copies, so the memo gets the record, its root and what the caller holds. The
        # shared small ints are in it when anything else in the process holds one.
        twice = StringTag("twice")
        items = ListTag([CompoundTag(n=IntTag(i % 7), s=StringTag(str(i)), big=LongTag(2**40 + i)) for i in range(300)])
        named = load(NamedTag(CompoundTag(items=items)).to_nbt(compressed=False), compressed=False)
        named.tag["again"] = ListTag([twice, twice])
        del twice
        held = named.tag["items"][5]
        memo: dict = {}
        dup = copy.deepcopy(named, memo)
        small = {id(entry["n"]): copied["n"] for entry, copied in zip(named.tag["items"], dup.tag["items"])}
        assert set(memo) - set(small) == {id(memo), id(named), id(named.tag), id(held)}
        assert memo[id(held)] is dup.tag["items"][5]
        assert all(memo[key] is small[key] for key in set(memo) & set(small))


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


class Annotated(NamedTag):
    """A record class of its own: copied through its pickled form, as before."""

    calls = 0

    def __getstate__(self):
        type(self).calls += 1
        return super().__getstate__()


class NotATag(IntTag):
    def __deepcopy__(self, memo=None):
        return 5


class TestNamedTag:
    def test_a_copy_holds_a_copy_of_the_tree_under_the_name_and_format(self):
        named = read(NamedTag(sample_tree(), "root é").to_nbt())
        assert named.format is not None
        memo: dict = {}
        dup = copy.deepcopy(named, memo)
        assert type(dup) is NamedTag and dup == named and (dup.name, dup.format) == (named.name, named.format)
        assert dup.tag is not named.tag and same_tree(dup.tag, copy.deepcopy(named.tag, Memo()))
        assert memo[id(named)] is dup and memo[id(named.tag)] is dup.tag
        assert sum(kept is named for kept in memo[id(memo)]) == 1

    @pytest.mark.parametrize(
        "make",
        [pytest.param(lambda: NamedTag(sample_tree(), "n"), id="record"),
         pytest.param(lambda: read(NamedTag(ListTag([IntTag(1)]), "").to_nbt()), id="with-format"),
         pytest.param(lambda: NamedTag.__new__(NamedTag), id="empty"),
         pytest.param(lambda: NamedTag(StringTag("leaf"), "leaf"), id="leaf-root")],
    )
    def test_agrees_with_the_pickled_form(self, make):
        named = make()
        for dup in (copy.deepcopy(named), named.__deepcopy__(), named.__deepcopy__(memo={}),
                    copy.deepcopy(named, Memo())):
            back = pickle.loads(pickle.dumps(named))
            assert type(dup) is NamedTag and (dup.name, dup.tag, dup.format) == (back.name, back.tag, back.format)
            assert dup.tag is None or dup.tag is not named.tag

    def test_a_subclass_copies_through_its_pickled_form(self):
        sub = Annotated(CompoundTag(a=IntTag(1)), "s")
        sub.note = ["x"]
        Annotated.calls = 0
        dup = copy.deepcopy(sub)
        assert Annotated.calls == 1 and type(dup) is Annotated
        assert dup == sub and dup.note == ["x"] and dup.note is not sub.note and dup.tag is not sub.tag

    def test_a_changed_pickling_is_honoured(self, monkeypatch):
        named = NamedTag(IntTag(1), "x")
        monkeypatch.setattr(NamedTag, "__getstate__", lambda self: ("patched", IntTag(2)))
        assert copy.deepcopy(named) == NamedTag(IntTag(2), "patched")
        monkeypatch.undo()
        assert copy.deepcopy(named) == named

    def test_a_reducer_registered_with_copyreg_is_used(self, monkeypatch):
        monkeypatch.setitem(copyreg.dispatch_table, NamedTag, lambda nt: (NamedTag, (StringTag("r"), "reduced")))
        assert copy.deepcopy(NamedTag(IntTag(1), "x")) == NamedTag(StringTag("r"), "reduced")

    def test_a_root_whose_copy_is_not_a_tag_is_refused_as_its_state_was(self):
        with pytest.raises(TypeError) as native:
            copy.deepcopy(NamedTag(NotATag(1)))
        with pytest.raises(TypeError) as reference:
            copy.deepcopy(Annotated(NotATag(1)))
        assert str(native.value) == str(reference.value)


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

    @pytest.mark.parametrize("memo", [dict, Memo], ids=["native", "per-tag"])
    def test_python_code_run_for_a_child_finds_the_tags_copied_before_it(self, memo):
        shared = StringTag("s")
        key = id(shared)
        found = []

        class Peek(IntTag):
            def __deepcopy__(self, memo=None):
                found.append(memo.get(key))
                return IntTag(int(self))

        tree = CompoundTag(a=shared, b=ListTag([shared]), p=Peek(1))
        del shared  # only the tree holds it
        dup = copy.deepcopy(tree, memo())
        assert found == [dup["a"]] and dup["a"] is dup["b"][0]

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
    @pytest.mark.parametrize("named", [False, True], ids=["tag", "named"])
    def test_deeper_than_python_frames_would_allow(self, named):
        depth = 512  # the deepest a loaded document can be
        tree = leaf = CompoundTag()
        for i in range(depth - 1):
            tree = CompoundTag(a=tree) if i % 2 else ListTag([tree])
        dup = copy.deepcopy(NamedTag(tree)).tag if named else copy.deepcopy(tree)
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
