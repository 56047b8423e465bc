"""to_json against load on the same document, and against json.dumps and orjson.dumps
of the same tree as plain Python objects (dicts, lists, ints, floats, str), in MB/s of
NBT input (best of repeated runs); the last column is each row's time over to_json's.

The peers get the tree already converted (what they could be handed at best); the
conversion itself is a row of its own. orjson is measured when installed.
Documents: the largest plain NBT document of the corpus and generated `entity` and
`array` documents. Usage: python benchmarks/bench_json.py [--data DIR] [--size 4MiB] [--seconds 1.0]
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
import numpy as np  # noqa: E402
from bench_walk import best_time, default_data_dir, largest_plain_document  # noqa: E402

import quorin_nbt as nbt  # noqa: E402


def python_objects(tag):
    """The tree as the objects json.dumps takes: what the plain form of to_json writes."""
    if isinstance(tag, nbt.CompoundTag):
        return {k: python_objects(v) for k, v in tag.items()}
    if isinstance(tag, nbt.ListTag):
        return [python_objects(v) for v in tag]
    if isinstance(tag, nbt.AbstractBaseArrayTag):
        return tag.np_array.tolist()
    if isinstance(tag, nbt.FloatTag) and math.isfinite(tag.py_float):
        return float(str(np.float32(tag.py_float)))  # the shortest binary32 text, as to_json writes it
    if isinstance(tag, nbt.AbstractBaseFloatTag):
        return tag.py_float if math.isfinite(tag.py_float) else None
    return tag.py_data


def row(label: str, size: int, seconds: float, fn, reference: float | None = None) -> float:
    t = best_time(fn, seconds)
    ratio = f"{t / reference:8.2f}x" if reference else " " * 9
    print(f"| {label:<48} | {size / 1e6:8.2f} | {size / t / 1e6:10.0f} | {ratio} |")
    return t


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", type=Path, default=default_data_dir())
    ap.add_argument("--size", type=generate.parse_size, default=generate.parse_size("4MiB"))
    ap.add_argument("--seconds", type=float, default=1.0, help="timing budget per row")
    a = ap.parse_args()
    try:
        import orjson
    except ImportError:
        orjson = None
        print("(orjson not installed: its rows are left out)")

    docs = []
    if (a.data / "MANIFEST.tsv").is_file():
        docs.append(largest_plain_document(a.data))
    else:
        print(f"(no corpus at {a.data}: generated documents only)")
    for shape in ("entity", "array"):
        docs.append((f"generated {shape}", generate.generate(shape, a.size), False))

    print("| document, operation | MB | MB/s | time / to_json |")
    print("| --- | ---: | ---: | ---: |")
    for name, data, little in docs:
        tag = nbt.load(data, compressed=False, little_endian=little).tag
        objects = python_objects(tag)
        assert json.loads(nbt.to_json(tag)) == json.loads(json.dumps(objects)), name
        n = len(data)
        ours = row(f"{name}: to_json", n, a.seconds, lambda: nbt.to_json(tag))
        row(f"{name}: load", n, a.seconds, lambda: nbt.load(data, compressed=False, little_endian=little), ours)
        row(f"{name}: to_json(typed=True)", n, a.seconds, lambda: nbt.to_json(tag, typed=True), ours)
        row(f"{name}: json.dumps of the objects", n, a.seconds, lambda: json.dumps(objects, ensure_ascii=False), ours)
        if orjson is not None:
            row(f"{name}: orjson.dumps of the objects", n, a.seconds, lambda: orjson.dumps(objects), ours)
        row(f"{name}: tree to objects + json.dumps", n, a.seconds,
            lambda: json.dumps(python_objects(tag), ensure_ascii=False), ours)  # fmt: skip
        typed = nbt.to_json(tag, typed=True)
        row(f"{name}: from_json (typed)", n, a.seconds, lambda: nbt.from_json(typed), ours)
    return 0


if __name__ == "__main__":
    sys.exit(main())
