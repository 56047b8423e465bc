"""Fuzzes the structural walks: walk_roots in every byte form and both root forms, and
the network form transcoded to plain little-endian NBT and back.

The first input byte selects the options, the rest is the data:
  bit 0      named roots
  bit 1      the data is plain little-endian, turned into the network form first
             (when that succeeds), so that mutated documents reach the varint paths
  bits 2-3   the offset to start from: 0, 1, 2 or half the data
  bits 4-5   walk_roots' limit: -1, 1, 2 or 0
Checked: a walk's result is consistent (and agrees with walking root by root), a
successful transcode is a document of the other form that comes back as the input's
bytes, and a plain little-endian result loads.
Run: python fuzz/fuzz_walk.py [libFuzzer options] [corpus dirs or files]
"""

from __future__ import annotations

import io
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fuzzlib  # noqa: E402

import quorin_nbt as nbt  # noqa: E402
from quorin_nbt._walk import little_to_varint, varint_to_little, walk_roots  # noqa: E402

BIG, LITTLE, VARINT = 0, 1, 2


def check_walk(data: bytes, order: int, named: bool, offset: int, limit: int) -> None:
    roots, end, error = walk_roots(data, order, named, offset, limit)
    if not (offset <= end <= len(data)) or roots < 0 or (limit >= 0 and roots > limit):
        raise fuzzlib.Finding(f"walk_roots(order {order}) gave {(roots, end, error)} from offset {offset}")
    if error is None and end != len(data) and roots != limit:
        raise fuzzlib.Finding(f"walk_roots(order {order}) stopped at {end} of {len(data)} without an error")
    if error is not None and not isinstance(error, str):
        raise fuzzlib.Finding(f"walk_roots error {error!r}")
    # Root by root, the same ends and the same stop.
    pos, seen = offset, 0
    while seen < roots:
        one = walk_roots(data, order, named, pos, 1)
        if one[0] != 1 or one[2] is not None:
            raise fuzzlib.Finding(f"root {seen} at {pos} (order {order}) does not walk alone: {one}")
        pos, seen = one[1], seen + 1
    if pos != end:
        raise fuzzlib.Finding(f"roots walked one by one end at {pos}, together at {end}")
    if error is not None and walk_roots(data, order, named, end, 1) != (0, end, error):
        raise fuzzlib.Finding(f"the failing root at {end} (order {order}) fails differently alone")


def loads_as_little_endian(little: bytes, named: bool) -> None:
    if not named:  # the loader reads named roots: give it an empty name
        little = little[:1] + b"\x00\x00" + little[1:]
    nbt.load(io.BytesIO(little), compressed=False, little_endian=True,
             string_decoder=lambda raw: raw.decode("utf-8", "surrogateescape"))  # fmt: skip


def check_transcode(data: bytes, named: bool, offset: int, order: int) -> None:
    """Transcodes the root at `offset` from `order` (the network form or plain
    little-endian) to the other form and back."""
    there, back, other = ((varint_to_little, little_to_varint, LITTLE) if order == VARINT
                          else (little_to_varint, varint_to_little, VARINT))  # fmt: skip
    walk = walk_roots(data, order, named, offset, 1)
    try:
        out, end = there(data, named, offset)
    except nbt.NBTLoadError as e:
        # Only a string too long for plain NBT stops a root that walks, and a root that
        # does not walk fails for the walk's reason.
        text = str(e)
        if "too long for plain NBT" not in text and (walk[0] == 1 or walk[2] not in (None, text)):
            raise fuzzlib.Finding(f"{there.__name__} raised {text!r}; the walk gave {walk}") from None
        return
    if walk != (1, end, None):
        raise fuzzlib.Finding(f"{there.__name__} read to {end}; the walk gave {walk}")
    if walk_roots(out, other, named, 0, 1) != (1, len(out), None):
        raise fuzzlib.Finding(f"{there.__name__} gave no document of the other form")
    if back(out, named) != (data[offset:end], len(out)):
        raise fuzzlib.Finding(f"{there.__name__} then {back.__name__} does not give the input back")
    if other == LITTLE:
        loads_as_little_endian(out, named)


def test_one_input(data: bytes) -> None:
    if not data:
        return
    mode, body = data[0], data[1:]
    named = bool(mode & 1)
    if mode & 2:
        try:
            body = little_to_varint(body, named)[0]
        except nbt.NBTLoadError:
            pass
    offset = min((0, 1, 2, len(body) // 2)[(mode >> 2) & 3], len(body))
    limit = (-1, 1, 2, 0)[(mode >> 4) & 3]
    for order in (BIG, LITTLE, VARINT):
        check_walk(body, order, named, offset, limit)
    check_transcode(body, named, offset, VARINT)
    check_transcode(body, named, offset, LITTLE)


if __name__ == "__main__":
    fuzzlib.main(test_one_input)
