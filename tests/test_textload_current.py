"""SNBT in the grammar the game reads since Java 1.21.5: from_snbt(text, syntax="1.21.5")."""

from __future__ import annotations

import pytest

from quorin_nbt import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    NamedTag,
    ShortTag,
    SNBTParseError,
    StringTag,
    from_snbt,
)

ERROR = object()


def read(text: str):
    return from_snbt(text, syntax="1.21.5")


def shape(tag):
    """The class and value of every node, so equal shapes mean equal tags of equal classes."""
    if isinstance(tag, CompoundTag):
        return ("compound", {k: shape(v) for k, v in tag.items()})
    if isinstance(tag, ListTag):
        return ("list", tag.element_tag_id if len(tag) else 0, [shape(v) for v in tag])
    if isinstance(tag, (ByteArrayTag, IntArrayTag, LongArrayTag)):
        return (type(tag).__name__, tag.np_array.tolist())
    if isinstance(tag, StringTag):
        return ("string", tag.py_str)
    if isinstance(tag, (FloatTag, DoubleTag)):
        return (type(tag).__name__, tag.py_float, repr(tag.py_float))
    return (type(tag).__name__, tag.py_int)


def wrapped(*tags):
    """A mixed list as the game stores it: compounds bare, every other element in {"": element}."""
    return ListTag([t if isinstance(t, CompoundTag) else CompoundTag({"": t}) for t in tags])


def error_at(text: str) -> SNBTParseError:
    with pytest.raises(SNBTParseError) as info:
        read(text)
    return info.value


# The examples of the grammar notes, each with the tag it reads to (or ERROR).
EXAMPLES = [
    ("0x1Fb", IntTag(507)),
    ("0x1Fub", ByteTag(31)),
    ("0b", ByteTag(0)),
    ("0b101", IntTag(5)),
    ("0b11111111b", ByteTag(-1)),
    ("255ub", ByteTag(-1)),
    ("-1ub", ERROR),
    ("-1sb", ByteTag(-1)),
    ("128b", ERROR),
    ("-128b", ByteTag(-128)),
    ("2147483648", ERROR),
    ("4294967295ui", IntTag(-1)),
    ("9223372036854775807L", LongTag(9223372036854775807)),
    ("18446744073709551615ul", LongTag(-1)),
    ("0xFF", IntTag(255)),
    ("0XFF", IntTag(255)),
    ("0xFFFFFFFF", IntTag(-1)),
    ("-0x1", ERROR),
    ("-0x1si", IntTag(-1)),
    ("0x80sb", ERROR),
    ("5i", IntTag(5)),
    ("5ss", ShortTag(5)),
    ("5sb", ByteTag(5)),
    ("5u", ERROR),
    ("1_000", IntTag(1000)),
    ("_1", StringTag("_1")),
    ("1_", ERROR),
    ("01", ERROR),
    (".5", DoubleTag(0.5)),
    ("5.", DoubleTag(5.0)),
    ("1e3", DoubleTag(1000.0)),
    ("1e3f", FloatTag(1000.0)),
    ("1E-2", DoubleTag(0.01)),
    ("1.5f", FloatTag(1.5)),
    ("07.5", DoubleTag(7.5)),
    ("1e39f", ERROR),
    ("1e400", ERROR),
    ("1.2.3", ERROR),
    ("1a", ERROR),
    ("-abc", ERROR),
    ("e5", StringTag("e5")),
    ("NaN", StringTag("NaN")),
    ("true", ByteTag(1)),
    ("TRUE", ByteTag(1)),
    ("'it\\'s'", StringTag("it's")),
    ('"say \\"hi\\""', StringTag('say "hi"')),
    ("'\\x41\\u00e9'", StringTag("Aé")),
    ('"\\U0001F600"', StringTag("😀")),
    ('"\\uD83D\\uDE00"', StringTag("😀")),
    ('"\\s\\t\\n"', StringTag(" \t\n")),
    ('"\\b\\f\\r"', StringTag("\x08\x0c\r")),
    ('"\\N{SNOWMAN}"', StringTag("☃")),
    ('"\\q"', ERROR),
    ('"\\x4"', ERROR),
    ('"\\U00110000"', ERROR),
    ('"\\uD800"', StringTag("\ud800")),
    ('"abc', ERROR),
    ("minecraft:stone", ERROR),
    ("{1:1}", CompoundTag({"1": IntTag(1)})),
    ('{"":1}', ERROR),
    ("{a:1,a:2}", CompoundTag({"a": IntTag(2)})),
    ("{a:1,}", CompoundTag({"a": IntTag(1)})),
    ("{true:1}", CompoundTag({"true": IntTag(1)})),
    ("{a b:1}", ERROR),
    ("[1, 2, 3,]", ListTag([IntTag(1), IntTag(2), IntTag(3)])),
    ('[1, "a"]', wrapped(IntTag(1), StringTag("a"))),
    ("[1, 1b]", wrapped(IntTag(1), ByteTag(1))),
    ("[{a:1}, 2]", wrapped(CompoundTag({"a": IntTag(1)}), IntTag(2))),
    ('[[1], ["a"]]', ListTag([ListTag([IntTag(1)]), ListTag([StringTag("a")])])),
    ("[,]", ERROR),
    ("[B; 1, 2b]", ByteArrayTag([1, 2])),
    ("[B; 1s]", ERROR),
    ("[I; 1b, 2s, 3]", IntArrayTag([1, 2, 3])),
    ("[I; 1L]", ERROR),
    ("[L; 2147483648]", LongArrayTag([2147483648])),
    ("[B;]", ByteArrayTag([])),
    ("[I; 1.0]", ERROR),
    ("[B; 0xFF]", ByteArrayTag([-1])),
    ("[i; 1]", ERROR),
    ("[I ;1, 2]", IntArrayTag([1, 2])),
    ("bool(0.0)", ByteTag(0)),
    ("bool(1)", ByteTag(1)),
    ("bool(2.5)", ByteTag(1)),
    ("bool(256)", ByteTag(1)),
    ('bool("a")', ERROR),
    ("bool()", ERROR),
    ("bool", StringTag("bool")),
    ('uuid("3d569d3a-93ef-44a0-9f1c-f69db9d37a56")', IntArrayTag([1029086522, -1813035872, -1625491811, -1177322922])),
    ("uuid(1)", ERROR),
    ("foo(1)", ERROR),
    ("uuid(fffffffffffffff-0-0-0-0)", IntArrayTag([-1, 0, 0, 0])),
    ("{ a : 1 , b : [ 1 , 2 ] }", CompoundTag({"a": IntTag(1), "b": ListTag([IntTag(1), IntTag(2)])})),
    ("256 s s", ShortTag(256)),
]

# More of what the grammar accepts, beyond the examples.
ACCEPTED = [
    ("0xFFs", ShortTag(255)),
    ("0b1111111111111111s", ShortTag(-1)),
    ("65535us", ShortTag(-1)),
    ("-0x80sb", ByteTag(-128)),
    ("+0x7Fsb", ByteTag(127)),
    ("0x7FFFFFFFFFFFFFFFL", LongTag(2**63 - 1)),
    ("0xFFFFFFFFFFFFFFFFl", LongTag(-1)),
    ("-9223372036854775808L", LongTag(-(2**63))),
    ("1__2", IntTag(12)),
    ("5B", ByteTag(5)),
    ("5sS", ShortTag(5)),
    ("255uB", ByteTag(-1)),
    ("5I", IntTag(5)),
    ("- 5", IntTag(-5)),
    ("1.5 f", FloatTag(1.5)),
    ("2d", DoubleTag(2.0)),
    ("03f", FloatTag(3.0)),
    ("1.e3", DoubleTag(1000.0)),
    (".5e-3d", DoubleTag(0.0005)),
    ("1e1_0", DoubleTag(1e10)),
    ("1.0_2_4", DoubleTag(1.024)),
    ("1_2.3_4__5f", FloatTag(12.345)),
    ("-0.0", DoubleTag(-0.0)),
    ("1e-50f", FloatTag(0.0)),
    ("3.4028235e38f", FloatTag(3.4028235e38)),
    ("1.7976931348623157e308", DoubleTag(1.7976931348623157e308)),
    ("1.28E308", DoubleTag(1.28e308)),
    ("0e5", DoubleTag(0.0)),
    ("tRuE", ByteTag(1)),
    ("False", ByteTag(0)),
    ("truex", StringTag("truex")),
    ("Infinity", StringTag("Infinity")),
    ("x1F", StringTag("x1F")),
    ("a.b-c+d_e", StringTag("a.b-c+d_e")),
    ('"it\'s"', StringTag("it's")),
    ("'say \"hi\"'", StringTag('say "hi"')),
    ('"\\\'\\"\\\\"', StringTag("'\"\\")),
    ('"\\x414"', StringTag("A4")),
    ('"\\N{Snowman}"', StringTag("☃")),
    ('"\\N{ SNOWMAN }"', StringTag("☃")),
    ('"\\ud83d\\ude00"', StringTag("😀")),
    ('"\\U0000D83D\\uDE00"', StringTag("😀")),
    ('"raw\ttab\nline"', StringTag("raw\ttab\nline")),
    ('"\0"', StringTag("\0")),
    ("{-x:1, 9._+._+foo:2}", CompoundTag({"-x": IntTag(1), "9._+._+foo": IntTag(2)})),
    ("{'a b':1}", CompoundTag({"a b": IntTag(1)})),
    ("{a:1} \n", CompoundTag({"a": IntTag(1)})),
    ("[B,1]", wrapped(StringTag("B"), IntTag(1))),
    ("[B]", ListTag([StringTag("B")])),
    ("[1, [2, 'b']]", wrapped(IntTag(1), wrapped(IntTag(2), StringTag("b")))),
    ("[{}, {a:1}]", ListTag([CompoundTag(), CompoundTag({"a": IntTag(1)})])),
    ("[[], [B;]]", wrapped(ListTag(), ByteArrayTag([]))),
    ("[L; 1, 2b, 3s, 4i, 5l]", LongArrayTag([1, 2, 3, 4, 5])),
    ("[I; 255ub, -1sb]", IntArrayTag([-1, -1])),
    ("[B; 0b11111111, 1,]", ByteArrayTag([-1, 1])),
    ("[ B ; ]", ByteArrayTag([])),
    ("bool(true)", ByteTag(1)),
    ("bool(-3)", ByteTag(1)),
    ("bool(0.0f)", ByteTag(0)),
    ("bool (1,)", ByteTag(1)),
    ("[bool(0), uuid('0-0-0-0-1')]", wrapped(ByteTag(0), IntArrayTag([0, 0, 0, 1]))),
    ("uuid('+1-0-0-0-0')", IntArrayTag([1, 0, 0, 0])),
    ("\u3000\u20281\u2029", IntTag(1)),
]

# What the game refuses, by the rules of the grammar notes.
REFUSED = [
    "", " ", "+", "-", ".", ".x", "1.5b", "1e3b", "12.88S", "1350diamonds", "-Infinity",
    "00", "007", "0_1", "0x", "0xG", "0x_1", "1._5", "1__", "0b2", "-0ub", "256ub", "5q",
    "9223372036854775808L", "0x100000000", "1e", "1e+", "3.5e38f", "1.8e308",
    '"\\0"', '"\\a"', '"\\e"', '"\\/"', '"\\X41"', '"\\\n"', '"\\u12"', '"\\U0010FFF"', '"\\N{NOPE}"',
    '"\\N{}"', '"\\N{SNOWMAN"', '"\\N{LATIN SMALL LETTER A WITH ACUTE COMBINING}"', '"abc\\', "'abc\"",
    "{'':1}", "{:1}", "{a}", "{a:}", "{a:1 b:2}", "{,}", "{a:1,,b:2}", "{a:1", "{", "}",
    "[1,,2]", "[,1]", "[1 2]", "[", "[1,", "]",
    "[B; 1i]", "[B; 128]", "[I; 200b]", "[I; {}]", "[I; 'a']", "[B; true]", "[I; bool(1)]", "[b;1]",
    "[I; 1.0f]", "[L; 1d]", "[B; 1", "[B; 1 2]",
    "bool(1, 2)", "uuid()", "uuid('0-0-0-0')", "uuid('0-0-0-0-0-0')", "uuid('g-0-0-0-0')",
    "uuid('ffffffffffffffff-0-0-0-0')", "uuid('0-0-0-0-0000000000000000000000000000001')", "uuid('-0-0-0-0')",
    "BOOL(1)", "bool(1", "bool([])", "uuid(1b)", "é", "a:b", "{a:1}}", "1 2", "{a:1} x",
]


@pytest.mark.parametrize("text, expected", EXAMPLES + ACCEPTED, ids=[t for t, _ in EXAMPLES + ACCEPTED])
def test_reads_as_the_game_reads(text, expected):
    if expected is ERROR:
        error_at(text)
    else:
        assert shape(read(text)) == shape(expected)


@pytest.mark.parametrize("text", REFUSED, ids=REFUSED)
def test_refused(text):
    error = error_at(text)
    assert 0 <= error.index <= len(text)


@pytest.mark.parametrize("text, index, message", [
    pytest.param("{a:1, b:[1, 2b, 300b]}", 16, "Number out of range for a signed byte at 16", id="range"),
    pytest.param("[1, 2] x", 7, "Unexpected trailing data at 7 but got ->x instead", id="trailing"),
    pytest.param("{a:1 b:2}", 6, "Expected a comma or } at 6 but got ->:2} instead", id="missing-comma"),
    pytest.param("{a:-0x1}", 3, "Expected a non-negative number at 3", id="minus-unsigned"),
    pytest.param("[L; 1, 01]", 7, "Decimal numbers can't start with 0 at 7", id="leading-zero"),
    pytest.param("[B; 1, 2s]", 7, "Invalid array element type: a short in [B; ...] at 7", id="wider-element"),
    pytest.param("{x:'ab\\qc'}", 6, "Invalid escape sequence at 6", id="escape"),
    pytest.param("{x:'ab\\x4'}", 6, "Expected a hex escape of length 2 at 6", id="short-hex"),
    pytest.param("{x:'abc}", 3, "Unterminated string at 3", id="unterminated"),
    pytest.param("{'':1}", 1, "Key cannot be empty at 1", id="empty-key"),
    pytest.param("[a, bar(1)]", 4, "No such operation: bar at 4", id="operation"),
    pytest.param("[1, é]", 4, "Invalid unquoted start: expected a value at 4 but got ->é] instead", id="start"),
    pytest.param("{a:1e999}", 3, "Non-finite numbers are not allowed at 3", id="infinite"),
    pytest.param("门{", 0, "Invalid unquoted start: expected a value at 0 but got ->门{ instead", id="wide"),
    pytest.param("['\U0001F600', 1_]", 7, "Underscores are allowed only between digits at 7", id="astral"),
    pytest.param("[1, 2", 5, "Expected a comma or ] at 5 but got -> instead", id="end"),
])
def test_error_positions_and_messages(text, index, message):
    error = error_at(text)
    assert (error.index, str(error)) == (index, message)


# Array elements next to the limits of each width, with and without suffixes, and faults:
# a plain decimal followed directly by , or ] is read by a shortcut, so each is also read
# with a space after it (the full rule) and both readings must agree.
ARRAY_ELEMENTS = [
    "0", "-0", "7", "00", "01", "-", "+1", "127", "128", "-128", "-129", "255ub", "1b", "1B", "1s", "1i",
    "1l", "1L", "1sb", "1u", "0b", "0b1", "0x7F", "1_0", "1.0", "1e2", "1f", "32767", "32768", "2147483647",
    "2147483648", "-2147483648", "-2147483649", "2147483648L", "999999999999999999", "1000000000000000000",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "12345678901234567890123",
]  # fmt: skip


def reading(text):
    try:
        return read(text)
    except SNBTParseError as e:
        return type(e), e.index


@pytest.mark.parametrize("marker", ["B", "I", "L"])
@pytest.mark.parametrize("element", ARRAY_ELEMENTS)
def test_array_element_shortcut_agrees_with_the_full_rule(marker, element):
    shortcut = reading(f"[{marker}; 5, {element}]")
    full = reading(f"[{marker}; 5, {element} ]")
    if isinstance(full, tuple):  # the same fault; one found at the added space is found at ] without it
        space = len(f"[{marker}; 5, {element}")
        assert (shortcut[0], min(shortcut[1], space)) == (full[0], min(full[1], space))
    else:
        assert shortcut == full and type(shortcut) is type(full)


def test_parse_errors_are_not_wrapped():
    error = error_at("128b")
    assert isinstance(error.args[0], str) and error.__context__ is None


class TestLimits:
    @pytest.mark.parametrize("opener, empty, closer", [("[", "[]", "]"), ("{a:", "{}", "}"), ("[1,", "[]", "]")])
    def test_512_levels_are_accepted(self, opener, empty, closer):
        tag = read(opener * 511 + empty + closer * 511)
        depth = 0
        while isinstance(tag, (CompoundTag, ListTag)):  # the last child, through any wrapper
            depth += 1
            children = list(tag.values() if isinstance(tag, CompoundTag) else tag)
            tag = children[-1] if children else None
        assert depth >= 512

    @pytest.mark.parametrize("text, index", [
        pytest.param("[" * 512 + "[]" + "]" * 512, 512, id="lists"),
        pytest.param("{a:" * 512 + "{}" + "}" * 512, 512 * 3, id="compounds"),
        pytest.param("[" * 1_000_000, 512, id="a-million-brackets"),
        pytest.param("bool(" * 1_000_000, 512 * 5, id="a-million-calls"),
    ])
    def test_deeper_input_fails_naming_the_limit(self, text, index):
        error = error_at(text)
        assert "512" in str(error) and error.index == index

    @pytest.mark.parametrize("text, index", [
        pytest.param("1" * 1_000_000, 0, id="decimal"),
        pytest.param("[L; 0, " + "7" * 1_000_000 + "]", 7, id="array-element"),
        pytest.param("0x" + "f" * 1_000_000, 2, id="hex"),
        pytest.param("1." + "5" * 1_000_000, 2, id="float"),
        pytest.param("1e" + "5" * 1_000_000, 2, id="exponent"),
    ])
    def test_a_million_digit_numeral_is_refused_by_its_length(self, text, index):
        error = error_at(text)
        assert "too long" in str(error) and error.index == index


class TestArgument:
    def test_default_is_the_older_grammar(self):
        assert type(from_snbt("1e3")) is StringTag and type(from_snbt("1e3", syntax=None)) is StringTag
        assert from_snbt(snbt="1b", syntax="1.21.5") == ByteTag(1)

    @pytest.mark.parametrize("syntax", ["1.21.4", "", 1215, b"1.21.5", "1.21.5 "])
    def test_other_values_are_refused_naming_the_accepted_ones(self, syntax):
        with pytest.raises(ValueError, match=r"syntax must be None or '1\.21\.5'"):
            from_snbt("1", syntax=syntax)

    @pytest.mark.parametrize("call", [
        lambda: from_snbt("1", "1.21.5"),
        lambda: from_snbt(syntax="1.21.5"),
        lambda: from_snbt("1", mode="1.21.5"),
        lambda: from_snbt("1", snbt="1"),
    ])
    def test_syntax_is_keyword_only(self, call):
        with pytest.raises(TypeError, match="takes exactly one argument 'snbt'"):
            call()

    @pytest.mark.parametrize("bad", [b"{}", 5, None])
    def test_non_text_is_refused(self, bad):
        with pytest.raises((TypeError, SNBTParseError)):
            read(bad)


# ---------------------------------------------------------------------------
# Printing: to_snbt(syntax="1.21.5")

def text_of(tag, **kwargs) -> str:
    return tag.to_snbt(syntax="1.21.5", **kwargs)


@pytest.mark.parametrize("tag, text", [
    pytest.param(StringTag("plain"), '"plain"', id="double-quotes"),
    pytest.param(StringTag('say "hi"'), "'say \"hi\"'", id="double-quote-first"),
    pytest.param(StringTag("it's \"x\""), "\"it's \\\"x\\\"\"", id="single-quote-first"),
    pytest.param(StringTag("a\\b"), '"a\\\\b"', id="backslash"),
    pytest.param(StringTag("\b\t\n\f\r\x00\x1f\x7f"), '"\\b\\t\\n\\f\\r\\x00\\x1f\x7f"', id="controls"),
    pytest.param(StringTag("\ud800x\udfff"), '"\\ud800x\\udfff"', id="lone-surrogates"),
    pytest.param(StringTag("é门😀"), '"é门😀"', id="wide"),
    pytest.param(CompoundTag({"a": ByteTag(1), "1-x.y+z_": ShortTag(2), "a b": IntTag(3), "é": LongTag(4)}),
                 '{1-x.y+z_: 2s, a: 1b, "a b": 3, "é": 4L}', id="keys"),
    pytest.param(CompoundTag({'q"': FloatTag(0.1), "\n": DoubleTag(-0.0)}), "{\"\\n\": -0.0d, 'q\"': 0.1f}",
                 id="quoted-keys"),
    pytest.param(ListTag([CompoundTag({"": IntTag(1)}), CompoundTag({"": StringTag("a")})]), '[1, "a"]',
                 id="wrapped"),
    pytest.param(ListTag([CompoundTag({"a": IntTag(1)}), CompoundTag({"": IntTag(2)})]), "[{a: 1}, 2]",
                 id="wrapped-beside-compound"),
    pytest.param(ListTag([CompoundTag({"": ListTag([IntTag(1)])}), CompoundTag({"": IntArrayTag([1])})]),
                 "[[1], [I; 1]]", id="wrapped-containers"),
    pytest.param(ListTag([CompoundTag({"a": IntTag(1)}), CompoundTag()]), "[{a: 1}, {}]", id="plain-compounds"),
    pytest.param(ListTag([FloatTag(1e10), FloatTag(3.0), FloatTag(-1.5e-45), FloatTag(3.4028235e38)]),
                 "[1e+10f, 3.0f, -1e-45f, 3.4028235e+38f]", id="float-digits"),
    pytest.param(ListTag([DoubleTag(0.1), DoubleTag(1e16), DoubleTag(5e-324)]), "[0.1d, 1e+16d, 5e-324d]",
                 id="double-digits"),
    pytest.param(ByteArrayTag([1, -2]), "[B; 1b, -2b]", id="bytes"),
    pytest.param(LongArrayTag([]), "[L;]", id="empty-longs"),
])
def test_prints_what_the_game_reads_back(tag, text):
    assert text_of(tag) == text
    assert shape(read(text)) == shape(tag)


@pytest.mark.parametrize("tag", [
    pytest.param(CompoundTag({"": IntTag(1)}), id="empty-key"),
    pytest.param(CompoundTag({"a": ListTag([CompoundTag({"": IntTag(1)}), CompoundTag({"b": CompoundTag({"": IntTag(2)})})])}),
                 id="nested-empty-key"),
    pytest.param(FloatTag(float("inf")), id="infinity"),
    pytest.param(ListTag([DoubleTag(float("nan"))]), id="nan"),
    pytest.param(ListTag([CompoundTag({"": IntTag(1)})]), id="one-wrapper"),
    pytest.param(ListTag([CompoundTag({"": IntTag(1)}), CompoundTag({"": IntTag(2)})]), id="wrappers-of-one-type"),
    pytest.param(ListTag([CompoundTag({"": CompoundTag({"a": IntTag(1)})}), CompoundTag({"": IntTag(2)})]),
                 id="wrapped-compound"),
    pytest.param(ListTag([CompoundTag({"": CompoundTag({"": IntTag(1)})}), CompoundTag({"": IntTag(2)})]),
                 id="wrapped-wrapper"),
])
@pytest.mark.parametrize("indent", [None, 2], ids=["compact", "indented"])
def test_what_has_no_text_is_refused(tag, indent):
    with pytest.raises(ValueError, match="no SNBT form in the 1.21.5 syntax"):
        text_of(tag, indent=indent)
    tag.to_snbt(indent=indent)  # the default syntax prints it


@pytest.mark.parametrize("tag", [ByteTag(1), StringTag("x"), ListTag(), CompoundTag(), IntArrayTag([1])])
def test_syntax_values_of_to_snbt(tag):
    assert tag.to_snbt(syntax=None) == tag.to_snbt()
    with pytest.raises(ValueError, match=r"to_snbt\(\): syntax must be None or '1\.21\.5'"):
        tag.to_snbt(syntax="1.21")
    with pytest.raises(ValueError, match="syntax must be"):
        NamedTag(tag).to_snbt(syntax=1)


def test_named_tag_prints_its_tag():
    tag = CompoundTag({"x": StringTag("a\nb")})
    assert NamedTag(tag, "name").to_snbt(syntax="1.21.5") == text_of(tag) == '{x: "a\\nb"}'
    assert NamedTag(tag).to_snbt(1, "\t", syntax="1.21.5") == text_of(tag, indent=1, indent_chr="\t")


class Shout(StringTag):
    def to_snbt(self, indent=None, indent_chr=None, *, syntax=None):
        return f'"{self.py_str.upper()}{syntax}"'


class Plain(StringTag):
    pass


class Deep(CompoundTag):
    pass


class TestSubclasses:
    def test_an_override_is_called_with_the_syntax_in_the_compact_form(self):
        tag = CompoundTag({"a": Shout("x"), "b": ListTag([Shout("y")])})
        assert text_of(tag) == '{a: "X1.21.5", b: ["Y1.21.5"]}'
        assert tag.to_snbt() == '{a: "XNone", b: ["YNone"]}'

    def test_the_indented_form_prints_natively_as_before(self):
        assert text_of(CompoundTag({"a": Shout("x")}), indent=1) == '{\n a: "x"\n}'

    def test_subclasses_without_override_print_in_the_syntax(self):
        tag = Deep({"a": Plain("\n"), "b": ListTag([Deep({"": IntTag(1)}), Deep({"": ByteTag(1)})])})
        for indent in (None, 2):
            assert shape(read(text_of(tag, indent=indent))) == shape(tag)
        with pytest.raises(ValueError, match="empty key"):
            text_of(CompoundTag({"a": Deep({"": IntTag(1)})}))
