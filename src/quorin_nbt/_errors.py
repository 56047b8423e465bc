"""Exceptions raised by quorin_nbt."""

from __future__ import annotations


class NBTError(Exception):
    """Base class of every error raised for malformed NBT or SNBT input."""


class NBTLoadError(NBTError):
    """Binary NBT data could not be decoded.

    Raised by a load while it reads a tag, it tells where: ``offset``, the byte of the
    (decompressed) data at which the read failed, and ``path``, the keys and indexes
    from the root to the failing tag as text (``Data.Inventory[3].id``; "" for the root
    itself), also shown as a note. Both are None on errors raised before any tag is read.
    """

    offset: int | None = None
    path: str | None = None


class NBTStringDecodeError(NBTLoadError, UnicodeDecodeError):
    """A string of the data is not valid for the string decoder: the decoder's
    UnicodeDecodeError (kept as ``__cause__``), with its message and attributes, as a
    load error with ``offset`` (the string's length prefix) and ``path``."""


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


class PathSyntaxError(ValueError):
    """The text of a path (``Data.Items[0].id``) could not be parsed; ``index`` is the
    position of the fault in the text."""

    def __init__(self, message: object, index: int | None = None) -> None:
        super().__init__(message)
        self.index = index

    def __reduce__(self) -> tuple[type[PathSyntaxError], tuple[object, int | None]]:
        return (type(self), (self.args[0] if self.args else None, self.index))


class JSONParseError(NBTError, ValueError):
    """JSON text could not be read as tags (``from_json``): malformed JSON, or JSON that is
    not the form asked for. ``index`` is the character position of the fault; the message
    gives its line and column too."""

    def __init__(self, message: object, index: int | None = None) -> None:
        super().__init__(message)
        self.index = index

    def __reduce__(self) -> tuple[type[JSONParseError], tuple[object, int | None]]:
        return (type(self), (self.args[0] if self.args else None, self.index))
