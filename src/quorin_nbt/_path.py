"""Paths into tag trees: ``Data.Player.Inventory[0].id``, in the syntax of the game's
data paths, and getting, setting and deleting what they reach.

A `Path` is a tuple of steps: a ``str`` names a compound key, an ``int`` a list or array
index (negative counts from the end), `EveryElement` is ``[]`` (every element of a list
or array), `ElementsMatching` is ``[{...}]`` (the elements of a list that are compounds
matching a pattern) and `Matching` is ``{...}`` after a key or at the start (the tag
there, when it is a compound matching a pattern). Being a tuple, a path is immutable,
hashable and cheap to make from native code (the walks build one per tag, of keys and
indexes only).

A pattern matches as in the game: every key of the pattern is present in the tag with
an equal value of the same type; a compound in the pattern matches as a pattern itself;
a list in the pattern matches when each of its elements matches some element of the
tag's list, and an empty list only an empty list.

Arrays: an index or ``[]`` reaches the elements of a byte, int or long array as new
ByteTag, IntTag or LongTag values (copies: changing them changes nothing). Setting one
stores an integer tag's value into the array, refused when out of the element range;
deleting one replaces the array in its parent with a shorter one.
"""

from __future__ import annotations

import copy
import re
from collections.abc import Iterable
from typing import Any, TypeAlias, Union

import numpy as np

from ._array import AbstractBaseArrayTag
from ._compound import CompoundTag, CyCompoundTag
from ._errors import PathSyntaxError, SNBTParseError
from ._int import AbstractBaseIntTag, ByteTag, IntTag, LongTag
from ._list import CyListTag
from ._pairtag import NamedTag
from ._textload import _parse_snbt_recursive
from ._value import AbstractBaseImmutableTag, AbstractBaseTag

__all__ = ["ElementsMatching", "EveryElement", "Matching", "Path", "PathSyntaxError", "Step"]

# A bare key: any characters but whitespace and the path's own punctuation (the game's
# rule, with all of Unicode's whitespace rather than the space alone).
_BARE_KEY = re.compile(r"[^\s\"'\[\]{}.]+")
_INDEX = re.compile(r"-?[0-9]+")
_INDEX_MIN, _INDEX_MAX = -(1 << 31), (1 << 31) - 1  # list lengths and indexes are 32-bit
_ESCAPABLE = "\\\"'"

# The scalar tag each array kind's elements come out as, by the array's tag id.
_ELEMENT_CLASSES: dict[int, type[ByteTag] | type[IntTag] | type[LongTag]] = {7: ByteTag, 11: IntTag, 12: LongTag}


def _quoted(key: str) -> str:
    escaped = key.replace("\\", "\\\\").replace('"', '\\"')
    return f'"{escaped}"'


def _key_text(key: str) -> str:
    return key if _BARE_KEY.fullmatch(key) else _quoted(key)


def _without_spaces(snbt: str) -> str:
    """Compact SNBT without the blanks the printer puts after ``:``, ``,`` and ``;``
    (outside strings, which it always writes in double quotes)."""
    out = []
    in_string = escaped = False
    for ch in snbt:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch == " ":
            continue
        out.append(ch)
    return "".join(out)


# ---------------------------------------------------------------------------
# Patterns

# A pattern compiled for matching: ("c", ((key, sub), ...)) for a compound, ("l", (sub,
# ...)) for a list, ("t", tag_id, tag) for any other tag.
_Compiled: TypeAlias = tuple[Any, ...]


def _compile(tag: AbstractBaseTag) -> _Compiled:
    if isinstance(tag, CyCompoundTag):
        return ("c", tuple((key, _compile(child)) for key, child in tag.py_dict.items()))
    if isinstance(tag, CyListTag):
        return ("l", tuple(_compile(element) for element in tag))
    return ("t", type(tag).tag_id, tag)


def _matches(want: _Compiled, tag: object) -> bool:
    kind = want[0]
    if kind == "t":
        # The type first: tags of different types are never equal, and comparing them
        # would warn in the legacy mode.
        return isinstance(tag, AbstractBaseTag) and type(tag).tag_id == want[1] and bool(tag == want[2])
    if kind == "c":
        if not isinstance(tag, CyCompoundTag):
            return False
        for key, sub in want[1]:
            try:
                child = tag[key]
            except KeyError:
                return False
            if not _matches(sub, child):
                return False
        return True
    if not isinstance(tag, CyListTag):
        return False
    if not want[1]:
        return len(tag) == 0
    elements = tag.py_list
    return all(any(_matches(sub, element) for element in elements) for sub in want[1])


class _PatternStep:
    """A step holding a compound pattern; equal to another of its class with an equal
    pattern. The pattern is kept as given at construction: `pattern` hands out copies."""

    __slots__ = ("_pattern", "_text", "_compiled")
    _pattern: CompoundTag
    _text: str
    _compiled: _Compiled

    def __init__(self, pattern: CyCompoundTag | str) -> None:
        if isinstance(pattern, str):
            tag = _pattern_of_text(pattern)
        elif isinstance(pattern, CompoundTag):
            tag = copy.deepcopy(pattern)
        elif isinstance(pattern, CyCompoundTag):
            tag = CompoundTag(copy.deepcopy(pattern.py_dict))
        else:
            raise TypeError(f"a pattern is a CompoundTag or its SNBT text, not {type(pattern).__name__}")
        object.__setattr__(self, "_pattern", tag)
        # Compact and sorted by key, so equal patterns print alike.
        object.__setattr__(self, "_text", _without_spaces(tag.to_snbt()))
        object.__setattr__(self, "_compiled", _compile(tag))

    @property
    def pattern(self) -> CompoundTag:
        """A copy of the pattern."""
        result: CompoundTag = copy.deepcopy(self._pattern)
        return result

    def matches(self, tag: object) -> bool:
        """Whether `tag` is a compound that the pattern matches."""
        return _matches(self._compiled, tag)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._text == other._text

    def __hash__(self) -> int:
        return hash((type(self).__name__, self._text))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._text!r})"

    def __reduce__(self) -> tuple[type[_PatternStep], tuple[str]]:
        return (type(self), (self._text,))


def _pattern_of_text(text: str) -> CompoundTag:
    if not text.startswith("{"):
        raise PathSyntaxError(f"a pattern is a compound in SNBT, starting with '{{': {text!r}", 0)
    tag, end = _pattern_at(text, 0)
    if end != len(text):
        raise PathSyntaxError(f"unexpected text after the pattern at index {end}: {text[end:]!r}", end)
    return tag


class ElementsMatching(_PatternStep):
    """The step ``[{Slot:3b}]``: the elements of a list that are compounds matching the pattern."""

    __slots__ = ()

    def __str__(self) -> str:
        return f"[{self._text}]"


class Matching(_PatternStep):
    """The step ``{Invulnerable:1b}`` after a key (``Data{...}``) or at the start: the tag
    reached so far, when it is a compound matching the pattern."""

    __slots__ = ()

    def __str__(self) -> str:
        return self._text


class EveryElement:
    """The step ``[]``: every element of a list or array. All instances are equal."""

    __slots__ = ()

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) or NotImplemented

    def __hash__(self) -> int:
        return hash(EveryElement)

    def __str__(self) -> str:
        return "[]"

    def __repr__(self) -> str:
        return "EveryElement()"


Step: TypeAlias = Union[str, int, EveryElement, ElementsMatching, Matching]


# ---------------------------------------------------------------------------
# Parsing


def _fault(text: str, index: int, expected: str) -> PathSyntaxError:
    found = f"found {text[index]!r}" if index < len(text) else "found the end of the path"
    return PathSyntaxError(f"invalid path {text!r} at index {index}: expected {expected}, {found}", index)


def _pattern_at(text: str, index: int) -> tuple[CompoundTag, int]:
    """The compound pattern whose ``{`` is at `index` and where it ends."""
    try:
        tag, end = _parse_snbt_recursive(text, index)
    except SNBTParseError as e:
        at = e.index if isinstance(e.index, int) else index
        raise PathSyntaxError(f"invalid path {text!r} at index {at}: the pattern is not valid SNBT ({e})", at) from None
    except IndexError:  # the text ended inside the compound
        raise _fault(text, len(text), f"the '}}' closing the pattern opened at index {index}") from None
    if not isinstance(tag, CompoundTag):  # never for text starting with '{'; kept for safety
        raise _fault(text, index, "a compound pattern")
    return tag, end


def _key_at(text: str, index: int) -> tuple[str, int]:
    """The key starting at `index` (bare or quoted) and where it ends."""
    if index < len(text) and text[index] in "\"'":
        quote = text[index]
        out: list[str] = []
        i = index + 1
        while i < len(text):
            ch = text[i]
            if ch == quote:
                return "".join(out), i + 1
            if ch == "\\":
                if i + 1 >= len(text):
                    break
                if text[i + 1] not in _ESCAPABLE:
                    raise _fault(text, i + 1, "an escaped \\, \" or ' after the backslash")
                out.append(text[i + 1])
                i += 2
                continue
            out.append(ch)
            i += 1
        raise _fault(text, len(text), f"the closing {quote} of the key opened at index {index}")
    found = _BARE_KEY.match(text, index)
    if found is None:
        raise _fault(text, index, "a key")
    return found.group(), found.end()


def _index_at(text: str, index: int) -> tuple[int, int]:
    found = _INDEX.match(text, index)
    if found is None:
        raise _fault(text, index, "an index, '{' or ']'")
    digits = found.group()
    value = int(digits) if len(digits) <= 12 else _INDEX_MAX + 1
    if not _INDEX_MIN <= value <= _INDEX_MAX:
        raise PathSyntaxError(
            f"invalid path {text!r} at index {index}: the index {digits} is out of range (a 32-bit number)", index
        )
    return value, found.end()


# Paths parsed from text, so that find("...") in a loop parses once: paths and their
# steps are immutable, so one instance serves every caller.
_parsed: dict[str, Path] = {}
_PARSED_MAX = 256


def _parse(text: str) -> tuple[Step, ...]:
    steps: list[Step] = []
    i, n = 0, len(text)
    # As in the game, the first step has no dot, and may be a pattern or a bracket.
    if n and text[0] == "{":
        pattern, i = _pattern_at(text, 0)
        steps.append(Matching(pattern))
    elif n and text[0] != "[":
        key, i = _key_at(text, 0)
        steps.append(key)
    while i < n:
        ch = text[i]
        if ch == "{" and steps and isinstance(steps[-1], str):
            pattern, i = _pattern_at(text, i)
            steps.append(Matching(pattern))
        elif ch == ".":
            key, i = _key_at(text, i + 1)
            steps.append(key)
        elif ch == "[":
            i += 1
            if text.startswith("]", i):
                steps.append(EveryElement())
                i += 1
                continue
            if text.startswith("{", i):
                pattern, i = _pattern_at(text, i)
                steps.append(ElementsMatching(pattern))
            else:
                index, i = _index_at(text, i)
                steps.append(index)
            if not text.startswith("]", i):
                raise _fault(text, i, "']'")
            i += 1
        else:
            after_key = isinstance(steps[-1], str)
            raise _fault(text, i, "'.', '[', '{' or the end of the path" if after_key else "'.', '[' or the end of the path")
    return tuple(steps)


def _checked_steps(steps: Iterable[object]) -> list[Step]:
    out: list[Step] = []
    for step in steps:
        if isinstance(step, str):
            out.append(str(step))
        elif isinstance(step, int) and not isinstance(step, bool):
            value = int(step)
            if not _INDEX_MIN <= value <= _INDEX_MAX:
                raise ValueError(f"the index {value} is out of range (a 32-bit number)")
            out.append(value)
        elif isinstance(step, Matching):
            if out and not isinstance(out[-1], str):
                raise ValueError("a Matching step comes first or right after a key; ElementsMatching filters elements")
            out.append(step)
        elif isinstance(step, (EveryElement, ElementsMatching)):
            out.append(step)
        else:
            raise TypeError(
                "a path step is a str (key), an int (index), EveryElement, ElementsMatching or Matching, "
                f"not {type(step).__name__}"
            )
    return out


# ---------------------------------------------------------------------------
# Walking
#
# A node is (tag, container, slot, fresh): the tag reached, where it is held (the
# compound and key, or the list or array and index; None, None for the root) and
# whether it was made by this call (create=True) and is not in the tree yet.

_Node: TypeAlias = tuple[Any, Any, Any, bool]


def _type_name(tag: object) -> str:
    return type(tag).__name__


def _normalised(index: int, length: int) -> int | None:
    position = index + length if index < 0 else index
    return position if 0 <= position < length else None


def _element_node(array: AbstractBaseArrayTag, position: int, value: int, fresh: bool) -> _Node:
    return (_ELEMENT_CLASSES[type(array).tag_id](value), array, position, fresh)


def _advance(nodes: list[_Node], step: Step, where: tuple[Step, ...] | None) -> list[_Node]:
    """The nodes one step further, in document order. With `where` (the steps so far, for
    set and delete) a step that needs a compound or a list and finds another tag is a
    TypeError; without, such a node reaches nothing."""
    out: list[_Node] = []
    if isinstance(step, str):
        for tag, _container, _slot, fresh in nodes:
            if isinstance(tag, CyCompoundTag):
                try:
                    out.append((tag[step], tag, step, fresh))
                except KeyError:
                    pass
            elif where is not None:
                raise _not_container(tag, where, f"the key {_key_text(step)}", "a compound")
        return out
    if isinstance(step, int):
        for tag, _container, _slot, fresh in nodes:
            if isinstance(tag, (CyListTag, AbstractBaseArrayTag)):
                position = _normalised(step, len(tag))
                if position is None:
                    continue
                if isinstance(tag, CyListTag):
                    out.append((tag[position], tag, position, fresh))
                else:
                    out.append(_element_node(tag, position, int(tag.np_array[position]), fresh))
            elif where is not None:
                raise _not_container(tag, where, f"the index [{step}]", "a list or array")
        return out
    if isinstance(step, EveryElement):
        for tag, _container, _slot, fresh in nodes:
            if isinstance(tag, CyListTag):
                out.extend((element, tag, position, fresh) for position, element in enumerate(tag.py_list))
            elif isinstance(tag, AbstractBaseArrayTag):
                values = tag.np_array.tolist()
                out.extend(_element_node(tag, position, value, fresh) for position, value in enumerate(values))
            elif where is not None:
                raise _not_container(tag, where, "[]", "a list or array")
        return out
    if isinstance(step, ElementsMatching):
        for tag, _container, _slot, fresh in nodes:
            if isinstance(tag, CyListTag):
                out.extend(
                    (element, tag, position, fresh)
                    for position, element in enumerate(tag.py_list)
                    if step.matches(element)
                )
            elif where is not None and not isinstance(tag, AbstractBaseArrayTag):
                raise _not_container(tag, where, str(step), "a list")
        return out
    return [node for node in nodes if step.matches(node[0])]


def _not_container(tag: object, where: tuple[Step, ...], what: str, needed: str) -> TypeError:
    return TypeError(f"cannot follow {what} through the {_type_name(tag)} at {_place(where)}: it needs {needed}")


def _place(path: tuple[Step, ...]) -> str:
    return str(Path(path)) if path else "the root"


def _shape(tag: object) -> tuple[str, str, int]:
    """What a no-match message says of a tag: (its class name, "compound", "list",
    "array" or "", its length when a list or array)."""
    if isinstance(tag, CyCompoundTag):
        return _type_name(tag), "compound", 0
    if isinstance(tag, CyListTag):
        return _type_name(tag), "list", len(tag)
    if isinstance(tag, AbstractBaseArrayTag):
        return _type_name(tag), "array", len(tag)
    return _type_name(tag), "", 0


def _no_match_error(path: tuple[Step, ...], failed: int, tried: int, shape: tuple[str, str, int]) -> LookupError:
    """get_one's error when step `failed` of `path` reached nothing from the `tried`
    tags before it (`shape`: the first of them, see _shape): IndexError for an index or
    ``[]``, KeyError for a key or pattern step. The views raise it too."""
    step = path[failed]
    message = f"{_no_match_detail(step, tried, shape, _place(path[:failed]))} (path {Path(path)})"
    if isinstance(step, (int, EveryElement)):
        return IndexError(message)
    return KeyError(message)


def _no_match_detail(step: Step, tried: int, shape: tuple[str, str, int], at: str) -> str:
    """Why `step` reached nothing from the `tried` tags at `at` (`shape`: the first)."""
    if tried > 1:
        return f"none of the {tried} tags at {at} has {_step_words(step)}"
    type_name, kind, length = shape
    name = f"the {type_name} at {at}"
    if isinstance(step, str):
        if kind == "compound":
            return f"{name} has no key {_key_text(step)}"
        return f"{name} has no keys (not a compound)"
    if isinstance(step, (int, EveryElement)) and kind not in ("list", "array"):
        return f"{name} has no elements (not a list or array)"
    if isinstance(step, int):
        return f"the index {step} is out of range for {name}, of {length} elements"
    if isinstance(step, EveryElement):
        return f"{name} is empty"
    if isinstance(step, ElementsMatching):
        if kind == "list":
            return f"no element of {name} ({length} elements) matches {step._text}"
        return f"{name} has no compound elements to match {step._text}"
    return f"{name} does not match {step._text}"


def _step_words(step: Step) -> str:
    if isinstance(step, str):
        return f"the key {_key_text(step)}"
    if isinstance(step, int):
        return f"an element at index {step}"
    if isinstance(step, EveryElement):
        return "any element"
    if isinstance(step, ElementsMatching):
        return f"an element matching {step._text}"
    return f"a match for {step._text}"


def _check_tag(tag: object, role: str) -> None:
    if not isinstance(tag, AbstractBaseTag):
        raise TypeError(f"{role} must be an NBT tag, not {type(tag).__name__}")


def _tree_of(tag: object) -> AbstractBaseTag:
    """The tree a path starts from: a tag, or the root tag of a NamedTag (as read from a file)."""
    root = tag.tag if isinstance(tag, NamedTag) else tag
    if not isinstance(root, AbstractBaseTag):
        raise TypeError(f"the tag must be an NBT tag or a NamedTag holding one, not {type(root).__name__}")
    return root


def _array_value(array: AbstractBaseArrayTag, value: AbstractBaseTag, where: tuple[Step, ...]) -> int:
    """The number to store into `array`, refused unless an integer tag in its range."""
    if not isinstance(value, AbstractBaseIntTag):
        raise TypeError(
            f"cannot store a {_type_name(value)} in the {_type_name(array)} at {_place(where)}: it holds integers"
        )
    number = int(value.py_int)
    limits = np.iinfo(array.np_array.dtype)
    if not limits.min <= number <= limits.max:
        raise OverflowError(
            f"cannot store {number} in the {_type_name(array)} at {_place(where)}: "
            f"its elements range over [{limits.min}, {limits.max}]"
        )
    return number


class _Edit:
    """What a set changes, gathered before anything changes: compounds made on the way
    (`create=True`) and where they go, then the places the value goes."""

    def __init__(self) -> None:
        self.made: dict[tuple[int, str], CompoundTag] = {}  # (id of compound, key) -> new compound
        self.attach: list[tuple[CyCompoundTag, str, CompoundTag]] = []
        self.append: list[tuple[CyListTag, CompoundTag]] = []
        self.pending_lengths: dict[int, int] = {}  # id of a list -> elements appended to it

    def child(self, parent: CyCompoundTag, key: str, fresh: bool, new: CompoundTag) -> CompoundTag:
        """The compound made for `key` of `parent` (one per place, even when the place is
        reached twice); stored at once when `parent` is new itself, else at the end."""
        made = self.made.setdefault((id(parent), key), new)
        if made is new:
            if fresh:
                parent[key] = new
            else:
                self.attach.append((parent, key, new))
        return made

    def added_element(self, parent: CyListTag, fresh: bool, new: CompoundTag) -> int:
        if fresh:
            parent.append(new)
            return len(parent) - 1
        count = self.pending_lengths.get(id(parent), 0)
        self.pending_lengths[id(parent)] = count + 1
        self.append.append((parent, new))
        return len(parent) + count

    def apply(self) -> None:
        for parent, key, new in self.attach:
            parent[key] = new
        for parent_list, new in self.append:
            parent_list.append(new)


# ---------------------------------------------------------------------------
# The path


class Path(tuple[Step, ...]):
    """A path into a tag tree: a tuple of steps.

    ``Path("Data.Player.Inventory[0].id")`` parses the game's path syntax;
    ``Path(steps)`` takes steps (keys as ``str``, indexes as ``int``, and the
    `EveryElement`, `ElementsMatching` and `Matching` steps); ``Path()`` is the root.
    ``str(path)`` is the text, which parses back to an equal path. Invalid text raises
    `PathSyntaxError` (a ValueError) naming the position.
    """

    __slots__ = ()

    def __new__(cls, path: str | Iterable[Step] = ()) -> Path:
        if isinstance(path, str):
            if cls is not Path:
                return super().__new__(cls, _parse(path))
            parsed = _parsed.get(path)
            if parsed is None:
                parsed = super().__new__(cls, _parse(path))
                if len(_parsed) >= _PARSED_MAX:
                    _parsed.clear()
                _parsed[path] = parsed
            return parsed
        if isinstance(path, (bytes, bytearray, memoryview)):
            raise TypeError(f"a path is text or an iterable of steps, not {type(path).__name__}")
        try:
            steps = iter(path)
        except TypeError:
            raise TypeError(f"a path is text or an iterable of steps, not {type(path).__name__}") from None
        return super().__new__(cls, _checked_steps(steps))

    def __str__(self) -> str:
        out: list[str] = []
        for step in self:
            if isinstance(step, int):
                out.append(f"[{step}]")
            elif isinstance(step, str):
                out.append(f".{_key_text(step)}" if out else _key_text(step))
            else:
                out.append(str(step))
        return "".join(out)

    def __repr__(self) -> str:
        return f"Path({str(self)!r})"

    # --- reading ------------------------------------------------------------------

    def _walk(self, tag: AbstractBaseTag) -> tuple[list[_Node], int, list[_Node]]:
        """(the nodes reached, the index of the step after which none were left or
        len(self), the nodes that step was tried on)."""
        # Keys and indexes reach one tag at most: followed without the node lists while
        # the path has only those.
        current: Any = tag
        for i, step in enumerate(self):
            if isinstance(step, str) and isinstance(current, CyCompoundTag):
                try:
                    current = current[step]
                except KeyError:
                    return [], i, [(current, None, None, False)]
            elif isinstance(step, int) and isinstance(current, CyListTag):
                position = _normalised(step, len(current))
                if position is None:
                    return [], i, [(current, None, None, False)]
                current = current[position]
            elif isinstance(step, (str, int)):
                reached = _advance([(current, None, None, False)], step, None)  # arrays, misfits
                if not reached:
                    return [], i, [(current, None, None, False)]
                current = reached[0][0]
            else:
                return self._walk_nodes([(current, None, None, False)], i)
        return [(current, None, None, False)], len(self), []

    def _walk_nodes(self, nodes: list[_Node], start: int) -> tuple[list[_Node], int, list[_Node]]:
        for i in range(start, len(self)):
            reached = _advance(nodes, self[i], None)
            if not reached:
                return reached, i, nodes
            nodes = reached
        return nodes, len(self), nodes

    def get(self, tag: AbstractBaseTag | NamedTag) -> list[AbstractBaseTag]:
        """Every tag the path reaches from `tag` (a tag, or a NamedTag's root tag), in
        document order; [] when none.

        Missing keys, indexes out of range and steps that do not fit the tag (a key on
        a list) reach nothing. Array elements come as new ByteTag, IntTag or LongTag.
        """
        tag = _tree_of(tag)
        return [node[0] for node in self._walk(tag)[0]]

    def locate(self, tag: AbstractBaseTag | NamedTag) -> list[tuple[Path, AbstractBaseTag]]:
        """What `get` gives, each with its place: the path of keys and indexes (indexes
        counted from the start) that reaches it alone, in document order.

        ``Path("Items[{id:a}].n").locate(tree)`` -> ``[(Path("Items[0].n"), ByteTag(1)), ...]``
        """
        tree = _tree_of(tag)
        placed: list[tuple[tuple[Step, ...], _Node]] = [((), (tree, None, None, False))]
        for step in self:
            if isinstance(step, Matching):  # a filter: the place stays
                placed = [(where, node) for where, node in placed if step.matches(node[0])]
                continue
            placed = [(where + (node[2],), node) for where, start in placed for node in _advance([start], step, None)]
        return [(Path(where), node[0]) for where, node in placed]

    def get_one(self, tag: AbstractBaseTag | NamedTag) -> AbstractBaseTag:
        """The one tag the path reaches from `tag`.

        KeyError (a key or pattern step) or IndexError (an index or ``[]``) naming the
        step that reached nothing and the path up to it; ValueError when several match.
        """
        tag = _tree_of(tag)
        nodes, failed, before = self._walk(tag)
        if len(nodes) == 1:
            return nodes[0][0]  # type: ignore[no-any-return]
        if nodes:
            raise ValueError(f"{len(nodes)} tags match {self}, not one")
        raise _no_match_error(self, failed, len(before), _shape(before[0][0]))

    # --- changing -----------------------------------------------------------------

    def _parents(self, tag: AbstractBaseTag, verb: str) -> list[_Node]:
        if not self or all(isinstance(step, Matching) for step in self):
            raise ValueError(f"cannot {verb} the root: the path {self!r} reaches no place inside the tag")
        return [(tag, None, None, False)]

    def set(self, tag: AbstractBaseTag | NamedTag, value: AbstractBaseTag, *, create: bool = False) -> int:
        """Stores `value` at every place the path reaches from `tag`; returns how many.
        A compound, list or array is copied into each place (so later changes to `value`
        reach none of them); leaves are immutable and stored as they are.

        The last step says where: a key is set (added when missing) in each compound
        reached, an index replaces that element, ``[]`` every element, a pattern the
        elements (``[{...}]``) or the tag (``{...}``) it matches. With `create`, missing
        compounds on the way are made (``Data{x:1b}`` makes a copy of the pattern,
        ``Items[{id:"a"}]`` appends one to a list of compounds without a match).

        Refused before anything changes: a value that is not a tag (TypeError), a path
        through a tag that has no such step (a key on a number, TypeError), an element
        of another type than its list holds (TypeError), a number outside an array's
        range (OverflowError), the root itself (ValueError).
        """
        tag = _tree_of(tag)
        _check_tag(value, "the value")
        nodes = self._parents(tag, "set")
        edit = _Edit()
        for i, step in enumerate(self[:-1]):
            where = self[:i]
            nodes = self._created(nodes, i, edit, where) if create else _advance(nodes, step, where)
        targets = self._targets(nodes, self[:-1], "set")
        for container, _slot, where in targets:  # every check before the first change
            if isinstance(container, CyListTag):
                if type(value).tag_id != container.element_tag_id and len(container) > 0:
                    element = _type_name(container[0])
                    raise TypeError(
                        f"cannot store a {_type_name(value)} in the list of {element} at {_place(where)}: "
                        "a list holds elements of one type"
                    )
            elif isinstance(container, AbstractBaseArrayTag):
                _array_value(container, value, where)
        if not targets:
            return 0
        edit.apply()
        for container, slot, where in targets:
            if isinstance(container, AbstractBaseArrayTag):
                container[slot] = _array_value(container, value, where)
            else:  # leaves are immutable: one can sit in many places
                container[slot] = value if isinstance(value, AbstractBaseImmutableTag) else copy.deepcopy(value)
        return len(targets)

    def _created(self, nodes: list[_Node], i: int, edit: _Edit, where: tuple[Step, ...]) -> list[_Node]:
        """Step i for a set with create=True: as `_advance`, making what is missing."""
        step, following = self[i], self[i + 1]
        if isinstance(step, str) and isinstance(following, (str, Matching)):
            out: list[_Node] = []
            for tag, _container, _slot, fresh in nodes:
                if not isinstance(tag, CyCompoundTag):
                    raise _not_container(tag, where, f"the key {_key_text(step)}", "a compound")
                if step in tag:
                    out.append((tag[step], tag, step, fresh))
                    continue
                new = following.pattern if isinstance(following, Matching) else CompoundTag()
                out.append((edit.child(tag, step, fresh, new), tag, step, True))
            return out
        if isinstance(step, ElementsMatching):
            out = []
            for node in nodes:
                found = _advance([node], step, where)
                tag, fresh = node[0], node[3]
                if not found and isinstance(tag, CyListTag) and (len(tag) == 0 or tag.element_tag_id == 10):
                    new = step.pattern
                    found = [(new, tag, edit.added_element(tag, fresh, new), True)]
                out.extend(found)
            return out
        return _advance(nodes, step, where)

    def _targets(self, nodes: list[_Node], where: tuple[Step, ...], verb: str) -> list[tuple[Any, Any, Any]]:
        """The places (container, key or index, the steps to the container) the last
        step reaches from `nodes`, each once, in document order."""
        step = self[-1]
        places: list[tuple[Any, Any, Any]] = []
        if isinstance(step, str):
            for tag, _container, _slot, _fresh in nodes:
                if not isinstance(tag, CyCompoundTag):
                    raise TypeError(
                        f"cannot {verb} the key {_key_text(step)} in the {_type_name(tag)} at {_place(where)}"
                    )
                if verb == "set" or step in tag:
                    places.append((tag, step, where))
        else:
            for _tag, container, slot, _fresh in _advance(nodes, step, where):
                if container is None:
                    raise ValueError(f"cannot {verb} the root: the path {self!r} reaches the tag itself")
                places.append((container, slot, where))
        seen: set[tuple[int, Any]] = set()
        unique = []
        for place in places:
            mark = (id(place[0]), place[1])
            if mark not in seen:
                seen.add(mark)
                unique.append(place)
        return unique

    def delete(self, tag: AbstractBaseTag | NamedTag) -> int:
        """Removes every tag the path reaches from `tag`; returns how many.

        The last step says what: a key from each compound reached, an element by index,
        every element (``[]``), the elements matching a pattern (``[{...}]``), or the
        tag a ``{...}`` pattern matches. Array elements are removed by replacing the
        array with a shorter one. Refused before anything changes: a path through a tag
        that has no such step (TypeError), the root itself (ValueError).
        """
        tag = _tree_of(tag)
        nodes = self._parents(tag, "delete")
        arrays: dict[int, _Node] = {}  # the node of every array losing elements
        for i, step in enumerate(self[:-1]):
            nodes = _advance(nodes, step, self[:i])
        if isinstance(self[-1], (int, EveryElement)):
            for node in nodes:
                if isinstance(node[0], AbstractBaseArrayTag):
                    if node[1] is None:
                        raise ValueError(f"cannot delete elements of the array at the root (path {self})")
                    arrays[id(node[0])] = node
        targets = self._targets(nodes, self[:-1], "delete")
        removed: dict[int, tuple[Any, list[Any]]] = {}
        for container, slot, _where in targets:
            removed.setdefault(id(container), (container, []))[1].append(slot)
        for container, slots in removed.values():
            if isinstance(container, CyCompoundTag):
                for key in slots:
                    del container[key]
            elif isinstance(container, CyListTag):
                for position in sorted(slots, reverse=True):  # from the end: earlier ones keep their place
                    del container[position]
            else:
                array, parent, place, _fresh = arrays[id(container)]
                parent[place] = type(array)(np.delete(array.np_array, slots))
        return len(targets)


# The container tags' find() and find_one() (native methods) call these.


def _as_path(path: Path | str | Iterable[Step]) -> Path:
    if type(path) is Path:
        return path
    if type(path) is str:
        parsed = _parsed.get(path)
        if parsed is not None:
            return parsed
    return Path(path)


def _find(tag: AbstractBaseTag, path: Path | str) -> list[AbstractBaseTag]:
    return _as_path(path).get(tag)


def _find_one(tag: AbstractBaseTag, path: Path | str) -> AbstractBaseTag:
    return _as_path(path).get_one(tag)
