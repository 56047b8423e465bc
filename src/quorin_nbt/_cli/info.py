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
from .documents import byte_order_option, decode_binary, is_region_name
from .options import HEADER_HELP, add_byte_order_options, add_max_size_option
from .streams import display_name, open_region, read_input, write_stdout
from .trees import name_line, tree_stats

TAG_CLASSES = (ByteTag, ShortTag, IntTag, LongTag, FloatTag, DoubleTag, ByteArrayTag,
               StringTag, ListTag, CompoundTag, IntArrayTag, LongArrayTag)
TAG_NAMES = {cls.tag_id: cls.__name__ for cls in TAG_CLASSES}
COMPRESSION_NAMES = {number: name for name, number in COMPRESSION_TYPES.items()}


def cmd_info(args: argparse.Namespace) -> int:
    if is_region_name(args.file):
        return info_region(args.file)
    raw = read_input(args.file)
    name = display_name(args.file)
    doc = decode_binary(
        raw,
        name,
        little_endian=byte_order_option(args),
        header=True if args.header else None,
        max_size=args.max_size,
    )
    stats = tree_stats(doc.named.tag)
    rows: list[tuple[str, str]] = [
        ("file", name),
        ("compression", doc.compression),
        ("byte order", doc.byte_order),
    ]
    version = doc.storage_version
    if version is not None:
        rows.append(("header", f"8 bytes, storage version {version}"))
    else:
        rows.append(("header", "none"))
    rows += [
        ("root name", name_line(doc.named.name)[len("# name: ") : -1]),
        ("root type", type(doc.named.tag).__name__),
        ("tags", str(stats.total)),
    ]
    for tag_id in sorted(stats.counts):
        rows.append((f"  {TAG_NAMES.get(tag_id, str(tag_id))}", str(stats.counts[tag_id])))
    rows += [
        ("max depth", str(stats.max_depth)),
        ("file size", f"{doc.file_size} bytes"),
        ("decompressed size", f"{doc.data_size} bytes"),
    ]
    if doc.trailing:
        rows.append(("trailing data", f"{doc.trailing} bytes after the root tag"))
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
        description="Print the compression, byte order, root name and type, the number of "
        "tags of each type, the maximum container depth (the root container is 1) and the "
        "sizes of a binary NBT document. For a region file (.mca/.mcr): its chunks, "
        "where each is stored, its compression and timestamp.",
    )
    p.add_argument("file", metavar="FILE")
    add_byte_order_options(p, "the data")
    p.add_argument("--header", action="store_true", help=HEADER_HELP)
    add_max_size_option(p)
    p.set_defaults(func=cmd_info)
