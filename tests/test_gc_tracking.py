"""The cyclic collector and container tags: a list or compound of the package's own
classes whose children are all leaves (which the collector ignores) is left untracked by
whatever builds it, and its own list or dict is left untracked while the tag alone holds
it (the tag's traverse stands in for it); storing a child the collector tracks tracks the
tag, handing the held list or dict out tracks both. Untracking must never hide a cycle:
every cycle made through any path is freed by gc.collect()."""

from __future__ import annotations

import copy
import gc
import pickle
import sys
import warnings
import weakref

import pytest

import quorin_nbt as nbt
from quorin_nbt import (
    ByteTag,
    CompoundTag,
    IntTag,
    ListTag,
    NamedTag,
    Path,
    StringTag,
    from_json,
    from_snbt,
    load,
    to_json,
)
from quorin_nbt._compound import CyCompoundTag
from quorin_nbt._list import CyListTag

SNBT = (
    "{leaves: {a: 1b, s: \"x\", arr: [I; 1, 2]}, nested: {inner: {b: 2s}}, numbers: [1, 2, 3],"
    " compounds: [{c: 1}, {d: [1L]}], lists: [[1f], []], strings: [\"p\", \"q\"], empty: {}, none: []}"
)


def sample() -> CompoundTag:
    tag = from_snbt(SNBT)
    assert isinstance(tag, CompoundTag)
    return tag


def held(tag: CyCompoundTag | CyListTag) -> object:
    """The tag's own dict or list, as the collector sees it."""
    (inner,) = [r for r in gc.get_referents(tag) if isinstance(r, (dict, list))]
    return inner


def containers(tag: object) -> list[CyCompoundTag | CyListTag]:
    """Every container of the tree, read without iterating a list tag (which tracks it)."""
    out: list[CyCompoundTag | CyListTag] = []
    stack = [tag]
    while stack:
        x = stack.pop()
        if isinstance(x, (CyCompoundTag, CyListTag)):
            out.append(x)
            inner = held(x)
            stack.extend(inner.values() if isinstance(inner, dict) else inner)
    return out


def assert_settled(tree: object) -> None:
    """Leaf-only containers untracked, the others tracked, and no dict or list of theirs."""
    seen = containers(tree)
    assert seen
    for tag in seen:
        inner = held(tag)
        children = inner.values() if isinstance(inner, dict) else inner
        holds_containers = any(isinstance(c, (CyCompoundTag, CyListTag)) for c in children)
        assert gc.is_tracked(tag) == holds_containers, tag
        assert not gc.is_tracked(inner), tag


def binary(tag: CompoundTag) -> bytes:
    return NamedTag(tag, "root").to_nbt(compressed=False)


BUILDERS = [
    pytest.param(lambda: load(binary(sample()), compressed=False).tag, id="load"),
    pytest.param(lambda: load(binary(sample()), compressed=False, little_endian=False).tag, id="load-big-endian"),
    pytest.param(lambda: nbt.load_array(binary(sample()) * 2, count=2, compressed=False)[1].tag, id="load_array"),
    pytest.param(sample, id="from_snbt"),
    pytest.param(lambda: from_snbt(sample().to_snbt(syntax="1.21.5"), syntax="1.21.5"), id="from_snbt-1.21.5"),
    pytest.param(lambda: from_json(to_json(sample(), typed=True)), id="from_json-typed"),
    pytest.param(lambda: copy.deepcopy(sample()), id="deepcopy"),
    pytest.param(lambda: copy.deepcopy(sample(), {}), id="deepcopy-memo"),
    pytest.param(lambda: pickle.loads(pickle.dumps(sample())), id="pickle"),
    pytest.param(lambda: nbt.view(binary(sample())).to_tag(), id="view-to_tag"),
    pytest.param(lambda: CompoundTag({k: v for k, v in held(sample()).items()}), id="CompoundTag(dict)"),
    pytest.param(lambda: CompoundTag(**held(sample())), id="CompoundTag(**kwargs)"),
    pytest.param(lambda: CompoundTag.fromkeys(["a", "b"], ByteTag(1)), id="fromkeys"),
    pytest.param(lambda: copy.copy(sample()["leaves"]), id="copy.copy-compound"),
    pytest.param(lambda: copy.copy(sample()["compounds"]), id="copy.copy-list"),
    pytest.param(lambda: ListTag([IntTag(1), IntTag(2)]), id="ListTag(list)"),
    pytest.param(lambda: ListTag(sample()["numbers"]), id="ListTag(ListTag)"),
    pytest.param(lambda: ListTag([CompoundTag(), CompoundTag(a=ByteTag(1))]), id="ListTag(compounds)"),
    pytest.param(lambda: ListTag.create([StringTag("a")], 8), id="ListTag.create"),
    pytest.param(lambda: sample()["numbers"][1:], id="slice"),
    pytest.param(lambda: sample()["numbers"][::2], id="extended-slice"),
    pytest.param(lambda: sample()["compounds"][:1], id="slice-of-compounds"),
    pytest.param(lambda: ListTag(), id="ListTag()"),
    pytest.param(lambda: CompoundTag(), id="CompoundTag()"),
]


@pytest.mark.parametrize("build", BUILDERS)
def test_builders_leave_leaf_only_containers_untracked(build):
    assert_settled(build())


def test_a_loaded_tree_is_tracked_where_it_holds_containers():
    root = load(binary(sample()), compressed=False).tag
    assert gc.is_tracked(root) and gc.is_tracked(root["compounds"]) and gc.is_tracked(root["lists"])
    assert not gc.is_tracked(root["leaves"]) and not gc.is_tracked(root["numbers"])
    assert not gc.is_tracked(root["compounds"][0]) and gc.is_tracked(root["compounds"][1])


@pytest.mark.parametrize("cls", [CompoundTag, ListTag])
def test_the_package_classes_take_attributes_and_weak_references(cls):
    tag = cls()
    assert not gc.is_tracked(tag)
    tag.note = "x"
    assert gc.is_tracked(tag)  # an attribute may close a cycle: the collector must see it
    assert tag.note == "x" and vars(tag) == {"note": "x"} and tag.__dict__ is vars(tag)
    vars(tag)["other"] = 1
    assert tag.other == 1
    del tag.note
    assert vars(tag) == {"other": 1}
    with pytest.raises(AttributeError):
        del tag.note
    del tag.__dict__  # as for any Python class: the instance is left an empty one
    assert vars(tag) == {}
    with pytest.raises(TypeError, match="__dict__ must be set to a dictionary"):
        tag.__dict__ = ["not", "a", "dict"]
    tag.__dict__ = {"replaced": 2}
    assert tag.replaced == 2
    assert weakref.ref(tag)() is tag
    assert len(tag) == 0  # the attributes are not the tag's contents


@pytest.mark.parametrize("cls", [CompoundTag, ListTag])
@pytest.mark.parametrize(
    "reach",
    [
        pytest.param(lambda t: t.__dict__, id="__dict__"),
        pytest.param(vars, id="vars"),
        pytest.param(lambda t: object.__getattribute__(t, "__dict__"), id="object.__getattribute__"),
        pytest.param(lambda t: type(t).__dict__["__dict__"].__get__(t), id="descriptor"),
        pytest.param(lambda t: setattr(t, "x", 1), id="setattr"),
        pytest.param(lambda t: delattr(t, "x") if hasattr(t, "x") else t.__delattr__("missing"), id="delattr"),
    ],
)
def test_every_way_to_the_attributes_tracks_the_tag(cls, reach):
    tag = cls()
    assert not gc.is_tracked(tag)
    try:
        reach(tag)
    except AttributeError:  # deleting a missing attribute still went through the hook
        pass
    assert gc.is_tracked(tag)


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="CPython 3.13 applies object.__setattr__ past a native tp_setattro: a way around the "
    "hook, as gc.get_referents is",
)
@pytest.mark.parametrize("cls", [CompoundTag, ListTag])
def test_no_setattr_of_a_base_class_goes_around_the_hook(cls):
    tag = cls()
    with pytest.raises(TypeError, match="can't apply this __setattr__"):
        object.__setattr__(tag, "x", tag)  # CPython refuses to skip a native class's own
    with pytest.raises(TypeError, match="can't apply this __delattr__"):
        object.__delattr__(tag, "x")
    assert vars(tag) == {}


@pytest.mark.parametrize("cls", [CompoundTag, ListTag])
def test_copies_and_pickles_of_a_tag_with_attributes_carry_none(cls):
    tag = cls()
    tag.note = "x"
    for copied in (copy.copy(tag), copy.deepcopy(tag), pickle.loads(pickle.dumps(tag))):
        assert type(copied) is cls and not gc.is_tracked(copied)
        assert vars(copied) == {}
    assert tag.note == "x"


@pytest.mark.parametrize("first", [None, CompoundTag], ids=["self", "class-then-self"])
def test_a_compound_given_attributes_while_it_was_loaded_stays_tracked(monkeypatch, first):
    # A replaced module attribute CompoundTag makes the loader's compounds; one that sets an
    # attribute closes a cycle the loader must not hide from the collector. An attribute
    # holding the class is met first as the native traverse's first visit is.
    from quorin_nbt import _compound

    made = []

    def with_attributes(value=()):
        tag = CompoundTag(value)
        if first is not None:
            tag.cls = first
        tag.me = tag
        made.append(weakref.ref(tag))
        return tag

    monkeypatch.setattr(_compound, "CompoundTag", with_attributes)
    root = load(binary(sample()), compressed=False).tag
    leaves = root["leaves"]
    assert leaves.me is leaves and gc.is_tracked(leaves)
    del root, leaves
    gc.collect()
    assert made and all(ref() is None for ref in made)


@pytest.mark.parametrize("base", [CompoundTag, ListTag])
@pytest.mark.parametrize("slots", [False, True], ids=["with-dict", "slots-only"])
def test_subclass_instances_stay_tracked(base, slots):
    namespace = {"__slots__": ()} if slots else {}
    sub = type("Sub", (base,), namespace)
    assert gc.is_tracked(sub())
    copied = copy.deepcopy(sub())
    assert gc.is_tracked(copied)


def test_a_subclass_kept_only_by_its_own_instance_is_freed():
    # The class is reachable from its instance: a cycle through the class the collector
    # sees only while the instance is tracked.
    sub = type("Sub", (CompoundTag,), {"__slots__": ()})
    sub.instance = sub(a=ByteTag(1))
    ref = weakref.ref(sub)
    del sub
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Cycles through every path that stores a child or hands the held list or dict out.
# Each maker takes an untracked container (a compound or a list of compounds) and closes
# a cycle through it by one path, returning nothing that keeps it alive.


class Attributes(CompoundTag):
    """A compound with an attribute dict."""


class Text(StringTag):
    """A leaf with an attribute dict: a GC object."""


def held_by_memo(tag, kind):
    """The tag's own dict or list, from the memo of a deep copy that copy.deepcopy makes."""

    class Memo(dict):
        pass

    memo = Memo()
    tag.__deepcopy__(memo)
    (inner,) = [x for x in memo[id(memo)] if type(x) is kind]
    return inner


def attribute_paths():
    """Cycles closed through an attribute of the tag itself."""

    def attribute(t):
        t.x = t

    def attribute_dict(t):
        t.__dict__["x"] = t

    def vars_update(t):
        vars(t).update(x=t)

    def object_getattribute(t):
        object.__getattribute__(t, "__dict__")["x"] = t

    def attribute_of_loaded_compound(t):
        child = load(binary(sample()), compressed=False).tag["leaves"]
        assert not gc.is_tracked(child)
        t.child = child
        child.parent = t

    def attribute_of_loaded_list(t):
        child = load(binary(sample()), compressed=False).tag["strings"]
        assert not gc.is_tracked(child)
        t.child = child
        child.parent = t

    return [attribute, attribute_dict, vars_update, object_getattribute, attribute_of_loaded_compound,
            attribute_of_loaded_list]


def self_compound_paths():
    def setitem(c):
        c["self"] = c

    def update(c):
        c.update(self=c)

    def setdefault(c):
        c.setdefault("self", c)

    def typed_setdefault(c):
        c.setdefault_compound("self", c)

    def reinit(c):
        CyCompoundTag.__init__(c, {"self": c})

    def reinit_kwargs(c):
        CyCompoundTag.__init__(c, me=c)

    def path_set(c):
        Path("self").set(c, c, create=True)

    def named_tag(c):
        named = NamedTag(c)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            named["self"] = c

    def parent_child(c):
        child = CompoundTag(x=ByteTag(1))
        c["child"] = child
        child["parent"] = c

    def through_attributes(c):
        holder = Attributes()
        holder.back = c
        c["holder"] = holder

    def through_leaf(c):
        leaf = Text("x")
        leaf.back = c
        c["leaf"] = leaf

    def reduced_dict(c):
        c.__reduce__()[1][0]["self"] = c

    def legacy_compare(c):
        grabbed = []

        class Grab:
            def __eq__(self, other):
                grabbed.append(other)
                return False

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            assert not c == Grab()  # noqa: SIM201 - the comparison is the path under test
        if grabbed and isinstance(grabbed[0], dict):
            grabbed[0]["self"] = c
        else:
            c["self"] = c  # not the legacy mode: an ordinary cycle

    def python_deepcopy(c):
        held_by_memo(c, dict)["self"] = c

    def copied_by_a_patched_init(c):
        grabbed = []

        def init(self, *args, **kwargs):
            grabbed.extend(args)
            CyCompoundTag.__init__(self, *args, **kwargs)

        CompoundTag.__init__ = init
        try:
            copy.copy(c)
        finally:
            del CompoundTag.__init__
        grabbed[0]["self"] = c

    return [setitem, update, setdefault, typed_setdefault, reinit, reinit_kwargs, path_set, named_tag,
            parent_child, through_attributes, through_leaf, reduced_dict, legacy_compare, python_deepcopy,
            copied_by_a_patched_init, *attribute_paths()]


def self_list_paths():
    def append(lst):
        lst.append(lst)

    def insert(lst):
        lst.insert(0, lst)

    def extend(lst):
        lst.extend([lst])

    def extend_tag(lst):
        lst.extend(ListTag([lst]))

    def iadd(lst):
        lst += [lst]

    def setitem(lst):
        lst.append(ListTag())
        lst[0] = lst

    def slice_assign(lst):
        lst[:] = [lst]

    def extended_slice_assign(lst):
        lst.extend([ListTag(), ListTag()])
        lst[::2] = [lst]

    def reinit(lst):
        CyListTag.__init__(lst, [lst])

    def path_set(lst):
        lst.append(ListTag())
        Path("[0]").set(lst, lst)

    def parent_child(lst):
        child = ListTag(element_tag_id=9)
        lst.append(child)
        child.append(lst)

    def iterator_list(lst):
        iter(lst).__reduce__()[1][0].append(lst)

    def reversed_list(lst):
        reversed(lst).__reduce__()[1][0].append(lst)

    def python_deepcopy(lst):
        held_by_memo(lst, list).append(lst)

    return [append, insert, extend, extend_tag, iadd, setitem, slice_assign, extended_slice_assign, reinit,
            path_set, parent_child, iterator_list, reversed_list, python_deepcopy, *attribute_paths()]


def leaf_list_paths():
    def through_leaf_append(lst):
        leaf = Text("x")
        leaf.back = lst
        lst.append(leaf)

    def through_leaf_slice(lst):
        leaf = Text("x")
        leaf.back = lst
        lst[0:0] = [leaf]

    def through_leaf_setitem(lst):
        leaf = Text("x")
        leaf.back = lst
        lst[0] = leaf

    def through_leaf_reinit(lst):
        leaf = Text("x")
        leaf.back = lst
        CyListTag.__init__(lst, [leaf])

    return [through_leaf_append, through_leaf_slice, through_leaf_setitem, through_leaf_reinit,
            *attribute_paths()]


def fresh_compounds():
    return {
        "constructed": lambda: CompoundTag(a=ByteTag(1)),
        "loaded": lambda: load(binary(sample()), compressed=False).tag["leaves"],
        "parsed": lambda: sample()["leaves"],
        "copied": lambda: copy.deepcopy(sample()["leaves"]),
    }


def cases(paths, sources):
    return [pytest.param(path, source, id=f"{path.__name__}-{name}") for path in paths
            for name, source in sources.items()]


def assert_cycle_freed(tag, make_cycle):
    assert not gc.is_tracked(tag)
    ref = weakref.ref(tag)
    make_cycle(tag)
    del tag
    gc.collect()
    assert ref() is None, "an untracked container hid a cycle from the collector"


@pytest.mark.parametrize(("make_cycle", "source"), cases(self_compound_paths(), fresh_compounds()))
def test_compound_cycles_are_freed(make_cycle, source):
    assert_cycle_freed(source(), make_cycle)


LIST_SOURCES = {
    "constructed": lambda: ListTag(element_tag_id=9),
    "empty-loaded": lambda: load(binary(sample()), compressed=False).tag["lists"][1],
    "parsed": lambda: sample()["none"],
}


@pytest.mark.parametrize(("make_cycle", "source"), cases(self_list_paths(), LIST_SOURCES))
def test_list_cycles_are_freed(make_cycle, source):
    assert_cycle_freed(source(), make_cycle)


LEAF_LIST_SOURCES = {
    "constructed": lambda: ListTag([StringTag("a")]),
    "loaded": lambda: load(binary(sample()), compressed=False).tag["strings"],
    "parsed": lambda: sample()["strings"],
    "sliced": lambda: sample()["strings"][:],
    "copied": lambda: copy.deepcopy(sample()["strings"]),
}


@pytest.mark.parametrize(("make_cycle", "source"), cases(leaf_list_paths(), LEAF_LIST_SOURCES))
def test_leaf_list_cycles_are_freed(make_cycle, source):
    assert_cycle_freed(source(), make_cycle)


def test_a_cycle_deep_in_a_loaded_tree_is_freed():
    root = load(binary(sample()), compressed=False).tag
    leaves = root["leaves"]
    assert not gc.is_tracked(leaves)
    ref = weakref.ref(root)
    leaves["root"] = root
    assert gc.is_tracked(leaves)
    del root, leaves
    gc.collect()
    assert ref() is None


def test_a_cycle_through_tracked_containers_with_untracked_dicts_is_freed():
    root = load(binary(sample()), compressed=False).tag
    assert gc.is_tracked(root) and not gc.is_tracked(held(root))
    assert gc.is_tracked(root["compounds"]) and not gc.is_tracked(held(root["compounds"]))
    ref = weakref.ref(root)
    root["nested"]["inner"]["up"] = root
    root["compounds"][0]["up"] = root
    del root
    gc.collect()
    assert ref() is None


def test_py_dict_of_a_compound_holding_containers_is_tracked():
    # The copy of an untracked dict is untracked; one holding containers must not be.
    root = load(binary(sample()), compressed=False).tag
    plain = root.py_dict
    assert gc.is_tracked(plain)
    leaf = Text("x")
    leaf.back = plain
    plain["leaves"]["leaf"] = leaf
    ref = weakref.ref(leaf)
    del root, plain, leaf
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(("path", "kind", "reinit"), [
    pytest.param("nested", dict, lambda t: CyCompoundTag.__init__(t, {}), id="compound"),
    pytest.param("compounds", list, lambda t: CyListTag.__init__(t, []), id="list"),
])
def test_a_dict_or_list_kept_past_its_tag_is_tracked(path, kind, reinit):
    tag = load(binary(sample()), compressed=False).tag[path]
    walk = nbt.walk(tag)
    next(walk)  # inside the container: the walk holds its dict or list
    (inner,) = [r for r in gc.get_referents(walk) if type(r) is kind]
    assert gc.is_tracked(tag) and not gc.is_tracked(inner)
    reinit(tag)  # the walk keeps the old one, which the tag no longer stands in for
    assert gc.is_tracked(inner)


@pytest.mark.parametrize("escape", [iter, reversed], ids=["iter", "reversed"])
def test_handing_a_list_out_tracks_it_with_its_list(escape):
    lst = ListTag([IntTag(1)])
    escape(lst)
    assert gc.is_tracked(lst) and gc.is_tracked(held(lst))


def test_copying_a_list_tag_into_another_does_not_track_the_source():
    source = ListTag([IntTag(1)])
    for use in (ListTag, lambda s: ListTag().extend(s), lambda s: ListTag().__setitem__(slice(None), s)):
        use(source)
    assert not gc.is_tracked(source)
