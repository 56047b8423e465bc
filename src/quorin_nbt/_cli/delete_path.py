"""``quorin-nbt delete``: remove what a path reaches, in a file or a region file's chunks."""

from __future__ import annotations

import argparse

from .._path import Path
from .._value import AbstractBaseTag
from .editing import add_edit_command, edit_file


def cmd_delete(args: argparse.Namespace) -> int:
    def change(tag: AbstractBaseTag, place: str) -> int:
        path: Path = args.path
        return path.delete(tag)

    return edit_file(args, change, "delete", "deleted")


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the delete command to the parser."""
    add_edit_command(
        sub,
        "delete",
        "remove what a path reaches and write the file back",
        "Remove every tag PATH reaches in FILE (binary NBT, or a region file: every "
        "chunk, or the one --chunk names) and write FILE back in its own form; a region "
        "file's changed chunks only. Prints how many values were removed. Nothing is written "
        "when nothing matches (exit status 1).",
        cmd_delete,
    )
