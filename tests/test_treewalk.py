"""walk, find_all and diff over tag trees: document order, paths, trees of any depth,
trees changed while they are walked, the fast predicate forms, and the differences
between two trees."""

from __future__ import annotations

import copy
import gc
import math
import struct

import pytest
from conftest import CORPUS

import quorin_nbt as nbt
from quorin_nbt import Difference, Path, diff, find_all, walk



def reference_walk(tag, path=()):
    """Document order, by recursion over the copies py_dict and py_list give."""
    yield path, tag
    if isinstance(tag, nbt.CyCompoundTag):
        for key, child in tag.py_dict.items():
            yield from reference_walk(child, (*path, key))
    elif isinstance(tag, nbt.CyListTag):
        for index, child in enumerate(tag.py_list):
            yield from reference_walk(child, (*path, index))


def pairs(tree):
    return [(tuple(path), tag) for path, tag in walk(tree)]


def expected_pairs(tree):
    return [(path, tag) for path, tag in reference_walk(tree)]


def same_pairs(got, want):
    """Equal paths and the very same tags, in the same order."""
    return [p for p, _ in got] == [p for p, _ in want] and all(a is b for (_, a), (_, b) in zip(got, want))


def sample_tree():
    return nbt.CompoundTag({
        "name": nbt.StringTag("Steve"),
        "pos": nbt.ListTag([nbt.DoubleTag(1.5), nbt.DoubleTag(64.0), nbt.DoubleTag(-3.25)]),
        "Inventory": nbt.ListTag([
            nbt.CompoundTag({"id": nbt.StringTag("minecraft:stone"), "Count": nbt.ByteTag(64)}),
            nbt.CompoundTag({"id": nbt.StringTag("minecraft:dirt"), "Count": nbt.ByteTag(3),
                             "tag": nbt.CompoundTag({"Damage": nbt.IntTag(5)})}),
        ]),
        "blocks": nbt.ByteArrayTag([1, 2, 3]),
        "empty": nbt.CompoundTag(),
        "nested": nbt.ListTag([nbt.ListTag([nbt.IntTag(1)]), nbt.ListTag([], nbt.ID_INT)]),
        "odd key": nbt.LongTag(2**40),
    })  # fmt: skip


TREES = {
    "sample": sample_tree,
    "leaf root": lambda: nbt.IntTag(7),
    "empty compound": nbt.CompoundTag,
    "empty list": nbt.ListTag,
    "array root": lambda: nbt.LongArrayTag([1, 2]),
    "list of lists": lambda: nbt.ListTag([nbt.ListTag([nbt.ListTag([nbt.ShortTag(i)])]) for i in range(3)]),
}


class TestWalk:
    @pytest.mark.parametrize("make", TREES.values(), ids=TREES.keys())
    def test_order_and_paths_match_the_reference_walk(self, make):
        tree = make()
        assert same_pairs(pairs(tree), expected_pairs(tree))

    def test_paths_are_path_instances_printed_as_data_paths(self):
        got = {str(path): tag for path, tag in walk(sample_tree())}
        assert list(got)[:6] == ["", "name", "pos", "pos[0]", "pos[1]", "pos[2]"]
        assert got["Inventory[1].tag.Damage"] == nbt.IntTag(5)
        assert '"odd key"' in got
        for path, _ in walk(sample_tree()):
            assert type(path) is Path
            assert hash(path) == hash(tuple(path)) and path == Path(tuple(path))

    def test_root_comes_first_with_the_empty_path(self):
        tree = sample_tree()
        path, tag = next(walk(tree))
        assert path == Path() and tag is tree

    def test_named_tag_is_walked_from_its_tag(self):
        tree = sample_tree()
        assert same_pairs(pairs(nbt.NamedTag(tree, "root")), expected_pairs(tree))

    def test_arrays_are_leaves(self):
        tree = nbt.CompoundTag({"a": nbt.IntArrayTag([1, 2, 3])})
        assert [str(p) for p, _ in walk(tree)] == ["", "a"]

    def test_subclasses_are_walked_as_their_native_class(self):
        class MyCompound(nbt.CompoundTag):
            pass

        class MyList(nbt.ListTag):
            pass

        tree = MyCompound({"l": MyList([nbt.IntTag(1)])})
        assert [str(p) for p, _ in walk(tree)] == ["", "l", "l[0]"]

    def test_kept_pairs_stay_as_given(self):
        """The pair tuple is reused only while nobody else holds it."""
        tree = sample_tree()
        kept = list(walk(tree))
        assert same_pairs([(tuple(p), t) for p, t in kept], expected_pairs(tree))

    @pytest.mark.parametrize("bad", [5, None, "text", {"a": 1}])
    def test_refuses_what_is_not_a_tag(self, bad):
        with pytest.raises(TypeError, match=r"walk\(\) expected a tag or a NamedTag"):
            walk(bad)

    def test_named_tag_without_a_tag_is_refused(self):
        with pytest.raises(TypeError, match="NoneType"):
            walk(nbt.NamedTag.__new__(nbt.NamedTag))


# Larger files add time to the pure-Python reference walk, not cases.
CORPUS_MAX_BYTES = 1 << 20


@pytest.fixture(scope="module")
def corpus_trees():
    """Every plain document of the corpus (up to CORPUS_MAX_BYTES) that reads whole."""
    trees = []
    for row in CORPUS.rows:
        path = CORPUS / row["file"]
        if row["description"].startswith("MALFORMED") or path.suffix in (".mca", ".mcr", ".snbt"):
            continue
        if int(row["size_bytes"]) > CORPUS_MAX_BYTES:
            continue
        try:
            roots = nbt.read_all(str(path))
        except Exception:
            continue
        trees += [(row["file"], root) for root in roots]
    if not trees:
        pytest.skip(f"no readable document in {CORPUS}")
    return trees


class TestCorpus:
    def test_walk_matches_the_reference_walk(self, corpus_trees):
        for name, root in corpus_trees:
            assert same_pairs(pairs(root), expected_pairs(root.tag)), name

    def test_find_all_picks_what_the_reference_walk_finds(self, corpus_trees):
        for name, root in corpus_trees:
            want = [(p, t) for p, t in reference_walk(root.tag) if isinstance(t, (nbt.StringTag, nbt.IntTag))]
            got = [(tuple(p), t) for p, t in find_all(root, (nbt.StringTag, nbt.IntTag))]
            assert same_pairs(got, want), name

    def test_a_copy_has_no_differences_and_a_change_is_found(self, corpus_trees):
        for name, root in corpus_trees:
            other = copy.deepcopy(root)
            assert diff(root, other) == [], name
            last_path, last = list(walk(other))[-1]
            if not last_path or not isinstance(last, nbt.AbstractBaseIntTag):
                continue
            parent = other.tag
            for step in last_path[:-1]:
                parent = parent[step]
            parent[last_path[-1]] = type(last)(0 if last.py_int else 1)
            assert [(d.kind, d.path) for d in diff(root, other)] == [("changed", last_path)], name


def chain(depth, leaf, make=nbt.CompoundTag):
    """A compound (or list) holding one child, `depth` levels down to `leaf`."""
    root = node = make()
    for _ in range(depth - 1):
        child = make()
        if isinstance(node, nbt.CyCompoundTag):
            node["a"] = child
        else:
            node.append(child)
        node = child
    if isinstance(node, nbt.CyCompoundTag):
        node["leaf"] = leaf
    else:
        node.append(leaf)
    return root


DEEP = 100_000


@pytest.mark.parametrize("make", [nbt.CompoundTag, nbt.ListTag], ids=["compounds", "lists"])
class TestDeepTrees:
    def test_find_all_reaches_the_bottom(self, make):
        leaf = nbt.IntTag(7)
        found = find_all(chain(DEEP, leaf, make), nbt.IntTag)
        assert len(found) == 1 and found[0][1] is leaf and len(found[0][0]) == DEEP

    def test_diff_reports_a_change_at_the_bottom(self, make):
        a, b = chain(DEEP, nbt.IntTag(1), make), chain(DEEP, nbt.IntTag(2), make)
        assert diff(a, chain(DEEP, nbt.IntTag(1), make)) == []
        (d,) = diff(a, b)
        assert d.kind == "changed" and len(d.path) == DEEP and (d.old, d.new) == (nbt.IntTag(1), nbt.IntTag(2))

    def test_walk_goes_deep_and_can_be_left_deep(self, make):
        # A path is a whole tuple, so a full walk of a chain costs depth squared: walked
        # whole past the interpreter's recursion limit, and part way down the deep chain.
        tree = chain(5_000, nbt.IntTag(7), make)
        assert len(list(walk(tree))) == 5_001
        it = walk(chain(DEEP, nbt.IntTag(7), make))
        for _ in range(2_000):
            path, _ = next(it)
        assert len(path) == 1_999
        del it


class TestCycles:
    """A tree built to hold itself is refused, not walked forever."""

    @staticmethod
    def cyclic(depth):
        top = chain(depth, nbt.IntTag(1))
        node = top
        while "a" in node:
            node = node["a"]
        node["a"] = top
        return top

    @pytest.mark.parametrize("depth", [1, 3, 700])
    def test_walk_find_all_and_diff_refuse_a_cycle(self, depth):
        tree = self.cyclic(depth)
        with pytest.raises(ValueError, match="contains itself"):
            list(walk(tree))
        with pytest.raises(ValueError, match="contains itself"):
            find_all(tree, nbt.IntTag)
        with pytest.raises(ValueError, match="contains itself"):
            diff(tree, self.cyclic(depth))

    def test_a_shared_subtree_is_walked_at_each_place(self):
        shared = nbt.CompoundTag({"x": nbt.IntTag(1)})
        tree = nbt.CompoundTag({"a": shared, "b": nbt.ListTag([shared])})
        assert [str(p) for p, _ in walk(tree)] == ["", "a", "a.x", "b", "b[0]", "b[0].x"]


class TestChangesDuringWalk:
    def test_compound_growing_while_walked_raises(self):
        tree = nbt.CompoundTag({"a": nbt.IntTag(1), "b": nbt.IntTag(2)})
        it = walk(tree)
        next(it), next(it)
        tree["c"] = nbt.IntTag(3)
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            next(it)
        with pytest.raises(StopIteration):  # an error ends the walk
            next(it)

    def test_list_shrinking_while_walked_raises(self):
        tree = nbt.CompoundTag({"l": nbt.ListTag([nbt.IntTag(i) for i in range(5)])})
        it = walk(tree)
        for _ in range(4):
            next(it)
        del tree["l"][0]
        with pytest.raises(RuntimeError, match="list changed size during iteration"):
            next(it)

    def test_compound_with_other_keys_of_the_same_size_raises(self):
        tree = nbt.CompoundTag({"a": nbt.IntTag(1), "b": nbt.IntTag(2)})
        it = walk(tree)
        next(it), next(it)
        del tree["a"], tree["b"]
        tree["c"], tree["d"] = nbt.IntTag(3), nbt.IntTag(4)
        with pytest.raises(RuntimeError):
            list(it)

    def test_replaced_and_dropped_children_are_never_stale(self):
        inner = nbt.ListTag([nbt.IntTag(i) for i in range(3)])
        tree = nbt.CompoundTag({"x": inner, "y": nbt.IntTag(9)})
        it = walk(tree)
        next(it), next(it)  # the root, then x: x is being walked now
        tree["x"] = nbt.IntTag(0)  # x leaves the tree, same size
        inner[1] = nbt.IntTag(5)  # a not yet walked element changes
        del tree, inner
        gc.collect()
        rest = [(str(p), t) for p, t in it]
        assert rest == [("x[0]", nbt.IntTag(0)), ("x[1]", nbt.IntTag(5)), ("x[2]", nbt.IntTag(2)),
                        ("y", nbt.IntTag(9))]  # fmt: skip

    def test_a_subtree_changed_before_it_is_reached_is_walked_as_changed(self):
        tree = nbt.CompoundTag({"a": nbt.IntTag(1), "b": nbt.CompoundTag()})
        it = walk(tree)
        next(it), next(it)
        tree["b"]["new"] = nbt.IntTag(2)
        assert [str(p) for p, _ in it] == ["b", "b.new"]

    def test_predicate_changing_the_tree_raises(self):
        tree = nbt.ListTag([nbt.IntTag(i) for i in range(3)])

        def grow(tag):
            if tag is not tree:
                tree.append(nbt.IntTag(9))
            return True

        with pytest.raises(RuntimeError, match="list changed size"):
            find_all(tree, grow)


class TestFindAll:
    @pytest.mark.parametrize(
        ("predicate", "paths"),
        [
            (nbt.StringTag, ["name", "Inventory[0].id", "Inventory[1].id"]),
            ((nbt.ByteTag, nbt.LongTag), ["Inventory[0].Count", "Inventory[1].Count", '"odd key"']),
            (nbt.AbstractBaseArrayTag, ["blocks"]),
            (nbt.CompoundTag, ["", "Inventory[0]", "Inventory[1]", "Inventory[1].tag", "empty"]),
            (nbt.ListTag, ["pos", "Inventory", "nested", "nested[0]", "nested[1]"]),
            (lambda t: isinstance(t, nbt.DoubleTag) and t.py_float < 0, ["pos[2]"]),
            (lambda t: isinstance(t, nbt.CompoundTag) and "Damage" in t, ["Inventory[1].tag"]),
            (lambda t: 0, []),
            ((), []),
        ],
        ids=["class", "tuple", "abstract class", "compounds", "lists", "callable", "callable-key", "falsy", "empty"],
    )
    def test_picks_in_document_order(self, predicate, paths):
        found = find_all(sample_tree(), predicate)
        assert [str(p) for p, _ in found] == paths
        assert all(type(p) is Path for p, _ in found)

    def test_the_tags_found_are_the_trees_own(self):
        tree = sample_tree()
        (path, tag), _ = find_all(tree, nbt.IntTag)
        assert tag is tree["Inventory"][1]["tag"]["Damage"] and path == ("Inventory", 1, "tag", "Damage")

    def test_callable_sees_every_tag_once_in_order(self):
        tree = sample_tree()
        seen = []
        find_all(tree, seen.append)
        assert same_pairs([((), t) for t in seen], [((), t) for _, t in reference_walk(tree)])

    def test_class_predicate_uses_the_real_class_tree(self):
        """No __instancecheck__ is asked: registering a virtual subclass changes nothing."""

        class Marker:
            pass

        import abc

        class Virtual(abc.ABC):
            @abc.abstractmethod
            def marker(self) -> None: ...

        Virtual.register(nbt.IntTag)
        assert isinstance(nbt.IntTag(1), Virtual)
        assert find_all(sample_tree(), Virtual) == []
        assert find_all(sample_tree(), Marker) == []

    def test_named_tag(self):
        found = find_all(nbt.NamedTag(sample_tree(), "x"), nbt.IntTag)
        assert [str(p) for p, _ in found] == ["Inventory[1].tag.Damage", "nested[0][0]"]

    def test_exceptions_of_the_predicate_propagate(self):
        class Stop(Exception):
            pass

        def refuse(tag):
            raise Stop

        with pytest.raises(Stop):
            find_all(sample_tree(), refuse)

    def test_truthiness_errors_propagate(self):
        class NoBool:
            def __bool__(self):
                raise ZeroDivisionError

        with pytest.raises(ZeroDivisionError):
            find_all(sample_tree(), lambda t: NoBool())

    @pytest.mark.parametrize(
        ("predicate", "message"),
        [
            ((nbt.IntTag, 5), "tuple must hold classes only, not int"),
            (5, "expected a class, a tuple of classes or a callable, got int"),
            ("IntTag", "got str"),
        ],
    )
    def test_refuses_other_predicates(self, predicate, message):
        with pytest.raises(TypeError, match=message):
            find_all(sample_tree(), predicate)

    def test_argument_count(self):
        with pytest.raises(TypeError, match=r"find_all\(\) takes exactly 2 arguments \(1 given\)"):
            find_all(sample_tree())


def float_bits(cls, bits):
    fmt = ">f" if cls is nbt.FloatTag else ">d"
    raw = bits.to_bytes(struct.calcsize(fmt), "big")
    return cls(struct.unpack(fmt, raw)[0])


Int, S, C, L = nbt.IntTag, nbt.StringTag, nbt.CompoundTag, nbt.ListTag

# (a, b, [(kind, path, old, new)]): old and new as their SNBT, None for none.
DIFF_CASES = {
    "equal": (sample_tree(), sample_tree(), []),
    "key order only": (C({"a": Int(1), "b": Int(2)}), C({"b": Int(2), "a": Int(1)}), []),
    "leaf root": (Int(1), Int(2), [("changed", "", "1", "2")]),
    "changed deep": (
        C({"a": C({"b": L([C({"c": S("x")})])})}),
        C({"a": C({"b": L([C({"c": S("y")})])})}),
        [("changed", "a.b[0].c", '"x"', '"y"')],
    ),
    "added and removed at depth, a's keys first": (
        C({"x": C({"keep": Int(1), "gone": Int(2)}), "y": Int(3)}),
        C({"new": Int(0), "x": C({"keep": Int(1), "more": Int(4)}), "y": Int(3)}),
        [("removed", "x.gone", "2", None), ("added", "x.more", None, "4"), ("added", "new", None, "0")],
    ),
    "list grows": (L([Int(1)]), L([Int(1), Int(2), Int(3)]), [("added", "[1]", None, "2"), ("added", "[2]", None, "3")]),
    "list shrinks": (L([Int(1), Int(2), Int(3)]), L([Int(9)]),
                     [("changed", "[0]", "1", "9"), ("removed", "[1]", "2", None), ("removed", "[2]", "3", None)]),
    "type change, same value": (C({"v": Int(1)}), C({"v": nbt.LongTag(1)}), [("changed", "v", "1", "1l")]),
    "compound becomes list": (C({"v": C({"a": Int(1)})}), C({"v": L([Int(1)])}), [("changed", "v", "{a: 1}", "[1]")]),
    "empty lists of two element types": (L([], nbt.ID_INT), L([], nbt.ID_STRING), [("changed", "", "[]", "[]")]),
    "lists of two element types": (L([Int(1), Int(2)]), L([S("1")]), [("changed", "", "[1, 2]", '["1"]')]),
    "list emptied, its element type gone": (L([C({"a": Int(1)})]), L([]), [("removed", "[0]", "{a: 1}", None)]),
    "empty list filled": (L([], nbt.ID_STRING), L([Int(1)]), [("added", "[0]", None, "1")]),
    "byte vs short": (C({"n": nbt.ByteTag(1)}), C({"n": nbt.ShortTag(1)}), [("changed", "n", "1b", "1s")]),
    "string": (C({"s": S("a")}), C({"s": S("a ")}), [("changed", "s", '"a"', '"a "')]),
    "array values": (nbt.IntArrayTag([1, 2]), nbt.IntArrayTag([1, 3]), [("changed", "", "[I; 1, 2]", "[I; 1, 3]")]),
    "array lengths": (nbt.ByteArrayTag([1]), nbt.ByteArrayTag([1, 0]), [("changed", "", "[B; 1b]", "[B; 1b, 0b]")]),
    "equal arrays": (nbt.LongArrayTag([5, -5]), nbt.LongArrayTag([5, -5]), []),
    "empty arrays": (nbt.ByteArrayTag([]), nbt.ByteArrayTag([]), []),
    "array types": (nbt.IntArrayTag([1]), nbt.LongArrayTag([1]), [("changed", "", "[I; 1]", "[L; 1l]")]),
}  # fmt: skip

FLOAT_CASES = {
    "same NaN": (float_bits(nbt.DoubleTag, 0x7FF8000000000000), float_bits(nbt.DoubleTag, 0x7FF8000000000000), False),
    "NaNs of two payloads": (float_bits(nbt.DoubleTag, 0x7FF8000000000001), float_bits(nbt.DoubleTag, 0x7FF8000000000002), True),
    "float NaNs": (float_bits(nbt.FloatTag, 0x7FC00000), float_bits(nbt.FloatTag, 0x7FC00000), False),
    "0.0 and -0.0": (nbt.DoubleTag(0.0), nbt.DoubleTag(-0.0), True),
    "float 0.0 and -0.0": (nbt.FloatTag(0.0), nbt.FloatTag(-0.0), True),
    "equal": (nbt.FloatTag(1.5), nbt.FloatTag(1.5), False),
    "float and double": (nbt.FloatTag(1.5), nbt.DoubleTag(1.5), True),
    "infinities": (nbt.DoubleTag(math.inf), nbt.DoubleTag(-math.inf), True),
}  # fmt: skip


def shown(tag):
    return None if tag is None else tag.to_snbt()


class TestDiff:
    @pytest.mark.parametrize(("a", "b", "want"), DIFF_CASES.values(), ids=DIFF_CASES.keys())
    def test_cases(self, a, b, want):
        got = diff(a, b)
        assert [(d.kind, str(d.path), shown(d.old), shown(d.new)) for d in got] == want
        assert all(type(d) is Difference and type(d.path) is Path for d in got)

    @pytest.mark.parametrize(("a", "b", "differ"), FLOAT_CASES.values(), ids=FLOAT_CASES.keys())
    def test_floats_compare_by_their_bits(self, a, b, differ):
        got = diff(C({"f": a}), C({"f": b}))
        assert got == ([Difference("changed", Path(("f",)), a, b)] if differ else [])

    def test_records_hold_the_trees_own_tags(self):
        a, b = sample_tree(), sample_tree()
        b["Inventory"][0]["Count"] = nbt.ByteTag(1)
        (d,) = diff(a, b)
        assert d.old is a["Inventory"][0]["Count"] and d.new is b["Inventory"][0]["Count"]
        assert d.path == Path(("Inventory", 0, "Count"))

    def test_a_change_of_type_is_one_record_for_the_whole_subtree(self):
        a = C({"v": C({"deep": C({"x": Int(1)})})})
        b = C({"v": L([C({"x": Int(2)})])})
        (d,) = diff(a, b)
        assert (d.kind, d.path, d.old, d.new) == ("changed", Path(("v",)), a["v"], b["v"])

    def test_the_same_tree_is_equal_to_itself(self):
        tree = C({"nan": float_bits(nbt.DoubleTag, 0x7FF8000000000000)})
        assert diff(tree, tree) == []

    def test_subclasses_compare_by_tag_type_and_value(self):
        class MyInt(nbt.IntTag):
            pass

        class MyCompound(nbt.CompoundTag):
            pass

        assert diff(C({"a": Int(1)}), MyCompound({"a": MyInt(1)})) == []

    @pytest.mark.parametrize(
        ("names", "renamed"),
        [(("Level", "Level"), None), (("Level", "Data"), ('"Level"', '"Data"')), (("", None), ('""', None))],
    )
    def test_named_tags_compare_names_first(self, names, renamed):
        a, b = nbt.NamedTag(C({"x": Int(1)})), nbt.NamedTag(C({"x": Int(2)}))
        a.name, b.name = names  # None: a root read in a form without names
        got = [(d.kind, str(d.path), shown(d.old), shown(d.new)) for d in diff(a, b)]
        want = [("renamed", "", *renamed)] if renamed else []
        assert got == [*want, ("changed", "x", "1", "2")]

    def test_a_named_tag_and_a_tag_compare_trees_only(self):
        assert diff(nbt.NamedTag(C({"x": Int(1)}), "name"), C({"x": Int(1)})) == []

    def test_difference_is_an_immutable_named_record(self):
        d = Difference("added", Path(("a",)), None, Int(1))
        assert d._fields == ("kind", "path", "old", "new")
        assert d == ("added", ("a",), None, Int(1))
        with pytest.raises(AttributeError):
            d.kind = "removed"  # type: ignore[misc]

    def test_the_trees_are_left_unchanged(self):
        a, b = sample_tree(), sample_tree()
        b["name"] = S("Alex")
        before = (a.to_snbt(), b.to_snbt())
        diff(a, b)
        assert (a.to_snbt(), b.to_snbt()) == before

    @pytest.mark.parametrize("bad", [(5, Int(1)), (Int(1), "x"), (None, None)])
    def test_refuses_what_is_not_a_tag(self, bad):
        with pytest.raises(TypeError, match=r"diff\(\) expected a tag or a NamedTag"):
            diff(*bad)

    def test_argument_count(self):
        with pytest.raises(TypeError, match=r"diff\(\) takes exactly 2 arguments \(3 given\)"):
            diff(Int(1), Int(1), Int(1))


def test_a_walk_asked_again_from_a_freed_tag_refuses():
    """A tag dropped by the walk may run code (__del__) that asks the walk again."""
    seen = []

    class Noisy(nbt.IntTag):
        def __del__(self):
            try:
                next(holder[0])
            except ValueError as e:
                seen.append(str(e))

    tree = nbt.CompoundTag({"a": Noisy(1), "b": nbt.IntTag(2), "c": nbt.IntTag(3)})
    holder = [walk(tree)]
    next(holder[0]), next(holder[0])  # the root, then a: only the walk holds it once replaced
    tree["a"] = nbt.IntTag(0)
    assert [str(p) for p, _ in holder[0]] == ["b", "c"]
    assert seen == ["walk() iterator already executing"]


def test_entries_put_behind_the_compounds_back_are_handled():
    """The dict a compound pickles with is its own: whatever lands there is walked and
    compared, never read as a tag it is not."""
    a, b = nbt.CompoundTag({"t": nbt.IntTag(1)}), nbt.CompoundTag({"t": nbt.IntTag(1)})
    entries_a, entries_b = a.__reduce__()[1][0], b.__reduce__()[1][0]
    entries_a[("odd", 1)], entries_b[("odd", 1)] = 5, 6
    entries_a["x"], entries_b["x"] = nbt.IntTag(1), "text"
    assert [tuple(p) for p, _ in walk(a)] == [(), ("t",), (("odd", 1),), ("x",)]
    assert [(d.kind, tuple(d.path)) for d in diff(a, b)] == [("changed", (("odd", 1),)), ("changed", ("x",))]

    class Clears:
        def __eq__(self, other):
            entries_a.clear()
            return True

        __hash__ = object.__hash__

    entries_a["e"], entries_b["e"] = Clears(), Clears()
    with pytest.raises(RuntimeError, match="changed size"):
        diff(a, b)
