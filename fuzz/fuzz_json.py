"""Fuzzes from_json. A first byte 0x01 reads the rest as plain JSON with inferred types;
any other input is read whole in the typed form. The text is UTF-8 (lone surrogates
allowed), read as Latin-1 when it is not valid UTF-8, so every byte string is tried.

Only JSONParseError may escape from_json. What it reads must write back: the typed form
of the tree must read back to the same NBT bytes, and its plain form must be JSON that
json.loads reads strictly. Anything else raised, a difference, or a crash is a finding.
Run: python fuzz/fuzz_json.py [libFuzzer options] [corpus dirs or files]
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fuzzlib  # noqa: E402

import quorin_nbt as nbt  # noqa: E402

MODE_BYTE = b"\x01"  # a first byte that selects plain JSON


def as_text(data: bytes) -> str:
    try:
        return data.decode("utf-8", "surrogatepass")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def refuse_constant(token: str):
    raise fuzzlib.Finding(f"to_json wrote the non-standard token {token}")


def nbt_bytes(tag) -> bytes:
    return nbt.NamedTag(tag, "").to_nbt(compressed=False)


def test_one_input(data: bytes) -> None:
    typed = data[:1] != MODE_BYTE
    try:
        tree = nbt.from_json(as_text(data if typed else data[1:]), typed=typed)
    except nbt.JSONParseError:
        return
    tag = tree.tag if isinstance(tree, nbt.NamedTag) else tree
    if not isinstance(tag, nbt.AbstractBaseTag):
        raise fuzzlib.Finding(f"from_json returned {tree!r}")
    try:
        text = nbt.to_json(tag, typed=True)
    except ValueError as e:
        if fuzzlib.has_split_pair(tag):  # refused by design: JSON would join the two
            return
        raise fuzzlib.Finding(f"to_json refused what from_json read: {e}") from e
    back = nbt.from_json(text)
    if nbt_bytes(back) != nbt_bytes(tag):
        raise fuzzlib.Finding(f"the typed form does not read back: {text!r}")
    json.loads(nbt.to_json(tag, indent=1), parse_constant=refuse_constant)


if __name__ == "__main__":
    fuzzlib.main(test_one_input)
