"""Reading input (a file, standard input, a region file) and writing output: whole files
through ``write_atomic``, standard output binary-safe."""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import Any

from .._files import write_atomic
from .._format import NBTFormat, write
from .._pairtag import NamedTag
from ..region import RegionError, RegionFile
from .report import CliError, describe

STDIO = "-"
STDOUT_NAME = "<stdout>"


def display_name(path: str) -> str:
    return "<stdin>" if path == STDIO else path


def read_input(path: str) -> bytes:
    if path == STDIO:
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except IsADirectoryError:
        raise CliError(path, "cannot read: is a directory") from None
    except OSError as e:
        raise CliError(path, f"cannot read: {e.strerror or e}") from None


def write_output(path: str, data: bytes) -> None:
    """Writes `data` to `path` whole or not at all (through a temporary file), or to stdout."""
    if path == STDIO:
        write_stdout(data)
        return
    try:
        write_atomic(path, data)
    except OSError as e:
        raise cannot_write(path, e) from None


def write_binary(path: str, roots: Sequence[NamedTag], fmt: NBTFormat) -> None:
    """Writes roots in a binary form with ``quorin_nbt.write``: to `path` whole or not at
    all (``write_atomic``), or to stdout."""
    try:
        data = write(roots, None if path == STDIO else path, fmt)
    except OSError as e:
        raise cannot_write(path, e) from None
    except Exception as e:
        target = STDOUT_NAME if path == STDIO else path
        raise CliError(target, f"cannot encode: {describe(e)} (writing NBT)") from None
    if data is not None:
        write_stdout(data)


def cannot_write(path: str, e: OSError) -> CliError:
    if isinstance(e, IsADirectoryError):
        return CliError(path, "cannot write: is a directory")
    return CliError(path, f"cannot write: {e.strerror or e}")


def write_stdout(data: str | bytes) -> None:
    """Prints text, or writes bytes binary-safe, to standard output; a failing write (a
    full device) names its target."""
    stream: Any = sys.stdout.buffer if isinstance(data, bytes) else sys.stdout
    try:
        stream.write(data)
        stream.flush()
    except BrokenPipeError:
        raise
    except OSError as e:
        raise CliError(STDOUT_NAME, f"cannot write: {e.strerror or e}") from None


def open_region(path: str, max_size: int | None = None, *, writable: bool = False) -> RegionFile:
    if path == STDIO:
        raise CliError(display_name(path), "a region file cannot be read from standard input")
    try:
        return RegionFile(path, "r+" if writable else "r", max_decompressed_size=max_size)
    except RegionError as e:
        raise CliError(path, e.reason) from None
    except IsADirectoryError:
        raise CliError(path, "cannot read: is a directory") from None
    except OSError as e:
        raise CliError(path, f"cannot {'open for writing' if writable else 'read'}: {e.strerror or e}") from None


def chunk_problem(path: str, e: RegionError) -> CliError:
    return CliError(path, f"chunk ({e.x}, {e.z}): {e.reason}")
