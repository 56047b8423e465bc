"""SNBT parsing: the lexical helpers, the parser, its messages and its limits."""

from __future__ import annotations

import gc
import re
import struct
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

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
    ShortTag,
    SNBTParseError,
    StringTag,
)
from quorin_nbt import _compound
from quorin_nbt import _textload as tl
from quorin_nbt._textload import from_snbt

INCOMPLETE = "SNBT string is incomplete. Reached the end of the string."


def parse_error(text: str) -> SNBTParseError:
    with pytest.raises(SNBTParseError) as info:
        from_snbt(text)
    return info.value


class TestPatterns:
    SOURCES = {
        "whitespace": "[ \\t\\r\\n]*",
        "comma": "[ \\t\\r\\n]*,[ \\t\\r\\n]*",
        "colon": "[ \\t\\r\\n]*:[ \\t\\r\\n]*",
        "alnumplus": "[A-Za-z0-9._+-]+",
        "int_numeric": "[+-]?\\d+[bBsSlL]?",
        "float_numeric": "[+-]?((((\\d+\\.\\d*)|(\\d*\\.\\d+))([eE][+-]?\\d+)?)|((\\d+|(\\d+\\.\\d*)|(\\d*\\.\\d+))([eE][+-]?\\d+)?[fFdD]))",
    }

    @pytest.mark.parametrize("name", SOURCES)
    def test_compiled_patterns_are_module_attributes(self, name):
        pattern = getattr(tl, name)
        assert isinstance(pattern, re.Pattern)
        assert pattern.pattern == self.SOURCES[name] and pattern.flags == re.UNICODE

    NUMERALS = ["1", "+1", "-12b", "1B", "7s", "7l", "١٢", "1.5", ".5", "5.", "1e3", "1e3f", "1.5e+3f",
                "2d", "-.5e-3D", "1.5f", "e3", ".", "+", "1.5.5", "1_0", "0x10", "1ee3f", "1.5ef", "3F"]

    @pytest.mark.parametrize("text", NUMERALS)
    def test_scanner_agrees_with_the_numeric_patterns(self, text):
        # Quoted words never reach the numeric rules; an unquoted word is typed by them.
        if not tl.alnumplus.fullmatch(text):
            return
        tag = from_snbt(text)
        if tl.int_numeric.fullmatch(text):
            assert not isinstance(tag, StringTag)
        elif tl.float_numeric.fullmatch(text):
            assert isinstance(tag, (FloatTag, DoubleTag))
        else:
            assert tag == StringTag(text)


class TestLexicalHelpers:
    @pytest.mark.parametrize("text, index, end", [
        pytest.param("\f x", 0, 0, id="form-feed"),
        pytest.param("\xa0x", 0, 0, id="no-break-space"),
        pytest.param(" \t\r\nx", 0, 4, id="all-four"),
        pytest.param("ab", 2, 2, id="at-end"),
    ])
    def test_strip_whitespace(self, text, index, end):
        assert tl._strip_whitespace(text, index) == end

    @pytest.mark.parametrize("text, end", [(" , ]", 3), (" ]", 1), (",x", 1)])
    def test_strip_comma(self, text, end):
        assert tl._strip_comma(text, 0, "]") == end

    def test_strip_comma_reports_the_unexpected_character(self):
        with pytest.raises(SNBTParseError, match=re.escape("Expected a comma or ] at 1 but got ->x instead")) as info:
            tl._strip_comma(" x", 0, "]")
        assert info.value.index == 1

    def test_strip_comma_at_the_end_raises_index_error(self):
        with pytest.raises(IndexError):
            tl._strip_comma("  ", 0, "]")

    def test_strip_colon(self):
        assert tl._strip_colon("a : b", 1) == 4
        with pytest.raises(SNBTParseError, match=re.escape("Expected : at 1 but got -> instead")) as info:
            tl._strip_colon("a", 1)
        assert info.value.index == 1

    @pytest.mark.parametrize("text, expected", [
        pytest.param('"a\\"b"', ('a"b', True, 6), id="escaped-double-quote"),
        pytest.param("'a\\'b'", ("a\\'b", True, 6), id="backslash-stays-before-single-quote"),
        pytest.param('"a\\\\b"', ("a\\b", True, 6), id="escaped-backslash"),
        pytest.param('"a\\\\"', ("a\\", True, 5), id="escaped-backslash-then-close"),
        pytest.param('""', ("", True, 2), id="empty"),
        pytest.param("'say \"hi\"'", ('say "hi"', True, 10), id="other-quote-inside"),
        pytest.param("1.5e+3f,", ("1.5e+3f", False, 7), id="word"),
        pytest.param("a b", ("a", False, 1), id="word-stops-at-space"),
    ])
    def test_capture_string(self, text, expected):
        assert tl._capture_string(text, 0) == expected

    @pytest.mark.parametrize("text", ['"abc', '"a\\"', "'", ""])
    def test_capture_string_unterminated_raises_index_error(self, text):
        with pytest.raises(IndexError):
            tl._capture_string(text, 0)

    def test_capture_string_refuses_a_non_word(self):
        with pytest.raises(SNBTParseError, match=re.escape("Expected a string at 0 but got ->:x instead")):
            tl._capture_string(":x", 0)

    @pytest.mark.parametrize("text, expected", [
        ('a\\"b', 'a"b'), ("a\\\\b", "a\\b"), ("a\\nb", "a\\nb"), ("\\'", "\\'"), ("plain", "plain"),
        ('\\\\\\"', '\\"'),
    ])
    def test_unescape(self, text, expected):
        assert tl.unescape(text) == expected

    def test_parse_recursive_returns_the_tag_and_end(self):
        assert tl._parse_snbt_recursive("  12b, x", 0) == (ByteTag(12), 5)
        assert tl._parse_snbt_recursive("[1, 2]") == (ListTag.create([IntTag(1), IntTag(2)], 3), 6)


class TestValues:
    SCALARS = [
        pytest.param("1b", ByteTag(1), id="byte"),
        pytest.param("-128B", ByteTag(-128), id="byte-upper"),
        pytest.param("2s", ShortTag(2), id="short"),
        pytest.param("3", IntTag(3), id="int"),
        pytest.param("+3", IntTag(3), id="int-plus"),
        pytest.param("4L", LongTag(4), id="long"),
        pytest.param("5.0f", FloatTag(5.0), id="float"),
        pytest.param("1e3f", FloatTag(1000.0), id="float-exponent"),
        pytest.param("6.0", DoubleTag(6.0), id="double-pointed"),
        pytest.param(".5", DoubleTag(0.5), id="double-leading-point"),
        pytest.param("5.", DoubleTag(5.0), id="double-trailing-point"),
        pytest.param("7d", DoubleTag(7.0), id="double-suffix"),
        pytest.param("1e3", StringTag("1e3"), id="exponent-without-point-is-text"),
        pytest.param("TRUE", ByteTag(1), id="true"),
        pytest.param("False", ByteTag(0), id="false"),
        pytest.param('"true"', StringTag("true"), id="quoted-true"),
        pytest.param('"12b"', StringTag("12b"), id="quoted-number"),
        pytest.param("inf", StringTag("inf"), id="inf-is-text"),
        pytest.param("minecraft:stone", StringTag("minecraft"), id="word-stops-at-colon"),
        pytest.param("1b trailing", ByteTag(1), id="trailing-text-ignored"),
    ]

    @pytest.mark.parametrize("text, tag", SCALARS)
    def test_scalars(self, text, tag):
        result = from_snbt(text)
        assert type(result) is type(tag) and result == tag

    def test_compound_of_every_scalar(self):
        tag = from_snbt('{a:1b,b:2s,c:3,d:4l,e:5.0f,f:6.0,g:7d,h:"x",i:true}')
        assert isinstance(tag, CompoundTag)
        assert list(tag.items()) == [
            ("a", ByteTag(1)), ("b", ShortTag(2)), ("c", IntTag(3)), ("d", LongTag(4)),
            ("e", FloatTag(5.0)), ("f", DoubleTag(6.0)), ("g", DoubleTag(7.0)), ("h", StringTag("x")),
            ("i", ByteTag(1)),
        ]

    @pytest.mark.parametrize("text", ["{}", "{ \n\t}", "[]", "[ \r\n ]"])
    def test_empty_containers(self, text):
        tag = from_snbt(text)
        assert len(tag) == 0

    @pytest.mark.parametrize("text", ["{a:1,}", "[1,]", "[B;1b,]"])
    def test_trailing_comma_is_accepted(self, text):
        assert len(from_snbt(text)) == 1

    def test_repeated_key_keeps_last_value_at_first_place(self):
        tag = from_snbt("{a:1, b:2, a:3}")
        assert list(tag.items()) == [("a", IntTag(3)), ("b", IntTag(2))]

    def test_quoted_keys(self):
        assert list(from_snbt("{'a b':1, \"c\\\"d\":2}")) == ["a b", 'c"d']

    def test_lists(self):
        assert from_snbt("[[1b],[2]]") == ListTag.create(
            [ListTag.create([ByteTag(1)], 1), ListTag.create([IntTag(2)], 3)], 9)
        tag = from_snbt("[{a:1},{b:2}]")
        assert tag.element_tag_id == 10 and len(tag) == 2

    @pytest.mark.parametrize("text, tag", [
        pytest.param("[B; 1b, -2B]", ByteArrayTag([1, -2]), id="bytes"),
        pytest.param("[I; 1, 2]", IntArrayTag([1, 2]), id="ints"),
        pytest.param("[L; 5l]", LongArrayTag([5]), id="longs"),
        pytest.param("[B;]", ByteArrayTag([]), id="empty"),
        pytest.param("[ I;\n1 ,2\t]", IntArrayTag([1, 2]), id="whitespace"),
        pytest.param("[I; ١٢]", IntArrayTag([12]), id="unicode-digits"),
    ])
    def test_typed_arrays(self, text, tag):
        result = from_snbt(text)
        assert type(result) is type(tag) and result == tag

    def test_array_lookup(self):
        assert tl.array_lookup == {"B": ByteArrayTag, "I": IntArrayTag, "L": LongArrayTag}


class TestErrors:
    MESSAGES = [
        pytest.param("[1b, 2]", "Expected type ByteTag but got IntTag at 5", 5, id="mixed-list"),
        pytest.param("[B; 1]", "Expected the datatype marker \"B\" at 4 but got ->1] instead", 4, id="marker"),
        pytest.param("[L; 1b]", "Expected the datatype marker \"L\" at 4 but got ->1b] instead", 4, id="marker-long"),
        pytest.param("[I; x]", "Expected an integer value or ] at 4 but got ->x] instead", 4, id="no-numeral"),
        pytest.param("[B ;1b]", "Expected a comma or ] at 3 but got ->;1b] instead", 3, id="space-before-semicolon"),
        pytest.param("{a 1}", "Expected : at 2 but got -> 1} instead", 2, id="missing-colon"),
        pytest.param("{a", "Expected : at 2 but got -> instead", 2, id="key-at-end"),
        pytest.param("{a:1,,}", "Expected a string at 5 but got ->,} instead", 5, id="two-commas"),
        pytest.param("{a:1 b:2}", "Expected a comma or } at 5 but got ->b:2} instead", 5, id="missing-comma"),
        pytest.param("[1 2 3 4 5 6 7 8 9]", "Expected a comma or ] at 3 but got ->2 3 4 5 6  instead", 3,
                     id="excerpt-is-ten-characters"),
    ]

    @pytest.mark.parametrize("text, message, index", MESSAGES)
    def test_messages_and_positions(self, text, message, index):
        error = parse_error(text)
        assert str(error) == message and error.index == index

    @pytest.mark.parametrize("text", ["", "   ", '"abc', "{a:1", "[1,", "[B;1b", "{", "[", '{"a'])
    def test_incomplete_input(self, text):
        error = parse_error(text)
        assert str(error) == INCOMPLETE and error.index is None
        assert isinstance(error.__context__, IndexError)

    @pytest.mark.parametrize("text, cause", [
        pytest.param("[I; 1b]", ValueError, id="suffix-in-int-array"),
        pytest.param("128b", OverflowError, id="byte-out-of-range"),
        pytest.param("[B; 300b]", OverflowError, id="array-out-of-range"),
    ])
    def test_other_failures_are_wrapped(self, text, cause):
        error = parse_error(text)
        assert error.index is None
        assert isinstance(error.args[0], cause) and error.__context__ is error.args[0]
        assert error.__cause__ is None

    def test_none_fails_inside_the_parser(self):
        error = parse_error(None)
        assert isinstance(error.args[0], TypeError)

    @pytest.mark.parametrize("bad", [b"{}", 5, ["{}"]])
    def test_non_text_is_refused(self, bad):
        msg = f"Argument 'snbt' has incorrect type (expected str, got {type(bad).__name__})"
        with pytest.raises(TypeError, match=re.escape(msg)):
            from_snbt(bad)

    def test_str_subclass_is_refused(self):
        class Text(str):
            pass

        with pytest.raises(TypeError, match="expected str, got Text"):
            from_snbt(Text("{}"))


class TestDepth:
    @pytest.mark.parametrize("opener, empty, closer", [("[", "[]", "]"), ("{a:", "{}", "}")])
    def test_512_levels_are_accepted(self, opener, empty, closer):
        tag = from_snbt(opener * 511 + empty + closer * 511)
        depth = 0
        while tag is not None:
            depth += 1
            tag = next(iter(tag.values() if isinstance(tag, CompoundTag) else tag), None)
        assert depth == 512

    @pytest.mark.parametrize("text, index", [
        pytest.param("[" * 512 + "[]" + "]" * 512, 512, id="lists"),
        pytest.param("{a:" * 512 + "{}" + "}" * 512, 512 * 3, id="compounds"),
        pytest.param("[" * 1_000_000, 512, id="a-million-brackets"),
        pytest.param("{a:" * 1_000_000, 512 * 3, id="a-million-compounds"),
    ])
    def test_deeper_input_fails_naming_the_limit(self, text, index):
        error = parse_error(text)
        assert "512" in str(error) and error.index == index


def bits(tag):
    return type(tag), struct.pack("<d", tag.py_float)


def by_the_rules(word: str):
    """The tag the documented rules build for an unquoted float word, through the constructors."""
    if word[-1] in "fF":
        return FloatTag(word[:-1])
    return DoubleTag(word[:-1] if word[-1] in "dD" else word)


def constructor_error(make):
    with pytest.raises(Exception) as info:
        make()
    return info.value


class TestValuesMatchTheConstructors:
    """Values are built natively; they must be exactly what the classes would build."""

    FLOAT_WORDS = [
        "0.1f", "0.1", "0.10000000149011612f", "3.4028235677973366e38f", "3.4028236e38f", "1e-46f",
        "2.2250738585072011e-308d", "2.2250738585072014e-308", "4.9e-324d", "2.4703282292062327e-324d",
        "9007199254740993.0", "1.00000000000000011102230246251565404236316680908203125", "1e309d", "-1e309d",
        "1e-400d", "-1e-400d", "+.5", "5.e3", "-0.0d", "1.5E+3F", "." + "1" * 400, "1" * 400 + ".5",
        "0." + "0" * 330 + "5d", "123456789e-300d",
    ]

    @pytest.mark.parametrize("word", FLOAT_WORDS)
    def test_float_words(self, word):
        assert bits(from_snbt(word)) == bits(by_the_rules(word))

    @given(st.from_regex(tl.float_numeric, fullmatch=True).filter(lambda w: tl.alnumplus.fullmatch(w)))
    def test_any_float_word(self, word):
        assert bits(from_snbt(word)) == bits(by_the_rules(word))

    @given(st.floats(allow_nan=False, allow_infinity=False))
    def test_printed_doubles_read_back(self, value):
        tag = DoubleTag(value)
        assert bits(from_snbt(tag.to_snbt())) == bits(tag)
        assert bits(from_snbt(repr(value) + "f")) == bits(FloatTag(value))

    INTEGERS = [
        pytest.param("9223372036854775807l", LongTag(2**63 - 1), id="long-max"),
        pytest.param("-9223372036854775808L", LongTag(-(2**63)), id="long-min"),
        pytest.param("+0000000000000000000000000012l", LongTag(12), id="leading-zeros"),
        pytest.param("-2147483648", IntTag(-(2**31)), id="int-min"),
        pytest.param("[L; -9223372036854775808l, 9223372036854775807l, 0l]",
                     LongArrayTag([-(2**63), 2**63 - 1, 0]), id="long-array-extremes"),
        pytest.param("[I; 1, ١٢, 3]", IntArrayTag([1, 12, 3]), id="unicode-digit-mid-array"),
        pytest.param("[L; ٣l, 4l]", LongArrayTag([3, 4]), id="unicode-digit-long-array"),
        pytest.param("[I; 00000000000000000000000000007]", IntArrayTag([7]), id="array-leading-zeros"),
    ]

    @pytest.mark.parametrize("text, tag", INTEGERS)
    def test_integers(self, text, tag):
        result = from_snbt(text)
        assert type(result) is type(tag) and result == tag

    OUT_OF_RANGE = [
        pytest.param("9223372036854775808l", lambda: LongTag(2**63), id="long-above-max"),
        pytest.param("-9223372036854775809l", lambda: LongTag(-(2**63) - 1), id="long-below-min"),
        pytest.param("99999999999999999999l", lambda: LongTag(10**20 - 1), id="twenty-digits"),
        pytest.param("1000000000000000000", lambda: IntTag(10**18), id="int-of-nineteen-digits"),
        pytest.param("[L; 1l, 9223372036854775808l]", lambda: LongArrayTag([1, 2**63]), id="long-array"),
        pytest.param("[I; 7, 2147483648, 99999999999999999999]", lambda: IntArrayTag([7, 2**31, 10**20 - 1]),
                     id="int-array-first-bad-value"),
        pytest.param("[B; 1b, 128b]", lambda: ByteArrayTag([1, 128]), id="byte-array"),
    ]

    @pytest.mark.parametrize("text, make", OUT_OF_RANGE)
    def test_out_of_range_values_fail_as_the_constructor_fails(self, text, make):
        cause = parse_error(text).args[0]
        expected = constructor_error(make)
        assert type(cause) is type(expected) and str(cause) == str(expected)

    # Integer numerals of a million digits, with the interpreter's digit limit lifted: one
    # whose value fits no tag is refused by its digit count, not converted (which takes
    # seconds) to be refused by the class.
    MILLION = "1" * 1_000_000
    LONG_NUMERALS = [
        pytest.param(MILLION + "b", OverflowError("ByteTag value of 1000000 digits is out of range [-128, 127]"),
                     id="byte"),
        pytest.param("-" + MILLION + "s",
                     OverflowError("ShortTag value of 1000000 digits is out of range [-32768, 32767]"), id="short"),
        pytest.param(MILLION, OverflowError("IntTag value of 1000000 digits is out of range [-2147483648, 2147483647]"),
                     id="int"),
        pytest.param("+" + MILLION + "L", OverflowError(
            "LongTag value of 1000000 digits is out of range [-9223372036854775808, 9223372036854775807]"), id="long"),
        pytest.param("0" * 10 + MILLION + "l", OverflowError(
            "LongTag value of 1000000 digits is out of range [-9223372036854775808, 9223372036854775807]"),
            id="long-after-zeros"),
        pytest.param(f"[B; -{MILLION}b]",
                     OverflowError("ByteArrayTag value of 1000000 digits is out of range [-128, 127]"), id="byte-array"),
        pytest.param(f"[I; 1, {MILLION}, 2]", OverflowError(
            "IntArrayTag value of 1000000 digits is out of range [-2147483648, 2147483647]"), id="int-array"),
        pytest.param(f"[L; {MILLION}l, {MILLION}l]", OverflowError(
            "LongArrayTag value of 1000000 digits is out of range [-9223372036854775808, 9223372036854775807]"),
            id="long-array"),
        # What decides the outcome before the class sees the value stays as it was.
        pytest.param("0" * 1_000_000 + "5b", ByteTag(5), id="leading-zeros"),
        pytest.param("-" + "0" * 1_000_000, IntTag(0), id="zeros"),
        pytest.param(f"[L; {'0' * 1_000_000}7l]", LongArrayTag([7]), id="array-leading-zeros"),
        pytest.param(MILLION + ".5", DoubleTag(float("inf")), id="double"),
        pytest.param(MILLION + "f", FloatTag(float("inf")), id="float"),
        pytest.param(MILLION + "x", StringTag(MILLION + "x"), id="word"),
        pytest.param(f"[B; 300b, {MILLION}b]", OverflowError("ByteArrayTag value 300 is out of range [-128, 127]"),
                     id="earlier-array-value-out-of-range"),
        pytest.param(f"[I; {MILLION}b]", lambda: int(TestValuesMatchTheConstructors.MILLION + "b"),
                     id="suffix-in-int-array"),
        pytest.param(f"[I; {MILLION}", SNBTParseError(INCOMPLETE), id="array-never-closed"),
        pytest.param(f"[I; {MILLION}, x]",
                     SNBTParseError("Expected an integer value or ] at 1000006 but got ->x] instead", 1000006),
                     id="array-syntax-error"),
    ]

    @pytest.fixture
    def no_digit_limit(self):
        limit = sys.get_int_max_str_digits()
        sys.set_int_max_str_digits(0)
        yield
        sys.set_int_max_str_digits(limit)

    @pytest.mark.parametrize("text, expected", LONG_NUMERALS)
    def test_numerals_of_a_million_digits(self, no_digit_limit, text, expected):
        if callable(expected):
            expected = constructor_error(expected)
        if isinstance(expected, Exception):
            error = parse_error(text)
            got = error if isinstance(expected, SNBTParseError) else error.args[0]
            assert type(got) is type(expected) and str(got) == str(expected)
            assert getattr(got, "index", None) == getattr(expected, "index", None)
        else:
            result = from_snbt(text)
            assert type(result) is type(expected) and result == expected

    @pytest.mark.parametrize("text", [MILLION + "b", "0" * 5000 + "1", f"[I; {MILLION}]"])
    def test_the_digit_limit_still_refuses_first(self, text):
        digits = len(text.strip("[I; ]b"))
        assert sys.get_int_max_str_digits() < digits
        cause = parse_error(text).args[0]
        assert type(cause) is ValueError and f"value has {digits} digits" in str(cause)

    def test_numerals_of_the_default_limit_are_refused_by_their_class(self, no_digit_limit):
        cause = parse_error("9" * 4300 + "s").args[0]
        expected = constructor_error(lambda: ShortTag(10**4300 - 1))
        assert type(cause) is type(expected) and str(cause) == str(expected)

    NUMERAL_FORMS = [
        pytest.param("[I; +5, -0, 7]", IntArrayTag([5, 0, 7]), id="signs"),
        pytest.param("[L;1l,2L]", LongArrayTag([1, 2]), id="no-space-and-upper-suffix"),
        pytest.param("[B; -128b, 127B]", ByteArrayTag([-128, 127]), id="byte-extremes"),
        pytest.param("[L; 00000000000000000001l, 2l, 9223372036854775807l]", LongArrayTag([1, 2, 2**63 - 1]),
                     id="values-after-a-long-numeral"),
        pytest.param("[I; 1 , 2 ]", IntArrayTag([1, 2]), id="space-before-comma"),
        pytest.param("-0", IntTag(0), id="negative-zero"),
        pytest.param("+5b", ByteTag(5), id="plus-byte"),
        pytest.param("-32768s", ShortTag(-32768), id="short-min"),
        pytest.param("5bx", StringTag("5bx"), id="suffix-then-letter-is-text"),
        pytest.param("5b5", StringTag("5b5"), id="digit-after-suffix-is-text"),
        pytest.param("1-2", StringTag("1-2"), id="inner-sign-is-text"),
        pytest.param("-", StringTag("-"), id="sign-alone-is-text"),
        pytest.param("+-5", StringTag("+-5"), id="two-signs-is-text"),
        pytest.param("0x10", StringTag("0x10"), id="hex-is-text"),
        pytest.param("[7, -7]", ListTag.create([IntTag(7), IntTag(-7)], 3), id="list-of-ints"),
    ]

    @pytest.mark.parametrize("text, tag", NUMERAL_FORMS)
    def test_numeral_forms(self, text, tag):
        result = from_snbt(text)
        assert type(result) is type(tag) and result == tag

    @pytest.mark.parametrize("text, message, index", [
        pytest.param("[B; 1bb]", "Expected a comma or ] at 6 but got ->b] instead", 6, id="second-suffix"),
        pytest.param("[B; 1s]", 'Expected the datatype marker "B" at 4 but got ->1s] instead', 4, id="other-suffix"),
        pytest.param("[L; 1l 2l]", "Expected a comma or ] at 7 but got ->2l] instead", 7, id="missing-comma"),
        pytest.param("[I; -]", "Expected an integer value or ] at 4 but got ->-] instead", 4, id="sign-alone"),
        pytest.param("[I; 1", INCOMPLETE, None, id="ends-after-a-value"),
    ])
    def test_array_element_errors(self, text, message, index):
        error = parse_error(text)
        assert str(error.args[0]) == message and getattr(error, "index", None) == index

    def test_a_suffix_in_an_int_array_fails_as_int_fails(self):
        cause = parse_error("[I; 1, 5b]").args[0]
        expected = constructor_error(lambda: int("5b"))
        assert type(cause) is type(expected) and str(cause) == str(expected)

    @given(st.lists(st.integers(-(2**63), 2**63 - 1)), st.sampled_from(["I", "L", "B"]),
           st.sampled_from([",", ", ", " ,\n"]), st.booleans())
    def test_any_array_reads_as_its_class(self, values, marker, comma, upper):
        bounds = {"B": 2**7, "I": 2**31, "L": 2**63}[marker]
        values = [v % (2 * bounds) - bounds for v in values]
        suffix = "" if marker == "I" else (marker if upper else marker.lower())
        text = f"[{marker};" + comma.join(f"{v}{suffix}" for v in values) + "]"
        cls = {"B": ByteArrayTag, "I": IntArrayTag, "L": LongArrayTag}[marker]
        result = from_snbt(text)
        assert type(result) is cls and result == cls(values)

    @given(st.from_regex(tl.int_numeric, fullmatch=True).filter(lambda w: tl.alnumplus.fullmatch(w)))
    def test_any_int_word(self, word):
        cls = {"b": ByteTag, "s": ShortTag, "l": LongTag}.get(word[-1].lower(), IntTag)
        value = int(word if cls is IntTag else word[:-1])
        try:
            expected = cls(value)
        except Exception as exc:
            cause = parse_error(word).args[0]
            assert type(cause) is type(exc) and str(cause) == str(exc)
        else:
            result = from_snbt(word)
            assert type(result) is cls and result == expected

    def test_wide_and_nested_containers_keep_every_item_in_order(self):
        """Containers of many items, nested inside others still open, each get exactly their own."""
        keys = [f"k{i}" for i in range(300)]
        text = "{" + ", ".join(f"{k}: [" + ", ".join(f"{{v: {j}, w: [{j % 100}b]}}" for j in range(i % 7 * 40)) + "]"
                               for i, k in enumerate(keys)) + ", k0: last}"
        tag = from_snbt(text)
        assert list(tag) == keys and tag["k0"] == StringTag("last")
        for i, k in enumerate(keys[1:], 1):
            assert [(c["v"], list(c["w"])) for c in tag[k]] == [(IntTag(j), [ByteTag(j % 100)]) for j in range(i % 7 * 40)]

    @pytest.mark.parametrize("text, message", [
        pytest.param("{a: [" + "{b: 1}, " * 500 + "{b: 2b}, 3]}", "Expected type CompoundTag but got IntTag at 4014",
                     id="deep-in-a-long-list"),
        pytest.param("{" + "k: 1, " * 400 + "k 2}", "Expected : at 2402 but got -> 2} instead", id="late-in-a-compound"),
    ])
    def test_a_failure_late_in_large_containers(self, text, message):
        assert str(parse_error(text).args[0]) == message

    def test_list_element_ids(self):
        for text, element in [("[1b, 2b]", 1), ("[[1], []]", 9), ("[{}, {a: 1}]", 10), ("[[B;], [B; 1b]]", 7),
                              ('["a", b]', 8), ("[1.5f]", 5), ("[]", 0)]:
            tag = from_snbt(text)
            assert type(tag) is ListTag and tag.element_tag_id == element, text

    def test_a_replaced_compound_class_builds_every_compound(self, monkeypatch):
        class Custom(CompoundTag):
            pass

        monkeypatch.setattr(_compound, "CompoundTag", Custom)
        tag = from_snbt("{a: {b: 1}, l: [{c: 2}]}")
        assert type(tag) is Custom and type(tag["a"]) is Custom and type(tag["l"][0]) is Custom
        assert tag["l"].element_tag_id == 10

    def test_a_replaced_compound_factory_gets_every_dict(self, monkeypatch):
        monkeypatch.setattr(_compound, "CompoundTag", lambda value=(): ("made", value))
        assert from_snbt("{a: {b: 1b}}") == ("made", {"a": ("made", {"b": ByteTag(1)})})

    def test_repeated_keys_and_words_read_back_equal(self):
        text = "[" + ", ".join("{id: stone, 'id2': \"stone\", n: %d}" % i for i in range(50)) + "]"
        tag = from_snbt(text)
        assert [dict(c) for c in tag] == [{"id": StringTag("stone"), "id2": StringTag("stone"), "n": IntTag(i)}
                                          for i in range(50)]

    @pytest.mark.parametrize("enabled", [True, False])
    @pytest.mark.parametrize("text", ["{a: [1, 2]}", "{a: [1, 2b]}", "{a: "])
    def test_the_collector_state_is_restored(self, text, enabled):
        was = gc.isenabled()
        (gc.enable if enabled else gc.disable)()
        try:
            try:
                from_snbt(text)
            except SNBTParseError:
                pass
            assert gc.isenabled() is enabled
        finally:
            (gc.enable if was else gc.disable)()
