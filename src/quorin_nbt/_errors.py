"""Exceptions raised by quorin_nbt."""

from __future__ import annotations


class NBTError(Exception):
    """Base class of every error raised for malformed NBT or SNBT input."""


class NBTLoadError(NBTError):
    """Binary NBT data could not be decoded."""


class SNBTParseError(NBTError):
    """SNBT text could not be parsed; ``index`` is the position of the fault, when known."""

    def __init__(self, message: object, index: int | None = None) -> None:
        super().__init__(message)
        self.index = index
