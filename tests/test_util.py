"""BufferContext and primitive_conversion."""

from __future__ import annotations

import pickle
import re

import pytest

from quorin_nbt._util import BufferContext, primitive_conversion


def test_buffer_context_starts_at_zero_and_keeps_its_bytes():
    data = b"\x01\x02\x03"
    ctx = BufferContext(data)
    assert (ctx.offset, ctx.size) == (0, 3)
    assert ctx.data is data


@pytest.mark.parametrize("bad", [bytearray(b"x"), memoryview(b"x"), "x", None])
def test_buffer_context_takes_only_bytes(bad):
    msg = f"Argument 'data' has incorrect type (expected bytes, got {type(bad).__name__})"
    with pytest.raises(TypeError, match=re.escape(msg)):
        BufferContext(bad)


def test_buffer_context_is_not_picklable():
    with pytest.raises(TypeError, match=re.escape("cannot pickle 'quorin_nbt._util.BufferContext' object")):
        pickle.dumps(BufferContext(b""))


@pytest.mark.parametrize("value", [5, "x", None, [1], b"raw"])
def test_primitive_conversion_returns_non_tags_unchanged(value):
    assert primitive_conversion(value) is value
