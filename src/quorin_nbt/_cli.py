"""The quorin-nbt command: show, convert, inspect and check NBT and SNBT files.

Every failure a user can cause (a missing file, malformed data, a bad option) ends in
one line on stderr, ``quorin-nbt: FILE: what failed (where)``, and exit status 1 (2 for
a wrong command line). Every file it writes is replaced whole or not at all, also when
it is interrupted (Ctrl-C, SIGTERM).
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import stat
import sys
import time
import zlib
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NoReturn, TextIO

from . import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    ShortTag,
    StringTag,
)
from ._binload import ReadContext, load
from ._chunk_codecs import InflateLimitError, gunzip_members
from ._compound import NON_QUOTED_KEY, CyCompoundTag
from ._errors import NBTError
from ._files import write_atomic
from ._float import AbstractBaseFloatTag
from ._list import CyListTag
from ._pairtag import NamedTag
from .region import COMPRESSION_TYPES, RegionError, RegionFile
from ._textload import _parse_snbt_recursive, from_snbt
from ._value import AbstractBaseTag

PROG = "quorin-nbt"
STDIO = "-"
STDOUT_NAME = "<stdout>"
SNBT_SUFFIXES = (".snbt", ".txt")
CHECK_SNBT_SUFFIXES = (".snbt",)
GZIP_MAGIC = b"\x1f\x8b"
HEADER_SIZE = 8
DEFAULT_INDENT = 2
TAG_CLASSES = (ByteTag, ShortTag, IntTag, LongTag, FloatTag, DoubleTag, ByteArrayTag,
               StringTag, ListTag, CompoundTag, IntArrayTag, LongArrayTag)
TAG_NAMES = {cls.tag_id: cls.__name__ for cls in TAG_CLASSES}
ID_FLOAT, ID_DOUBLE = FloatTag.tag_id, DoubleTag.tag_id
ID_LIST, ID_COMPOUND = ListTag.tag_id, CompoundTag.tag_id


class CliError(Exception):
    """A failure to report as one line: ``quorin-nbt: TARGET: MESSAGE``."""

    def __init__(self, target: str | None, message: str) -> None:
        super().__init__(message)
        self.target = target
        self.message = message


def one_line(text: str) -> str:
    """Escapes line breaks and other control characters so a message stays on one line."""
    out = []
    for ch in text:
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
    return "".join(out)


def describe(exc: BaseException) -> str:
    """The text of an exception, then its notes in parentheses (where a load failed); the
    class name leads unless it is one of ours."""
    text = str(exc)
    if isinstance(exc, NBTError):
        text = text or type(exc).__name__
    elif isinstance(exc, RecursionError):
        text = "data is nested too deeply to process"
    elif isinstance(exc, MemoryError):
        text = "out of memory"
    else:
        text = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    notes = getattr(exc, "__notes__", None)
    if isinstance(notes, list):
        text += "".join(f" ({note})" for note in notes if isinstance(note, str))
    return text


def display_name(path: str) -> str:
    return "<stdin>" if path == STDIO else path


def report_line(target: str | None, message: str) -> str:
    where = f"{one_line(target)}: " if target else ""
    return f"{PROG}: {where}{one_line(message)}"


def report(target: str | None, message: str) -> None:
    print(report_line(target, message), file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Reading and writing files


def read_input(path: str) -> bytes:
    if path == STDIO:
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except IsADirectoryError:
        raise CliError(path, "cannot read: is a directory") from None
    except OSError as e:
        raise CliError(path, f"cannot read: {e.strerror or e}") from None


def write_output(path: str, data: bytes) -> None:
    """Writes `data` to `path` whole or not at all (through a temporary file), or to stdout."""
    if path == STDIO:
        write_stdout(data)
        return
    try:
        write_atomic(path, data)
    except IsADirectoryError:
        raise CliError(path, "cannot write: is a directory") from None
    except OSError as e:
        raise CliError(path, f"cannot write: {e.strerror or e}") from None


def write_stdout(data: str | bytes) -> None:
    """Prints text, or writes bytes binary-safe, to standard output; a failing write (a
    full device) names its target."""
    stream: Any = sys.stdout.buffer if isinstance(data, bytes) else sys.stdout
    try:
        stream.write(data)
        stream.flush()
    except BrokenPipeError:
        raise
    except OSError as e:
        raise CliError(STDOUT_NAME, f"cannot write: {e.strerror or e}") from None


def is_snbt_name(path: str, suffixes: Sequence[str] = SNBT_SUFFIXES) -> bool:
    return path != STDIO and path.lower().endswith(tuple(suffixes))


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


# ---------------------------------------------------------------------------
# Decoding documents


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


def has_header(raw: bytes) -> bool:
    """A Bedrock-style header: a 4-byte version, then the little-endian length of the rest."""
    return (
        len(raw) > HEADER_SIZE
        and raw[:2] != GZIP_MAGIC
        and int.from_bytes(raw[4:8], "little") == len(raw) - HEADER_SIZE
    )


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


# ---------------------------------------------------------------------------
# Walking trees


@dataclass
class TreeStats:
    counts: dict[int, int] = field(default_factory=dict)
    max_depth: int = 0
    nonfinite: int = 0

    @property
    def total(self) -> int:
        return sum(self.counts.values())


Path = tuple[str | int, ...]


def children(tag: AbstractBaseTag) -> Iterable[tuple[str | int, AbstractBaseTag]]:
    if isinstance(tag, CyCompoundTag):
        return tag.py_dict.items()
    if isinstance(tag, CyListTag):
        return enumerate(tag.py_list)
    return ()


def is_nonfinite(tag: AbstractBaseTag) -> bool:
    return isinstance(tag, AbstractBaseFloatTag) and not math.isfinite(tag.py_float)


def first_nonfinite(root: AbstractBaseTag) -> tuple[AbstractBaseFloatTag, Path] | None:
    """The first NaN or infinite float in document order, with its path."""
    stack: list[tuple[AbstractBaseTag, Path]] = [(root, ())]
    while stack:
        tag, path = stack.pop()
        if isinstance(tag, AbstractBaseFloatTag):
            if not math.isfinite(tag.py_float):
                return tag, path
            continue
        entries = list(children(tag))
        stack.extend((child, path + (key,)) for key, child in reversed(entries))
    return None


def tree_stats(root: AbstractBaseTag) -> TreeStats:
    """Counts tags by type, the deepest container level and the NaN or infinite floats."""
    counts = [0] * 13
    max_depth = 0
    nonfinite = 0
    # Each entry is a tag and the number of containers above it.
    stack: list[tuple[AbstractBaseTag, int]] = [(root, 0)]
    pop, extend = stack.pop, stack.extend
    while stack:
        tag, level = pop()
        tag_id = type(tag).tag_id
        counts[tag_id] += 1
        if tag_id == ID_COMPOUND and isinstance(tag, CyCompoundTag):
            kids: Iterable[AbstractBaseTag] = tag.py_dict.values()
        elif tag_id == ID_LIST and isinstance(tag, CyListTag):
            kids = tag.py_list
        else:
            if tag_id <= ID_DOUBLE and tag_id >= ID_FLOAT and is_nonfinite(tag):
                nonfinite += 1
            continue
        level += 1
        if level > max_depth:
            max_depth = level
        extend([(kid, level) for kid in kids])
    stats = TreeStats(max_depth=max_depth, nonfinite=nonfinite)
    stats.counts = {i: n for i, n in enumerate(counts) if n}
    return stats


def snbt_string(text: str) -> str:
    """`text` as an SNBT string: double-quoted, with the string tag's escapes."""
    return StringTag(text).to_snbt()


def format_path(path: Path) -> str:
    out = []
    for key in path:
        if isinstance(key, int):
            out.append(f"[{key}]")
        elif NON_QUOTED_KEY.fullmatch(key):
            out.append(f".{key}" if out else key)
        else:
            out.append(f"[{snbt_string(key)}]")
    return "".join(out) or "the root"


def check_snbt_safe(root: AbstractBaseTag, path: str) -> None:
    """Refuses trees whose SNBT text would read back differently (NaN and infinities)."""
    if not tree_stats(root).nonfinite:  # the fast walk first: NaN is rare
        return
    found = first_nonfinite(root)
    if found is not None:
        tag, where = found
        raise CliError(
            path,
            f"{type(tag).__name__} {tag.py_float!r} at {format_path(where)} has no SNBT form "
            "and would read back as a string (writing SNBT; --lossy writes it anyway)",
        )


# ---------------------------------------------------------------------------
# Commands


def snbt_of(tag: AbstractBaseTag, args: argparse.Namespace) -> str:
    if args.compact:
        return tag.to_snbt()
    return tag.to_snbt(indent=DEFAULT_INDENT if args.indent is None else args.indent)


def name_line(name: object) -> str:
    if name is None:
        return "# name: none\n"
    return f"# name: {one_line(snbt_string(str(name)))}\n"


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


def cmd_show(args: argparse.Namespace) -> int:
    if args.chunk is not None:
        return show_chunk(args)
    if is_region_name(args.file):
        raise CliError(args.file, "a region file: choose a chunk with --chunk X,Z")
    root, doc = load_any(args.file, args)
    text = snbt_of(root, args)
    head = name_line(doc.named.name) if doc is not None else ""
    write_stdout(head + text + "\n")
    return 0


def output_is_snbt(args: argparse.Namespace, input_is_snbt: bool) -> bool:
    if args.to is not None:
        return bool(args.to == "snbt")
    if args.output == STDIO:
        return not input_is_snbt
    return is_snbt_name(args.output)


def cmd_convert(args: argparse.Namespace) -> int:
    root, doc = load_any(args.input, args)
    to_snbt = output_is_snbt(args, doc is None)
    out_name = display_name(args.output)
    if to_snbt:
        if args.compress is not None:
            raise CliError(None, "--compress/--no-compress apply to binary output only")
        if args.name is not None:
            raise CliError(None, "--name applies to binary output only")
        if not args.lossy:
            check_snbt_safe(root, display_name(args.input))
        text = snbt_of(root, args) + "\n"
        write_output(args.output, text.encode("utf-8", "surrogatepass"))
        return 0

    if args.compact or args.indent is not None:
        raise CliError(None, "--compact and --indent apply to SNBT output only")
    if doc is not None:
        name = doc.named.name if args.name is None else args.name
        compress = doc.compression == "gzip" if args.compress is None else args.compress
        little = doc.little_endian if byte_order_option(args) is None else args.little_endian
    else:
        name = "" if args.name is None else args.name
        compress = True if args.compress is None else args.compress
        little = bool(args.little_endian)
    try:
        data = NamedTag(root, name).to_nbt(compressed=compress, little_endian=little)
    except Exception as e:
        raise CliError(out_name, f"cannot encode: {describe(e)} (writing NBT)") from None
    if doc is not None and doc.header is not None:
        data = doc.header[:4] + len(data).to_bytes(4, "little") + data
    write_output(args.output, data)
    return 0


def cmd_info(args: argparse.Namespace) -> int:
    if is_region_name(args.file):
        return info_region(args.file)
    raw = read_input(args.file)
    name = display_name(args.file)
    doc = decode_binary(
        raw,
        name,
        little_endian=byte_order_option(args),
        header=True if args.header else None,
        max_size=args.max_size,
    )
    stats = tree_stats(doc.named.tag)
    rows: list[tuple[str, str]] = [
        ("file", name),
        ("compression", doc.compression),
        ("byte order", doc.byte_order),
    ]
    if doc.header is not None:
        version = int.from_bytes(doc.header[:4], "little")
        rows.append(("header", f"8 bytes, storage version {version}"))
    else:
        rows.append(("header", "none"))
    rows += [
        ("root name", name_line(doc.named.name)[len("# name: ") : -1]),
        ("root type", type(doc.named.tag).__name__),
        ("tags", str(stats.total)),
    ]
    for tag_id in sorted(stats.counts):
        rows.append((f"  {TAG_NAMES.get(tag_id, str(tag_id))}", str(stats.counts[tag_id])))
    rows += [
        ("max depth", str(stats.max_depth)),
        ("file size", f"{doc.file_size} bytes"),
        ("decompressed size", f"{doc.data_size} bytes"),
    ]
    if doc.trailing:
        rows.append(("trailing data", f"{doc.trailing} bytes after the root tag"))
    width = max(len(key) for key, _ in rows) + 2
    write_stdout("".join(f"{key + ':':<{width}}{value}\n" for key, value in rows))
    return 0


@dataclass
class FileSet:
    """What `check` was asked to read: files to load, failures found on the way, and
    entries found in folders that are not regular files (pipes, sockets, devices),
    which would block or make no sense to read."""

    files: list[str] = field(default_factory=list)
    failures: list[tuple[str, str]] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)


def collect_files(paths: Sequence[str]) -> FileSet:
    """Every file under the given paths, in a stable order, and the paths that failed."""
    found = FileSet()
    for path in paths:
        if path == STDIO or os.path.isfile(path):
            found.files.append(path)
        elif os.path.isdir(path):
            walk_folder(path, found)
        elif os.path.exists(path):
            found.failures.append((path, "not a regular file or folder"))
        else:
            found.failures.append((path, "cannot read: No such file or directory"))
    return found


def walk_folder(top: str, found: FileSet) -> None:
    def unreadable(e: OSError) -> None:
        found.failures.append((e.filename or top, f"cannot read folder: {e.strerror or e}"))

    for dirpath, dirnames, filenames in os.walk(top, onerror=unreadable):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                mode = os.stat(path).st_mode
            except OSError:
                found.files.append(path)  # a broken link: reading it reports why
                continue
            if stat.S_ISREG(mode):
                found.files.append(path)
            elif not stat.S_ISDIR(mode):
                found.skipped.append(path)


def check_one(path: str, max_size: int | None) -> tuple[str, str | None]:
    """Loads one file; returns a short description and a warning, or raises CliError."""
    if is_region_name(path):
        return check_region(path, max_size)
    if path != STDIO and path.lower().endswith(".mcc"):
        return "external chunk, checked with its region file", None
    raw = read_input(path)
    name = display_name(path)
    if is_snbt_name(path, CHECK_SNBT_SUFFIXES):
        decode_snbt_text(raw, name)
        return "SNBT", None
    doc = decode_binary(raw, name, max_size=max_size)
    parts = [doc.compression, doc.byte_order]
    if doc.header is not None:
        parts.append("8-byte header")
    warning = None
    if doc.trailing:
        warning = report_line(name, f"warning: {doc.trailing} bytes after the root tag were not read")
    return ", ".join(parts), warning


class Progress:
    """A progress bar on a terminal: tqdm when it is installed, else one stderr line."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total = total
        self.done = 0
        self.enabled = enabled
        self.bar: Any = None
        if enabled:
            try:
                from tqdm import tqdm  # type: ignore[import-not-found,import-untyped,unused-ignore]
            except ImportError:
                pass
            else:
                try:
                    self.bar = tqdm(total=total, unit="file", file=sys.stderr, leave=False)
                except Exception:  # an incompatible tqdm: fall back to the plain line
                    self.bar = None

    def emit(self, text: str, stream: TextIO) -> None:
        """Prints one line to `stream` without tearing the bar."""
        if self.bar is not None:
            self.bar.clear()
        elif self.enabled:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
        if stream is sys.stdout:
            write_stdout(text + "\n")
        else:
            stream.write(text + "\n")
            stream.flush()
        if self.bar is not None:
            self.bar.refresh()
        elif self.enabled:
            self.draw()

    def step(self) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        elif self.enabled:
            self.draw()

    def draw(self) -> None:
        width = 30
        filled = width * self.done // self.total if self.total else width
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}")
        sys.stderr.flush()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        elif self.enabled:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def cmd_check(args: argparse.Namespace) -> int:
    found = collect_files(args.paths)
    files = found.files
    failed = 0
    for path, message in found.failures:
        report(path, message)
        failed += 1
    if args.verbose:
        for path in found.skipped:
            write_stdout(f"skipped: {path} (not a regular file)\n")
    progress = Progress(len(files), enabled=not args.no_progress and sys.stderr.isatty())
    ok = 0
    try:
        for path in files:
            try:
                what, warning = check_one(path, args.max_size)
            except ChunkErrors as e:
                failed += 1
                for line in e.lines:
                    progress.emit(line, sys.stderr)
            except CliError as e:
                failed += 1
                progress.emit(report_line(e.target, e.message), sys.stderr)
            except Exception as e:  # one bad file must not end the whole run
                failed += 1
                progress.emit(report_line(display_name(path), describe(e)), sys.stderr)
            else:
                ok += 1
                if warning:
                    progress.emit(warning, sys.stderr)
                if args.verbose:
                    progress.emit(f"ok: {display_name(path)} ({what})", sys.stdout)
            progress.step()
    finally:
        progress.close()
    total = len(files) + len(found.failures)
    summary = f"checked {total} file{'s' if total != 1 else ''}: {ok} ok, {failed} failed"
    if found.skipped:
        summary += f", {len(found.skipped)} skipped (not regular files)"
    write_stdout(summary + "\n")
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# Region files (.mca / .mcr): show --chunk, info and check


REGION_SUFFIXES = (".mca", ".mcr")
COMPRESSION_NAMES = {number: name for name, number in COMPRESSION_TYPES.items()}


class ChunkErrors(CliError):
    """The bad chunks of one region file, reported one line each."""

    def __init__(self, target: str, lines: list[str]) -> None:
        super().__init__(target, f"{len(lines)} bad chunks")
        self.lines = lines


def is_region_name(path: str) -> bool:
    return path != STDIO and path.lower().endswith(REGION_SUFFIXES)


def chunk_coords(text: str) -> tuple[int, int]:
    parts = text.split(",")
    try:
        if len(parts) == 2:
            return int(parts[0]), int(parts[1])
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"expected two whole numbers X,Z: {text!r}")


def open_region(path: str, max_size: int | None = None) -> RegionFile:
    if path == STDIO:
        raise CliError(display_name(path), "a region file cannot be read from standard input")
    try:
        return RegionFile(path, max_decompressed_size=max_size)
    except RegionError as e:
        raise CliError(path, e.reason) from None
    except IsADirectoryError:
        raise CliError(path, "cannot read: is a directory") from None
    except OSError as e:
        raise CliError(path, f"cannot read: {e.strerror or e}") from None


def chunk_problem(path: str, e: RegionError) -> CliError:
    return CliError(path, f"chunk ({e.x}, {e.z}): {e.reason}")


def show_chunk(args: argparse.Namespace) -> int:
    if args.little_endian or args.big_endian or args.header:
        raise CliError(None, "--little-endian, --big-endian and --header do not apply to --chunk")
    with open_region(args.file, args.max_size) as region:
        try:
            named = region.load_chunk(*args.chunk)
        except KeyError:
            x, z = args.chunk[0] % 32, args.chunk[1] % 32
            raise CliError(args.file, f"no chunk ({x}, {z}) in the region file") from None
        except RegionError as e:
            raise chunk_problem(args.file, e) from None
    write_stdout(name_line(named.name) + snbt_of(named.tag, args) + "\n")
    return 0


def utc_time(timestamp: int) -> str:
    if not timestamp:
        return "-"
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(timestamp))


def info_region(path: str) -> int:
    """The region's summary, then one line per chunk: where and how it is stored."""
    with open_region(path) as region:
        coords = region.region
        rows = [
            ("file", path),
            ("format", "region (McRegion)" if path.lower().endswith(".mcr") else "region (Anvil)"),
            ("region", f"{coords[0]}, {coords[1]}" if coords else "unknown (not named r.X.Z.mca)"),
            ("chunks", str(len(region))),
            ("file size", f"{os.path.getsize(path)} bytes"),
        ]
        lines = [f"  {'chunk':<10}{'sector':>7}{'sectors':>8}{'length':>9}  "
                 f"{'compression':<16}timestamp"]
        for x, z in region.chunks():
            where = f"({x}, {z})"
            try:
                info = region.chunk_info(x, z)
            except RegionError as e:
                lines.append(f"  {where:<10}error: {e.reason}")
                continue
            kind = COMPRESSION_NAMES.get(info.compression, f"unknown ({info.compression})")
            if info.external:
                kind += ", .mcc"
            lines.append(f"  {where:<10}{info.sector:>7}{info.sectors:>8}{info.length:>9}  "
                         f"{kind:<16}{utc_time(info.timestamp)}")
    width = max(len(key) for key, _ in rows) + 2
    text = "".join(f"{key + ':':<{width}}{value}\n" for key, value in rows)
    if len(lines) > 1:
        text += "\n".join(lines) + "\n"
    write_stdout(text)
    return 0


def check_region(path: str, max_size: int | None) -> tuple[str, str | None]:
    """Loads every chunk of a region file; ChunkErrors lists the bad ones."""
    with open_region(path, max_size) as region:
        count = len(region)
        problems = region.check()
    if problems:
        name = display_name(path)
        raise ChunkErrors(name, [report_line(name, f"chunk ({x}, {z}): {e.reason}")
                                 for x, z, e in problems])
    return f"region, {count} chunk{'s' if count != 1 else ''}", None


# ---------------------------------------------------------------------------
# Command line


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors in the tool's one-line form (argparse prints usage, then exits 2)."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{PROG}: {one_line(message)}\n")


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    return value


SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
DEFAULT_MAX_SIZE = 1 << 30


def size_value(text: str) -> int | None:
    """A byte count such as 4096, 512M or 2G (binary units), or "none" for no limit."""
    if text.strip().lower() == "none":
        return None
    number = text.strip().upper().removesuffix("B").removesuffix("I")
    unit = number[-1:] if number[-1:] in SIZE_UNITS else ""
    try:
        value = int(number[: len(number) - len(unit)]) * SIZE_UNITS[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a size: {text!r} (a byte count such as 4096, 512M or 2G, or none)"
        ) from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be more than 0: {text!r}")
    return value


def size_text(size: int) -> str:
    for unit in ("T", "G", "M", "K"):
        if size % SIZE_UNITS[unit] == 0:
            return f"{size // SIZE_UNITS[unit]} {unit}iB"
    return f"{size} bytes"


def add_max_size_option(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--max-size",
        type=size_value,
        default=DEFAULT_MAX_SIZE,
        metavar="SIZE",
        help="refuse compressed data (a gzip file, a region chunk) that inflates to more "
        f"than SIZE bytes: 4096, 512M, 2G, or none for no limit (default {size_text(DEFAULT_MAX_SIZE)})",
    )


def add_snbt_options(p: argparse.ArgumentParser) -> None:
    group = p.add_mutually_exclusive_group()
    group.add_argument("--compact", action="store_true", help="SNBT on one line")
    # No default here: argparse lets an option that equals its default slip past the
    # mutual exclusion, so the default is applied in snbt_of.
    group.add_argument(
        "--indent",
        type=non_negative,
        metavar="N",
        help=f"indent SNBT by N spaces per level (default {DEFAULT_INDENT})",
    )


def add_byte_order_options(p: argparse.ArgumentParser, what: str) -> None:
    group = p.add_mutually_exclusive_group()
    group.add_argument(
        "--little-endian", action="store_true", help=f"{what} is little-endian (Bedrock)"
    )
    group.add_argument("--big-endian", action="store_true", help=f"{what} is big-endian (Java)")


HEADER_HELP = (
    "the data starts with an 8-byte header (Bedrock level.dat); such a header is also "
    "detected by its length field"
)


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = ArgumentParser(
        prog=PROG,
        description="Show, convert, inspect and check NBT and SNBT files. "
        "FILE '-' reads standard input; OUT '-' writes standard output.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser(
        "show",
        help="print a document as SNBT",
        description="Print a binary NBT document (gzip or raw) or an SNBT file as SNBT. "
        'For binary input the first line gives the root name, as  # name: "..."  . '
        "The byte order is detected unless given.",
    )
    p.add_argument("file", metavar="FILE")
    add_snbt_options(p)
    add_byte_order_options(p, "the data")
    p.add_argument("--header", action="store_true", help=HEADER_HELP)
    p.add_argument(
        "--chunk",
        type=chunk_coords,
        metavar="X,Z",
        help="FILE is a region file (.mca/.mcr): show its chunk X,Z (world chunk "
        "coordinates work too)",
    )
    add_max_size_option(p)
    p.set_defaults(func=cmd_show)

    p = sub.add_parser(
        "convert",
        help="convert between binary NBT and SNBT",
        description="Convert IN to OUT. SNBT is chosen by the extensions .snbt and .txt, "
        "binary NBT by any other; --to overrides. Binary input keeps its byte order, "
        "compression, root name and header unless options say otherwise.",
    )
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--to", choices=("nbt", "snbt"), help="output format (default: from OUT)")
    p.add_argument(
        "--compress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="gzip the binary output (default: on, or as the binary input was)",
    )
    add_byte_order_options(p, "binary input and output")
    p.add_argument("--header", action="store_true", help=HEADER_HELP)
    p.add_argument(
        "--name",
        default=None,
        help='root name of binary output (default: the input\'s, or "" from SNBT)',
    )
    p.add_argument(
        "--lossy",
        action="store_true",
        help="write SNBT even for NaN or infinite floats, which read back as strings",
    )
    add_snbt_options(p)
    add_max_size_option(p)
    p.set_defaults(func=cmd_convert)

    p = sub.add_parser(
        "info",
        help="summarise a binary document",
        description="Print the compression, byte order, root name and type, the number of "
        "tags of each type, the maximum container depth (the root container is 1) and the "
        "sizes of a binary NBT document. For a region file (.mca/.mcr): its chunks, "
        "where each is stored, its compression and timestamp.",
    )
    p.add_argument("file", metavar="FILE")
    add_byte_order_options(p, "the data")
    p.add_argument("--header", action="store_true", help=HEADER_HELP)
    add_max_size_option(p)
    p.set_defaults(func=cmd_info)

    p = sub.add_parser(
        "check",
        help="load every file under some paths",
        description="Load every file under the given files and folders (recursively): "
        ".snbt files as SNBT, region files (.mca/.mcr) chunk by chunk, all others as binary "
        "NBT in either byte order. Prints each failure (each bad chunk) and a summary; the "
        "exit status is 1 if any file fails.",
    )
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("-v", "--verbose", action="store_true", help="also list the files that load")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    add_max_size_option(p)
    p.set_defaults(func=cmd_check)
    return parser


def quiet_broken_pipe() -> None:
    # The reader went away (`| head`): stop writing without a second error at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


class Terminated(BaseException):
    """SIGTERM, raised like KeyboardInterrupt so that pending writes clean up."""


def raise_terminated(signum: int, frame: object) -> None:
    raise Terminated


@contextlib.contextmanager
def sigterm_as_exception() -> Iterator[None]:
    """Turns SIGTERM into an exception while the command runs (in the main thread, when
    nobody else set a handler), and puts the old handler back afterwards."""
    try:
        installed = signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
        if installed:
            signal.signal(signal.SIGTERM, raise_terminated)
    except (ValueError, OSError):  # not the main thread
        installed = False
    try:
        yield
    finally:
        if installed:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")
    try:
        with sigterm_as_exception():
            return int(args.func(args))
    except CliError as e:
        report(e.target, e.message)
        return 1
    except BrokenPipeError:
        quiet_broken_pipe()
        return 1
    except KeyboardInterrupt:
        return 130
    except Terminated:
        return 143
    except Exception as e:  # a fault of this tool still gets one line, never a traceback
        report(None, f"internal error: {describe(e)}")
        return 1
