"""quorin-nbt convert to and from JSON: plain and typed output, typed files converted back
byte for byte, several roots, and the options that do not apply."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from quorin_nbt import (
    CompoundTag,
    DoubleTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongTag,
    NamedTag,
    StringTag,
    from_json,
    read,
    read_all,
    to_json,
    write,
)
from quorin_nbt import _cli

SAMPLE = CompoundTag(
    {
        "name": StringTag("Steve \u00e9"),
        "pos": ListTag([DoubleTag(0.5), DoubleTag(float("nan"))]),
        "big": LongTag(2**62),
        "ids": IntArrayTag(np.array([1, -2], dtype=np.int32)),
        "none": ListTag([], 10),
    }
)


def convert(*args, capsys=None):
    status = _cli.main(["convert", *map(str, args)])
    return status, (capsys.readouterr() if capsys else None)


@pytest.fixture
def level(tmp_path):
    path = tmp_path / "level.dat"
    write(NamedTag(SAMPLE, "Data"), path, "java")
    return path


def test_json_extension_writes_plain_json_with_a_note(tmp_path, level, capsys):
    out = tmp_path / "level.json"
    status, captured = convert(level, out, capsys=capsys)
    assert status == 0
    got = json.loads(out.read_text(encoding="utf-8"))
    assert got == {"name": "Steve \u00e9", "pos": [0.5, None], "big": 2**62, "ids": [1, -2], "none": []}
    assert "plain JSON keeps no tag types, root names" in captured.err


@pytest.mark.parametrize("indent", [[], ["--indent", "2"]], ids=["compact", "indented"])
def test_typed_json_converts_back_byte_for_byte(tmp_path, level, capsys, indent):
    out, back = tmp_path / "level.json", tmp_path / "back.dat"
    assert convert(level, out, "--typed", *indent, capsys=capsys)[0] == 0
    assert json.loads(out.read_text(encoding="utf-8"))["name"] == "Data"
    assert convert(out, back, "--format", "java", capsys=capsys)[0] == 0
    assert back.read_bytes() == level.read_bytes()
    assert read(back).name == "Data"


def test_to_json_option_overrides_the_extension(tmp_path, level, capsys):
    out = tmp_path / "level.txt"
    assert convert(level, out, "--to", "json", "--typed", capsys=capsys)[0] == 0
    assert from_json(out.read_text(encoding="utf-8")).tag.to_nbt() == SAMPLE.to_nbt()


def test_several_roots_are_one_json_document_per_line(tmp_path, capsys):
    src, out, back = tmp_path / "roots.nbt", tmp_path / "roots.json", tmp_path / "back.nbt"
    roots = [NamedTag(IntTag(1), "a"), NamedTag(CompoundTag({"x": StringTag("\n")}), "b")]
    src.write_bytes(b"".join(r.to_nbt(compressed=False) for r in roots))
    assert convert(src, out, "--typed", capsys=capsys)[0] == 0
    lines = out.read_text(encoding="utf-8").splitlines()
    assert [json.loads(line)["name"] for line in lines] == ["a", "b"]
    assert convert(out, back, "--no-compress", capsys=capsys)[0] == 0
    assert [(r.name, r.tag) for r in read_all(back)] == [(r.name, r.tag) for r in roots]


def test_plain_json_input_needs_infer(tmp_path, capsys):
    src, out = tmp_path / "plain.json", tmp_path / "out.nbt"
    src.write_text('{"a": [1, 2], "b": "x", "c": 1.5}', encoding="utf-8")
    status, captured = convert(src, out, capsys=capsys)
    assert status == 1
    assert "not valid typed JSON: expected a tag type" in captured.err and "--infer" in captured.err
    assert not out.exists()
    assert convert(src, out, "--infer", capsys=capsys)[0] == 0
    assert read(out).tag == CompoundTag({"a": ListTag([IntTag(1), IntTag(2)]), "b": StringTag("x"),
                                         "c": DoubleTag(1.5)})


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"int": 1} {', "expected a tag type"),
        ("", "no JSON document"),
        (b'{"string": "\xff"}', "not UTF-8 text"),
    ],
    ids=["second-document", "empty", "not-utf8"],
)
def test_bad_json_input_is_a_clear_error_and_writes_nothing(tmp_path, capsys, text, message):
    src, out = tmp_path / "bad.json", tmp_path / "out.nbt"
    src.write_bytes(text if isinstance(text, bytes) else text.encode())
    status, captured = convert(src, out, capsys=capsys)
    assert status == 1 and message in captured.err
    assert not out.exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["out.snbt", "--typed"], "--typed applies to JSON output only"),
        (["out.nbt", "--infer"], "--infer applies to JSON input"),
        (["out.json", "--name", "x"], "--name applies to binary output only"),
        (["out.json", "--indent", "2000"], "--indent for JSON output must be at most 1024"),
    ],
)
def test_options_that_do_not_apply(tmp_path, level, capsys, args, message):
    status, captured = convert(level, tmp_path / args[0], *args[1:], capsys=capsys)
    assert status == 1 and message in captured.err


def test_json_to_snbt_in_a_subprocess(tmp_path):
    src, out = tmp_path / "in.json", tmp_path / "out.snbt"
    src.write_text(to_json(NamedTag(CompoundTag({"a": IntTag(3)}), "r"), typed=True), encoding="utf-8")
    env = {**os.environ, "PYTHONIOENCODING": "utf-8"}
    result = subprocess.run(
        [sys.executable, "-m", "quorin_nbt", "convert", str(src), str(out), "--compact"],
        capture_output=True,
        env=env,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert out.read_text(encoding="utf-8") == "{a: 3}\n"
