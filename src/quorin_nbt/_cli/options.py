"""Options several commands share, their value types, and how they apply."""

from __future__ import annotations

import argparse

from .._value import AbstractBaseTag
from .report import SIZE_UNITS, size_text

DEFAULT_INDENT = 2


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    return value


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
    group.add_argument("--compact", action="store_true", help="SNBT on one line")
    # No default here: argparse lets an option that equals its default slip past the
    # mutual exclusion, so the default is applied in snbt_of.
    group.add_argument(
        "--indent",
        type=non_negative,
        metavar="N",
        help=f"indent SNBT by N spaces per level (default {DEFAULT_INDENT})",
    )


def snbt_of(tag: AbstractBaseTag, args: argparse.Namespace) -> str:
    if args.compact:
        return tag.to_snbt()
    return tag.to_snbt(indent=DEFAULT_INDENT if args.indent is None else args.indent)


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
