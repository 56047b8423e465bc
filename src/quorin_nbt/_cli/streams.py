"""Reading input (a file, standard input, a region file) and writing output: whole files
through ``write_atomic``, standard output binary-safe."""

from __future__ import annotations

import sys
from typing import Any

from .._files import write_atomic
from ..region import RegionError, RegionFile
from .report import CliError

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
    except IsADirectoryError:
        raise CliError(path, "cannot write: is a directory") from None
    except OSError as e:
        raise CliError(path, f"cannot write: {e.strerror or e}") from None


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


def open_region(path: str, max_size: int | None = None) -> RegionFile:
    if path == STDIO:
        raise CliError(display_name(path), "a region file cannot be read from standard input")
    try:
        return RegionFile(path, max_decompressed_size=max_size)
    except RegionError as e:
        raise CliError(path, e.reason) from None
    except IsADirectoryError:
        raise CliError(path, "cannot read: is a directory") from None
    except OSError as e:
        raise CliError(path, f"cannot read: {e.strerror or e}") from None
