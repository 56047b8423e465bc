"""``quorin-nbt diff``: where two documents, or two region files chunk by chunk, differ.

One line per difference, as ``quorin_nbt.diff`` finds them in document order:
``+ path: SNBT`` (only in B), ``- path: SNBT`` (only in A), ``~ path: OLD -> NEW``. The
exit status is diff's: 0 when the documents are equal, 1 when they differ, 2 when one
cannot be read.
"""

from __future__ import annotations

import argparse
import contextlib
from collections.abc import Generator

from .. import Difference, NamedTag, Path, diff
from .._value import AbstractBase, AbstractBaseTag
from ..region import RegionError, RegionFile
from .documents import is_region_name, load_any, reads_as_region
from .options import FormChoice, add_format_options, add_max_size_option
from .report import CliError, one_line
from .streams import open_region, read_input, write_stdout

# Exit statuses, as diff(1) has them.
SAME, DIFFERENT, TROUBLE = 0, 1, 2

# The longest value text shown without --full; a longer one is cut to end in an ellipsis.
SHORT_VALUE = 100
ELLIPSIS = "\u2026"
ROOT = "(root)"
ROOT_NAME = "(root name)"
SIGNS = {"added": "+", "removed": "-", "changed": "~", "renamed": "~"}

Tree = AbstractBaseTag | NamedTag
# A heading (None: none) and the two trees to compare there (None: missing on that side).
Section = tuple[str | None, Tree | None, Tree | None]


def value_text(tag: AbstractBase | None, full: bool) -> str:
    """A tag (or a root name's StringTag) as one line of compact SNBT; None as ``none``."""
    if tag is None:
        return "none"
    text = one_line(tag.to_snbt())
    if not full and len(text) > SHORT_VALUE:
        return text[: SHORT_VALUE - 1] + ELLIPSIS
    return text


def difference_line(d: Difference, full: bool) -> str:
    where = ROOT_NAME if d.kind == "renamed" else one_line(str(d.path)) or ROOT
    if d.kind == "added":
        return f"+ {where}: {value_text(d.new, full)}"
    if d.kind == "removed":
        return f"- {where}: {value_text(d.old, full)}"
    return f"{SIGNS[d.kind]} {where}: {value_text(d.old, full)} -> {value_text(d.new, full)}"


def tag_of(tree: Tree) -> AbstractBaseTag:
    return tree.tag if isinstance(tree, NamedTag) else tree


def differences(a: Tree | None, b: Tree | None) -> list[Difference]:
    """diff(a, b); a tree missing on one side is one difference, added or removed whole."""
    if a is None:
        return [] if b is None else [Difference("added", Path(), None, tag_of(b))]
    if b is None:
        return [Difference("removed", Path(), tag_of(a), None)]
    return diff(a, b)


def document_trees(path: str, choice: FormChoice, limit: int | None) -> list[Tree]:
    """The roots of a binary or SNBT document: NamedTags when the form names them, so that
    the names are compared too."""
    loaded = load_any(path, read_input(path), choice, limit)
    if loaded.doc is not None and loaded.doc.format.named_root:
        return list(loaded.doc.roots)
    return list(loaded.tags)


def document_sections(args: argparse.Namespace, choice: FormChoice) -> Generator[Section, None, None]:
    """Root by root; with several roots in either document, each under ``# root N``."""
    a = document_trees(args.a, choice, args.max_size)
    b = document_trees(args.b, choice, args.max_size)
    count = max(len(a), len(b))
    for i in range(count):
        heading = f"# root {i + 1}" if count > 1 else None
        yield heading, a[i] if i < len(a) else None, b[i] if i < len(b) else None


def read_chunk(region: RegionFile, x: int, z: int) -> NamedTag | None:
    if (x, z) not in region:
        return None
    try:
        return region.load_chunk(x, z)
    except RegionError as e:
        raise CliError(region.path, f"chunk ({e.x}, {e.z}): {e.reason}") from None


def region_sections(args: argparse.Namespace) -> Generator[Section, None, None]:
    """Chunk by chunk, each under ``# chunk X,Z``, read one pair at a time."""
    with open_region(args.a, args.max_size) as a, open_region(args.b, args.max_size) as b:
        for x, z in sorted(set(a.chunks()) | set(b.chunks()), key=lambda c: (c[1], c[0])):
            yield f"# chunk {x},{z}", read_chunk(a, x, z), read_chunk(b, x, z)


def cmd_diff(args: argparse.Namespace) -> int:
    choice = FormChoice.of(args)
    regions = [is_region_name(p) and reads_as_region(p, choice, args.max_size) for p in (args.a, args.b)]
    if regions[0] != regions[1]:
        region, other = (args.a, args.b) if regions[0] else (args.b, args.a)
        raise CliError(None, f"cannot compare the region file {region} with the document {other}")
    sections = region_sections(args) if regions[0] else document_sections(args, choice)
    found = False
    with contextlib.closing(sections):  # closes the region files when left early
        for heading, a, b in sections:
            found_here = differences(a, b)
            if not found_here:
                continue
            found = True
            if args.quiet:  # the status alone: the first difference settles it
                break
            lines = [heading] if heading else []
            lines += [difference_line(d, args.full) for d in found_here]
            write_stdout("".join(line + "\n" for line in lines))
    return DIFFERENT if found else SAME


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the diff command to the parser."""
    p = sub.add_parser(
        "diff",
        help="show where two documents differ",
        description="Compare two documents (binary NBT in any form the library reads, or SNBT) "
        "and print one line per difference, in document order: '+ PATH: VALUE' for a tag only B "
        "has, '- PATH: VALUE' for one only A has, '~ PATH: OLD -> NEW' for a tag of another type "
        "or value; root names are compared too. Compounds compare key by key (key order is not "
        "compared), lists index by index, floats by their bits. Two region files (.mca/.mcr) "
        "compare chunk by chunk, each chunk's lines under '# chunk X,Z'. Exit status: 0 when "
        "the documents are equal, 1 when they differ, 2 on errors.",
    )
    p.add_argument("a", metavar="A")
    p.add_argument("b", metavar="B")
    p.add_argument("--full", action="store_true", help=f"show values whole (default: cut at {SHORT_VALUE} characters)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing: the exit status says it all")
    add_format_options(p, "each document")
    add_max_size_option(p)
    # An error is status 2 here: 1 says that the documents differ.
    p.set_defaults(func=cmd_diff, failure_status=TROUBLE)
