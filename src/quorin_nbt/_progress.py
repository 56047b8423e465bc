"""A progress bar on standard error: tqdm when it is installed, else one plain line.

Used by the CLI's ``check`` and by the world walks (``quorin_nbt.world``).
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any


class Progress:
    """A progress bar on a terminal: tqdm when it is installed, else one stderr line."""

    def __init__(self, total: int, enabled: bool, unit: str = "file") -> None:
        self.total = total
        self.done = 0
        self.enabled = enabled
        self.bar: Any = None
        if enabled:
            try:
                from tqdm import tqdm  # type: ignore[import-not-found,import-untyped,unused-ignore]
            except ImportError:
                pass
            else:
                try:
                    self.bar = tqdm(total=total, unit=unit, file=sys.stderr, leave=False)
                except Exception:  # an incompatible tqdm: fall back to the plain line
                    self.bar = None

    def emit(self, write: Callable[[str], object], text: str) -> None:
        """Writes one line through `write` (which adds the line break) without tearing the bar."""
        if self.bar is not None:
            self.bar.clear()
        elif self.enabled:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
        write(text)
        if self.bar is not None:
            self.bar.refresh()
        elif self.enabled:
            self.draw()

    def step(self) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        elif self.enabled:
            self.draw()

    def draw(self) -> None:
        width = 30
        filled = width * self.done // self.total if self.total else width
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}")
        sys.stderr.flush()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        elif self.enabled:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
