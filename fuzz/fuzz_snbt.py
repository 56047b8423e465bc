"""Fuzzes the SNBT parser. The input is UTF-8 text (lone surrogates allowed);
input that is not valid UTF-8 is read as Latin-1, so every byte string is tried.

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


def parse(text: str):
    """from_snbt(text), or None when it refuses the text in an allowed way."""
    try:
        return nbt.from_snbt(text)
    except nbt.SNBTParseError as e:
        wrapped = e.args[0] if e.args else None
        if isinstance(wrapped, BaseException) and not isinstance(wrapped, WRAPPABLE):
            raise fuzzlib.Finding(f"from_snbt wrapped {wrapped!r}") from e
        return None


def test_one_input(data: bytes) -> None:
    tag = parse(as_text(data))
    if tag is None:
        return
    if not isinstance(tag, nbt.AbstractBaseTag):
        raise fuzzlib.Finding(f"from_snbt returned {tag!r}")
    tag.to_snbt()
    tag.to_snbt(indent=2)
    repr(tag)


if __name__ == "__main__":
    fuzzlib.main(test_one_input)
