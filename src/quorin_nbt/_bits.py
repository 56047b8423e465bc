"""Arrays of small integers bit-packed into the 64-bit longs of a LongArrayTag.

Chunk sections keep their block states and biomes this way (palette indexes), and so do
schematics. Two layouts are in use, both filling each long from its lowest bit up:

- values do not span longs (the game since 1.16, ``spanning=False``): each long holds
  ``64 // bits`` values and its leftover high bits are zero;
- values span longs (the game before 1.16, and some schematic formats,
  ``spanning=True``): the values form one little-endian bit stream over the longs,
  value ``i`` taking stream bits ``i * bits`` to ``i * bits + bits - 1``.

When ``bits`` divides 64 the two layouts are the same. Everything here is vectorised
with numpy: the work per value is a few array operations, never a Python step.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple, SupportsIndex, cast

import numpy as np
import numpy.typing as npt

from ._array import AbstractBaseArrayTag, LongArrayTag
from ._compound import CompoundTag, CyCompoundTag
from ._list import CyListTag, ListTag
from ._value import AbstractBaseTag

__all__ = ["pack_bits", "pack_palette", "palette_bits", "unpack_bits", "unpack_palette"]

_INT64_MIN = -(1 << 63)
_UINT64_END = 1 << 64


def _check_bits(bits: SupportsIndex, name: str = "bits") -> int:
    width = operator.index(bits)
    if not 1 <= width <= 64:
        raise ValueError(f"{name} must be 1 to 64, not {width}")
    return width


def _longs_needed(count: int, bits: int, spanning: bool) -> int:
    if spanning:
        return -(-count * bits // 64)
    return -(-count // (64 // bits))


def _layout(spanning: bool) -> str:
    return "spanning longs" if spanning else "not spanning longs"


def _sequence_array(items: object, name: str) -> npt.NDArray[Any]:
    """A sequence as an integer array, or as an object array when numpy would not keep
    its ints exact (it makes floats of ints on both sides of the int64 range)."""
    if isinstance(items, (str, bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be an array or a sequence of ints, not {type(items).__name__}")
    arr = np.asarray(items)
    if arr.ndim == 0:
        raise TypeError(f"{name} must be an array or a sequence of ints, not {type(items).__name__}")
    if arr.size and arr.dtype.kind not in "iub":
        arr = np.asarray(items, dtype=object)
    return arr


def _exact_ints(items: npt.NDArray[Any], name: str, low: int) -> npt.NDArray[np.uint64]:
    """An object array of Python ints in [low, 2**64) as uint64, negatives as two's complement."""
    out = np.empty(items.size, np.uint64)
    for i, item in enumerate(items.flat):
        try:
            value = operator.index(item)
        except TypeError:
            raise TypeError(f"{name}[{i}] is not an integer: {item!r}") from None
        if value < low:
            if low == 0:
                raise ValueError(f"{name}[{i}] is {value}: values must not be negative")
            raise ValueError(f"{name}[{i}] is {value}, which is not a 64-bit value")
        if value >= _UINT64_END:
            raise ValueError(f"{name}[{i}] is {value}, which does not fit in 64 bits")
        out[i] = value & (_UINT64_END - 1)
    return out


def _as_words(longs: object) -> npt.NDArray[np.uint64]:
    """The longs as a one-dimensional native uint64 array (a view where possible)."""
    arr: npt.NDArray[Any]
    if isinstance(longs, LongArrayTag):
        return longs.np_array.view(np.uint64)  # always native int64
    if isinstance(longs, AbstractBaseArrayTag):
        raise TypeError(f"longs must be a LongArrayTag, not {type(longs).__name__}")
    elif isinstance(longs, np.ndarray):
        arr = longs
        if arr.dtype.kind not in "iu" or arr.dtype.itemsize != 8:
            raise TypeError(f"longs must be an int64 or uint64 array, not {arr.dtype}")
    else:
        arr = _sequence_array(longs, "longs")
        if arr.ndim == 1 and arr.dtype == object:
            return _exact_ints(arr, "longs", _INT64_MIN)
        if arr.size == 0:
            arr = np.zeros(arr.shape, np.uint64)
        elif arr.dtype.itemsize != 8 or arr.dtype.kind == "b":
            arr = arr.astype(np.int64)  # narrower ints are all in range
    if arr.ndim != 1:
        raise ValueError(f"longs must be one-dimensional, not of shape {arr.shape}")
    if arr.dtype == np.dtype(np.uint64):
        return arr
    if arr.dtype == np.dtype(np.int64):
        return arr.view(np.uint64)  # the tag's signed longs are the same 64 bits
    return arr.astype(np.uint64)  # the other byte order; the cast keeps the bits


def _as_values(values: object, name: str) -> npt.NDArray[Any]:
    """Non-negative integers as a flat integer array, in C order; errors name ``name[i]``.

    The array keeps its dtype (the caller's own array where it can): widening to
    uint64 is left to the copy the packing makes anyway.
    """
    arr = values if isinstance(values, np.ndarray) else _sequence_array(values, name)
    if arr.ndim == 0:
        raise TypeError(f"{name} must be an array or a sequence of ints, not a 0-d array")
    arr = arr.reshape(-1)
    kind = arr.dtype.kind
    if arr.size == 0:
        return np.zeros(0, np.uint64)
    if kind == "u" or kind == "b":
        return arr
    if kind == "i":
        negative = arr < 0
        if negative.any():
            i = int(negative.argmax())
            raise ValueError(f"{name}[{i}] is {arr[i]}: values must not be negative")
        return arr
    if kind == "O":
        return _exact_ints(arr, name, 0)
    raise TypeError(f"{name} must be integers, not {arr.dtype}")


def _first_above(values: npt.NDArray[Any], limit: int) -> int:
    """The index of the first value above ``limit``, or -1."""
    if values.size == 0:
        return -1
    above = values > limit
    return int(above.argmax()) if above.any() else -1


class _Period(NamedTuple):
    """The unit a layout repeats: ``values`` values filling exactly ``longs`` longs.

    Packing and unpacking work on a table of periods, one row per period, so every
    numpy call covers all the periods at once and the per-value work stays in numpy.
    """

    values: int
    longs: int
    first: npt.NDArray[np.intp]  # the long of the period each value starts in
    offset: npt.NDArray[np.uint64]  # a column: the bit of that long it starts at
    starts: npt.NDArray[np.intp]  # the first value starting in each long
    carried: npt.NDArray[np.intp]  # the values that go on into the next long
    carry_shift: npt.NDArray[np.uint64]  # a column: 64 - the offset of those
    weights: npt.NDArray[np.uint64]  # 2 ** offset, for periods of one long


_PERIODS: dict[tuple[int, bool], _Period] = {}  # at most 64 widths times 2 layouts


def _period(bits: int, spanning: bool) -> _Period:
    found = _PERIODS.get((bits, spanning))
    if found is not None:
        return found
    if spanning and 64 % bits:
        common = math.gcd(bits, 64)
        values, longs = 64 // common, bits // common
    else:
        values, longs = 64 // bits, 1
    position = np.arange(values, dtype=np.uint64) * np.uint64(bits)
    first = (position >> np.uint64(6)).astype(np.intp)
    offset = position & np.uint64(63)
    carried = np.flatnonzero(offset + np.uint64(bits) > 64)
    period = _Period(
        values,
        longs,
        first,
        offset[:, None],
        # A value is at most 64 bits, so every long of a period has one starting in it.
        np.searchsorted(first, np.arange(longs)).astype(np.intp),
        carried,
        (np.uint64(64) - offset[carried])[:, None],
        np.uint64(1) << offset,
    )
    for table in period[2:]:
        table.flags.writeable = False  # shared by every call
    return _PERIODS.setdefault((bits, spanning), period)


def unpack_bits(
    longs: LongArrayTag | npt.NDArray[np.int64] | npt.NDArray[np.uint64] | Sequence[SupportsIndex],
    bits: SupportsIndex,
    count: SupportsIndex,
    *,
    spanning: bool = False,
    exact: bool = True,
) -> npt.NDArray[np.unsignedinteger[Any]]:
    """The ``count`` values of ``bits`` bits (1 to 64) packed into ``longs``.

    ``longs`` is a LongArrayTag, an int64 or uint64 array, or a sequence of ints (signed
    as the tag stores them, or unsigned). ``spanning`` picks the layout: False for values
    that do not span longs (the game since 1.16), True for one continuous bit stream.

    The result is a new one-dimensional array: ``uint32`` for up to 32 bits, ``uint64``
    for wider values. ``longs`` must have exactly the length the layout needs for
    ``count`` values, as the game requires (``ValueError`` otherwise); ``exact=False``
    accepts and ignores longs past that length. The unused high bits of a long are not
    checked: the game ignores them too.

    >>> unpack_bits([0x4321], 4, 4)
    array([1, 2, 3, 4], dtype=uint32)
    """
    width = _check_bits(bits)
    n = operator.index(count)
    if n < 0:
        raise ValueError(f"count must not be negative, not {n}")
    words = _as_words(longs)
    need = _longs_needed(n, width, spanning)
    if len(words) < need or (exact and len(words) != need):
        qualifier = "" if len(words) < need else "exactly "
        raise ValueError(
            f"{n} values of {width} bits {_layout(spanning)} need {qualifier}{need} longs, not {len(words)}"
        )
    dtype = np.uint32 if width <= 32 else np.uint64
    if n == 0:
        return np.zeros(0, dtype)
    p = _period(width, spanning)
    groups = -(-n // p.values)
    if len(words) != groups * p.longs:
        words = np.concatenate((words[:need], np.zeros(groups * p.longs - need, np.uint64)))
    longs_by_period = words.reshape(groups, p.longs).T
    if p.longs == 1:
        rows = np.right_shift(longs_by_period[0], p.offset)  # row k: value k of every period
    else:
        rows = longs_by_period[p.first] >> p.offset
        # The bits of a value past the end of its long come from the start of the next.
        rows[p.carried] |= longs_by_period[p.first[p.carried] + 1] << p.carry_shift
    out: Any = rows.T.astype(dtype, order="C").reshape(-1)[:n]  # uint32 or uint64
    if width < 64:
        out &= (1 << width) - 1  # after the cast: values of up to 32 bits mask as uint32
    return cast("npt.NDArray[np.unsignedinteger[Any]]", out)


def pack_bits(
    values: npt.ArrayLike | Sequence[SupportsIndex],
    bits: SupportsIndex,
    *,
    spanning: bool = False,
) -> LongArrayTag:
    """``values`` packed ``bits`` bits (1 to 64) each into a new LongArrayTag.

    ``values`` is an integer array (of any shape, taken in C order) or a sequence of
    non-negative ints; a negative value or one with more than ``bits`` bits is a
    ``ValueError`` naming its index. The result has exactly the length the layout needs,
    its unused bits zero, and ``unpack_bits(pack_bits(v, b), b, len(v))`` equals ``v``.

    >>> pack_bits([1, 2, 3, 4], 4)
    LongArrayTag([17185])
    """
    width = _check_bits(bits)
    flat = _as_values(values, "values")
    over = _first_above(flat, (1 << width) - 1)
    if over >= 0:
        raise ValueError(
            f"values[{over}] is {flat[over]}, which does not fit in {width} bits (at most {(1 << width) - 1})"
        )
    n = len(flat)
    need = _longs_needed(n, width, spanning)
    if n == 0:
        return LongArrayTag(np.zeros(0, np.int64))
    p = _period(width, spanning)
    groups = -(-n // p.values)
    if n == groups * p.values and flat.dtype == np.uint64:
        table = flat.reshape(groups, p.values)
    else:
        table = np.zeros((groups, p.values), np.uint64)  # one copy pads and widens
        table.reshape(-1)[:n] = flat
    if p.longs == 1:
        # Times 2**offset is the shift, and the sum of disjoint bits their OR: one product.
        words = table @ p.weights
    else:
        by_value = table.T
        # The shift drops the bits that do not fit in the value's first long ...
        by_long = np.bitwise_or.reduceat(by_value << p.offset, p.starts, axis=0)
        # ... and they go to the start of the next one.
        by_long[p.first[p.carried] + 1] |= by_value[p.carried] >> p.carry_shift
        words = by_long.T.reshape(-1)
    return LongArrayTag(words[:need].view(np.int64))


def palette_bits(entries: SupportsIndex, min_bits: SupportsIndex = 4) -> int:
    """The width of the indexes into a palette of ``entries`` entries, at least ``min_bits``.

    This is the width the game stores a chunk section's ``data`` with: the bits that
    hold ``entries - 1``, and never fewer than 4 for block states or 1 for biomes. A
    palette of one entry has no ``data`` at all.
    """
    n = operator.index(entries)
    if n < 1:
        raise ValueError(f"a palette has at least one entry, not {n}")
    return max(_check_bits(min_bits, "min_bits"), (n - 1).bit_length())


def unpack_palette(
    container: Mapping[str, Any] | CyCompoundTag,
    *,
    size: SupportsIndex = 4096,
    min_bits: SupportsIndex = 4,
) -> npt.NDArray[np.uint32]:
    """The palette indexes of a chunk section's ``block_states`` or ``biomes`` compound.

    ``container`` holds ``palette`` (a list) and ``data`` (the packed LongArrayTag, in
    the layout of the game since 1.16, ``palette_bits(len(palette), min_bits)`` bits an
    index). A single-entry palette has no ``data`` (if present, it is ignored, as the
    game does): every index is 0. Block states have ``size=4096, min_bits=4`` (the
    defaults), biomes ``size=64, min_bits=1``. Index ``(y * 16 + z) * 16 + x`` is the
    block at x, y, z within the section (``(y * 4 + z) * 4 + x`` for biomes), so
    ``indexes.reshape(16, 16, 16)`` is indexed ``[y, z, x]``.

    A ``data`` of the wrong length, or an index past the end of the palette, is a
    ``ValueError``. Counting the blocks of a section by name::

        states = section["block_states"]
        names = [entry["Name"].py_str for entry in states["palette"]]
        counts = numpy.bincount(unpack_palette(states), minlength=len(names))
        by_name = collections.Counter()
        for name, n in zip(names, counts.tolist()):
            by_name[name] += n  # a name may appear once per block state
    """
    n_values = operator.index(size)
    if n_values < 0:
        raise ValueError(f"size must not be negative, not {n_values}")
    if "palette" not in container:
        raise ValueError("the container has no 'palette'")
    palette: Any = container["palette"]
    entries = len(palette)
    width = palette_bits(entries, min_bits)
    if entries == 1:
        return np.zeros(n_values, np.uint32)
    if "data" not in container:
        raise ValueError(f"the palette has {entries} entries but the container has no 'data'")
    try:
        data: Any = container["data"]
        indexes = unpack_bits(data, width, n_values)
    except ValueError as e:
        raise ValueError(f"'data' of a palette of {entries} entries: {e}") from None
    past = _first_above(indexes, entries - 1)
    if past >= 0:
        raise ValueError(
            f"'data' holds index {indexes[past]} at position {past}, past the end of the palette ({entries} entries)"
        )
    return indexes.astype(np.uint32, copy=False)


def pack_palette(
    palette: Sequence[AbstractBaseTag] | CyListTag,
    indexes: npt.ArrayLike | Sequence[SupportsIndex],
    *,
    min_bits: SupportsIndex = 4,
) -> CompoundTag:
    """A ``block_states`` or ``biomes`` compound of ``palette`` and the ``indexes`` into it.

    The palette is kept as given (a ListTag is used itself, other sequences of tags
    become one) and ``data`` holds the indexes packed with the narrowest width the game
    allows (``palette_bits``), in the layout of the game since 1.16; ``data`` is left
    out for a single-entry palette. The keys come in the order the game writes them.
    An index past the end of the palette is a ``ValueError`` naming its position.
    ``unpack_palette(pack_palette(p, i, min_bits=m), size=len(i), min_bits=m)`` gives
    ``i`` back.
    """
    entries = len(palette)
    width = palette_bits(entries, min_bits)
    flat = _as_values(indexes, "indexes")
    past = _first_above(flat, entries - 1)
    if past >= 0:
        raise ValueError(f"indexes[{past}] is {flat[past]}, past the end of the palette ({entries} entries)")
    listed = palette if isinstance(palette, ListTag) else ListTag(palette)
    if entries == 1:
        return CompoundTag({"palette": listed})
    return CompoundTag({"data": pack_bits(flat, width), "palette": listed})
