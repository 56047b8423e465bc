"""Loads an NBT file (examples/example.nbt by default) and prints it as indented SNBT."""

from __future__ import annotations

import sys
from pathlib import Path

import quorin_nbt


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).with_name("example.nbt"))
    doc = quorin_nbt.load(path)
    print(f"root name: {doc.name!r}")
    print(doc.to_snbt(indent=2))


if __name__ == "__main__":
    main()
