"""Tag trees as JSON text and back: the plain form (values alone) and the typed form
(every tag with its type, read back to the same tree)."""

from ._pairtag import NamedTag
from ._value import AbstractBaseTag

def to_json(tag: AbstractBaseTag | NamedTag, *, typed: bool = False, indent: int | None = None) -> str: ...
def from_json(text: str | bytes | bytearray, *, typed: bool = True) -> AbstractBaseTag | NamedTag: ...
def _from_json_documents(
    text: str | bytes | bytearray, *, typed: bool = True
) -> list[AbstractBaseTag | NamedTag]: ...
