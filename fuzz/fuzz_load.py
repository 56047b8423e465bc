"""Fuzzes the binary loader: raw and gzip data, both byte orders, bytes,
memoryview and stream inputs, the default and custom string decoders.

The first input byte selects the options, the rest is the data:
  bit 0      compressed flag
  bit 1      little-endian
  bits 2-3   input: 0 bytes, 1 memoryview, 2 stream, 3 gzip-wrapped bytes
  bits 4-5   decoder: 0 default, 1 strict UTF-8, 2 hostile (raises or returns
             a non-str for some inputs), 3 Latin-1
  bit 6      load_array(count=-1) instead of load
Run: python fuzz/fuzz_load.py [libFuzzer options] [corpus dirs or files]
"""

from __future__ import annotations

import gzip
import io
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fuzzlib  # noqa: E402

import quorin_nbt as nbt  # noqa: E402


class DecoderBoom(Exception):
    pass


class HostileDecoder:
    """Raises for names starting with '!', returns bytes for ones starting with
    '?', and decodes everything else as UTF-8 with surrogates allowed."""

    def __init__(self):
        self.misbehaved = False

    def __call__(self, raw):
        if raw[:1] == b"!":
            self.misbehaved = True
            raise DecoderBoom(raw)
        if raw[:1] == b"?":
            self.misbehaved = True
            return bytes(raw)
        return bytes(raw).decode("utf-8", "surrogatepass")


def strict_utf8(raw):
    return raw.decode("utf-8")


def latin1(raw):
    return raw.decode("latin-1")


# Larger gzip output is legitimate work, not a fault: a few kilobytes can inflate
# to megabytes of tags, which only slows the run down.
MAX_INFLATED = 1 << 18


def inflates_too_far(body: bytes) -> bool:
    if body[:2] != b"\x1f\x8b":
        return False
    try:
        return len(gzip.GzipFile(fileobj=io.BytesIO(body)).read(MAX_INFLATED + 1)) > MAX_INFLATED
    except (OSError, EOFError, zlib.error):
        return False


def test_one_input(data: bytes) -> None:
    if not data:
        return
    mode, body = data[0], data[1:]
    compressed = bool(mode & 1)
    little_endian = bool(mode & 2)
    source = (mode >> 2) & 3
    decoder_kind = (mode >> 4) & 3
    many = bool(mode & 0x40)

    if source == 3:
        body = gzip.compress(body, mtime=0)
        compressed = True
    elif compressed and inflates_too_far(body):
        return
    arg = {0: body, 1: memoryview(body), 2: io.BytesIO(body), 3: body}[source]
    hostile = HostileDecoder()
    kwargs = {"compressed": compressed, "little_endian": little_endian}
    if decoder_kind == 1:
        kwargs["string_decoder"] = strict_utf8
    elif decoder_kind == 2:
        kwargs["string_decoder"] = hostile
    elif decoder_kind == 3:
        kwargs["string_decoder"] = latin1

    context = nbt.ReadContext()
    try:
        if many:
            result = nbt.load_array(arg, count=-1, read_context=context, **kwargs)
        else:
            result = [nbt.load(arg, read_context=context, **kwargs)]
    except (nbt.NBTLoadError, EOFError, UnicodeDecodeError):
        return
    except (DecoderBoom, TypeError):
        if hostile.misbehaved:
            return
        raise
    if context.offset < 0:
        raise fuzzlib.Finding(f"negative offset {context.offset}")
    for named in result:
        if not isinstance(named, nbt.NamedTag) or not isinstance(named.name, str):
            raise fuzzlib.Finding(f"load returned {named!r}")
        # A loaded tree prints, whatever it holds.
        repr(named)
        named.tag.to_snbt()
        named.tag.to_snbt(indent=1)


if __name__ == "__main__":
    fuzzlib.main(test_one_input)
