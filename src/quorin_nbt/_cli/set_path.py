"""``quorin-nbt set``: store a value at a path, in a file or in a region file's chunks."""

from __future__ import annotations

import argparse

from .._textload import from_snbt
from .._path import Path
from .._value import AbstractBaseTag
from .editing import add_edit_command, edit_file
from .options import add_snbt_syntax_option, snbt_syntax
from .report import CliError, describe


def cmd_set(args: argparse.Namespace) -> int:
    try:
        value = from_snbt(args.snbt, syntax=snbt_syntax(args))
    except Exception as e:
        raise CliError(None, f"the value is not valid SNBT: {describe(e)}") from None

    def change(tag: AbstractBaseTag, place: str) -> int:
        path: Path = args.path
        return path.set(tag, value, create=bool(args.create))

    try:
        return edit_file(args, change, "set", "set")
    except CliError as e:
        if args.create or not e.message.startswith("nothing matches") or len(args.path) < 2:
            raise
        raise CliError(e.target, f"{e.message} (--create makes missing compounds on the way)") from None


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the set command to the parser."""
    p = add_edit_command(
        sub,
        "set",
        "store a value at a path and write the file back",
        "Store the SNBT value at every place PATH reaches in FILE (binary NBT, or a "
        "region file: every chunk, or the one --chunk names) and write FILE back in its own "
        "form (compression, byte order, header, root names); a region file's changed chunks "
        "only. Prints how many values were set. Nothing is written when nothing matches or "
        "the tree cannot hold the value (exit status 1).",
        cmd_set,
    )
    p.add_argument("snbt", metavar="SNBT", help='the value, in SNBT: 5b, "text", {id: "minecraft:stone"}')
    p.add_argument("--create", action="store_true", help="make missing compounds on the way")
    add_snbt_syntax_option(p, "the value")
