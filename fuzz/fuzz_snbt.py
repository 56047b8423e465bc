"""Fuzzes the SNBT parser. A first byte 0x01 picks the game's 1.21.5 grammar for
the rest of the input; any other input is read in the default grammar whole. The
text is UTF-8 (lone surrogates allowed), read as Latin-1 when it is not valid
UTF-8, so every byte string is tried.

In the 1.21.5 grammar what parses must also print in it, and the printed text
must read back to a tree that prints the same text again (the first print may
differ from the second only where escaped surrogate pairs join).

Only SNBTParseError may escape from_snbt. It may wrap the refusal of a tag
constructor (ValueError, OverflowError); wrapping anything else (a
RecursionError, MemoryError, SystemError...) is a finding, as is a crash.
Run: python fuzz/fuzz_snbt.py [libFuzzer options] [corpus dirs or files]
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fuzzlib  # noqa: E402

import quorin_nbt as nbt  # noqa: E402

WRAPPABLE = (ValueError, OverflowError)


def as_text(data: bytes) -> str:
    try:
        return data.decode("utf-8", "surrogatepass")
    except UnicodeDecodeError:
        return data.decode("latin-1")


CURRENT = "1.21.5"
MODE_BYTE = b"\x01"  # a first byte that selects CURRENT


def parse(text: str, syntax: str | None = None):
    """from_snbt(text, syntax=syntax), or None when it refuses the text in an allowed way."""
    try:
        return nbt.from_snbt(text, syntax=syntax)
    except nbt.SNBTParseError as e:
        wrapped = e.args[0] if e.args else None
        if isinstance(wrapped, BaseException) and not isinstance(wrapped, WRAPPABLE):
            raise fuzzlib.Finding(f"from_snbt wrapped {wrapped!r}") from e
        return None


def reprinted(tag, indent):
    """The 1.21.5 text of `tag`, read back and printed again: both texts and the trees."""
    first = tag.to_snbt(indent=indent, syntax=CURRENT)
    back = nbt.from_snbt(first, syntax=CURRENT)
    return first, back, back.to_snbt(indent=indent, syntax=CURRENT)


def check_current(tag) -> None:
    for indent in (None, 2):
        _, back, second = reprinted(tag, indent)
        _, again, third = reprinted(back, indent)
        if third != second or not fuzzlib.same(back, again, snbt=True):
            raise fuzzlib.Finding(f"1.21.5 SNBT does not read back: {second!r} -> {third!r}")


def test_one_input(data: bytes) -> None:
    syntax = CURRENT if data[:1] == MODE_BYTE else None
    tag = parse(as_text(data[1:] if syntax else data), syntax)
    if tag is None:
        return
    if not isinstance(tag, nbt.AbstractBaseTag):
        raise fuzzlib.Finding(f"from_snbt returned {tag!r}")
    tag.to_snbt()
    tag.to_snbt(indent=2)
    if syntax:
        check_current(tag)
    repr(tag)


if __name__ == "__main__":
    fuzzlib.main(test_one_input)
