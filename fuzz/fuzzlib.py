"""Shared pieces of the fuzz harnesses: start-up under atheris (or a plain
mutation loop where atheris is missing), structural tree comparison, and the
exceptions a hostile input may legitimately raise.

A harness defines `test_one_input(data: bytes)` and calls `main(test_one_input)`.
Any exception that escapes `test_one_input` is a finding.
"""

from __future__ import annotations

import math
import os
import random
import sys
import time
from pathlib import Path

import numpy as np

import quorin_nbt as nbt

FLOAT_TAGS = (nbt.FloatTag, nbt.DoubleTag)


class Finding(AssertionError):
    """A property a harness checks does not hold."""


def same(a, b, snbt: bool = False) -> bool:
    """Structural equality of two tag trees: the same classes, keys, list element
    ids, array dtypes and contents; NaN equals NaN. Binary keeps the key order
    and the element id of an empty list; SNBT (`snbt=True`) keeps neither: it
    prints keys sorted, and an empty list reads back without an element type.
    Iterative, so a tree nested to the reader's limit compares too."""
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if not same_node(a, b, snbt, pending):
            return False
    return True


def same_node(a, b, snbt: bool, pending: list) -> bool:
    """Compares one node pair; queues the child pairs on `pending`."""
    if type(a) is not type(b):
        return False
    if isinstance(a, nbt.NamedTag):
        pending.append((a.tag, b.tag))
        return a.name == b.name or joined(a.name) == joined(b.name)
    if isinstance(a, nbt.CompoundTag):
        ka, kb = list(a.keys()), list(b.keys())
        if snbt:
            pending.extend((a[k], b.get(k)) for k in ka)
            return sorted(ka) == sorted(kb)
        pending.extend((a[x], b[y]) for x, y in zip(ka, kb))
        return [joined(k) for k in ka] == [joined(k) for k in kb]
    if isinstance(a, nbt.ListTag):
        pending.extend(zip(a, b))
        return len(a) == len(b) and (a.element_tag_id == b.element_tag_id or (snbt and not a))
    if isinstance(a, nbt.AbstractBaseArrayTag):
        return a.np_array.dtype == b.np_array.dtype and np.array_equal(a.np_array, b.np_array)
    if isinstance(a, FLOAT_TAGS):
        x, y = a.py_float, b.py_float
        return (x == y and math.copysign(1, x) == math.copysign(1, y)) or (x != x and y != y)
    if isinstance(a, nbt.StringTag):
        return a.py_str == b.py_str or (not snbt and joined(a.py_str) == joined(b.py_str))
    if isinstance(a, nbt.AbstractBaseIntTag):
        return a.py_int == b.py_int
    raise Finding(f"unexpected tag class {type(a).__name__}")


def joined(text: str) -> str:
    """`text` with each high + low surrogate pair joined into its character.
    MUTF-8 writes such a pair and the character it stands for alike, so a str
    holding the pair as two code points reads back as the character."""
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")


def walk(tag):
    """Yields every tag of a tree, root first."""
    stack = [tag]
    while stack:
        t = stack.pop()
        yield t
        if isinstance(t, nbt.CompoundTag):
            stack.extend(t.values())
        elif isinstance(t, nbt.ListTag):
            stack.extend(t)


def has_nonfinite(tag) -> bool:
    return any(isinstance(t, FLOAT_TAGS) and not math.isfinite(t.py_float) for t in walk(tag))


def has_nan(tag) -> bool:
    return any(isinstance(t, FLOAT_TAGS) and t.py_float != t.py_float for t in walk(tag))


def has_split_pair(tag) -> bool:
    """Whether a key or string holds a surrogate pair as two code points."""
    for t in walk(tag):
        texts = list(t.keys()) if isinstance(t, nbt.CompoundTag) else []
        if isinstance(t, nbt.StringTag):
            texts.append(t.py_str)
        if any(joined(x) != x for x in texts):
            return True
    return False


def check_equal(back, orig, what: str, snbt: bool = False) -> None:
    """`back` must equal `orig` structurally, and by the package's own `==`
    wherever NaN (never equal to itself) and split surrogate pairs are absent."""
    if not same(back, orig, snbt):
        raise Finding(f"{what}: the tree read back differs\n{back!r}\n!=\n{orig!r}")
    root = orig.tag if isinstance(orig, nbt.NamedTag) else orig
    if isinstance(orig, nbt.NamedTag) and joined(orig.name) != orig.name:
        return
    if not has_nan(root) and (snbt or not has_split_pair(root)) and not back == orig:
        raise Finding(f"{what}: == says the tree read back differs\n{back!r}\n!=\n{orig!r}")


# ---------------------------------------------------------------------------
# Running


def _inputs(paths):
    for p in paths:
        p = Path(p)
        if p.is_dir():
            for f in sorted(p.iterdir()):
                if f.is_file():
                    yield f
        elif p.is_file():
            yield p


def _mutate(rng: random.Random, data: bytes, pool: list[bytes], max_len: int) -> bytes:
    buf = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        op = rng.randrange(7)
        pos = rng.randrange(len(buf) + 1)
        if op == 0 and buf:  # flip a bit
            i = rng.randrange(len(buf))
            buf[i] ^= 1 << rng.randrange(8)
        elif op == 1 and buf:  # replace a byte with an interesting one
            buf[rng.randrange(len(buf))] = rng.choice((0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)))
        elif op == 2:  # insert bytes
            buf[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op == 3 and buf:  # erase a run
            del buf[pos : pos + rng.randint(1, 16)]
        elif op == 4 and buf:  # overwrite a 2- or 4-byte field with an extreme value
            w = rng.choice((2, 4))
            v = rng.choice((0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF))
            buf[pos : pos + w] = v.to_bytes(8, rng.choice(("big", "little")))[-w:]
        elif op == 5 and pool:  # splice in part of another input
            other = rng.choice(pool)
            a = rng.randrange(len(other) + 1)
            buf[pos:pos] = other[a : a + rng.randint(1, 64)]
        elif op == 6 and buf:  # duplicate a run
            a = rng.randrange(len(buf))
            buf[pos:pos] = buf[a : a + rng.randint(1, 32)]
    return bytes(buf[:max_len])


def _plain_fuzz(test_one_input, argv) -> int:
    """A coverage-blind mutation fuzzer taking libFuzzer's common options, used
    only where atheris cannot be installed. Files given on the command line are
    run once each (regression replay); directories seed the mutation loop."""
    opts = {}
    paths = []
    for a in argv[1:]:
        if a.startswith("-") and "=" in a:
            k, v = a[1:].split("=", 1)
            opts[k] = v
        else:
            paths.append(a)
    if paths and all(Path(p).is_file() for p in paths):
        for f in paths:
            test_one_input(Path(f).read_bytes())
        print(f"Done {len(paths)} runs (replay)")
        return 0
    max_len = int(opts.get("max_len", 4096))
    seed = int(opts.get("seed", time.time_ns() % 2**32))
    runs = int(opts.get("runs", -1))
    deadline = time.monotonic() + float(opts.get("max_total_time", 0) or 1e18)
    prefix = opts.get("artifact_prefix", "./")
    rng = random.Random(seed)
    pool = [f.read_bytes()[:max_len] for f in _inputs(paths)] or [b""]
    print(f"plain mutation fuzzer (no atheris): seed {seed}, {len(pool)} seed inputs")
    n = 0
    while n != runs and time.monotonic() < deadline:
        data = _mutate(rng, rng.choice(pool), pool, max_len) if n >= len(pool) else pool[n]
        n += 1
        try:
            test_one_input(data)
        except BaseException:
            out = f"{prefix}crash-{n}"
            Path(out).write_bytes(data)
            print(f"finding after {n} inputs; input saved to {out}", file=sys.stderr)
            raise
        if n % 100000 == 0:
            print(f"#{n}", flush=True)
    print(f"Done {n} runs")
    return 0


def main(test_one_input) -> None:
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 1000))
    if os.environ.get("QNBT_FUZZ_ENGINE") != "plain":
        try:
            import atheris
        except ImportError:
            atheris = None
        if atheris is not None:
            atheris.Setup(sys.argv, test_one_input)
            atheris.Fuzz()
            return
    sys.exit(_plain_fuzz(test_one_input, sys.argv))
