"""``quorin-nbt find``: the places in files, folders and region files where a key, a
value or a path matches, and replacing what matches (a dry run unless --write)."""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable

from .._path import Path
from .._textload import from_snbt
from .._treewalk import find_all, walk
from .._value import AbstractBaseTag
from .check import collect_files
from .documents import is_region_name, load_any, reads_as_region
from .editing import count_text, edit_document, edit_region, path_argument, read_chunks
from .options import (
    FormChoice,
    add_format_options,
    add_max_size_option,
    add_snbt_syntax_option,
    chunk_coords,
    snbt_syntax,
)
from .report import CliError, describe, one_line, report
from .streams import display_name, open_region, read_input, write_stdout

# Values longer than this are cut in the listing, unless --full.
SHOWN_VALUE = 100

# The files of a folder that are searched: those NBT is kept in (a world's JSON, text,
# images and lock files are not); a file named on the command line is always searched.
FOLDER_SUFFIXES = (
    ".dat", ".dat_old", ".nbt", ".mca", ".mcr", ".mcc", ".schematic", ".schem", ".litematic", ".snbt",
)  # fmt: skip

Match = tuple[Path, AbstractBaseTag]
Finder = Callable[[AbstractBaseTag], list[Match]]


def key_finder(key: str) -> Finder:
    """Every tag stored under the compound key `key`."""

    def find(root: AbstractBaseTag) -> list[Match]:
        return [(path, tag) for path, tag in walk(root) if path and path[-1] == key]

    return find


def value_finder(value: AbstractBaseTag) -> Finder:
    """Every tag of the value's type equal to it (the class narrows the walk natively)."""

    def find(root: AbstractBaseTag) -> list[Match]:
        return [(path, tag) for path, tag in find_all(root, type(value)) if tag == value]

    return find


def path_finder(pattern: Path) -> Finder:
    """What the path reaches, each at its own place."""
    return pattern.locate


def finder_of(args: argparse.Namespace) -> Finder:
    if args.by == "path":
        return path_finder(path_argument(args.pattern))
    if args.by == "value":
        return value_finder(parse_value(args.pattern, args, "the value"))
    return key_finder(args.pattern)


def parse_value(text: str, args: argparse.Namespace, what: str) -> AbstractBaseTag:
    try:
        return from_snbt(text, syntax=snbt_syntax(args))
    except Exception as e:
        raise CliError(None, f"{what} is not valid SNBT: {describe(e)}") from None


def place_text(path: Path) -> str:
    return str(path) if path else "(root)"


def value_text(tag: AbstractBaseTag, args: argparse.Namespace) -> str:
    text = one_line(tag.to_snbt(syntax=snbt_syntax(args)))
    if args.full or len(text) <= SHOWN_VALUE:
        return text
    return text[: SHOWN_VALUE - 1] + "…"


def list_matches(where: str, matches: list[Match], args: argparse.Namespace) -> None:
    write_stdout("".join(f"{where}: {place_text(path)} = {value_text(tag, args)}\n" for path, tag in matches))


# ---------------------------------------------------------------------------
# Listing


def search_file(path: str, find: Finder, args: argparse.Namespace) -> int:
    """Lists the matches of one file (every chunk of a region file); how many."""
    if is_region_file(path, args):
        total = 0
        with open_region(path, args.max_size) as region:
            for chunk in read_chunks(region, chunk_args(path, args)):
                if chunk.named is None:
                    assert chunk.problem is not None
                    report(chunk.problem.target, chunk.problem.message)
                    continue
                matches = find(chunk.named.tag)
                list_matches(f"{path}: chunk ({chunk.x}, {chunk.z})", matches, args)
                total += len(matches)
        return total
    tags = load_any(path, read_input(path), FormChoice.of(args), args.max_size, snbt_syntax(args)).tags
    total = 0
    for number, tag in enumerate(tags, 1):
        matches = find(tag)
        list_matches(f"{display_name(path)}: root {number}" if len(tags) > 1 else display_name(path), matches, args)
        total += len(matches)
    return total


def is_region_file(path: str, args: argparse.Namespace) -> bool:
    if args.chunk is not None:
        reads_as_region(path, FormChoice(), args.max_size)  # refuses what is not one
        return True
    return is_region_name(path) and reads_as_region(path, FormChoice.of(args), args.max_size)


def chunk_args(path: str, args: argparse.Namespace) -> argparse.Namespace:
    """The arguments the shared editing helpers read, for one file of the search."""
    return argparse.Namespace(**{**vars(args), "file": path, "path": args.pattern, "dry_run": not args.write})


# ---------------------------------------------------------------------------
# Replacing


def replace_in_file(path: str, find: Finder, new: AbstractBaseTag, args: argparse.Namespace) -> int:
    """Replaces every match of one file by `new`, listing each as OLD -> NEW; with --write
    the file is written back in its own form (a region file's changed chunks only), all
    or nothing. How many values were (or would be) replaced."""

    def change(root: AbstractBaseTag, where: str) -> int:
        matches = find(root)
        replaced = [(place, tag) for place, tag in matches if place]
        if len(replaced) < len(matches):
            report(where, "the root itself matches and is not replaced")
        write_stdout(
            "".join(
                f"{where}: {place_text(place)} = {value_text(tag, args)} -> {value_text(new, args)}\n"
                for place, tag in replaced
            )
        )
        # Later places first: a match inside another is replaced before the one around it.
        for place, _ in reversed(replaced):
            place.set(root, new)
        return len(replaced)

    target = chunk_args(path, args)
    if is_region_file(path, args):
        return edit_region(target, change, must_match=False)[0]
    return edit_document(target, change, "replace", must_match=False)


# ---------------------------------------------------------------------------


def cmd_find(args: argparse.Namespace) -> int:
    if args.write and args.replace is None:
        raise CliError(None, "--write applies to --replace only")
    find = finder_of(args)
    new = parse_value(args.replace, args, "the --replace value") if args.replace is not None else None
    found = collect_files([args.target])
    failed = len(found.failures)
    for path, message in found.failures:
        report(path, message)
    in_folder = os.path.isdir(args.target)
    total = files = 0
    for path in found.files:
        if in_folder and not path.endswith(FOLDER_SUFFIXES):
            continue
        if in_folder and args.chunk is not None and not is_region_name(path):
            continue  # --chunk names a chunk of every region file in the folder
        try:
            count = search_file(path, find, args) if new is None else replace_in_file(path, find, new, args)
        except CliError as e:
            failed += 1
            report(e.target, e.message)
            continue
        except Exception as e:  # one bad file must not end the search
            failed += 1
            report(display_name(path), describe(e))
            continue
        total += count
        files += bool(count)
    if new is not None:
        values, where = count_text(total, "value"), count_text(files, "file")
        if args.write:
            write_stdout(f"replaced {values} in {where}\n")
        else:
            write_stdout(f"would replace {values} in {where} (dry run: nothing written; --write writes them)\n")
    return 0 if total and not failed else 1


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the find command to the parser."""
    p = sub.add_parser(
        "find",
        help="list where a key, a value or a path matches, and replace it",
        description="Search FILE_OR_FOLDER (binary NBT in any form, SNBT, region files; a "
        "folder recursively: its .dat, .dat_old, .nbt, .mca, .mcr, .mcc, .schematic, .schem, "
        ".litematic and .snbt files) for PATTERN: a compound key name (the default), an SNBT value "
        "with --value (matching tags of its type and value), or a path with --path (as for "
        "get). Prints one line per match,  FILE: PATH = VALUE  (region files: FILE: chunk "
        "(X, Z): PATH = VALUE). --replace SNBT lists what it would replace and writes "
        "nothing unless --write is given; each file is then written back whole in its own "
        "form, or not at all. Exit status 0 when something matched and every file could be "
        "read, else 1.",
    )
    p.add_argument("target", metavar="FILE_OR_FOLDER")
    p.add_argument("pattern", metavar="PATTERN")
    kinds = p.add_mutually_exclusive_group()
    kinds.add_argument(
        "--key", dest="by", action="store_const", const="key", help="PATTERN is a key name (default)"
    )
    kinds.add_argument(
        "--value", dest="by", action="store_const", const="value", help='PATTERN is an SNBT value: 5b, "minecraft:stone"'
    )
    kinds.add_argument(
        "--path", dest="by", action="store_const", const="path", help="PATTERN is a path: Inventory[{Slot:3b}].id"
    )
    p.set_defaults(by="key")
    p.add_argument("--replace", metavar="SNBT", help="replace every match by this SNBT value (a dry run unless --write)")
    p.add_argument("--write", action="store_true", help="with --replace: write the changed files")
    p.add_argument("--full", action="store_true", help="print values whole (default: cut at 100 characters)")
    p.add_argument(
        "--chunk",
        type=chunk_coords,
        metavar="X,Z",
        help="in region files, only chunk X,Z (world chunk coordinates work too)",
    )
    add_snbt_syntax_option(p, "PATTERN, the --replace value, SNBT files and the printed values")
    add_format_options(p, "every binary document")
    add_max_size_option(p)
    p.set_defaults(func=cmd_find)

