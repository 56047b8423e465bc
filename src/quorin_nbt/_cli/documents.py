"""Reading documents: telling SNBT from binary NBT and region files, unwrapping an
8-byte header and gzip, choosing the byte order, parsing SNBT text.

The commands get documents from here (``load_any``, ``decode_binary``,
``decode_snbt_text``) and leave the bytes, the header included, to this module.
"""

from __future__ import annotations

import argparse
import zlib
from collections.abc import Sequence
from dataclasses import dataclass

from .._binload import ReadContext, load
from .._chunk_codecs import InflateLimitError, gunzip_members
from .._pairtag import NamedTag
from .._textload import _parse_snbt_recursive, from_snbt
from .._value import AbstractBaseTag
from .report import CliError, describe, report, size_text
from .streams import STDIO, display_name, read_input

SNBT_SUFFIXES = (".snbt", ".txt")
CHECK_SNBT_SUFFIXES = (".snbt",)
REGION_SUFFIXES = (".mca", ".mcr")
GZIP_MAGIC = b"\x1f\x8b"
HEADER_SIZE = 8


def is_snbt_name(path: str, suffixes: Sequence[str] = SNBT_SUFFIXES) -> bool:
    return path != STDIO and path.lower().endswith(tuple(suffixes))


def is_region_name(path: str) -> bool:
    return path != STDIO and path.lower().endswith(REGION_SUFFIXES)


def is_external_chunk_name(path: str) -> bool:
    """A c.X.Z.mcc file: a chunk's data, read with its region file."""
    return path != STDIO and path.lower().endswith(".mcc")


def looks_like_snbt(data: bytes) -> bool:
    """Text whose first non-blank character opens a compound or list, with no NUL byte.

    No tag identifier is "{" or "[", and binary NBT holds a NUL near its start (a high
    byte of the root name's length or of a child's), so binary data never passes.
    """
    if data[:2] == GZIP_MAGIC or b"\x00" in data[:64]:
        return False
    head = data[:64].lstrip(b" \t\r\n")
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:].lstrip(b" \t\r\n")
    return head[:1] in (b"{", b"[")


@dataclass
class Document:
    """One loaded binary document and how it was stored."""

    named: NamedTag
    compression: str  # "gzip" or "none"
    little_endian: bool
    header: bytes | None  # the 8-byte header, when there was one
    file_size: int
    data_size: int  # size after decompression (without the header)
    consumed: int  # bytes of the decompressed data the root tag used

    @property
    def trailing(self) -> int:
        return self.data_size - self.consumed

    @property
    def byte_order(self) -> str:
        return "little-endian" if self.little_endian else "big-endian"

    @property
    def storage_version(self) -> int | None:
        """The version field of the header, or None without one."""
        return None if self.header is None else int.from_bytes(self.header[:4], "little")


def has_header(raw: bytes) -> bool:
    """A Bedrock-style header: a 4-byte version, then the little-endian length of the rest."""
    return (
        len(raw) > HEADER_SIZE
        and raw[:2] != GZIP_MAGIC
        and int.from_bytes(raw[4:8], "little") == len(raw) - HEADER_SIZE
    )


def with_header(header: bytes, data: bytes) -> bytes:
    """`data` behind a copy of `header` whose length field gives its new length."""
    return header[:4] + len(data).to_bytes(4, "little") + data


def looks_like_zlib(data: bytes) -> bool:
    """A zlib stream header: deflate with a 32 KiB window and a valid check value.

    Its first byte, 0x78, is no tag identifier, so such data is never NBT."""
    return len(data) >= 2 and data[0] == 0x78 and (data[0] << 8 | data[1]) % 31 == 0


def gunzip(raw: bytes, path: str, max_size: int | None) -> bytes:
    """Every gzip member of `raw`, inflated; more than `max_size` bytes is refused as
    soon as the output passes it, before the rest is inflated."""
    try:
        return gunzip_members(raw, max_size)
    except InflateLimitError as e:
        raise CliError(
            path, f"gzip data inflates past the limit of {size_text(e.limit)} (--max-size raises it)"
        ) from None
    except EOFError:
        raise CliError(path, "gzip data is truncated (decompressing)") from None
    except zlib.error as e:
        raise CliError(path, f"gzip data is corrupt: {e} (decompressing)") from None
    except MemoryError:
        raise CliError(path, "gzip data is too large to decompress in memory") from None


def try_load(data: bytes, little_endian: bool) -> tuple[NamedTag, int]:
    """Loads one named tag from raw bytes; returns it with the bytes it used."""
    ctx = ReadContext()
    named = load(data, compressed=False, little_endian=little_endian, read_context=ctx)
    return named, ctx.offset


def decode_binary(
    raw: bytes,
    path: str,
    *,
    little_endian: bool | None = None,
    header: bool | None = None,
    max_size: int | None = None,
) -> Document:
    """Unwraps header and gzip and loads the document.

    `little_endian` None tries big-endian, then little-endian, preferring the order that
    reads the data to its end; `header` None detects a Bedrock header by its length field
    (and reads the data whole when it does not decode after such a header); gzip data
    may inflate to at most `max_size` bytes (None: no limit).
    """
    if header is None:
        if not has_header(raw):
            return decode_unwrapped(raw, path, little_endian, False, max_size)
        try:
            return decode_unwrapped(raw, path, little_endian, True, max_size)
        except CliError as first:
            try:
                return decode_unwrapped(raw, path, little_endian, False, max_size)
            except CliError:
                raise first from None
    return decode_unwrapped(raw, path, little_endian, header, max_size)


def decode_unwrapped(
    raw: bytes, path: str, little_endian: bool | None, header: bool, max_size: int | None
) -> Document:
    file_size = len(raw)
    head: bytes | None = None
    if header:
        if len(raw) < HEADER_SIZE:
            raise CliError(path, f"file is too short for the {HEADER_SIZE}-byte header")
        head, raw = raw[:HEADER_SIZE], raw[HEADER_SIZE:]
    compression = "none"
    data = raw
    if raw[:2] == GZIP_MAGIC:
        compression = "gzip"
        data = gunzip(raw, path, max_size)
    if not data:
        raise CliError(path, "no data (empty file)" if not head else "no data after the header")

    orders = [False, True] if little_endian is None else [little_endian]
    results: list[tuple[bool, NamedTag, int]] = []
    errors: list[tuple[bool, BaseException]] = []
    for order in orders:
        try:
            named, consumed = try_load(data, order)
        except Exception as e:  # every decoding failure becomes one line
            errors.append((order, e))
            continue
        results.append((order, named, consumed))
        if consumed == len(data):
            break
    if not results:
        if looks_like_zlib(data):
            raise CliError(
                path, "not valid NBT: the data is zlib-compressed; only gzip or raw NBT is read"
            )
        parts = [f"{describe(e)} (reading as {'little' if o else 'big'}-endian)" for o, e in errors]
        raise CliError(path, "not valid NBT: " + "; ".join(parts))
    order, named, consumed = next((r for r in results if r[2] == len(data)), results[0])
    return Document(named, compression, order, head, file_size, len(data), consumed)


def decode_snbt_text(data: bytes, path: str) -> AbstractBaseTag:
    """Parses a whole SNBT document; text after the value other than blanks is an error."""
    try:
        text = data.decode("utf-8-sig", "surrogatepass")
    except UnicodeDecodeError as e:
        raise CliError(path, f"not UTF-8 text: {e.reason} at byte {e.start}") from None
    try:
        tag, end = _parse_snbt_recursive(text, 0)
    except Exception:
        # The public entry point reports the same fault with its proper message.
        try:
            from_snbt(text)
        except Exception as e:
            raise CliError(path, f"not valid SNBT: {describe(e)}{snbt_where(text, e)}") from None
        raise CliError(path, "not valid SNBT") from None
    rest = text[end:]
    if rest.strip(" \t\r\n"):
        pos = end + (len(rest) - len(rest.lstrip(" \t\r\n")))
        raise CliError(
            path, f"not valid SNBT: unexpected text after the value{position_text(text, pos)}"
        )
    return tag


def position_text(text: str, index: int) -> str:
    line = text.count("\n", 0, index) + 1
    column = index - (text.rfind("\n", 0, index) + 1) + 1
    return f" (line {line}, column {column})"


def snbt_where(text: str, exc: BaseException) -> str:
    index = getattr(exc, "index", None)
    if isinstance(index, int) and 0 <= index <= len(text):
        return position_text(text, index)
    return ""


def load_any(path: str, args: argparse.Namespace) -> tuple[AbstractBaseTag, Document | None]:
    """Reads a binary or SNBT document; returns its root tag and, for binary, the Document."""
    raw = read_input(path)
    name = display_name(path)
    forced_snbt = is_snbt_name(path)
    if forced_snbt or (not getattr(args, "header", False) and looks_like_snbt(raw)):
        if getattr(args, "header", False):
            raise CliError(name, "--header applies to binary input only")
        return decode_snbt_text(raw, name), None
    doc = decode_binary(
        raw,
        name,
        little_endian=byte_order_option(args),
        header=True if getattr(args, "header", False) else None,
        max_size=args.max_size,
    )
    warn_trailing(doc, name)
    return doc.named.tag, doc


def byte_order_option(args: argparse.Namespace) -> bool | None:
    if getattr(args, "little_endian", False):
        return True
    if getattr(args, "big_endian", False):
        return False
    return None  # detect


def warn_trailing(doc: Document, name: str) -> None:
    if doc.trailing:
        report(
            name,
            f"warning: {doc.trailing} bytes after the root tag were not read "
            f"(the root tag ends at byte {doc.consumed} of {doc.data_size})",
        )
