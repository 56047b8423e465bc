"""Misuse that the type stubs must reject; tests/test_typing.py expects an error on every
line marked `# E: <error code>`."""

from __future__ import annotations

import quorin_nbt as nbt

doc = nbt.load("level.dat")
doc.compound.get_int("x").py_str  # E: attr-defined
nbt.IntTag(1).py_int + "s"  # E: operator
nbt.StringTag("a") < nbt.IntTag(1)  # E: operator
doc.to_nbt(True)  # E: call-arg
nbt.load(b"", count="2")  # E: call-overload
doc.compound["k"] = 5  # E: assignment
doc.compound[0]  # E: index
nbt.from_snbt(b"{}")  # E: arg-type
nbt.load(b"", offset=True)  # E: deprecated
nbt.load_many(b"")  # E: deprecated
nbt.IntTag(1) + 1  # E: deprecated
