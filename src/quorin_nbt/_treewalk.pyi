"""Walks over tag trees in document order: walk, find_all and diff."""

from collections.abc import Callable, Iterator
from typing import TypeVar, overload

from ._difference import Difference
from ._pairtag import NamedTag
from ._path import Path
from ._value import AbstractBaseTag

_T = TypeVar("_T", bound=AbstractBaseTag)

def walk(tag: AbstractBaseTag | NamedTag, /) -> Iterator[tuple[Path, AbstractBaseTag]]: ...
@overload
def find_all(tag: AbstractBaseTag | NamedTag, predicate: type[_T], /) -> list[tuple[Path, _T]]: ...
@overload
def find_all(
    tag: AbstractBaseTag | NamedTag, predicate: tuple[type[AbstractBaseTag], ...], /
) -> list[tuple[Path, AbstractBaseTag]]: ...
@overload
def find_all(
    tag: AbstractBaseTag | NamedTag, predicate: Callable[[AbstractBaseTag], object], /
) -> list[tuple[Path, AbstractBaseTag]]: ...
def diff(a: AbstractBaseTag | NamedTag, b: AbstractBaseTag | NamedTag, /) -> list[Difference]: ...
