"""``quorin-nbt info``: a summary of a binary document, or of a region file's chunks."""

from __future__ import annotations

import argparse
import os
import time

from .. import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    ShortTag,
    StringTag,
)
from ..region import COMPRESSION_TYPES, RegionError
from .documents import is_region_name, preset_of, read_binary, reads_as_region, roots_word
from .options import FormChoice, add_format_options, add_max_size_option, byte_order_text
from .streams import display_name, open_region, read_input, write_stdout
from .trees import name_line, tree_stats

TAG_CLASSES = (ByteTag, ShortTag, IntTag, LongTag, FloatTag, DoubleTag, ByteArrayTag,
               StringTag, ListTag, CompoundTag, IntArrayTag, LongArrayTag)
TAG_NAMES = {cls.tag_id: cls.__name__ for cls in TAG_CLASSES}
COMPRESSION_NAMES = {number: name for name, number in COMPRESSION_TYPES.items()}


def cmd_info(args: argparse.Namespace) -> int:
    choice = FormChoice.of(args)
    if is_region_name(args.file) and reads_as_region(args.file, choice, args.max_size):
        return info_region(args.file)
    name = display_name(args.file)
    doc = read_binary(read_input(args.file), name, choice, args.max_size)
    fmt = doc.format
    stats = tree_stats(*(root.tag for root in doc.roots))
    rows: list[tuple[str, str]] = [
        ("file", name),
        ("compression", fmt.compression),
        ("byte order", byte_order_text(fmt)),
        ("header", "none" if fmt.bedrock_header is None else f"8 bytes, storage version {fmt.bedrock_header}"),
        ("preset", preset_of(fmt) or "none"),
    ]
    names = [name_line(doc.root_name(root))[len("# name: ") : -1] for root in doc.roots]
    if len(doc.roots) == 1:
        rows += [("root name", names[0]), ("root type", type(doc.roots[0].tag).__name__)]
    else:
        rows.append(("roots", str(len(doc.roots))))
        rows += [(f"  root {i}", f"{names[i - 1]}, {type(root.tag).__name__}") for i, root in enumerate(doc.roots, 1)]
    rows.append(("tags", str(stats.total)))
    for tag_id in sorted(stats.counts):
        rows.append((f"  {TAG_NAMES.get(tag_id, str(tag_id))}", str(stats.counts[tag_id])))
    rows += [
        ("max depth", str(stats.max_depth)),
        ("file size", f"{len(doc.raw)} bytes"),
        ("decompressed size", f"{doc.inflated_size()} bytes"),
    ]
    if doc.trailing:
        rows.append(("trailing data", f"{doc.trailing} bytes after the {roots_word(doc)}"))
    width = max(len(key) for key, _ in rows) + 2
    write_stdout("".join(f"{key + ':':<{width}}{value}\n" for key, value in rows))
    return 0


def utc_time(timestamp: int) -> str:
    if not timestamp:
        return "-"
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(timestamp))


def info_region(path: str) -> int:
    """The region's summary, then one line per chunk: where and how it is stored."""
    with open_region(path) as region:
        coords = region.region
        rows = [
            ("file", path),
            ("format", "region (McRegion)" if path.lower().endswith(".mcr") else "region (Anvil)"),
            ("region", f"{coords[0]}, {coords[1]}" if coords else "unknown (not named r.X.Z.mca)"),
            ("chunks", str(len(region))),
            ("file size", f"{os.path.getsize(path)} bytes"),
        ]
        lines = [f"  {'chunk':<10}{'sector':>7}{'sectors':>8}{'length':>9}  "
                 f"{'compression':<16}timestamp"]
        for x, z in region.chunks():
            where = f"({x}, {z})"
            try:
                info = region.chunk_info(x, z)
            except RegionError as e:
                lines.append(f"  {where:<10}error: {e.reason}")
                continue
            kind = COMPRESSION_NAMES.get(info.compression, f"unknown ({info.compression})")
            if info.external:
                kind += ", .mcc"
            lines.append(f"  {where:<10}{info.sector:>7}{info.sectors:>8}{info.length:>9}  "
                         f"{kind:<16}{utc_time(info.timestamp)}")
    width = max(len(key) for key, _ in rows) + 2
    text = "".join(f"{key + ':':<{width}}{value}\n" for key, value in rows)
    if len(lines) > 1:
        text += "\n".join(lines) + "\n"
    write_stdout(text)
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the info command to the parser."""
    p = sub.add_parser(
        "info",
        help="summarise a binary document",
        description="Print the compression, byte order, header, the preset --format reads "
        "it with, the name and type of each root, the number of tags of each type, the "
        "maximum container depth (the root container is 1) and the sizes of a binary NBT "
        "document. For a region file (.mca/.mcr): its chunks, where each is stored, its "
        "compression and timestamp.",
    )
    p.add_argument("file", metavar="FILE")
    add_format_options(p, "the data")
    add_max_size_option(p)
    p.set_defaults(func=cmd_info)
