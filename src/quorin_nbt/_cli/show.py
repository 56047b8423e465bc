"""``quorin-nbt show``: a document, or one chunk of a region file, as SNBT."""

from __future__ import annotations

import argparse

from ..region import RegionError
from .documents import is_region_name, load_any, reads_as_region
from .options import (
    FormChoice,
    add_format_options,
    add_max_size_option,
    add_snbt_options,
    add_snbt_syntax_option,
    chunk_coords,
    refuse_form_options,
    snbt_of,
    snbt_syntax,
)
from .report import CliError
from .streams import chunk_problem, display_name, open_region, read_input, write_stdout
from .trees import name_line


def cmd_show(args: argparse.Namespace) -> int:
    if args.chunk is not None:
        return show_chunk(args)
    choice = FormChoice.of(args)
    if is_region_name(args.file) and reads_as_region(args.file, choice, args.max_size):
        raise CliError(args.file, "a region file: choose a chunk with --chunk X,Z")
    loaded = load_any(args.file, read_input(args.file), choice, args.max_size, snbt_syntax(args))
    doc = loaded.doc
    name = display_name(args.file)
    if doc is None:
        blocks = [snbt_of(tag, args, name) + "\n" for tag in loaded.tags]
    else:
        blocks = [name_line(doc.root_name(root)) + snbt_of(root.tag, args, name) + "\n" for root in doc.roots]
    # Several roots: a blank line before each further one.
    write_stdout("\n".join(blocks))
    return 0


def show_chunk(args: argparse.Namespace) -> int:
    refuse_form_options(args)
    reads_as_region(args.file, FormChoice(), args.max_size)  # refuses what is not one
    with open_region(args.file, args.max_size) as region:
        try:
            named = region.load_chunk(*args.chunk)
        except KeyError:
            x, z = args.chunk[0] % 32, args.chunk[1] % 32
            raise CliError(args.file, f"no chunk ({x}, {z}) in the region file") from None
        except RegionError as e:
            raise chunk_problem(args.file, e) from None
    write_stdout(name_line(named.name) + snbt_of(named.tag, args, args.file) + "\n")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the show command to the parser."""
    p = sub.add_parser(
        "show",
        help="print a document as SNBT",
        description="Print a binary NBT document (in any form the library reads: gzip, zlib or "
        "raw; Java, Bedrock or network) or an SNBT file as SNBT. "
        'For binary input each root comes after a line giving its name, as  # name: "..."  ; '
        "several roots are separated by a blank line. The form is detected unless given.",
    )
    p.add_argument("file", metavar="FILE")
    add_snbt_options(p)
    add_snbt_syntax_option(p, "the SNBT read and printed")
    add_format_options(p, "the data")
    p.add_argument(
        "--chunk",
        type=chunk_coords,
        metavar="X,Z",
        help="FILE is a region file (.mca/.mcr): show its chunk X,Z (world chunk "
        "coordinates work too)",
    )
    add_max_size_option(p)
    p.set_defaults(func=cmd_show)
