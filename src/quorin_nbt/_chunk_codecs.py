"""How chunks of region files are compressed: zlib, gzip, none and the game's LZ4 block
stream, each inflated to at most a caller's limit, and telling them apart by their first
bytes. Used by `quorin_nbt.region` and the CLI's gzip reading; nothing here touches a
file.
"""

from __future__ import annotations

import gzip
import struct
import zlib
from typing import Any

#: Compression names accepted by :meth:`RegionFile.save_chunk` and their type bytes.
COMPRESSION_TYPES = {"gzip": 1, "zlib": 2, "none": 3, "lz4": 4}


# LZ4, as the game stores it: a sequence of blocks of at most 64 KiB, each with the
# header magic "LZ4Block", a token (method | log2(block size) - 10), the little-endian
# compressed length, original length and 28 bits of the block's XXH32 (seed 0x9747B28C),
# closed by an empty raw block.
_LZ4_MAGIC = b"LZ4Block"
_LZ4_HEADER = struct.Struct("<8sBiii")
_LZ4_RAW = 0x10
_LZ4_COMPRESSED = 0x20
_LZ4_BLOCK_LEVEL = 6
_LZ4_BLOCK_SIZE = 1 << (10 + _LZ4_BLOCK_LEVEL)
_LZ4_SEED = 0x9747B28C
LZ4_MISSING = "LZ4 compression needs the 'lz4' package (pip install lz4)"

_M32 = 0xFFFFFFFF
_P1, _P2, _P3, _P4, _P5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393


def xxh32(data: bytes | memoryview, seed: int = 0) -> int:
    """XXH32 of data (the checksum of LZ4 blocks)."""
    n = len(data)
    pos = 0
    if n >= 16:
        v1 = (seed + _P1 + _P2) & _M32
        v2 = (seed + _P2) & _M32
        v3 = seed & _M32
        v4 = (seed - _P1) & _M32
        stripes = n // 16
        words = struct.unpack_from(f"<{stripes * 4}I", data)
        for i in range(0, stripes * 4, 4):
            v1 = (v1 + words[i] * _P2) & _M32
            v1 = (((v1 << 13) | (v1 >> 19)) & _M32) * _P1 & _M32
            v2 = (v2 + words[i + 1] * _P2) & _M32
            v2 = (((v2 << 13) | (v2 >> 19)) & _M32) * _P1 & _M32
            v3 = (v3 + words[i + 2] * _P2) & _M32
            v3 = (((v3 << 13) | (v3 >> 19)) & _M32) * _P1 & _M32
            v4 = (v4 + words[i + 3] * _P2) & _M32
            v4 = (((v4 << 13) | (v4 >> 19)) & _M32) * _P1 & _M32
        h = (
            ((v1 << 1) | (v1 >> 31))
            + ((v2 << 7) | (v2 >> 25))
            + ((v3 << 12) | (v3 >> 20))
            + ((v4 << 18) | (v4 >> 14))
        ) & _M32
        pos = stripes * 16
    else:
        h = (seed + _P5) & _M32
    h = (h + n) & _M32
    while pos + 4 <= n:
        h = (h + int.from_bytes(data[pos : pos + 4], "little") * _P3) & _M32
        h = (((h << 17) | (h >> 15)) & _M32) * _P4 & _M32
        pos += 4
    while pos < n:
        h = (h + data[pos] * _P5) & _M32
        h = (((h << 11) | (h >> 21)) & _M32) * _P1 & _M32
        pos += 1
    h ^= h >> 15
    h = h * _P2 & _M32
    h ^= h >> 13
    h = h * _P3 & _M32
    h ^= h >> 16
    return h


def lz4_block_module() -> Any:
    try:
        import lz4.block  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        return None
    return lz4.block


def lz4_compress(data: bytes) -> bytes:
    block = lz4_block_module()
    if block is None:
        raise ModuleNotFoundError(LZ4_MISSING, name="lz4")
    out = []
    view = memoryview(data)
    for start in range(0, len(data), _LZ4_BLOCK_SIZE):
        raw = bytes(view[start : start + _LZ4_BLOCK_SIZE])
        packed = block.compress(raw, store_size=False)
        method = _LZ4_COMPRESSED
        if len(packed) >= len(raw):
            packed, method = raw, _LZ4_RAW
        check = xxh32(raw, _LZ4_SEED) & 0x0FFFFFFF
        out.append(
            _LZ4_HEADER.pack(_LZ4_MAGIC, method | _LZ4_BLOCK_LEVEL, len(packed), len(raw), check)
        )
        out.append(packed)
    out.append(_LZ4_HEADER.pack(_LZ4_MAGIC, _LZ4_RAW | _LZ4_BLOCK_LEVEL, 0, 0, 0))
    return b"".join(out)


def lz4_decompress(data: bytes | memoryview, max_size: int | None = None) -> bytes:
    """Decodes the game's LZ4 block stream; ValueError describes a fault.

    Each block states its decoded size, so the limit is checked before a block is decoded.
    """
    block = lz4_block_module()
    if block is None:
        raise ModuleNotFoundError(LZ4_MISSING, name="lz4")
    out: list[bytes | memoryview] = []
    pos = 0
    size = len(data)
    total = 0
    while True:
        if pos + _LZ4_HEADER.size > size:
            raise ValueError("truncated LZ4 data (no end block)")
        magic, token, packed_len, raw_len, check = _LZ4_HEADER.unpack_from(data, pos)
        if magic != _LZ4_MAGIC:
            raise ValueError(f"bad LZ4 block magic at byte {pos}")
        pos += _LZ4_HEADER.size
        method = token & 0xF0
        limit = 1 << (10 + (token & 0x0F))
        if (
            method not in (_LZ4_RAW, _LZ4_COMPRESSED)
            or raw_len < 0
            or packed_len < 0
            or raw_len > limit
            or (raw_len == 0) != (packed_len == 0)
            or (method == _LZ4_RAW and raw_len != packed_len)
        ):
            raise ValueError(f"corrupt LZ4 block header at byte {pos - _LZ4_HEADER.size}")
        if raw_len == 0:
            if check != 0:
                raise ValueError("corrupt LZ4 end block")
            return b"".join(out)
        if pos + packed_len > size:
            raise ValueError("truncated LZ4 data")
        total += raw_len
        if max_size is not None and total > max_size:
            raise InflateLimitError(max_size)
        packed = data[pos : pos + packed_len]
        pos += packed_len
        if method == _LZ4_RAW:
            raw = packed
        else:
            try:
                raw = block.decompress(packed, uncompressed_size=raw_len)
            except Exception as exc:  # lz4.block.LZ4BlockError
                raise ValueError(f"corrupt LZ4 block ({exc})") from None
            if len(raw) != raw_len:
                raise ValueError("corrupt LZ4 block (wrong decompressed size)")
        if xxh32(raw, _LZ4_SEED) & 0x0FFFFFFF != check:
            raise ValueError("LZ4 block checksum mismatch")
        out.append(raw)


def compress(data: bytes, ctype: int) -> bytes:
    if ctype == 2:
        return zlib.compress(data)
    if ctype == 1:
        return gzip.compress(data, mtime=0)
    if ctype == 3:
        return bytes(data)
    return lz4_compress(data)


class InflateLimitError(ValueError):
    """Inflating passed the caller's limit, kept as `limit`."""

    def __init__(self, limit: int) -> None:
        super().__init__(f"decompressed data exceeds max_decompressed_size ({limit} bytes)")
        self.limit = limit


def _inflate(inflater: Any, data: bytes | memoryview, limit: int | None, used: int = 0) -> bytes:
    """Feeds data to a zlib inflater, stopping one byte past the limit (of which used bytes
    are spent already) instead of inflating everything; InflateLimitError when it is passed."""
    out: bytes = inflater.decompress(data, 0 if limit is None else limit - used + 1)
    if limit is not None and used + len(out) > limit:
        raise InflateLimitError(limit)
    return out


def _zlib_without_trailer(data: bytes | memoryview, limit: int | None) -> bytes:
    """Inflates zlib data whose Adler-32 trailer is cut short, if that is all that is missing.

    Some writers store chunk lengths a byte or more short. The game reads such chunks,
    because the deflate stream inside is whole; so do we, after checking what is left of
    the trailer. Anything cut shorter is an error.
    """
    raw = zlib.decompressobj(-zlib.MAX_WBITS)
    try:
        out = _inflate(raw, data[2:], limit)
    except zlib.error:
        out = None
    if out is not None and raw.eof and len(data) >= 2:
        trailer = raw.unused_data
        if len(trailer) < 4 and zlib.adler32(out).to_bytes(4, "big").startswith(trailer):
            return out
    raise ValueError("truncated zlib data")


def gunzip_members(data: bytes | memoryview, limit: int | None) -> bytes:
    """Every gzip member of data inflated in turn, zero padding between them skipped (as
    gzip.decompress does), each member's CRC and size checked; inflating stops one byte
    past `limit` (None: no limit). Raises zlib.error for corrupt data, EOFError for a cut
    stream and InflateLimitError past the limit."""
    members: list[bytes] = []
    total = 0
    while data:
        inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)  # checks the CRC and size trailer
        out = _inflate(inflater, data, limit, total)
        if not inflater.eof:
            raise EOFError("Compressed file ended before the end-of-stream marker was reached")
        members.append(out)
        total += len(out)
        data = inflater.unused_data.lstrip(b"\0")
    return members[0] if len(members) == 1 else b"".join(members)


def _gunzip(data: bytes | memoryview, limit: int | None) -> bytes:
    try:
        return gunzip_members(data, limit)
    except (zlib.error, EOFError) as exc:
        raise ValueError(f"corrupt gzip data ({exc})") from None


def decompress(data: bytes | memoryview, ctype: int, limit: int | None = None) -> bytes:
    """Decompresses chunk data to at most limit bytes (None: no limit); ValueError (or
    ModuleNotFoundError) describes a fault."""
    if ctype == 2:
        inflater = zlib.decompressobj()
        try:
            out = _inflate(inflater, data, limit)
        except zlib.error as exc:
            raise ValueError(f"corrupt zlib data ({exc})") from None
        if not inflater.eof:
            return _zlib_without_trailer(data, limit)
        return out  # like the game, ignore bytes after the end of the stream
    if ctype == 1:
        return _gunzip(data, limit)
    if ctype == 3:
        if limit is not None and len(data) > limit:
            raise InflateLimitError(limit)
        return bytes(data)
    if ctype == 4:
        return lz4_decompress(data, limit)
    raise ValueError(f"unknown compression type {ctype}")


def sniff_compression(data: bytes, kind: int) -> int:
    """The compression of .mcc data: the stub's, unless the data plainly is in another.

    The formats' first bytes tell them apart (NBT starts with a tag id of 1 to 12, zlib
    with 0x?8 and a header check, gzip with 1f 8b, LZ4 with "LZ4Block"). Only a writer
    killed between renaming a .mcc and writing its entry leaves them out of step.
    """
    if data[:2] == b"\x1f\x8b":
        actual = 1
    elif data[:8] == _LZ4_MAGIC:
        actual = 4
    elif len(data) >= 2 and data[0] & 0x0F == 8 and int.from_bytes(data[:2], "big") % 31 == 0:
        actual = 2
    elif data[:1] and 1 <= data[0] <= 12:
        actual = 3
    else:
        return kind
    return actual if kind in COMPRESSION_TYPES.values() else kind
