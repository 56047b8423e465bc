"""The command line's --snbt-syntax: SNBT in the game's 1.21.5 grammar read by show,
convert and check, and written by show and convert; the default grammar unchanged."""

from __future__ import annotations

import pytest

from quorin_nbt import ByteTag, CompoundTag, FloatTag, IntTag, ListTag, NamedTag, StringTag, from_snbt, read_all
from test_cli import assert_clean_failure, ok_text, run, write_nbt

CURRENT = "1.21.5"

# Text only the 1.21.5 grammar reads, and the tag it reads to.
CURRENT_TEXT = "{count: 255ub, mixed: [1, 'two'], esc: \"\\x41\\u00e9\\n\", flag: true, big: 1_000}"
CURRENT_TAG = CompoundTag(
    {
        "count": ByteTag(-1),
        "mixed": ListTag([CompoundTag({"": IntTag(1)}), CompoundTag({"": StringTag("two")})]),
        "esc": StringTag("A\u00e9\n"),
        "flag": ByteTag(1),
        "big": IntTag(1000),
    }
)

# A tree whose 1.21.5 text differs from the default's: a wrapped (mixed) list and a
# string with control characters and both quotes.
PRINTED_TAG = CompoundTag(
    {
        "mixed": ListTag([CompoundTag({"": ByteTag(1)}), CompoundTag({"": StringTag("x")})]),
        "text": StringTag("line\nbreak\t\"it's\"\x01"),
        "n": FloatTag(0.5),
    }
)


def test_current_text_is_refused_by_default_and_read_with_the_option(tmp_path):
    src = tmp_path / "in.snbt"
    src.write_text(CURRENT_TEXT + "\n{second: 2ub}\n", encoding="utf-8")
    assert_clean_failure(run("convert", src, tmp_path / "default.nbt"), "not valid SNBT")
    assert not (tmp_path / "default.nbt").exists()

    out = tmp_path / "out.nbt"
    ok_text(run("convert", src, out, "--snbt-syntax", CURRENT))
    roots = read_all(out.read_bytes())
    assert [root.tag for root in roots] == [CURRENT_TAG, CompoundTag({"second": ByteTag(2)})]
    assert run("check", src).returncode == 1
    assert "1 ok" in ok_text(run("check", src, "--snbt-syntax", CURRENT))


@pytest.mark.parametrize("layout", [[], ["--compact"], ["--indent", "4"]])
def test_show_prints_current_text_that_reads_back(tmp_path, layout):
    src = write_nbt(tmp_path / "in.nbt", NamedTag(PRINTED_TAG, "root"))
    text = ok_text(run("show", src, "--snbt-syntax", CURRENT, *layout))
    name_line, body = text.split("\n", 1)
    assert name_line == '# name: "root"'
    assert from_snbt(body.rstrip("\n"), syntax=CURRENT) == PRINTED_TAG
    assert body.rstrip("\n") == PRINTED_TAG.to_snbt(
        indent=None if layout == ["--compact"] else int(layout[1]) if layout else 2, syntax=CURRENT
    )
    assert ("\n" in body.rstrip("\n")) == (layout != ["--compact"])


def test_convert_round_trips_through_current_text(tmp_path):
    src = write_nbt(tmp_path / "in.nbt", NamedTag(PRINTED_TAG))
    snbt, back = tmp_path / "mid.snbt", tmp_path / "back.nbt"
    ok_text(run("convert", src, snbt, "--snbt-syntax", CURRENT, "--compact"))
    # The wrapped list prints as the game prints it: the elements, not their wrappers.
    assert 'mixed: [1b, "x"]' in snbt.read_text(encoding="utf-8")
    ok_text(run("convert", snbt, back, "--snbt-syntax", CURRENT))
    assert read_all(back.read_bytes())[0].tag == PRINTED_TAG


def test_show_reads_current_snbt_files(tmp_path):
    src = tmp_path / "in.snbt"
    src.write_text(CURRENT_TEXT, encoding="utf-8")
    text = ok_text(run("show", src, "--snbt-syntax", CURRENT, "--compact"))
    assert from_snbt(text.rstrip("\n"), syntax=CURRENT) == CURRENT_TAG


@pytest.mark.parametrize(
    "text, fragment",
    [
        pytest.param("{a: 300ub}", "(line 1, column", id="number-out-of-range"),
        pytest.param("{a: [B; 1, 2L]}", "(line 1, column", id="wider-array-element"),
        pytest.param("{a: 1}\n{b: \"\\q\"}", "(line 2, column", id="bad-escape-in-second-root"),
    ],
)
def test_malformed_current_text_fails_with_its_position(tmp_path, text, fragment):
    src = tmp_path / "bad.snbt"
    src.write_text(text, encoding="utf-8")
    out = tmp_path / "out.nbt"
    assert_clean_failure(run("convert", src, out, "--snbt-syntax", CURRENT), str(src), "not valid SNBT", fragment)
    assert not out.exists()


def test_a_tag_the_current_syntax_cannot_write_is_refused_even_when_lossy(tmp_path):
    src = write_nbt(tmp_path / "in.nbt", NamedTag(CompoundTag({"f": FloatTag(float("nan"))})))
    out = tmp_path / "out.snbt"
    for lossy in ([], ["--lossy"]):
        assert_clean_failure(run("convert", src, out, "--snbt-syntax", CURRENT, *lossy), str(src), "cannot write SNBT")
        assert not out.exists()
    assert_clean_failure(run("show", src, "--snbt-syntax", CURRENT), "cannot write SNBT")


def test_unknown_syntax_is_a_usage_error(tmp_path):
    src = tmp_path / "in.snbt"
    src.write_text("{}", encoding="utf-8")
    proc = run("show", src, "--snbt-syntax", "1.20")
    assert proc.returncode == 2
    assert "invalid choice" in proc.stderr.decode()


def test_set_reads_its_value_and_get_prints_in_the_chosen_syntax(tmp_path):
    src = write_nbt(tmp_path / "in.nbt", NamedTag(CompoundTag({"a": IntTag(1)})))
    assert_clean_failure(run("set", src, "a", "[1, 'x']"), "not valid SNBT")
    ok_text(run("set", src, "a", "[1, 'x']", "--snbt-syntax", CURRENT))
    assert read_all(src.read_bytes())[0].tag["a"] == ListTag(
        [CompoundTag({"": IntTag(1)}), CompoundTag({"": StringTag("x")})]
    )
    assert ok_text(run("get", src, "a", "--compact", "--snbt-syntax", CURRENT)) == '[1, "x"]\n'
    assert ok_text(run("get", src, "a", "--compact")) == '[{"": 1}, {"": "x"}]\n'
