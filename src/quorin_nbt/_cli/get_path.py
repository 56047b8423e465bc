"""``quorin-nbt get``: the SNBT of what a path reaches in a document or region file."""

from __future__ import annotations

import argparse

from .documents import load_any
from .editing import add_target_arguments, is_region_target, nothing_matches, read_chunks
from .options import FormChoice, add_snbt_options, add_snbt_syntax_option, snbt_of, snbt_syntax
from .report import report
from .streams import open_region, read_input, write_stdout


def cmd_get(args: argparse.Namespace) -> int:
    if is_region_target(args):
        return get_in_region(args)
    tags = load_any(args.file, read_input(args.file), FormChoice.of(args), args.max_size, snbt_syntax(args)).tags
    blocks = []
    for number, tag in enumerate(tags, 1):
        found = args.path.get(tag)
        if found:
            head = f"# root {number}\n" if len(tags) > 1 else ""
            blocks.append(head + "".join(snbt_of(match, args, args.file) + "\n" for match in found))
    if not blocks:
        raise nothing_matches(args, False)
    write_stdout("".join(blocks))
    return 0


def get_in_region(args: argparse.Namespace) -> int:
    """Each chunk's matches under a ``# chunk X,Z`` line, as the chunks are read; a chunk
    that cannot be read is reported and the others still printed (exit status 1)."""
    status = 1
    broken = False
    with open_region(args.file, args.max_size) as region:
        for chunk in read_chunks(region, args):
            if chunk.named is None:
                assert chunk.problem is not None
                report(chunk.problem.target, chunk.problem.message)
                broken = True
                continue
            found = args.path.get(chunk.named.tag)
            if found:
                text = "".join(snbt_of(match, args, args.file) + "\n" for match in found)
                write_stdout(f"# chunk {chunk.x},{chunk.z}\n{text}")
                status = 0
    if status and not broken:
        raise nothing_matches(args, True)
    return 1 if broken else status


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the get command to the parser."""
    p = sub.add_parser(
        "get",
        help="print what a path reaches, as SNBT",
        description="Print the SNBT of every tag PATH reaches in FILE (binary NBT in any form, "
        "SNBT, or a region file: every chunk, or the one --chunk names, each chunk's matches "
        "after a line  # chunk X,Z ). Exit status 1 when nothing matches.",
    )
    add_target_arguments(p)
    add_snbt_options(p)
    add_snbt_syntax_option(p, "an SNBT FILE and of the output")
    p.set_defaults(func=cmd_get)
