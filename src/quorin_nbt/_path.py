"""Paths into tag trees: ``Data.Player.Inventory[0].id``.

A `Path` is a tuple of steps: a ``str`` names a compound key, an ``int`` a list or array
index (negative counts from the end). Being a tuple, a path is immutable, hashable and
cheap to make from native code (the walks build one per tag).
"""

from __future__ import annotations

import re

# Keys printed without quotes: the SNBT bare word less the dot, which separates steps.
_BARE_KEY = re.compile(r"[A-Za-z0-9_\-+]+")


def _quoted(key: str) -> str:
    escaped = key.replace("\\", "\\\\").replace('"', '\\"')
    return f'"{escaped}"'


class Path(tuple[str | int, ...]):
    """A path into a tag tree: a tuple of steps, keys (``str``) and indexes (``int``)."""

    __slots__ = ()

    def __str__(self) -> str:
        out: list[str] = []
        for step in self:
            if isinstance(step, int):
                out.append(f"[{step}]")
            elif _BARE_KEY.fullmatch(step):
                out.append(f".{step}" if out else step)
            else:
                out.append(f".{_quoted(step)}" if out else _quoted(step))
        return "".join(out)

    def __repr__(self) -> str:
        return f"Path({str(self)!r})"
