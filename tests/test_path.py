"""Paths into tag trees: the syntax, its errors and round trip, and get, get_one, set,
delete and the containers' find / find_one."""

from __future__ import annotations

import copy
import pickle

import pytest
from hypothesis import given
from hypothesis import strategies as st

from quorin_nbt import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    ElementsMatching,
    EveryElement,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    Matching,
    NamedTag,
    Path,
    PathSyntaxError,
    ShortTag,
    StringTag,
    from_snbt,
)

PLAYER = """{
    Data: {
        Player: {
            Health: 20.0f,
            Inventory: [
                {Slot: 0b, id: "minecraft:stone", Count: 64b},
                {Slot: 3b, id: "minecraft:torch", Count: 5b, tag: {Damage: 2}},
                {Slot: 3b, id: "minecraft:dirt", Count: 1b}
            ],
            Pos: [1.0d, 64.0d, -3.5d]
        },
        Invulnerable: 1b,
        "key with spaces": {x: 1},
        Heights: [L; 10L, 20L, 30L],
        Light: [B; 1b, 2b, 3b],
        Ints: [I; 7, 8],
        Names: ["a", "b", "c", "d"],
        Empty: []
    },
    Level: {Sections: [{Y: 0b}, {Y: 1b}, {Y: 2b}]}
}"""


@pytest.fixture
def root() -> CompoundTag:
    tag = from_snbt(PLAYER)
    assert isinstance(tag, CompoundTag)
    return tag


def pattern(text: str) -> CompoundTag:
    tag = from_snbt(text)
    assert isinstance(tag, CompoundTag)
    return tag


# ---------------------------------------------------------------------------
# Syntax

PARSED = [
    ("", ()),
    ("Data.Player.Inventory[0].id", ("Data", "Player", "Inventory", 0, "id")),
    ("Level.Sections[-1]", ("Level", "Sections", -1)),
    ('"key with spaces".x', ("key with spaces", "x")),
    ("'single'", ("single",)),
    (r'"a\"b\\c"', ('a"b\\c',)),
    (r"'it\'s'", ("it's",)),
    ("""'say "hi"'""", ('say "hi"',)),
    ('""', ("",)),
    ("Items[]", ("Items", EveryElement())),
    ("Items[][0]", ("Items", EveryElement(), 0)),
    ("Inventory[{Slot: 3b}].Count", ("Inventory", ElementsMatching("{Slot:3b}"), "Count")),
    ("Data{Invulnerable:1b}", ("Data", Matching("{Invulnerable:1b}"))),
    ("{Health:20f}.x", (Matching("{Health:20f}"), "x")),
    ("{a:1}[0]", (Matching("{a:1}"), 0)),
    ("minecraft:stone.count", ("minecraft:stone", "count")),
    ("a-b+c/d!é", ("a-b+c/d!é",)),
    ("x[2147483647][-2147483648]", ("x", 2147483647, -2147483648)),
    ("a[0][1].b", ("a", 0, 1, "b")),
    ("[0].a", (0, "a")),
    ("[]", (EveryElement(),)),
    ("[{a:1}][-1]", (ElementsMatching("{a:1}"), -1)),
]


@pytest.mark.parametrize(("text", "steps"), PARSED)
def test_parses_every_form(text, steps):
    path = Path(text)
    assert path == Path(steps)
    assert tuple(path) == steps
    assert Path(str(path)) == path


PRINTED = [
    (("Data", "Player", "Inventory", 0, "id"), "Data.Player.Inventory[0].id"),
    (("Inventory", ElementsMatching("{ Slot : 3b }"), "Count"), "Inventory[{Slot:3b}].Count"),
    (("Data", Matching('{Tags:["a b"]}')), 'Data{Tags:["a b"]}'),
    ((Matching("{Health:20f}"), "x"), "{Health:20.0f}.x"),
    (("Items", EveryElement()), "Items[]"),
    (("key with spaces", "a.b", "", 'q"'), r'"key with spaces"."a.b"."".' + '"q\\""'),
    (("minecraft:stone",), "minecraft:stone"),
    ((), ""),
]


@pytest.mark.parametrize(("steps", "text"), PRINTED)
def test_prints_in_the_same_syntax(steps, text):
    assert str(Path(steps)) == text
    assert repr(Path(steps)) == f"Path({text!r})"


BAD = [
    ("a..b", 2, "expected a key"),
    (".a", 0, "expected a key"),
    ("[0", 2, "expected ']'"),
    ("{a:1}{b:1}", 5, "expected '.', '[' or the end"),
    ("a.", 2, "expected a key, found the end"),
    ("a[", 2, "expected an index"),
    ("a[x]", 2, "expected an index"),
    ("a[1", 3, "expected ']'"),
    ("a[1.5]", 3, "expected ']'"),
    ("a[0]{b:1}", 4, "expected '.', '[' or the end"),
    ("a{x:1}{y:2}", 6, "expected '.', '[' or the end"),
    ("a b", 1, "expected '.', '[', '{' or the end"),
    ("a]", 1, "expected '.', '['"),
    ('"abc', 4, 'the closing " of the key opened at index 0'),
    ("'abc\\", 5, "the closing ' of the key opened at index 0"),
    (r'"a\q"', 3, "an escaped"),
    ("a[{x:}]", 5, "the pattern is not valid SNBT"),
    ("a[{x:1", 6, "the '}' closing the pattern opened at index 2"),
    ("{x:1", 4, "the '}' closing the pattern opened at index 0"),
    ("a[2147483648]", 2, "out of range"),
    ("a[-2147483649]", 2, "out of range"),
    ("a[" + "9" * 5000 + "]", 2, "out of range"),
]


@pytest.mark.parametrize(("text", "index", "message"), BAD)
def test_parse_errors_name_the_position(text, index, message):
    with pytest.raises(PathSyntaxError) as info:
        Path(text)
    assert isinstance(info.value, ValueError)
    assert info.value.index == index
    assert f"at index {index}" in str(info.value)
    assert message in str(info.value)


def test_parse_error_pickles_with_its_index():
    with pytest.raises(PathSyntaxError) as info:
        Path("a..b")
    again = pickle.loads(pickle.dumps(info.value))
    assert (type(again), again.index, str(again)) == (PathSyntaxError, 2, str(info.value))


@pytest.mark.parametrize(
    ("steps", "error", "message"),
    [
        ((1.5,), TypeError, "not float"),
        ((True,), TypeError, "not bool"),
        ((None,), TypeError, "not NoneType"),
        ((1 << 31,), ValueError, "out of range"),
        ((0, Matching("{a:1}")), ValueError, "Matching step comes first or right after a key"),
        ((EveryElement(), Matching("{a:1}")), ValueError, "right after a key"),
    ],
)
def test_steps_are_validated(steps, error, message):
    with pytest.raises(error, match=message):
        Path(steps)


@pytest.mark.parametrize("source", [b"ab", bytearray(b"a"), 5, object()])
def test_refuses_what_is_no_path(source):
    with pytest.raises(TypeError, match="a path is text or an iterable of steps"):
        Path(source)


def test_a_path_is_an_immutable_tuple_of_its_steps():
    path = Path("a[0].b")
    assert isinstance(path, tuple)
    assert Path(path) == path and Path(iter(path)) == path
    assert hash(path) == hash(Path(["a", 0, "b"]))
    assert {path: 1}[Path("a[0].b")] == 1
    assert Path() == () and str(Path()) == ""
    with pytest.raises(AttributeError):
        path.x = 1  # type: ignore[attr-defined]


def test_steps_are_hashable_and_equal_by_pattern():
    assert EveryElement() == EveryElement() and hash(EveryElement()) == hash(EveryElement())
    same = [ElementsMatching("{a:1b, b:2}"), ElementsMatching("{b: 2, a: 1b}"), ElementsMatching(pattern("{a:1b,b:2}"))]
    assert len(set(same)) == 1
    assert ElementsMatching("{a:1}") != Matching("{a:1}")
    assert ElementsMatching("{a:1}") != ElementsMatching("{a:1b}")
    assert len({Path("x[{a:1}]"), Path("x[{a: 1}]"), Path("x{a:1}")}) == 2
    for step in (ElementsMatching("{a:[1,2]}"), Matching("{a:{b:1}}"), EveryElement()):
        assert pickle.loads(pickle.dumps(step)) == step
        assert eval(repr(step)) == step  # noqa: S307 (the repr is the constructor call)


def test_pattern_steps_keep_their_own_copy():
    given_pattern = pattern("{a:1}")
    step = Matching(given_pattern)
    given_pattern["a"] = IntTag(2)
    assert str(step) == "{a:1}"
    step.pattern["a"] = IntTag(3)
    assert str(step) == "{a:1}" and step.matches(pattern("{a:1}"))
    with pytest.raises(AttributeError):
        step._text = "{}"  # type: ignore[misc]


@pytest.mark.parametrize("source", ["[1]", "1", "{a:1} x", ""])
def test_pattern_text_must_be_one_compound(source):
    with pytest.raises(PathSyntaxError):
        Matching(source)


def test_pattern_of_another_kind_is_refused():
    with pytest.raises(TypeError, match="a pattern is a CompoundTag or its SNBT text"):
        ElementsMatching(IntTag(1))  # type: ignore[arg-type]


def test_native_built_paths_print_and_parse_back():
    """The walks fill Path instances natively with keys and indexes only."""
    path = tuple.__new__(Path, ("Data", "odd key", 3, "x.y", -1))
    assert str(path) == 'Data."odd key"[3]."x.y"[-1]'
    assert Path(str(path)) == path


keys = st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), max_size=8)
plain_steps = st.one_of(keys, st.integers(-(1 << 31), (1 << 31) - 1))
patterns = st.sampled_from(["{a:1b}", '{"k y":"v\\"",n:[1,2]}', "{x:{y:[B;1b]}}", "{}"])


@st.composite
def paths(draw):
    steps = []
    if draw(st.booleans()):
        steps.append(Matching(draw(patterns)))
    for _ in range(draw(st.integers(0, 6))):
        kind = draw(st.sampled_from(["plain", "plain", "every", "elements", "key-match"]))
        if kind == "plain":
            steps.append(draw(plain_steps))
        elif kind == "every":
            steps.append(EveryElement())
        elif kind == "elements":
            steps.append(ElementsMatching(draw(patterns)))
        else:
            steps.extend([draw(keys), Matching(draw(patterns))])
    return Path(steps)


@given(paths())
def test_round_trip_of_any_path(path):
    assert Path(str(path)) == path


# ---------------------------------------------------------------------------
# get and get_one

GETS = [
    ("", None),
    ("Data.Player.Inventory[0].id", ['"minecraft:stone"']),
    ("Data.Player.Inventory[-1].id", ['"minecraft:dirt"']),
    ("Data.Player.Inventory[-3].Slot", ["0b"]),
    ("Data.Player.Inventory[{Slot:3b}].id", ['"minecraft:torch"', '"minecraft:dirt"']),
    ("Data.Player.Inventory[{Slot:3b,Count:1b}].id", ['"minecraft:dirt"']),
    ("Data.Player.Inventory[{tag:{}}].id", ['"minecraft:torch"']),
    ("Data.Player.Inventory[{Slot:3}].id", []),  # an int is no byte
    ("Data.Player.Inventory[].Count", ["64b", "5b", "1b"]),
    ("Data.Player.Inventory[].tag.Damage", ["2"]),
    ("Data.Player.Pos[1]", ["64.0d"]),
    ("Data{Invulnerable:1b}.Player.Health", ["20.0f"]),
    ("Data{Invulnerable:0b}.Player.Health", []),
    ("{Level:{Sections:[{Y:2b}]}}.Data.Invulnerable", ["1b"]),
    ('{Level:{Sections:[{Y:9b}]}}.Data', []),
    ('Data."key with spaces".x', ["1"]),
    ("Level.Sections[-1].Y", ["2b"]),
    ("Level.Sections[][{}]", []),  # the sections hold bytes, not lists
    ("Data.Names[{}]", []),
    ("Data.Heights[-1]", ["30l"]),
    ("Data.Light[]", ["1b", "2b", "3b"]),
    ("Data.Ints[1]", ["8"]),
    ("Data.Empty[]", []),
    ("Data.missing.x", []),
    ("Data.Names[4]", []),
    ("Data.Names[-5]", []),
    ("Data.Invulnerable.x", []),  # a key on a byte reaches nothing
    ("Data.Invulnerable[0]", []),
    ("Data.Player[0]", []),
    ("Data.Names.x", []),
]


@pytest.mark.parametrize(("text", "expected"), GETS)
def test_get_reaches_every_match_in_document_order(root, text, expected):
    found = Path(text).get(root)
    if expected is None:
        assert len(found) == 1 and found[0] is root
    else:
        assert [tag.to_snbt() for tag in found] == expected
    assert root.find(text) == found
    assert root.find(Path(text)) == found
    # locate gives the same tags, each with a path of keys and indexes reaching it alone.
    located = Path(text).locate(root)
    assert [tag for _, tag in located] == found
    for place, tag in located:
        assert all(isinstance(step, (str, int)) and not isinstance(step, bool) for step in place)
        assert all(step >= 0 for step in place if isinstance(step, int))
        assert place.get(root) == [tag]


def test_get_returns_the_tags_themselves(root):
    (inventory,) = Path("Data.Player.Inventory").get(root)
    assert inventory is root["Data"]["Player"]["Inventory"]
    assert Path("[0]").get(inventory)[0] is inventory[0]
    assert inventory.find("[{Slot:0b}].id") == [StringTag("minecraft:stone")]


def test_array_elements_come_as_scalar_tags_of_the_array_kind(root):
    assert [type(t) for t in Path("Data.Light[0]").get(root)] == [ByteTag]
    assert [type(t) for t in Path("Data.Ints[0]").get(root)] == [IntTag]
    assert [type(t) for t in Path("Data.Heights[0]").get(root)] == [LongTag]
    Path("Data.Light[0]").get_one(root)  # a copy: the array is unchanged by what follows
    assert root["Data"]["Light"] == ByteArrayTag([1, 2, 3])


MATCHES = [
    ("{a:1}", "{a:1,b:2}", True),
    ("{}", "{x:1}", True),
    ("{a:1}", "{a:1b}", False),
    ("{a:1}", "{b:1}", False),
    ("{a:{b:1}}", "{a:{b:1,c:2}}", True),
    ("{a:{b:1}}", "{a:{c:2}}", False),
    ("{a:{}}", "{a:1}", False),
    ("{a:[1]}", "{a:[3,2,1]}", True),
    ("{a:[1,3]}", "{a:[3,2,1]}", True),
    ("{a:[1,4]}", "{a:[3,2,1]}", False),
    ("{a:[]}", "{a:[1]}", False),  # the game's rule: an empty list matches only an empty one
    ("{a:[]}", "{a:[]}", True),
    ("{a:[{id:x}]}", '{a:[{id:"y"},{id:"x",n:1}]}', True),
    ("{a:[1]}", "{a:[I;1]}", False),
    ("{a:[I;1,2]}", "{a:[I;1,2]}", True),
    ("{a:[I;1]}", "{a:[I;1,2]}", False),  # arrays compare whole
    ("{a:[B;1b]}", "{a:[I;1]}", False),
    ('{a:"x"}', '{a:"x"}', True),
    ("{a:1.5f}", "{a:1.5d}", False),
]


@pytest.mark.parametrize(("want", "target", "expected"), MATCHES)
def test_pattern_matching_follows_the_game(want, target, expected):
    # -W error (pytest's filterwarnings) also proves no legacy comparison warning is raised.
    assert Matching(want).matches(from_snbt(target)) is expected
    assert len(Path(f"x[{want}]").get(pattern(f"{{x:[{target}]}}"))) == int(expected)


def test_a_pattern_matches_only_compounds():
    assert not Matching("{}").matches(IntTag(1))
    assert not Matching("{}").matches(ListTag())
    assert Path("{}").get(IntTag(1)) == []


GET_ONE_FAILURES = [
    ("Data.missing", KeyError, "the CompoundTag at Data has no key missing (path Data.missing)"),
    ("Data.Invulnerable.x", KeyError, "the ByteTag at Data.Invulnerable has no keys (not a compound)"),
    ("Data.Names[9]", IndexError, "the index 9 is out of range for the ListTag at Data.Names, of 4 elements"),
    ("Data.Light[-4]", IndexError, "out of range for the ByteArrayTag at Data.Light, of 3 elements"),
    ("Data.Player[0]", IndexError, "the CompoundTag at Data.Player has no elements (not a list or array)"),
    ("Data.Empty[]", IndexError, "the ListTag at Data.Empty is empty"),
    ("Data.Player.Inventory[{Slot:9b}]", KeyError, "no element of the ListTag at Data.Player.Inventory (3 elements) matches {Slot:9b}"),
    ("Data{Invulnerable:0b}", KeyError, "the CompoundTag at Data does not match {Invulnerable:0b}"),
    ("Data.Player.Inventory[].missing", KeyError, "none of the 3 tags at Data.Player.Inventory[] has the key missing"),
    ('Data."no such"', KeyError, 'has no key "no such"'),
    ("{a:1}", KeyError, "the CompoundTag at the root does not match {a:1}"),
]


@pytest.mark.parametrize(("text", "error", "message"), GET_ONE_FAILURES)
def test_get_one_names_the_step_that_reached_nothing(root, text, error, message):
    with pytest.raises(error) as info:
        Path(text).get_one(root)
    assert message in str(info.value)
    assert f"(path {Path(text)})" in str(info.value)
    with pytest.raises(error):
        root.find_one(text)


def test_get_one_refuses_several_matches(root):
    assert Path("Data.Player.Inventory[1].id").get_one(root) == StringTag("minecraft:torch")
    with pytest.raises(ValueError, match="3 tags match Data.Player.Inventory\\[\\].id, not one"):
        Path("Data.Player.Inventory[].id").get_one(root)
    assert Path().get_one(root) is root


@pytest.mark.parametrize("method", ["get", "get_one", "delete"])
def test_the_tree_must_be_a_tag(method):
    with pytest.raises(TypeError, match="the tag must be an NBT tag or a NamedTag holding one, not dict"):
        getattr(Path("a"), method)({"a": 1})


def test_a_named_tag_is_walked_from_its_root(root):
    named = NamedTag(root, "name")
    assert Path("Data.Invulnerable").get(named) == [ByteTag(1)]
    assert Path("Data.Invulnerable").set(named, ByteTag(0)) == 1
    assert Path("Data.Invulnerable").delete(named) == 1
    assert "Invulnerable" not in root["Data"]
    assert Path().get_one(named) is root


def test_find_forwards_its_argument_errors():
    with pytest.raises(PathSyntaxError):
        CompoundTag().find("a..b")
    with pytest.raises(TypeError):
        ListTag().find_one(3.5)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        CompoundTag().find()  # type: ignore[call-arg]


# ---------------------------------------------------------------------------
# set

SETS = [
    ("Data.Invulnerable", "0b", False, 1, "Data.Invulnerable", ["0b"]),
    ("Data.New", '"x"', False, 1, "Data.New", ['"x"']),  # the last key is added
    ("Data.Player.Inventory[0].Count", "1b", False, 1, "Data.Player.Inventory[].Count", ["1b", "5b", "1b"]),
    ("Data.Player.Inventory[-1]", '{id:"z"}', False, 1, "Data.Player.Inventory[2]", ['{id: "z"}']),
    ("Data.Player.Inventory[{Slot:3b}].Count", "9b", False, 2, "Data.Player.Inventory[].Count", ["64b", "9b", "9b"]),
    ("Data.Player.Inventory[].Slot", "7b", False, 3, "Data.Player.Inventory[].Slot", ["7b", "7b", "7b"]),
    ("Data.Names[]", '"n"', False, 4, "Data.Names", ['["n", "n", "n", "n"]']),
    ("Data.Player.Inventory[{Slot:3b}]", "{Slot:4b}", False, 2, "Data.Player.Inventory[].Slot", ["0b", "4b", "4b"]),
    ("Data{Invulnerable:1b}", "{}", False, 1, "Data", ["{}"]),
    ("Data{Invulnerable:0b}", "{}", False, 0, "Data.Invulnerable", ["1b"]),
    ("Data.Light[1]", "-5b", False, 1, "Data.Light", ["[B; 1b, -5b, 3b]"]),
    ("Data.Ints[]", "0", False, 2, "Data.Ints", ["[I; 0, 0]"]),
    ("Data.Heights[0]", "5b", False, 1, "Data.Heights", ["[L; 5l, 20l, 30l]"]),  # any integer tag in range
    ("Data.Names[4]", '"e"', False, 0, "Data.Names[]", ['"a"', '"b"', '"c"', '"d"']),
    ("Data.missing.x", "1", False, 0, "Data.missing", []),
    ("Data.Empty[]", "1", False, 0, "Data.Empty", ["[]"]),
    ("Data.new.deeper.x", "1", True, 1, "Data.new", ["{deeper: {x: 1}}"]),
    ("Data.made{kind:1b}.x", "2", True, 1, "Data.made", ["{kind: 1b, x: 2}"]),
    ("Data.Player{Health:20.0f}.Air", "300s", True, 1, "Data.Player.Air", ["300s"]),
    ("Data.Player.Inventory[{Slot:9b}].id", '"new"', True, 1, "Data.Player.Inventory[-1]", ['{id: "new", Slot: 9b}']),
    ("Data.Player.Inventory[{Slot:3b}].Count", "2b", True, 2, "Data.Player.Inventory[].Count", ["64b", "2b", "2b"]),
    ("Data.Empty[{a:1}].b", "2", True, 1, "Data.Empty", ["[{a: 1, b: 2}]"]),
    ("Data.Names[{a:1}].b", "2", True, 0, "Data.Names[0]", ['"a"']),  # a list of strings gets no compound
    ("Data.Names[9].x", "1", True, 0, None, None),  # an index makes nothing
]


@pytest.mark.parametrize(("text", "value", "create", "count", "check", "expected"), SETS)
def test_set(root, text, value, create, count, check, expected):
    before = copy.deepcopy(root)
    assert Path(text).set(root, from_snbt(value), create=create) == count
    if check is not None:
        assert [tag.to_snbt() for tag in Path(check).get(root)] == expected
    if count == 0:
        assert root == before  # nothing made on the way either


def test_set_stores_a_copy_at_each_place(root):
    value = pattern("{k:1}")
    assert Path("Data.Player.Inventory[].tag").set(root, value) == 3
    tags = Path("Data.Player.Inventory[].tag").get(root)
    assert all(tag is not value for tag in tags)
    assert len({id(tag) for tag in tags}) == 3
    value["k"] = IntTag(2)
    assert [tag.to_snbt() for tag in tags] == ["{k: 1}"] * 3


def test_set_a_tree_into_itself_stores_a_copy(root):
    assert Path("Data.Self").set(root, root) == 1
    assert "Self" not in root["Data"]["Self"]["Data"]
    root.to_nbt()  # no cycle


def test_set_through_aliased_places_counts_each_place_once():
    shared = CompoundTag()
    tree = CompoundTag(a=ListTag([shared, shared]))
    assert Path("a[].x").set(tree, IntTag(1)) == 1
    assert Path("a[].y.z").set(tree, IntTag(1), create=True) == 1
    assert shared.to_snbt() == "{x: 1, y: {z: 1}}"


SET_REFUSALS = [
    ("Data.Names[0]", "1", TypeError, "cannot store a IntTag in the list of StringTag at Data.Names"),
    ("Data.Names[]", "1b", TypeError, "a list holds elements of one type"),
    ("Data.Player.Inventory[{Slot:3b}]", '"x"', TypeError, "cannot store a StringTag in the list of CompoundTag"),
    ("Data.Invulnerable.x", "1", TypeError, "cannot set the key x in the ByteTag at Data.Invulnerable"),
    ("Data.Invulnerable.x.y", "1", TypeError, "cannot follow the key x through the ByteTag at Data.Invulnerable"),
    ("Data.Player[0]", "1", TypeError, "cannot follow the index [0] through the CompoundTag at Data.Player"),
    ("Data.Player[].x", "1", TypeError, "cannot follow [] through the CompoundTag"),
    ("Data.Names[][{a:1}]", "1", TypeError, "cannot follow [{a:1}] through the StringTag at Data.Names[]"),
    ("Data.Light[0]", "128", OverflowError, "cannot store 128 in the ByteArrayTag at Data.Light"),
    ("Data.Ints[]", "5000000000L", OverflowError, "range over [-2147483648, 2147483647]"),
    ("Data.Ints[0]", "1.5f", TypeError, "cannot store a FloatTag in the IntArrayTag at Data.Ints: it holds integers"),
    ("", "1", ValueError, "cannot set the root"),
    ("{Level:{}}", "1", ValueError, "cannot set the root"),
]


@pytest.mark.parametrize(("text", "value", "error", "message"), SET_REFUSALS)
def test_set_refusals_leave_the_tree_unchanged(root, text, value, error, message):
    before = copy.deepcopy(root)
    with pytest.raises(error, match=message.replace("[", "\\[").replace("]", "\\]")):
        Path(text).set(root, from_snbt(value), create=True)
    assert root == before


def test_a_failing_set_changes_nothing_it_reached_before_the_refusal(root):
    """Two places take the value and a third refuses it: none may have changed, and no
    compound made on the way may be left behind."""
    items = root["Data"]["Player"]["Inventory"]
    items[2]["tag"] = IntTag(5)  # the last item's tag is no compound
    before = copy.deepcopy(root)
    with pytest.raises(TypeError, match=r"cannot set the key x in the IntTag at Data.Player.Inventory\[\].tag"):
        Path("Data.Player.Inventory[].tag.x").set(root, IntTag(1), create=True)
    assert root == before
    with pytest.raises(TypeError, match="cannot follow the key deep"):
        Path("Data.Player.Inventory[].tag.deep.x").set(root, IntTag(1), create=True)
    assert root == before
    mixed = CompoundTag(a=ListTag([IntArrayTag([1]), IntArrayTag([2, 3])]))
    with pytest.raises(OverflowError):
        Path("a[][-1]").set(mixed, LongTag(1 << 40))
    assert mixed["a"] == ListTag([IntArrayTag([1]), IntArrayTag([2, 3])])


@pytest.mark.parametrize("value", [5, "x", None, {"a": IntTag(1)}])
def test_set_refuses_a_value_that_is_not_a_tag(root, value):
    with pytest.raises(TypeError, match="the value must be an NBT tag"):
        Path("Data.x").set(root, value)


def test_set_keeps_the_list_type_check_of_a_single_element_list():
    tree = CompoundTag(a=ListTag([IntTag(1)]))
    with pytest.raises(TypeError, match="a list holds elements of one type"):
        Path("a[0]").set(tree, StringTag("x"))
    assert Path("a[0]").set(tree, IntTag(2)) == 1 and tree["a"] == ListTag([IntTag(2)])


# ---------------------------------------------------------------------------
# delete

DELETES = [
    ("Data.Invulnerable", 1, "Data", lambda d: "Invulnerable" not in d),
    ("Data.missing", 0, None, None),
    ("Data.Player.Inventory[0]", 1, "Data.Player.Inventory[].id", ['"minecraft:torch"', '"minecraft:dirt"']),
    ("Data.Player.Inventory[-1]", 1, "Data.Player.Inventory[].id", ['"minecraft:stone"', '"minecraft:torch"']),
    ("Data.Player.Inventory[{Slot:3b}]", 2, "Data.Player.Inventory[].id", ['"minecraft:stone"']),
    ("Data.Player.Inventory[{Slot:0b}]", 1, "Data.Player.Inventory[].Slot", ["3b", "3b"]),
    ("Data.Player.Inventory[]", 3, "Data.Player.Inventory", ["[]"]),
    ("Data.Player.Inventory[].Count", 3, "Data.Player.Inventory[0]", ['{id: "minecraft:stone", Slot: 0b}']),
    ("Data.Player.Inventory[].tag", 1, "Data.Player.Inventory[1]", ['{Count: 5b, id: "minecraft:torch", Slot: 3b}']),
    ("Data{Invulnerable:1b}", 1, "", lambda r: "Data" not in r),
    ("Data{Invulnerable:0b}", 0, None, None),
    ("Data.Names[9]", 0, None, None),
    ("Data.Light[1]", 1, "Data.Light", ["[B; 1b, 3b]"]),
    ("Data.Heights[]", 3, "Data.Heights", ["[L;]"]),
    ("Data.Ints[-1]", 1, "Data.Ints", ["[I; 7]"]),
    ("Level.Sections[{Y:1b}]", 1, "Level.Sections[].Y", ["0b", "2b"]),
]


@pytest.mark.parametrize(("text", "count", "check", "expected"), DELETES)
def test_delete(root, text, count, check, expected):
    before = copy.deepcopy(root)
    assert Path(text).delete(root) == count
    if count == 0:
        assert root == before
    elif callable(expected):
        assert expected(Path(check).get_one(root))
    else:
        assert [tag.to_snbt() for tag in Path(check).get(root)] == expected


def test_delete_by_pattern_removes_the_right_elements_as_indexes_shift():
    tree = pattern("{a:[{k:1},{k:2},{k:1},{k:1},{k:3},{k:1}]}")
    assert Path("a[{k:1}]").delete(tree) == 4
    assert tree.to_snbt() == "{a: [{k: 2}, {k: 3}]}"
    nested = pattern("{a:[[1,2,3],[4,5],[6]]}")
    assert Path("a[][-1]").delete(nested) == 3
    assert nested.to_snbt() == "{a: [[1, 2], [4], []]}"


def test_delete_through_aliased_places_removes_each_place_once():
    shared = ListTag([IntTag(1), IntTag(2), IntTag(3)])
    tree = CompoundTag(a=ListTag([shared, shared]))
    assert Path("a[][0]").delete(tree) == 1
    assert shared == ListTag([IntTag(2), IntTag(3)])


DELETE_REFUSALS = [
    ("", ValueError, "cannot delete the root"),
    ("{Data:{}}", ValueError, "cannot delete the root"),
    ("Data.Invulnerable.x", TypeError, "cannot delete the key x in the ByteTag at Data.Invulnerable"),
    ("Data.Names[].x", TypeError, "cannot delete the key x in the StringTag at Data.Names[]"),
    ("Data.Player[0]", TypeError, "cannot follow the index [0] through the CompoundTag at Data.Player"),
    ("Data.Player[{a:1}]", TypeError, "cannot follow [{a:1}] through the CompoundTag"),
]


@pytest.mark.parametrize(("text", "error", "message"), DELETE_REFUSALS)
def test_delete_refusals_leave_the_tree_unchanged(root, text, error, message):
    before = copy.deepcopy(root)
    with pytest.raises(error) as info:
        Path(text).delete(root)
    assert message in str(info.value)
    assert root == before


def test_delete_of_the_root_arrays_elements_is_refused():
    array = IntArrayTag([1, 2])
    with pytest.raises(ValueError, match="cannot delete elements of the array at the root"):
        Path("[0]").delete(array)
    assert array == IntArrayTag([1, 2])


def test_deleting_array_elements_keeps_the_array_kind_and_place():
    tree = CompoundTag(a=ListTag([LongArrayTag([1, 2]), LongArrayTag([3])]), b=ShortTag(1))
    assert Path("a[][0]").delete(tree) == 2
    assert tree["a"] == ListTag([LongArrayTag([2]), LongArrayTag([])])
    assert list(tree) == ["a", "b"]


def test_float_and_subclass_tags_match_by_value():
    class MyInt(IntTag):
        pass

    tree = CompoundTag(a=ListTag([CompoundTag(v=MyInt(3)), CompoundTag(v=FloatTag(0.5))]))
    assert len(Path("a[{v:3}]").get(tree)) == 1
    assert len(Path("a[{v:0.5f}]").get(tree)) == 1
