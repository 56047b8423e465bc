"""The binary forms NBT documents come in, telling them apart from their bytes, and
reading and writing any of them.

A form is an `NBTFormat`: the compression around the document (gzip, zlib or none), the
byte order, the varint encoding of Bedrock's network protocol, the 8-byte header of a
Bedrock ``level.dat``, whether the root tag carries a name (the Java network form since
1.20.2 leaves it out) and the string codec (modified UTF-8 for Java, UTF-8 for Bedrock,
where a string may hold any bytes). `read` and `read_all` find the form by themselves
(`detect_format`) and remember it on each root they return, so `write` gives the same
bytes back for an unchanged tree.

The work is native: decompression in zlib, the varint transcoding and the structural
walk that decides a byte order in `_walk`, the tags in the loader and writer.
"""

from __future__ import annotations

import dataclasses
import gzip
import os
import struct
import zlib
from collections.abc import Sequence
from typing import BinaryIO, ClassVar, Literal, TypeAlias, Union

import mutf8  # type: ignore[import-untyped]

from ._binload import _read_roots
from ._chunk_codecs import InflateLimitError, gunzip_members
from ._dtype import DecoderType, EncoderType
from ._errors import DecompressionLimitError, NBTLoadError
from ._files import write_atomic
from ._pairtag import NamedTag
from ._util import utf8_decoder, utf8_encoder
from ._value import AbstractBaseTag, _write_roots

__all__ = [
    "DEFAULT_MAX_DECOMPRESSED_SIZE",
    "NBTFormat",
    "PRESETS",
    "detect_format",
    "read",
    "read_all",
    "write",
]

_Compression: TypeAlias = Literal["gzip", "zlib", "none"]
_StringCodec: TypeAlias = Literal["mutf8", "utf8"]
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, BinaryIO]

#: What `read`, `read_all` and `detect_format` inflate a document to at most, unless
#: told otherwise (``max_decompressed_size=None`` lifts the bound).
DEFAULT_MAX_DECOMPRESSED_SIZE = 1 << 30

_COMPRESSIONS = ("gzip", "zlib", "none")
_CODECS: dict[str, tuple[DecoderType, EncoderType]] = {
    "mutf8": (mutf8.decode_modified_utf8, mutf8.encode_modified_utf8),
    "utf8": (utf8_decoder, utf8_encoder),
}
_GZIP_LEVEL = 6  # what to_nbt and save_to use
_BEDROCK_HEADER = struct.Struct("<II")  # storage version, length of what follows
_MAX_U32 = 0xFFFFFFFF

# The walk's byte orders.
_BIG, _LITTLE, _VARINT = 0, 1, 2
_ID_LIST, _ID_COMPOUND = 9, 10


@dataclasses.dataclass(frozen=True)
class NBTFormat:
    """One binary form of NBT documents; immutable and hashable.

    compression: ``"gzip"``, ``"zlib"`` or ``"none"`` around the whole document.
    little_endian: numbers and lengths little-endian (Bedrock) instead of big-endian.
    varint: Bedrock's network form: ints, longs and lengths as varints (little-endian
        otherwise; needs ``little_endian=True``).
    bedrock_header: None, or the storage version of the 8-byte header of a Bedrock
        ``level.dat`` (the version, then the length of the rest, both little-endian).
    named_root: False for the Java network form, whose root tag has no name.
    string_codec: ``"mutf8"`` (Java's modified UTF-8) or ``"utf8"`` (Bedrock: UTF-8
        where bytes that are not UTF-8 survive a load and a save unchanged).

    The presets: `NBTFormat.JAVA`, `JAVA_NETWORK`, `BEDROCK`, `BEDROCK_LEVEL_DAT`,
    `BEDROCK_NETWORK` (also by name in `PRESETS`); `replace` makes a variant.
    """

    compression: _Compression = "gzip"
    little_endian: bool = False
    varint: bool = False
    bedrock_header: int | None = None
    named_root: bool = True
    string_codec: _StringCodec = "mutf8"

    # Presets, set below the class.
    JAVA: ClassVar[NBTFormat]
    JAVA_NETWORK: ClassVar[NBTFormat]
    BEDROCK: ClassVar[NBTFormat]
    BEDROCK_LEVEL_DAT: ClassVar[NBTFormat]
    BEDROCK_NETWORK: ClassVar[NBTFormat]

    def __post_init__(self) -> None:
        if self.compression not in _COMPRESSIONS:
            raise ValueError(f"compression must be 'gzip', 'zlib' or 'none', not {self.compression!r}")
        for name in ("little_endian", "varint", "named_root"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"{name} must be a bool, not {type(getattr(self, name)).__name__}")
        if self.varint and not self.little_endian:
            raise ValueError("the varint form is little-endian: varint=True needs little_endian=True")
        header = self.bedrock_header
        if header is not None:
            if not isinstance(header, int) or isinstance(header, bool):
                raise TypeError(f"bedrock_header must be an int or None, not {type(header).__name__}")
            if not 0 <= header <= _MAX_U32:
                raise ValueError(f"bedrock_header must be a version from 0 to {_MAX_U32}, not {header}")
        if self.string_codec not in _CODECS:
            raise ValueError(f"string_codec must be 'mutf8' or 'utf8', not {self.string_codec!r}")

    @property
    def string_decoder(self) -> DecoderType:
        """The string decoder of this form, for `load(string_decoder=...)`."""
        return _CODECS[self.string_codec][0]

    @property
    def string_encoder(self) -> EncoderType:
        """The string encoder of this form, for `to_nbt(string_encoder=...)`."""
        return _CODECS[self.string_codec][1]

    @property
    def preset(self) -> str | None:
        """The name of the preset equal to this form, or None."""
        return next((name for name, fmt in PRESETS.items() if fmt == self), None)

    def replace(self, **changes: object) -> NBTFormat:
        """A copy with the given fields changed: ``NBTFormat.JAVA.replace(compression="none")``."""
        return dataclasses.replace(self, **changes)  # type: ignore[arg-type]

    def describe(self) -> str:
        """A short text for people: ``gzip, big-endian, modified UTF-8``."""
        parts: list[str] = [self.compression if self.compression != "none" else "uncompressed"]
        parts.append("little-endian varint" if self.varint else "little-endian" if self.little_endian else "big-endian")
        if self.bedrock_header is not None:
            parts.append(f"Bedrock header version {self.bedrock_header}")
        if not self.named_root:
            parts.append("nameless root")
        parts.append("modified UTF-8" if self.string_codec == "mutf8" else "UTF-8")
        return ", ".join(parts)


NBTFormat.JAVA = NBTFormat()
NBTFormat.JAVA_NETWORK = NBTFormat(compression="none", named_root=False)
NBTFormat.BEDROCK = NBTFormat(compression="none", little_endian=True, string_codec="utf8")
NBTFormat.BEDROCK_LEVEL_DAT = NBTFormat.BEDROCK.replace(bedrock_header=10)
NBTFormat.BEDROCK_NETWORK = NBTFormat.BEDROCK.replace(varint=True)

#: The presets by the names the command line takes.
PRESETS: dict[str, NBTFormat] = {
    "java": NBTFormat.JAVA,
    "java-network": NBTFormat.JAVA_NETWORK,
    "bedrock": NBTFormat.BEDROCK,
    "bedrock-level-dat": NBTFormat.BEDROCK_LEVEL_DAT,
    "bedrock-network": NBTFormat.BEDROCK_NETWORK,
}


def _as_format(format: NBTFormat | str) -> NBTFormat:
    if isinstance(format, NBTFormat):
        return format
    if isinstance(format, str):
        try:
            return PRESETS[format]
        except KeyError:
            raise ValueError(f"unknown format preset {format!r}: one of {', '.join(PRESETS)}") from None
    raise TypeError(f"format must be an NBTFormat, a preset name or None, not {type(format).__name__}")


# ---------------------------------------------------------------------------
# Bytes in, bytes out


def _source_bytes(source: Source) -> bytes:
    if isinstance(source, bytes):
        return source
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return f.read()
    if isinstance(source, (bytearray, memoryview)):
        return bytes(source)
    read = getattr(source, "read", None)
    if read is None:
        try:
            return bytes(memoryview(source))  # type: ignore[arg-type]  # any other bytes-like object
        except TypeError:
            raise TypeError(
                f"source must be a path, a bytes-like object or a binary stream, not {type(source).__name__}"
            ) from None
    data = read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"the stream's read() returned {type(data).__name__}, not bytes")
    return bytes(data)


def _check_limit(limit: object) -> int | None:
    if limit is None:
        return None
    if not isinstance(limit, int) or isinstance(limit, bool):
        raise TypeError(f"max_decompressed_size must be an int or None, not {type(limit).__name__}")
    if limit < 0:
        raise ValueError(f"max_decompressed_size must be at least 0, not {limit}")
    return limit


def _limit_error(kind: str, limit: int) -> DecompressionLimitError:
    return DecompressionLimitError(
        f"{kind} data inflates past the limit of {limit} bytes (max_decompressed_size)", limit
    )


def _gunzip(raw: bytes, limit: int | None) -> bytes:
    try:
        return gunzip_members(raw, limit)
    except InflateLimitError:
        raise _limit_error("gzip", limit or 0) from None
    except (zlib.error, EOFError) as exc:
        raise NBTLoadError(f"corrupt gzip data ({exc})") from None


def _unzlib(raw: bytes, limit: int | None) -> bytes:
    inflater = zlib.decompressobj()
    try:
        out = inflater.decompress(raw, 0 if limit is None else limit + 1)
    except zlib.error as exc:
        raise NBTLoadError(f"corrupt zlib data ({exc})") from None
    if limit is not None and len(out) > limit:
        raise _limit_error("zlib", limit)
    if not inflater.eof:
        raise NBTLoadError("zlib data ends before the end of its stream")
    # Zero bytes after the stream are sector padding (external chunk files have it);
    # anything else is not part of a zlib document.
    if inflater.unused_data.strip(b"\0"):
        raise NBTLoadError(f"{len(inflater.unused_data)} bytes follow the end of the zlib stream")
    return out


def _inflate(raw: bytes, compression: str, limit: int | None) -> bytes:
    if compression == "gzip":
        return _gunzip(raw, limit)
    if compression == "zlib":
        return _unzlib(raw, limit)
    return raw


def _compression_of(raw: bytes) -> str:
    """The compression the first bytes announce: gzip's magic, or a zlib header (deflate
    with a window of 512 bytes or more, 0x18 to 0x78, and the header check). Neither can
    start an uncompressed document, whose first byte is a tag id (0 to 12)."""
    if raw[:2] == b"\x1f\x8b":
        return "gzip"
    first = raw[0] if raw else 0
    if first & 0x0F == 8 and 0x18 <= first <= 0x78 and len(raw) >= 2 and int.from_bytes(raw[:2], "big") % 31 == 0:
        return "zlib"
    return "none"


# ---------------------------------------------------------------------------
# Detection


def _walk_roots(body: bytes, order: int, named: bool, offset: int = 0) -> tuple[int, int, str | None]:
    from . import _walk

    return _walk.walk_roots(body, order, named, offset, -1)


def _reads_to_end(body: bytes, order: int, named: bool, offset: int = 0) -> str | None:
    """None when the body is one or more whole roots in this form, else what is wrong."""
    roots, end, error = _walk_roots(body, order, named, offset)
    if error is None and roots and end == len(body):
        return None if named else _nameless_leaf(body, order, offset)
    return error or f"{len(body) - end} bytes after {roots} root(s) at byte {end}"


def _nameless_leaf(body: bytes, order: int, offset: int) -> str | None:
    """What keeps whole nameless roots from being taken: one that is no compound or list.
    As for the first root, a later nameless number, string or array root reads from
    almost any bytes (a cut Java document walks as three varint roots)."""
    from . import _walk

    index = 1
    while offset < len(body):
        if body[offset] not in (_ID_LIST, _ID_COMPOUND):
            return f"nameless root {index} at byte {offset} is tag {body[offset]}, not a compound or list"
        offset = _walk.walk_roots(body, order, False, offset, 1)[1]
        index += 1
    return None


def _bedrock_header_of(body: bytes) -> int | None:
    """The version of a Bedrock level.dat header at the start of body, when the header's
    length field is exactly the rest of the data and a little-endian root follows."""
    if len(body) < _BEDROCK_HEADER.size + 1:
        return None
    version, length = _BEDROCK_HEADER.unpack_from(body)
    if length != len(body) - _BEDROCK_HEADER.size or not 1 <= body[_BEDROCK_HEADER.size] <= 12:
        return None
    return version if _reads_to_end(body, _LITTLE, True, _BEDROCK_HEADER.size) is None else None


# The forms tried on uncompressed data, in order: big-endian first, as the game's Java
# edition writes it; a nameless root after a named one, and only for a compound or list
# root (a nameless number or string root would match far too much data); the varint
# form last.
_CANDIDATES = (
    ("big-endian", _BIG, True),
    ("little-endian", _LITTLE, True),
    ("big-endian, nameless root", _BIG, False),
    ("little-endian, nameless root", _LITTLE, False),
    ("little-endian varint", _VARINT, True),
    ("little-endian varint, nameless root", _VARINT, False),
)


def _detect_body(body: bytes, compression: str) -> NBTFormat:
    if not body:
        raise NBTLoadError("no data: an empty document is not NBT")
    version = _bedrock_header_of(body)
    if version is not None:
        return NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=version, compression=compression)
    tried = []
    for label, order, named in _CANDIDATES:
        if not named and body[0] not in (_ID_LIST, _ID_COMPOUND):
            continue
        problem = _reads_to_end(body, order, named)
        if problem is None:
            return NBTFormat(
                compression=compression,  # type: ignore[arg-type]
                little_endian=order != _BIG,
                varint=order == _VARINT,
                named_root=named,
                string_codec="mutf8" if order == _BIG else "utf8",
            )
        tried.append(f"{label}: {problem}")
    where = "" if compression == "none" else f" (after {compression} decompression)"
    raise NBTLoadError(f"the data{where} is NBT in no known form; tried " + "; ".join(tried))


def _detect(raw: bytes, limit: int | None) -> tuple[NBTFormat, bytes]:
    compression = _compression_of(raw)
    body = _inflate(raw, compression, limit)
    return _detect_body(body, compression), body


def detect_format(data: Source, *, max_decompressed_size: int | None = DEFAULT_MAX_DECOMPRESSED_SIZE) -> NBTFormat:
    """The binary form of one NBT document, decided from its bytes alone.

    `data` is a path, a bytes-like object or a binary stream. The rules, in order:
    gzip by its magic bytes and zlib by its header (the document is inflated, to at most
    `max_decompressed_size` bytes); a Bedrock ``level.dat`` header when its length field
    is exactly the rest of the data; then the first of big-endian, little-endian,
    big-endian with a nameless root, little-endian with a nameless root, and the varint
    form (named, then nameless) in which the data is one or more whole roots, by a
    structural walk that builds no tags (a nameless root is tried only for a compound
    or list root). Big-endian strings are modified UTF-8, the
    others UTF-8. Raises NBTLoadError naming what was tried when nothing fits.
    """
    fmt, _ = _detect(_source_bytes(data), _check_limit(max_decompressed_size))
    return fmt


# ---------------------------------------------------------------------------
# Reading


def _payload_start(body: bytes, fmt: NBTFormat) -> tuple[int, NBTFormat]:
    """Where the roots start, past a Bedrock header, and the format with the header's
    actual version."""
    if fmt.bedrock_header is None:
        return 0, fmt
    size = _BEDROCK_HEADER.size
    if len(body) < size:
        raise NBTLoadError(f"the data ({len(body)} bytes) is too short for a Bedrock header ({size} bytes)")
    version, length = _BEDROCK_HEADER.unpack_from(body)
    if length != len(body) - size:
        raise NBTLoadError(f"the Bedrock header gives {length} bytes after it, but {len(body) - size} follow")
    return size, fmt if version == fmt.bedrock_header else fmt.replace(bedrock_header=version)


def _load_roots(body: bytes, fmt: NBTFormat, offset: int, one: bool) -> tuple[list[NamedTag], int]:
    decoder = fmt.string_decoder
    if not fmt.varint:
        return _read_roots(body, fmt.little_endian, fmt.named_root, decoder, offset, 1 if one else -1)
    from . import _walk

    roots: list[NamedTag] = []
    while offset < len(body) and not (one and roots):
        start = offset
        plain, offset = _walk.varint_to_little(body, fmt.named_root, offset)
        try:
            roots.extend(_read_roots(plain, True, fmt.named_root, decoder, 0, 1)[0])
        except NBTLoadError as exc:
            # The transcoding checked the structure; what fails here (a string's bytes)
            # is placed in the plain form, which has no byte-for-byte map back.
            exc.add_note(f"byte offsets count in the little-endian form of the root at byte {start} of the varint data")
            raise
    return roots, offset


def _document(source: Source, format: NBTFormat | str | None, limit: object) -> tuple[bytes, NBTFormat, int]:
    """The inflated bytes of a document, its form and where its roots start."""
    raw = _source_bytes(source)
    bound = _check_limit(limit)
    if format is None:
        fmt, body = _detect(raw, bound)
    else:
        fmt = _as_format(format)
        body = _inflate(raw, fmt.compression, bound)
    offset, fmt = _payload_start(body, fmt)
    if offset >= len(body):
        raise NBTLoadError("no data: the document holds no root tag")
    return body, fmt, offset


def _read(source: Source, format: NBTFormat | str | None, limit: object, one: bool) -> list[NamedTag]:
    body, fmt, offset = _document(source, format, limit)
    roots, end = _load_roots(body, fmt, offset, one)
    if end != len(body):
        raise NBTLoadError(
            f"{len(body) - end} bytes follow the root tag, which ends at byte {end}"
            + ("; read_all reads a document of several roots" if one else "")
        )
    for root in roots:
        root.format = fmt
    return roots


def read(
    source: Source,
    format: NBTFormat | str | None = None,
    *,
    max_decompressed_size: int | None = DEFAULT_MAX_DECOMPRESSED_SIZE,
) -> NamedTag:
    """Read the one root tag of a binary NBT document in any form.

    `source` is a path (str or os.PathLike), a bytes-like object or a binary stream;
    `format` an NBTFormat, a preset name, or None to detect it (`detect_format`). The
    NamedTag returned remembers the form as its ``format``, so `write` gives the same
    bytes back. Bytes after the root are refused (`read_all` reads them as further
    roots); compressed data inflates to at most `max_decompressed_size` bytes (None: no
    limit). Raises NBTLoadError (DecompressionLimitError past the limit).
    """
    return _read(source, format, max_decompressed_size, True)[0]


def read_all(
    source: Source,
    format: NBTFormat | str | None = None,
    *,
    max_decompressed_size: int | None = DEFAULT_MAX_DECOMPRESSED_SIZE,
) -> list[NamedTag]:
    """Read every root tag of a binary NBT document in any form, in order; otherwise as `read`."""
    return _read(source, format, max_decompressed_size, False)


# ---------------------------------------------------------------------------
# Writing


def _roots_of(tags: NamedTag | AbstractBaseTag | Sequence[NamedTag]) -> list[NamedTag]:
    if isinstance(tags, NamedTag):
        return [tags]
    if isinstance(tags, AbstractBaseTag):
        return [NamedTag(tags)]
    if isinstance(tags, (str, bytes)) or not isinstance(tags, Sequence):
        raise TypeError(f"write() needs a NamedTag, a tag or a sequence of NamedTag, not {type(tags).__name__}")
    roots = list(tags)
    for root in roots:
        if not isinstance(root, NamedTag):
            raise TypeError(f"write() needs a sequence of NamedTag, found {type(root).__name__}")
    if not roots:
        raise ValueError("write() needs at least one root")
    return roots


def _encode(roots: list[NamedTag], fmt: NBTFormat) -> bytes:
    pairs = []
    for root in roots:
        if root.tag is None:
            raise ValueError("a NamedTag without a tag cannot be written")
        name = root.name
        if name is None:
            if fmt.named_root:
                raise ValueError("a NamedTag without a name cannot be written with a named root")
            name = ""
        pairs.append((root.tag, name))
    body = _write_roots(pairs, fmt.little_endian, fmt.named_root, fmt.string_encoder)
    if fmt.varint:
        from . import _walk

        parts, offset = [], 0
        while offset < len(body):
            part, offset = _walk.little_to_varint(body, fmt.named_root, offset)
            parts.append(part)
        body = b"".join(parts)
    if fmt.bedrock_header is not None:
        body = _BEDROCK_HEADER.pack(fmt.bedrock_header, len(body)) + body
    if fmt.compression == "gzip":
        return gzip.compress(body, compresslevel=_GZIP_LEVEL, mtime=0)
    if fmt.compression == "zlib":
        return zlib.compress(body)
    return body


def write(
    tags: NamedTag | AbstractBaseTag | Sequence[NamedTag],
    target: str | os.PathLike[str] | BinaryIO | None = None,
    format: NBTFormat | str | None = None,
) -> bytes | None:
    """Write one or more roots in a binary form: the bytes, or into `target`.

    `tags` is a NamedTag, a tag (written with an empty name), or a sequence of NamedTag
    (as `read_all` returns); `format` an NBTFormat, a preset name, or None for the
    ``format`` the first root was read in (Java's gzip form for a record made otherwise).
    With a path as `target`, the file is replaced atomically (a temporary file in the
    same folder, synced, renamed over it); with a binary stream, the bytes are written
    to it. Returns the bytes when `target` is None, else None.
    """
    roots = _roots_of(tags)
    fmt = _as_format(format) if format is not None else (roots[0].format or NBTFormat.JAVA)
    if not isinstance(fmt, NBTFormat):
        raise TypeError(f"the root's format must be an NBTFormat, not {type(fmt).__name__}")
    data = _encode(roots, fmt)
    if target is None:
        return data
    if isinstance(target, (str, os.PathLike)):
        write_atomic(target, data)
        return None
    if not callable(getattr(target, "write", None)):
        raise TypeError(f"target must be a path, a binary stream or None, not {type(target).__name__}")
    target.write(data)
    return None
