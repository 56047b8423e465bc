"""``quorin-nbt convert``: binary NBT to SNBT and back, or to another binary form."""

from __future__ import annotations

import argparse

from .._pairtag import NamedTag
from .._value import AbstractBaseTag
from .documents import byte_order_option, is_snbt_name, load_any, with_header
from .options import HEADER_HELP, add_byte_order_options, add_max_size_option, add_snbt_options, snbt_of
from .report import CliError, describe
from .streams import STDIO, display_name, write_output
from .trees import first_nonfinite, format_path, tree_stats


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
        data = with_header(doc.header, data)
    write_output(args.output, data)
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the convert command to the parser."""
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
