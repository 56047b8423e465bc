"""Exceptions raised by quorin_nbt."""

from __future__ import annotations


class NBTError(Exception):
    """Base class of every error raised for malformed NBT or SNBT input."""


class NBTLoadError(NBTError):
    """Binary NBT data could not be decoded."""


class DecompressionLimitError(NBTLoadError):
    """gzip input would inflate past the caller's ``max_decompressed_size``, kept as ``limit``."""

    def __init__(self, message: object, limit: int | None = None) -> None:
        super().__init__(message)
        self.limit = limit

    def __reduce__(self) -> tuple[type[DecompressionLimitError], tuple[object, int | None]]:
        return (type(self), (self.args[0] if self.args else None, self.limit))


class SNBTParseError(NBTError):
    """SNBT text could not be parsed; ``index`` is the position of the fault, when known."""

    def __init__(self, message: object, index: int | None = None) -> None:
        super().__init__(message)
        self.index = index
