"""Fuzzes the round trips. The first input byte selects the mode:
  bit 0 clear: the rest is binary NBT (bit 1: little-endian). Whatever loads
    must save and load back equal in both byte orders, compressed and not, and
    saving what was read back must give the same bytes again.
  bit 0 set: the rest is SNBT text (as in fuzz_snbt). Whatever parses must
    print, compact and indented, and parse back equal, and printing what was
    read back must give the same text again; it must also survive the binary
    round trip.
Trees holding an infinity or NaN skip the SNBT part: SNBT has no numeric form
for them (they print as words that read back as strings).
Run: python fuzz/fuzz_roundtrip.py [libFuzzer options] [corpus dirs or files]
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fuzz_snbt  # noqa: E402
import fuzzlib  # noqa: E402

import quorin_nbt as nbt  # noqa: E402
from fuzzlib import Finding, check_equal  # noqa: E402


def binary_round_trip(named: nbt.NamedTag) -> None:
    for little_endian in (False, True):
        data = named.to_nbt(compressed=False, little_endian=little_endian)
        back = nbt.load(data, compressed=False, little_endian=little_endian)
        check_equal(back, named, f"binary, little_endian={little_endian}")
        again = back.to_nbt(compressed=False, little_endian=little_endian)
        if again != data:
            raise Finding(f"binary, little_endian={little_endian}: saving the tree read back "
                          f"gives other bytes\n{again!r}\n!=\n{data!r}")
    packed = named.to_nbt(compressed=True)
    check_equal(nbt.load(packed, compressed=True), named, "binary, compressed")


def snbt_round_trip(tag) -> None:
    if fuzzlib.has_nonfinite(tag):
        tag.to_snbt()
        return
    for indent in (None, 2):
        text = tag.to_snbt(indent=indent)
        back = fuzz_snbt.parse(text)
        if back is None:
            raise Finding(f"indent={indent}: printed SNBT does not parse: {text!r}")
        check_equal(back, tag, f"SNBT, indent={indent}, text {text!r}", snbt=True)
        if back.to_snbt(indent=indent) != text:
            raise Finding(f"SNBT, indent={indent}: printing the tree read back gives other text")


def test_one_input(data: bytes) -> None:
    if not data:
        return
    mode, body = data[0], data[1:]
    if mode & 1:
        tag = fuzz_snbt.parse(fuzz_snbt.as_text(body))
        if tag is None:
            return
        snbt_round_trip(tag)
        binary_round_trip(nbt.NamedTag(tag, "root"))
        return
    if not body:
        return
    try:
        named = nbt.load(body, compressed=False, little_endian=bool(mode & 2))
    except (nbt.NBTLoadError, UnicodeDecodeError):
        return
    binary_round_trip(named)
    snbt_round_trip(named.tag)


if __name__ == "__main__":
    fuzzlib.main(test_one_input)
