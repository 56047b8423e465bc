"""What get, set and delete share: the PATH argument, the file or region file they
work on, and changing a file in place: a plain document rewritten whole in its own form
(``quorin_nbt.write``, so through ``write_atomic``), a region file chunk by chunk."""

from __future__ import annotations

import argparse
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from .._pairtag import NamedTag
from .._path import Path
from .._value import AbstractBaseTag
from ..region import COMPRESSION_TYPES, RegionError, RegionFile
from .documents import is_region_name, is_snbt_input, read_binary, reads_as_region, trailing_text
from .options import FormChoice, add_format_options, add_max_size_option, chunk_coords, refuse_form_options
from .report import CliError, describe
from .streams import STDIO, chunk_problem, display_name, open_region, read_input, write_binary, write_stdout

COMPRESSION_NAMES = {number: name for name, number in COMPRESSION_TYPES.items()}


def path_argument(text: str) -> Path:
    try:
        return Path(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_target_arguments(p: argparse.ArgumentParser) -> None:
    """FILE, PATH, the form options, --chunk and --max-size."""
    p.add_argument("file", metavar="FILE")
    p.add_argument(
        "path",
        metavar="PATH",
        type=path_argument,
        help="where in the tree, as in the game's data paths: Data.Player.Inventory[0].id, "
        "Items[{Slot:3b}].Count, Items[], Level.Sections[-1], Data{Invulnerable:1b}",
    )
    add_format_options(p, "FILE")
    p.add_argument(
        "--chunk",
        type=chunk_coords,
        metavar="X,Z",
        help="FILE is a region file (.mca/.mcr): only chunk X,Z (world chunk coordinates work "
        "too); default: every chunk",
    )
    add_max_size_option(p)


def is_region_target(args: argparse.Namespace) -> bool:
    """Whether FILE is worked on as a region file (refusing form options then)."""
    if args.chunk is not None:
        refuse_form_options(args)
        reads_as_region(args.file, FormChoice(), args.max_size)  # refuses what is not one
        return True
    choice = FormChoice.of(args)
    if not is_region_name(args.file) or not reads_as_region(args.file, choice, args.max_size):
        return False
    if choice.given:
        raise CliError(args.file, "a region file: --format, --little-endian, --big-endian and --header do not apply")
    return True


@dataclass
class Chunk:
    x: int
    z: int
    named: NamedTag | None  # None: the chunk could not be read, for `problem`
    problem: CliError | None = None


def chunk_coords_of(region: RegionFile, args: argparse.Namespace) -> list[tuple[int, int]]:
    if args.chunk is None:
        return region.chunks()
    x, z = args.chunk[0] % 32, args.chunk[1] % 32
    if (x, z) not in region:
        raise CliError(args.file, f"no chunk ({x}, {z}) in the region file")
    return [(x, z)]


def read_chunks(region: RegionFile, args: argparse.Namespace) -> Iterator[Chunk]:
    """The chunks asked for, each loaded in turn (one at a time in memory)."""
    for x, z in chunk_coords_of(region, args):
        try:
            named = region.load_chunk(x, z)
        except KeyError:
            continue  # deleted by another process since the table was read
        except RegionError as e:
            yield Chunk(x, z, None, chunk_problem(args.file, e))
            continue
        yield Chunk(x, z, named)


def nothing_matches(args: argparse.Namespace, region: bool, note: str = "") -> CliError:
    where = "" if not region else " in the chunk" if args.chunk is not None else " in any chunk"
    return CliError(args.file, f"nothing matches {args.path or 'the root'}{where}{note}")


def count_text(count: int, noun: str) -> str:
    return f"{count} {noun}" + ("" if count == 1 else "s")


# ---------------------------------------------------------------------------
# Changing a file


# Changes one root tag and returns how many values it changed; the text says where the
# tag is (the file, its root number, its chunk), for what the change reports.
Change = Callable[[AbstractBaseTag, str], int]


def edit_file(args: argparse.Namespace, change: Change, verb: str, past: str) -> int:
    """Applies `change` (which returns how many values it changed) to FILE and writes
    the file back, or with --dry-run only says what would change; prints how many values
    changed (`past` is the verb's past form). Nothing is written
    when nothing matches or any part refuses the change."""
    if args.file == STDIO:
        raise CliError(display_name(args.file), f"{verb} changes a file in place, not standard input")
    if is_region_target(args):
        count, chunks = edit_region(args, change)
        where = f"in {count_text(chunks, 'chunk')} of {args.file}"
    else:
        count = edit_document(args, change, verb)
        where = f"in {args.file}"
    values = count_text(count, "value")
    if args.dry_run:
        write_stdout(f"would {verb} {values} {where} (dry run: nothing written)\n")
    else:
        write_stdout(f"{past} {values} {where}\n")
    return 0


def applied(change: Change, tag: AbstractBaseTag, target: str) -> int:
    try:
        return change(tag, target)
    except (TypeError, ValueError, OverflowError) as e:  # the path's refusals, which say what
        raise CliError(target, f"{e}; nothing written") from None


def edit_document(args: argparse.Namespace, change: Change, verb: str, must_match: bool = True) -> int:
    """Changes FILE's roots and writes it back unless --dry-run; how many values changed.
    Nothing matching is an error unless not `must_match` (then nothing is written)."""
    raw = read_input(args.file)
    if is_snbt_input(args.file, raw):
        raise CliError(args.file, f"SNBT text: {verb} changes binary NBT and region files (convert it first)")
    doc = read_binary(raw, args.file, FormChoice.of(args), args.max_size)
    if doc.trailing:
        raise CliError(args.file, f"{trailing_text(doc)}, and writing the file back would drop them; nothing written")
    several = len(doc.roots) > 1
    count = sum(
        applied(change, root.tag, f"{args.file}: root {number}" if several else args.file)
        for number, root in enumerate(doc.roots, 1)
    )
    if not count:
        if not must_match:
            return 0
        raise nothing_matches(args, False, "; nothing written")
    if not args.dry_run:
        write_binary(args.file, doc.roots, doc.format)  # the form it was read in
    return count


def edit_region(args: argparse.Namespace, change: Change, must_match: bool = True) -> tuple[int, int]:
    """(values changed, chunks changed). Every chunk is changed and encoded before the
    first is written, under the file's exclusive lock, so a refusal anywhere writes
    nothing and no other writer of the file comes in between."""
    total = 0
    pending: list[tuple[int, int, bytes, str]] = []
    with open_region(args.file, args.max_size, writable=not args.dry_run) as region:
        lock = region._exclusive if not args.dry_run else region._shared
        with lock:
            for chunk in read_chunks(region, args):
                if chunk.named is None:
                    assert chunk.problem is not None
                    raise CliError(chunk.problem.target, f"{chunk.problem.message}; nothing written")
                place = f"{args.file}: chunk ({chunk.x}, {chunk.z})"
                count = applied(change, chunk.named.tag, place)
                if not count:
                    continue
                total += count
                compression = COMPRESSION_NAMES.get(region.chunk_info(chunk.x, chunk.z).compression, "zlib")
                try:
                    data = chunk.named.to_nbt(compressed=False)
                except Exception as e:
                    raise CliError(place, f"cannot encode: {describe(e)}; nothing written") from None
                pending.append((chunk.x, chunk.z, data, compression))
            if not total:
                if not must_match:
                    return 0, 0
                raise nothing_matches(args, True, "; nothing written")
            if not args.dry_run:
                for written, (x, z, data, compression) in enumerate(pending):
                    try:
                        region.write_chunk(x, z, data, compression)
                    except (OSError, ValueError) as e:
                        raise CliError(
                            args.file,
                            f"chunk ({x}, {z}): cannot write: {describe(e)} "
                            f"({count_text(written, 'chunk')} written before it, each whole)",
                        ) from None
    return total, len(pending)


def add_edit_command(
    sub: argparse._SubParsersAction[argparse.ArgumentParser],
    name: str,
    summary: str,
    description: str,
    func: Callable[[argparse.Namespace], int],
) -> argparse.ArgumentParser:
    """The sub-parser of a command that changes FILE: its target arguments and --dry-run."""
    p = sub.add_parser(name, help=summary, description=description)
    add_target_arguments(p)
    p.add_argument("--dry-run", action="store_true", help="say what would change, and write nothing")
    p.set_defaults(func=func)
    return p
