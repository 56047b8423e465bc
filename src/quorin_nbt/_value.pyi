import os
from collections.abc import Sequence
from typing import Any, ClassVar, Literal, Protocol

from typing_extensions import disjoint_base

from ._dtype import EncoderType

class _WritableBinary(Protocol):
    def write(self, data: bytes, /) -> object: ...

@disjoint_base
class AbstractBase:
    def to_snbt(
        self, indent: int | str | None = None, indent_chr: str | None = None, *, syntax: Literal["1.21.5"] | None = None
    ) -> str: ...

class AbstractBaseTag(AbstractBase):
    # Every concrete tag class defines both; the abstract classes do not.
    tag_id: ClassVar[int]
    @property
    def py_data(self) -> Any: ...
    def to_nbt(
        self,
        *,
        compressed: bool = True,
        little_endian: bool = False,
        string_encoder: EncoderType = ...,
        name: str = "",
    ) -> bytes: ...
    def save_to(
        self,
        filepath_or_buffer: str | os.PathLike[str] | _WritableBinary | None = None,
        *,
        compressed: bool = True,
        little_endian: bool = False,
        string_encoder: EncoderType = ...,
        name: str = "",
    ) -> bytes: ...

class AbstractBaseImmutableTag(AbstractBaseTag): ...
class AbstractBaseMutableTag(AbstractBaseTag): ...

def _write_roots(
    roots: Sequence[tuple[AbstractBaseTag, str]], little_endian: bool, named: bool, string_encoder: EncoderType, /
) -> bytes: ...
