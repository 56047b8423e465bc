"""How the command reports: one line per failure, ``quorin-nbt: TARGET: MESSAGE``."""

from __future__ import annotations

import sys

from .._errors import NBTError

PROG = "quorin-nbt"


class CliError(Exception):
    """A failure to report as one line: ``quorin-nbt: TARGET: MESSAGE``."""

    def __init__(self, target: str | None, message: str) -> None:
        super().__init__(message)
        self.target = target
        self.message = message


def one_line(text: str) -> str:
    """Escapes line breaks and other control characters so a message stays on one line."""
    out = []
    for ch in text:
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
    return "".join(out)


def describe(exc: BaseException) -> str:
    """The text of an exception and its notes; the class name leads unless it is one of ours."""
    text = str(exc)
    notes = getattr(exc, "__notes__", None)
    if isinstance(notes, list) and notes:
        text = "; ".join([text, *map(str, notes)] if text else map(str, notes))
    if isinstance(exc, NBTError):
        return text or type(exc).__name__
    if isinstance(exc, RecursionError):
        return "data is nested too deeply to process"
    if isinstance(exc, MemoryError):
        return "out of memory"
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def report_line(target: str | None, message: str) -> str:
    where = f"{one_line(target)}: " if target else ""
    return f"{PROG}: {where}{one_line(message)}"


def report(target: str | None, message: str) -> None:
    print(report_line(target, message), file=sys.stderr, flush=True)


SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def size_text(size: int) -> str:
    for unit in ("T", "G", "M", "K"):
        if size % SIZE_UNITS[unit] == 0:
            return f"{size // SIZE_UNITS[unit]} {unit}iB"
    return f"{size} bytes"
