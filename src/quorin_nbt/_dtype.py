"""Type aliases used in annotations."""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Union

if TYPE_CHECKING:
    from ._value import AbstractBaseTag

AnyNBT = Union["AbstractBaseTag"]
EncoderType = Callable[[str], bytes]
DecoderType = Callable[[bytes], str]

__all__ = ["AnyNBT", "EncoderType", "DecoderType"]
