"""What `diff` reports: one `Difference` per place where two tag trees differ."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal, NamedTuple

if TYPE_CHECKING:
    from ._path import Path
    from ._value import AbstractBaseTag

class Difference(NamedTuple):
    """One difference between two trees, at `path`.

    ``kind`` is ``"added"`` (only the second tree has the tag: `old` is None),
    ``"removed"`` (only the first has it: `new` is None), ``"changed"`` (both have a tag
    there, of another type or value: both given) or ``"renamed"`` (two named roots whose
    names differ: `old` and `new` are the names as `StringTag`, None for a root without
    one; the path is the root's).
    """

    kind: Literal["added", "removed", "changed", "renamed"]
    path: Path
    old: AbstractBaseTag | None
    new: AbstractBaseTag | None
