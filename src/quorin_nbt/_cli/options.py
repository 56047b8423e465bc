"""Options several commands share, their value types, and how they apply."""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from typing import Literal

from .._format import PRESETS, NBTFormat
from .._value import AbstractBaseTag
from .report import SIZE_UNITS, CliError, size_text

DEFAULT_INDENT = 2


def whole_number(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {least} or more: {value}")
    return value


def non_negative(text: str) -> int:
    return whole_number(text, 0)


def positive(text: str) -> int:
    return whole_number(text, 1)


def chunk_coords(text: str) -> tuple[int, int]:
    parts = text.split(",")
    try:
        if len(parts) == 2:
            return int(parts[0]), int(parts[1])
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"expected two whole numbers X,Z: {text!r}")


def refuse_form_options(args: argparse.Namespace) -> None:
    """The form options describe a plain document; a region file's chunks carry their own."""
    if args.little_endian or args.big_endian or args.header:
        raise CliError(None, "--little-endian, --big-endian and --header do not apply to --chunk")
    if args.format is not None:
        raise CliError(None, "--format does not apply to --chunk")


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
    group.add_argument("--compact", action="store_true", help="SNBT on one line (JSON is, unless --indent)")
    # No default here: argparse lets an option that equals its default slip past the
    # mutual exclusion, so the default is applied in snbt_of.
    group.add_argument(
        "--indent",
        type=non_negative,
        metavar="N",
        help=f"indent SNBT or JSON by N spaces per level (default {DEFAULT_INDENT} for SNBT; JSON: compact)",
    )


# The SNBT grammars: the library's default, and the game's since Java 1.21.5.
SNBT_SYNTAXES: dict[str, Literal["1.21.5"] | None] = {"legacy": None, "1.21.5": "1.21.5"}


def add_snbt_syntax_option(p: argparse.ArgumentParser, applies_to: str) -> None:
    p.add_argument(
        "--snbt-syntax",
        choices=tuple(SNBT_SYNTAXES),
        default="legacy",
        help=f"the grammar of {applies_to}: legacy, the library's default, or 1.21.5, "
        "the game's since Java 1.21.5 (default legacy)",
    )


def snbt_syntax(args: argparse.Namespace) -> Literal["1.21.5"] | None:
    """The `syntax` argument of from_snbt and to_snbt the options ask for."""
    return SNBT_SYNTAXES[getattr(args, "snbt_syntax", "legacy")]


def snbt_of(tag: AbstractBaseTag, args: argparse.Namespace, target: str | None = None) -> str:
    """The tag as SNBT in the form the options ask for; a tag the chosen syntax cannot
    write (a NaN float in the 1.21.5 syntax) is a CliError about `target`."""
    indent = None if args.compact else DEFAULT_INDENT if args.indent is None else args.indent
    try:
        return tag.to_snbt(indent=indent, syntax=snbt_syntax(args))
    except ValueError as e:
        raise CliError(target, f"cannot write SNBT: {e}") from None


@dataclass(frozen=True)
class FormChoice:
    """What --format, --big-endian, --little-endian and --header say about a binary form.

    An explicit option wins over detection; a preset fixes the byte order and the header,
    so the other three may only restate it (`conflict`).
    """

    preset: str | None = None
    little_endian: bool | None = None
    header: bool = False

    @classmethod
    def of(cls, args: argparse.Namespace) -> FormChoice:
        little = None
        if getattr(args, "little_endian", False) or getattr(args, "big_endian", False):
            little = bool(args.little_endian)
        return cls(getattr(args, "format", None), little, bool(getattr(args, "header", False)))

    @property
    def given(self) -> bool:
        return self.preset is not None or self.little_endian is not None or self.header

    def conflict(self) -> str | None:
        if self.preset is None:
            return None
        fmt = PRESETS[self.preset]
        if self.little_endian is not None and self.little_endian != fmt.little_endian:
            given = "--little-endian" if self.little_endian else "--big-endian"
            return f"{given} contradicts --format {self.preset} ({byte_order_text(fmt)})"
        if self.header and fmt.bedrock_header is None:
            return f"--header contradicts --format {self.preset}, which has no header (bedrock-level-dat has one)"
        return None

    def agrees(self, fmt: NBTFormat) -> bool:
        """Whether a detected form is one these options allow."""
        if self.little_endian is not None and fmt.little_endian != self.little_endian:
            return False
        return not self.header or fmt.bedrock_header is not None

    def default(self) -> NBTFormat:
        """The form the options change when nothing else gives one: a Bedrock level.dat's
        for --header (little-endian, uncompressed), else Java's."""
        return NBTFormat.BEDROCK if self.header else NBTFormat.JAVA

    def apply(self, base: NBTFormat) -> NBTFormat:
        """`base` changed as the options say: the preset whole, then the byte order and
        the header. A new byte order brings the strings of the edition that uses it, as
        detection pairs them (modified UTF-8 with big-endian, UTF-8 with little-endian),
        so what is written reads back alike; the varint form is little-endian, so
        big-endian drops it."""
        fmt = PRESETS[self.preset] if self.preset is not None else base
        if self.little_endian is not None and fmt.little_endian != self.little_endian:
            codec = "utf8" if self.little_endian else "mutf8"
            fmt = fmt.replace(little_endian=self.little_endian, varint=False, string_codec=codec)
        if self.header and fmt.bedrock_header is None:
            fmt = fmt.replace(bedrock_header=DEFAULT_HEADER_VERSION)
        return fmt


# The storage version a header gets when nothing gives one: the preset's.
DEFAULT_HEADER_VERSION = NBTFormat.BEDROCK_LEVEL_DAT.bedrock_header


def byte_order_text(fmt: NBTFormat) -> str:
    return "little-endian varint" if fmt.varint else "little-endian" if fmt.little_endian else "big-endian"


def add_format_options(p: argparse.ArgumentParser, what: str) -> None:
    """--format, --little-endian, --big-endian and --header, for `what`."""
    p.add_argument(
        "--format",
        choices=tuple(PRESETS),
        metavar="PRESET",
        help=f"{what} is in this form: {', '.join(PRESETS)} (default: detected; on input the "
        "compression is always the one the bytes announce)",
    )
    group = p.add_mutually_exclusive_group()
    group.add_argument("--little-endian", action="store_true", help=f"{what} is little-endian (Bedrock)")
    group.add_argument("--big-endian", action="store_true", help=f"{what} is big-endian (Java)")
    p.add_argument(
        "--header",
        action="store_true",
        help=f"{what} starts with the 8-byte header of a Bedrock level.dat (storage version, "
        "length); such a header is also detected by its length field",
    )
    # main asks `conflicts` and reports what it finds through this parser (exit status 2).
    p.set_defaults(command_parser=p, conflicts=form_conflict)


def form_conflict(args: argparse.Namespace) -> str | None:
    """Form options of one command line that contradict each other, or None."""
    return FormChoice.of(args).conflict()
