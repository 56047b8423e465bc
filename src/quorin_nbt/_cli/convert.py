"""``quorin-nbt convert``: binary NBT to SNBT or JSON and back, or to another binary form."""

from __future__ import annotations

import argparse
import dataclasses
import shlex
from collections.abc import Callable

from .._errors import JSONParseError
from .._float import AbstractBaseFloatTag
from .._json import _from_json_documents, to_json
from .._format import PRESETS, NBTFormat
from .._pairtag import NamedTag
from .._value import AbstractBaseTag
from .documents import Document, decode_snbt_text, is_snbt_input, is_snbt_name, read_binary, warn_trailing
from .options import (
    FormChoice,
    add_format_options,
    add_max_size_option,
    add_snbt_options,
    add_snbt_syntax_option,
    form_conflict,
    non_negative,
    snbt_of,
    snbt_syntax,
)
from .report import CliError, report
from .streams import STDIO, display_name, read_input, write_binary, write_output
from .trees import Path, TreeStats, first_tag, format_path, is_nonfinite, is_typed_empty_list, snbt_string, tree_stats

MAX_HEADER_VERSION = 0xFFFFFFFF
MAX_JSON_INDENT = 1024  # what to_json takes


def root_place(tags: list[AbstractBaseTag], index: int, path: Path) -> str:
    """Where a tag is, naming the root when there are several."""
    if len(tags) == 1:
        return format_path(path)
    return f"root {index + 1}" + (f", {format_path(path)}" if path else "")


def first_in_roots(
    tags: list[AbstractBaseTag], wanted: Callable[[AbstractBaseTag], bool]
) -> tuple[AbstractBaseTag, str] | None:
    for index, root in enumerate(tags):
        found = first_tag(root, wanted)
        if found is not None:
            return found[0], root_place(tags, index, found[1])
    return None


def check_snbt_safe(tags: list[AbstractBaseTag], stats: TreeStats, path: str) -> None:
    """Refuses trees whose SNBT text would read back differently (NaN and infinities)."""
    if not stats.nonfinite:  # the fast walk first: NaN is rare
        return
    tag, where = first_in_roots(tags, is_nonfinite) or (None, "")
    if isinstance(tag, AbstractBaseFloatTag):
        raise CliError(
            path,
            f"{type(tag).__name__} {tag.py_float!r} at {where} has no SNBT form "
            "and would read back as a string (writing SNBT; --lossy writes it anyway)",
        )


def snbt_losses(doc: Document, tags: list[AbstractBaseTag], stats: TreeStats) -> list[str]:
    """What the binary document holds that its SNBT text does not, one note each."""
    notes = []
    count = len(doc.roots)
    names = [name for name in map(doc.root_name, doc.roots) if name]
    if names and count == 1:
        notes.append(
            f"note: the root name {snbt_string(names[0])} is not kept in SNBT; "
            f"--name {shlex.quote(names[0])} restores it when converting back"
        )
    elif names:
        notes.append(
            f"note: the root names are not kept in SNBT ({', '.join(map(snbt_string, names))}); "
            'converting back names every root by --name NAME (default "")'
        )
    found = first_in_roots(tags, is_typed_empty_list) if stats.typed_empty_lists else None
    if found is not None:
        more = stats.typed_empty_lists - 1
        notes.append(
            f"note: SNBT keeps no element type for an empty list (at {found[1]}"
            + (f", and {more} more" if more else "")
            + "); it reads back as an empty list of End"
        )
    if count > 1:
        notes.append(
            f"note: the {count} roots are written as {count} SNBT documents one after another, "
            f"each starting on a new line; converting the file back gives the {count} roots"
        )
    return notes


def is_json_name(path: str) -> bool:
    return path != STDIO and path.lower().endswith(".json")


def output_kind(args: argparse.Namespace, input_is_text: bool) -> str:
    """"nbt", "snbt" or "json": --to, else the output's extension; binary input goes to
    stdout as SNBT, text input as binary."""
    if args.to is not None:
        return str(args.to)
    if args.output == STDIO:
        return "nbt" if input_is_text else "snbt"
    if is_json_name(args.output):
        return "json"
    return "snbt" if is_snbt_name(args.output) else "nbt"


def decode_json_text(data: bytes, path: str, infer: bool) -> list[AbstractBaseTag | NamedTag]:
    """The documents of a JSON file: one, or several one after another (as convert
    writes several roots), in the typed form, or plain JSON with inferred types."""
    try:
        docs = _from_json_documents(data.removeprefix(b"\xef\xbb\xbf"), typed=not infer)
    except UnicodeDecodeError as e:
        raise CliError(path, f"not UTF-8 text: {e.reason} at byte {e.start}") from None
    except JSONParseError as e:
        hint = "" if infer else " (--infer reads plain JSON, inferring the tag types)"
        raise CliError(path, f"not valid typed JSON: {e}{hint}" if not infer else f"not valid JSON: {e}") from None
    if not docs:
        raise CliError(path, "no JSON document")
    return docs


def json_losses(doc: Document | None, count: int) -> list[str]:
    """What plain JSON does not keep, one note."""
    named = doc is not None and any(doc.root_name(root) for root in doc.roots)
    return [
        "note: plain JSON keeps no tag types"
        + (", root names" if named else "")
        + " or element types of empty lists; --typed writes a form that converts back exactly"
    ] + ([f"note: the {count} roots are written as {count} JSON documents, one per line"] if count > 1 else [])


def output_format(base: NBTFormat, choice: FormChoice, args: argparse.Namespace) -> NBTFormat:
    """The binary output's form: `base` (the input's, or the default for SNBT input)
    changed by the options."""
    fmt = choice.apply(base)
    if args.header_version is not None:
        fmt = fmt.replace(bedrock_header=args.header_version)
    if args.compress is not None:
        fmt = fmt.replace(compression="gzip" if args.compress else "none")
    return fmt


def convert_conflict(args: argparse.Namespace) -> str | None:
    """Options that contradict each other (a usage error)."""
    problem = form_conflict(args)
    if problem is None and args.format is not None:
        fmt = PRESETS[args.format]
        if args.header_version is not None and fmt.bedrock_header is None:
            problem = f"--header-version contradicts --format {args.format}, which has no header"
        elif args.name is not None and not fmt.named_root:
            problem = f"--name contradicts --format {args.format}, whose roots have no name"
    return problem


def cmd_convert(args: argparse.Namespace) -> int:
    raw = read_input(args.input)
    in_name = display_name(args.input)
    input_json = is_json_name(args.input)
    input_snbt = not input_json and is_snbt_input(args.input, raw)
    kind = output_kind(args, input_snbt or input_json)
    choice = FormChoice.of(args)
    if args.header_version is not None:  # a version needs a header, as --header gives one
        choice = dataclasses.replace(choice, header=True)
    if args.typed and kind != "json":
        raise CliError(None, "--typed applies to JSON output only")
    if args.infer and not input_json:
        raise CliError(None, "--infer applies to JSON input (a .json file) only")
    if kind != "nbt":
        if args.compress is not None:
            raise CliError(None, "--compress/--no-compress apply to binary output only")
        if args.name is not None:
            raise CliError(None, "--name applies to binary output only")
        if args.header_version is not None:
            raise CliError(None, "--header-version applies to binary output only")
        if (input_snbt or input_json) and choice.given:
            raise CliError(None, "--format, --big-endian, --little-endian and --header apply to binary data only")
    elif args.compact or args.indent is not None:
        raise CliError(None, "--compact and --indent apply to SNBT and JSON output only")
    if not (input_snbt or kind == "snbt") and snbt_syntax(args) is not None:
        raise CliError(None, "--snbt-syntax applies to SNBT input or output only")

    doc: Document | None = None
    json_names: list[str | None] = []
    roots: list[AbstractBaseTag | NamedTag] = []
    if input_json:
        roots = decode_json_text(raw, in_name, args.infer)
        json_names = [root.name if isinstance(root, NamedTag) else None for root in roots]
        tags = [root.tag if isinstance(root, NamedTag) else root for root in roots]
    elif input_snbt:
        tags = decode_snbt_text(raw, in_name, snbt_syntax(args))
    else:
        # The form options describe the binary side: the input only when the output is text.
        doc = read_binary(raw, in_name, choice if kind != "nbt" else FormChoice(), args.max_size)
        warn_trailing(doc, in_name)
        tags = [root.tag for root in doc.roots]

    if kind == "json":
        indent = None if args.compact else args.indent
        if indent is not None and indent > MAX_JSON_INDENT:
            raise CliError(None, f"--indent for JSON output must be at most {MAX_JSON_INDENT}")
        if args.typed and doc is not None:  # the typed form keeps the root names
            roots = [NamedTag(root.tag, "" if root.name is None else root.name) for root in doc.roots]
        elif not (args.typed and input_json):
            roots = list(tags)
        text = "".join(to_json(root, typed=args.typed, indent=indent) + "\n" for root in roots)
        write_output(args.output, text.encode("utf-8"))
        if not args.typed and not input_json:
            for note in json_losses(doc, len(tags)):
                report(in_name, note)
        return 0

    if kind == "snbt":
        stats = tree_stats(*tags)
        if not args.lossy and snbt_syntax(args) is None:  # the 1.21.5 printer refuses them itself
            check_snbt_safe(tags, stats, in_name)
        text = "".join(snbt_of(tag, args, in_name) + "\n" for tag in tags)
        write_output(args.output, text.encode("utf-8", "surrogatepass"))
        for note in snbt_losses(doc, tags, stats) if doc is not None else ():
            report(in_name, note)
        return 0

    fmt = output_format(doc.format if doc is not None else choice.default(), choice, args)
    if args.name is not None:
        names = [args.name] * len(tags)
    elif doc is not None:
        names = ["" if root.name is None else root.name for root in doc.roots]
    else:
        names = ["" if name is None else name for name in json_names] or [""] * len(tags)
    write_binary(args.output, [NamedTag(tag, name) for tag, name in zip(tags, names)], fmt)
    return 0


def header_version(text: str) -> int:
    value = non_negative(text)
    if value > MAX_HEADER_VERSION:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_HEADER_VERSION}: {value}")
    return value


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the convert command to the parser."""
    p = sub.add_parser(
        "convert",
        help="convert between binary NBT, SNBT and JSON",
        description="Convert IN to OUT. SNBT is chosen by the extensions .snbt and .txt, "
        "JSON by .json, binary NBT by any other; --to overrides (IN is JSON only when named "
        ".json). JSON output is plain (the values alone) unless --typed, whose form keeps "
        "every tag type and root name and converts back exactly. The form options describe the binary "
        "side: the output when it is binary (binary input keeps its form, root names and "
        "header unless they change it), else the input. Several roots become SNBT "
        "documents one after another, each starting on a new line, and read back as "
        "several roots; in JSON, one document per line.",
    )
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--to", choices=("nbt", "snbt", "json"), help="output format (default: from OUT)")
    p.add_argument(
        "--typed",
        action="store_true",
        help="JSON output in the typed form: every tag with its type, read back to the same tree",
    )
    p.add_argument(
        "--infer",
        action="store_true",
        help="read JSON input as plain JSON, inferring the tag types (default: the typed form)",
    )
    p.add_argument(
        "--compress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="gzip the binary output (default: on, or as the binary input was)",
    )
    add_format_options(p, "the binary output (or input, for SNBT output)")
    p.add_argument(
        "--header-version",
        type=header_version,
        metavar="N",
        help="write the 8-byte Bedrock header with storage version N (default: the input's, "
        f"or {NBTFormat.BEDROCK_LEVEL_DAT.bedrock_header} with --header)",
    )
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
    add_snbt_syntax_option(p, "the SNBT side (input or output)")
    add_max_size_option(p)
    p.set_defaults(func=cmd_convert, conflicts=convert_conflict)
