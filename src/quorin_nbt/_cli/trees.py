"""Walking trees: tag counts, depth, NaN and infinite floats, empty lists with an element
type, and how paths and root names are written."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field

from .. import ID_COMPOUND, ID_DOUBLE, ID_FLOAT, ID_LIST, StringTag
from .._compound import NON_QUOTED_KEY, CyCompoundTag
from .._float import AbstractBaseFloatTag
from .._list import CyListTag
from .._value import AbstractBaseTag
from .report import one_line


@dataclass
class TreeStats:
    counts: dict[int, int] = field(default_factory=dict)
    max_depth: int = 0
    nonfinite: int = 0
    typed_empty_lists: int = 0

    @property
    def total(self) -> int:
        return sum(self.counts.values())


Path = tuple[str | int, ...]


def children(tag: AbstractBaseTag) -> Iterable[tuple[str | int, AbstractBaseTag]]:
    if isinstance(tag, CyCompoundTag):
        return tag.py_dict.items()
    if isinstance(tag, CyListTag):
        return enumerate(tag.py_list)
    return ()


def is_nonfinite(tag: AbstractBaseTag) -> bool:
    return isinstance(tag, AbstractBaseFloatTag) and not math.isfinite(tag.py_float)


def first_tag(root: AbstractBaseTag, wanted: Callable[[AbstractBaseTag], bool]) -> tuple[AbstractBaseTag, Path] | None:
    """The first tag in document order that `wanted` accepts, with its path."""
    stack: list[tuple[AbstractBaseTag, Path]] = [(root, ())]
    while stack:
        tag, path = stack.pop()
        if wanted(tag):
            return tag, path
        entries = list(children(tag))
        stack.extend((child, path + (key,)) for key, child in reversed(entries))
    return None


def is_typed_empty_list(tag: AbstractBaseTag) -> bool:
    """An empty list that still names an element type, which SNBT cannot write."""
    return isinstance(tag, CyListTag) and not tag.py_list and tag.element_tag_id != 0


def tree_stats(*roots: AbstractBaseTag) -> TreeStats:
    """Counts tags by type, the deepest container level, the NaN or infinite floats and
    the empty lists with an element type, over every root."""
    counts = [0] * 13
    max_depth = 0
    nonfinite = 0
    typed_empty = 0
    # Each entry is a tag and the number of containers above it.
    stack: list[tuple[AbstractBaseTag, int]] = [(root, 0) for root in roots]
    pop, extend = stack.pop, stack.extend
    while stack:
        tag, level = pop()
        tag_id = type(tag).tag_id
        counts[tag_id] += 1
        if tag_id == ID_COMPOUND and isinstance(tag, CyCompoundTag):
            kids: Iterable[AbstractBaseTag] = tag.py_dict.values()
        elif tag_id == ID_LIST and isinstance(tag, CyListTag):
            kids = tag.py_list
            if not kids and tag.element_tag_id:
                typed_empty += 1
        else:
            if tag_id <= ID_DOUBLE and tag_id >= ID_FLOAT and is_nonfinite(tag):
                nonfinite += 1
            continue
        level += 1
        if level > max_depth:
            max_depth = level
        extend([(kid, level) for kid in kids])
    stats = TreeStats(max_depth=max_depth, nonfinite=nonfinite, typed_empty_lists=typed_empty)
    stats.counts = {i: n for i, n in enumerate(counts) if n}
    return stats


def snbt_string(text: str) -> str:
    """`text` as an SNBT string: double-quoted, with the string tag's escapes."""
    return StringTag(text).to_snbt()


def format_path(path: Path) -> str:
    out = []
    for key in path:
        if isinstance(key, int):
            out.append(f"[{key}]")
        elif NON_QUOTED_KEY.fullmatch(key):
            out.append(f".{key}" if out else key)
        else:
            out.append(f"[{snbt_string(key)}]")
    return "".join(out) or "the root"


def name_line(name: object) -> str:
    if name is None:
        return "# name: none\n"
    return f"# name: {one_line(snbt_string(str(name)))}\n"
