"""Reading documents: telling SNBT from binary NBT and region files, reading binary NBT
through the library's format layer with the form options as overrides, and parsing SNBT
text of one document or several.

The commands get documents from here (``load_any``, ``read_binary``,
``decode_snbt_text``); what form the bytes are in is the format layer's to decide
(``quorin_nbt.read_all`` and the pieces of ``_format`` it is made of), so the command
line and the library read a file alike.
"""

from __future__ import annotations

import os
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal

from .._errors import DecompressionLimitError, NBTLoadError
from .._format import (
    _BIG,
    _LITTLE,
    _VARINT,
    PRESETS,
    NBTFormat,
    _compression_of,
    _detect_body,
    _inflate,
    _load_roots,
    _payload_start,
    _walk_roots,
    detect_format,
    read_all,
)
from .._pairtag import NamedTag
from .._region_format import HEADER_BYTES, HEADER_SECTORS, check_entries, read_tables, sectors_for
from .._textload import _parse_snbt_recursive, from_snbt
from .._value import AbstractBaseTag
from .options import FormChoice, byte_order_text
from .report import CliError, describe, report, size_text
from .streams import STDIO, display_name

SNBT_SUFFIXES = (".snbt", ".txt")
CHECK_SNBT_SUFFIXES = (".snbt",)
REGION_SUFFIXES = (".mca", ".mcr")
BLANKS = re.compile(r"[ \t\r\n]*")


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
    if b"\x00" in data[:64]:
        return False
    head = data[:64].lstrip(b" \t\r\n")
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:].lstrip(b" \t\r\n")
    return head[:1] in (b"{", b"[")


def is_snbt_input(path: str, raw: bytes) -> bool:
    return is_snbt_name(path) or looks_like_snbt(raw)


# ---------------------------------------------------------------------------
# Binary documents


@dataclass
class Document:
    """The roots of one binary document and how it was stored."""

    roots: list[NamedTag]
    format: NBTFormat
    raw: bytes
    limit: int | None
    data_size: int | None = None  # after decompression, without the header (None: not needed yet)
    consumed: int | None = None  # where the roots end in that data, when bytes follow them

    @property
    def trailing(self) -> int:
        if self.consumed is None or self.data_size is None:
            return 0
        return self.data_size - self.consumed

    def inflated_size(self) -> int:
        """The size of the data after decompression, without the header."""
        if self.data_size is None:
            body = _inflate(self.raw, self.format.compression, self.limit)
            self.data_size = len(body) - payload_offset(body, self.format)
        return self.data_size

    def root_name(self, root: NamedTag) -> str | None:
        """The root's name, or None in a form whose roots have none."""
        return root.name if self.format.named_root else None


def payload_offset(body: bytes, fmt: NBTFormat) -> int:
    return _payload_start(body, fmt)[0]


def read_binary(raw: bytes, name: str, choice: FormChoice, limit: int | None) -> Document:
    """Reads every root of a binary document with ``read_all``: detecting the form, or in
    the form the options give (`input_format`). When bytes follow the last root that
    reads whole and are no further root, the roots before them are returned and the
    bytes counted in ``Document.trailing`` (`read_leading`)."""
    if not raw:
        raise CliError(name, "no data (empty file)")
    fmt: NBTFormat | None = None
    try:
        fmt = input_format(raw, choice, limit)
        try:
            roots = read_all(raw, fmt, max_decompressed_size=limit)
        except DecompressionLimitError:
            raise
        except NBTLoadError as strict:
            try:
                doc = read_leading(raw, fmt, limit)
            except NBTLoadError:
                doc = None
            if doc is None:
                raise strict from None
            return doc
    except DecompressionLimitError as e:
        raise CliError(
            name,
            f"{_compression_of(raw)} data inflates past the limit of {size_text(e.limit or 0)} (--max-size raises it)",
        ) from None
    except Exception as e:  # every decoding failure becomes one line
        where = "" if fmt is None else f" (reading as {fmt.describe()})"
        raise CliError(name, f"not valid NBT: {describe(e)}{where}") from None
    return Document(roots, roots[0].format or NBTFormat.JAVA, raw, limit)


def input_format(raw: bytes, choice: FormChoice, limit: int | None) -> NBTFormat | None:
    """The form to read `raw` in, or None to detect it. The compression is always the one
    the bytes announce; --format gives the rest. --big-endian, --little-endian and
    --header keep the detected form when it agrees with them, and otherwise change the
    default form (`FormChoice.default`) as they say: what detection found under another
    byte order says nothing."""
    if not choice.given:
        return None
    if choice.preset is None:
        try:
            detected: NBTFormat | None = detect_format(raw, max_decompressed_size=limit)
        except DecompressionLimitError:
            raise
        except NBTLoadError:
            detected = None
        if detected is not None and choice.agrees(detected):
            return detected
    return choice.apply(choice.default()).replace(compression=_compression_of(raw))


def read_leading(raw: bytes, fmt: NBTFormat | None, limit: int | None) -> Document | None:
    """The roots that read whole from the start of the data, when what follows them is
    no further root; None when not one root reads. In `fmt` when given; else after a
    Bedrock header whose length field fits, or in the byte order whose roots reach
    furthest. Only named roots are guessed here: a nameless or varint root matches far
    too much of any data once bytes may be left over."""
    compression = _compression_of(raw) if fmt is None else fmt.compression
    body = _inflate(raw, compression, limit)
    found = prefix_in(body, fmt) if fmt is not None else leading_form(body, compression)
    if found is None:
        return None
    fmt, offset, end = found
    roots, _ = _load_roots(body[:end], fmt, offset, False)
    for root in roots:
        root.format = fmt
    return Document(roots, fmt, raw, limit, data_size=len(body) - offset, consumed=end - offset)


def walk_order(fmt: NBTFormat) -> int:
    return _VARINT if fmt.varint else _LITTLE if fmt.little_endian else _BIG


def prefix_in(body: bytes, fmt: NBTFormat) -> tuple[NBTFormat, int, int] | None:
    """(form, start, end) of the whole roots at the start of body in fmt, or None."""
    offset, fmt = _payload_start(body, fmt)
    roots, end, _problem = _walk_roots(body, walk_order(fmt), fmt.named_root, offset)
    return (fmt, offset, end) if roots else None


def leading_form(body: bytes, compression: str) -> tuple[NBTFormat, int, int] | None:
    try:
        found = prefix_in(body, NBTFormat.BEDROCK_LEVEL_DAT.replace(compression=compression))
    except NBTLoadError:  # no header whose length field fits
        found = None
    if found is not None:
        return found
    ends = [end for roots, end, _ in (_walk_roots(body, order, True) for order in (_BIG, _LITTLE)) if roots]
    for end in sorted(ends, reverse=True):
        try:
            return _detect_body(body[:end], compression), 0, end
        except NBTLoadError:
            continue
    return None


def roots_word(doc: Document) -> str:
    return "root tag" if len(doc.roots) == 1 else "last root tag"


def trailing_text(doc: Document) -> str:
    word = roots_word(doc)
    return (
        f"{doc.trailing} bytes after the {word} were not read "
        f"(the {word} ends at byte {doc.consumed} of {doc.data_size})"
    )


def warn_trailing(doc: Document, name: str) -> None:
    if doc.trailing:
        report(name, f"warning: {trailing_text(doc)}")


def form_summary(doc: Document) -> str:
    """How a document is stored, in a few words: ``gzip, big-endian``."""
    fmt = doc.format
    parts = [fmt.compression, byte_order_text(fmt)]
    if fmt.bedrock_header is not None:
        parts.append("8-byte header")
    if not fmt.named_root:
        parts.append("nameless root")
    if len(doc.roots) > 1:
        parts.append(f"{len(doc.roots)} roots")
    return ", ".join(parts)


def preset_of(fmt: NBTFormat) -> str | None:
    """The preset --format takes to read a document of this form (on input the
    compression comes from the bytes, a header's version from the header), or None."""
    for name, preset in PRESETS.items():
        if (preset.bedrock_header is None) == (fmt.bedrock_header is None) and (
            preset.replace(compression=fmt.compression, bedrock_header=fmt.bedrock_header) == fmt
        ):
            return name
    return None


def reading_option(fmt: NBTFormat) -> str:
    preset = preset_of(fmt)
    if preset is not None:
        return f"--format {preset}"
    return "--little-endian" if fmt.little_endian else "--big-endian"


@dataclass
class Loaded:
    """A document read from a file: its root tags, and for binary input the Document."""

    tags: list[AbstractBaseTag]
    doc: Document | None


def load_any(
    path: str, raw: bytes, choice: FormChoice, limit: int | None, syntax: Literal["1.21.5"] | None = None
) -> Loaded:
    """Reads a binary or SNBT document for show and check, whose form options describe
    binary input only."""
    name = display_name(path)
    if is_snbt_input(path, raw):
        given = [option for option, on in (("--format", choice.preset), ("--header", choice.header)) if on]
        if given:
            verb = "applies" if len(given) == 1 else "apply"
            raise CliError(name, f"{' and '.join(given)} {verb} to binary input only")
        return Loaded(decode_snbt_text(raw, name, syntax), None)
    doc = read_binary(raw, name, choice, limit)
    warn_trailing(doc, name)
    return Loaded([root.tag for root in doc.roots], doc)


# ---------------------------------------------------------------------------
# Files named like region files


def region_misfit(path: str, limit: int | None) -> str | None:
    """What a file named like a region file is instead, or None when it may be one.

    Decided conservatively: its first location entry must point past the end of the file
    (a real region file's first entry is empty or inside it) before its bytes are read as
    a document; otherwise it is no region file only when no entry of its header locates
    a chunk in the file and some entry could not in any region file (into the header,
    without sectors, sharing sectors). A region file cut short keeps entries that only
    point past its end, and stays a region file with a report per chunk.
    """
    try:
        with open(path, "rb") as f:
            head = f.read(HEADER_BYTES)
            size = os.fstat(f.fileno()).st_size
    except OSError:
        return None  # opening it as a region file says what is wrong
    file_sectors = sectors_for(size)
    if not head or int.from_bytes(head[:3], "big") < file_sectors:
        return None if len(head) < HEADER_BYTES else table_misfit(head, file_sectors)
    compression = _compression_of(head)
    try:
        fmt = detect_format(path, max_decompressed_size=limit)
    except (NBTLoadError, OSError):
        fmt = None
    if fmt is not None:
        return (
            f"not a region file: an NBT document ({fmt.describe()}); "
            f"read it as a plain document with {reading_option(fmt)}"
        )
    if compression != "none":
        return f"not a region file: {compression}-compressed data"
    return None if len(head) < HEADER_BYTES else table_misfit(head, file_sectors)


def table_misfit(head: bytes, file_sectors: int) -> str | None:
    locations, _ = read_tables(head)
    used = [loc for loc in locations if loc]
    bad, _ = check_entries(locations, file_sectors, {}, {})
    if not used or len(bad) < len(used):
        return None  # no chunks, or some chunk to read
    runs = sorted((loc >> 8, (loc >> 8) + (loc & 0xFF)) for loc in used)
    impossible = any(start < HEADER_SECTORS or start == end for start, end in runs) or any(
        later[0] < earlier[1] for earlier, later in zip(runs, runs[1:])
    )
    if not impossible:
        return None
    return "not a region file: its header is no table of chunk locations (no entry locates a chunk in the file)"


def reads_as_region(path: str, choice: FormChoice, limit: int | None) -> bool:
    """Whether a file named like a region file is read as one. One that is not a region
    file is read as a plain document when form options are given, else refused with
    one line saying what it is."""
    misfit = region_misfit(path, limit)
    if misfit is None:
        return True
    if choice.given:
        return False
    raise CliError(path, misfit)


# ---------------------------------------------------------------------------
# SNBT


def decode_snbt_text(data: bytes, path: str, syntax: Literal["1.21.5"] | None = None) -> list[AbstractBaseTag]:
    """Parses SNBT text in the given grammar: one document, or several one after another,
    each starting on a new line (as convert writes several roots). Other text after a
    value is an error."""
    try:
        text = data.decode("utf-8-sig", "surrogatepass")
    except UnicodeDecodeError as e:
        raise CliError(path, f"not UTF-8 text: {e.reason} at byte {e.start}") from None
    tags: list[AbstractBaseTag] = []
    pos = 0
    while True:
        try:
            tag, end = _parse_snbt_recursive(text, pos, syntax=syntax)
        except Exception:
            if tags:
                raise text_after_value(path, text, pos) from None
            # The public entry point reports the same fault with its proper message.
            try:
                from_snbt(text, syntax=syntax)
            except Exception as e:
                raise CliError(path, f"not valid SNBT: {describe(e)}{snbt_where(text, e)}") from None
            raise CliError(path, "not valid SNBT") from None
        tags.append(tag)
        pos = skip_blanks(text, end)
        if pos == len(text):
            return tags
        if text.find("\n", end, pos) < 0:
            raise text_after_value(path, text, pos)


def skip_blanks(text: str, index: int) -> int:
    found = BLANKS.match(text, index)
    return found.end() if found else index


def text_after_value(path: str, text: str, index: int) -> CliError:
    return CliError(path, f"not valid SNBT: unexpected text after the value{position_text(text, index)}")


def position_text(text: str, index: int) -> str:
    line = text.count("\n", 0, index) + 1
    column = index - (text.rfind("\n", 0, index) + 1) + 1
    return f" (line {line}, column {column})"


def snbt_where(text: str, exc: BaseException) -> str:
    index = getattr(exc, "index", None)
    if isinstance(index, int) and 0 <= index <= len(text):
        return position_text(text, index)
    return ""
