"""Structural walks over NBT bytes that make no tags: where roots end, and the Bedrock
network form (varints) transcoded to plain little-endian NBT and back."""

from typing_extensions import Buffer

def walk_roots(
    data: Buffer, order: int, named: bool, offset: int = 0, limit: int = -1, /
) -> tuple[int, int, str | None]: ...
def varint_to_little(data: Buffer, named: bool, offset: int = 0, /) -> tuple[bytes, int]: ...
def little_to_varint(data: Buffer, named: bool, offset: int = 0, /) -> tuple[bytes, int]: ...
