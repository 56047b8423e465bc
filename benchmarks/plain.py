"""Converts a loaded quorin_nbt tree to plain Python objects.

Compounds become dicts, lists become lists, numbers ints and floats, strings
str, and arrays the bytes of their values. These are the objects the
`marshal` and `pickle` baselines load and dump, and the yardstick for the
memory of a loaded tree.
"""

from __future__ import annotations

import sys


def to_plain(tag):
    import quorin_nbt as q

    compound = q.CompoundTag
    list_tag = q.ListTag
    array = q.AbstractBaseArrayTag

    def conv(t):
        if isinstance(t, compound):
            return {k: conv(v) for k, v in t.items()}
        if isinstance(t, list_tag):
            return [conv(v) for v in t]
        if isinstance(t, array):
            return t.np_array.tobytes()
        return t.py_data

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10_000))
    try:
        return conv(tag)
    finally:
        sys.setrecursionlimit(limit)
