from typing import Any, Literal, Protocol, SupportsIndex, SupportsInt, overload

from typing_extensions import Self, deprecated, disjoint_base

from ._dtype import DecoderType
from ._pairtag import NamedTag

class _ReadableBinary(Protocol):
    def read(self) -> bytes: ...

# A path, the bytes themselves, or a binary stream read to its end.
_Input = str | bytes | memoryview | _ReadableBinary

@disjoint_base
class ReadContext:
    def __new__(cls) -> Self: ...
    @property
    def offset(self) -> int: ...

def safe_gunzip(data: bytes, *, max_decompressed_size: SupportsIndex | None = None) -> bytes: ...
@overload
def load(
    filepath_or_buffer: _Input,
    *,
    compressed: bool = True,
    count: None = None,
    offset: Literal[False] = False,
    little_endian: bool = False,
    string_decoder: DecoderType = ...,
    read_context: ReadContext | None = None,
    max_decompressed_size: SupportsIndex | None = None,
) -> NamedTag: ...
@overload
@deprecated("load with count is deprecated; use load_array")
def load(
    filepath_or_buffer: _Input,
    *,
    compressed: bool = True,
    count: int,
    offset: Literal[False] = False,
    little_endian: bool = False,
    string_decoder: DecoderType = ...,
    read_context: ReadContext | None = None,
    max_decompressed_size: SupportsIndex | None = None,
) -> list[NamedTag]: ...
@overload
@deprecated("load with offset is deprecated; pass a ReadContext as read_context")
def load(
    filepath_or_buffer: _Input,
    *,
    compressed: bool = True,
    count: None = None,
    offset: Literal[True],
    little_endian: bool = False,
    string_decoder: DecoderType = ...,
    read_context: ReadContext | None = None,
    max_decompressed_size: SupportsIndex | None = None,
) -> tuple[NamedTag, int]: ...
@overload
@deprecated("load with count is deprecated; use load_array")
def load(
    filepath_or_buffer: _Input,
    *,
    compressed: bool = True,
    count: int,
    offset: Literal[True],
    little_endian: bool = False,
    string_decoder: DecoderType = ...,
    read_context: ReadContext | None = None,
    max_decompressed_size: SupportsIndex | None = None,
) -> tuple[list[NamedTag], int]: ...
@overload
@deprecated("positional arguments after the input are deprecated; pass them by keyword")
def load(
    filepath_or_buffer: _Input,
    *args: Any,
    compressed: bool = True,
    count: int | None = None,
    offset: bool = False,
    little_endian: bool = False,
    string_decoder: DecoderType = ...,
    read_context: ReadContext | None = None,
    max_decompressed_size: SupportsIndex | None = None,
) -> NamedTag | list[NamedTag] | tuple[NamedTag | list[NamedTag], int]: ...
def load_array(
    filepath_or_buffer: _Input,
    *,
    count: SupportsInt = 1,
    compressed: bool = True,
    little_endian: bool = False,
    read_context: ReadContext | None = None,
    string_decoder: DecoderType = ...,
    max_decompressed_size: SupportsIndex | None = None,
) -> list[NamedTag]: ...
@deprecated("load_many is deprecated; use load_array")
def load_many(
    filepath_or_buffer: _Input,
    *,
    count: SupportsInt = 1,
    compressed: bool = True,
    little_endian: bool = False,
    read_context: ReadContext | None = None,
    string_decoder: DecoderType = ...,
    max_decompressed_size: SupportsIndex | None = None,
) -> list[NamedTag]: ...

def _read_roots(
    data: bytes, little_endian: bool, named: bool, string_decoder: DecoderType, offset: int, count: int, /
) -> tuple[list[NamedTag], int]: ...
