"""walk, find_all and diff over loaded trees against quorin_nbt.load of the same
bytes, and a plain Python recursive walk over py_dict / py_list as the peer, in MB/s
of the document's bytes (best of repeated runs).

Documents: the largest plain NBT document of the corpus (gzip removed), and generated
`entity` (many small compounds) and `chunk` documents. Without the corpus only the
generated ones run.
Usage: python benchmarks/bench_treewalk.py [--data DIR] [--size 4MiB] [--seconds 1.0]
"""

from __future__ import annotations

import argparse
import copy
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
from bench_walk import default_data_dir, largest_plain_document, row  # noqa: E402

import quorin_nbt as nbt  # noqa: E402


def python_walk(tag, path=()):
    """The peer: the same pairs, by recursion over the copies py_dict and py_list give."""
    yield path, tag
    if isinstance(tag, nbt.CyCompoundTag):
        for key, child in tag.py_dict.items():
            yield from python_walk(child, (*path, key))
    elif isinstance(tag, nbt.CyListTag):
        for index, child in enumerate(tag.py_list):
            yield from python_walk(child, (*path, index))


def exhaust(iterator) -> None:
    for _ in iterator:
        pass


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", type=Path, default=default_data_dir())
    ap.add_argument("--size", type=generate.parse_size, default=generate.parse_size("4MiB"))
    ap.add_argument("--seconds", type=float, default=1.0, help="timing budget per row")
    a = ap.parse_args()

    corpus = (a.data / "MANIFEST.tsv").is_file()
    docs = [largest_plain_document(a.data)] if corpus else []
    if not corpus:
        print(f"(no corpus at {a.data}: generated documents only)")
    docs += [(f"generated {shape}", generate.generate(shape, a.size), False) for shape in ("entity", "chunk")]

    # The last column is load's time over the row's: above 1, faster than loading the tree.
    print("| document, operation | MB | MB/s | vs load |")
    print("| --- | ---: | ---: | ---: |")
    for name, data, little in docs:
        tree = nbt.load(data, compressed=False, little_endian=little)
        other = copy.deepcopy(tree)
        assert [p for p, _ in nbt.walk(tree)] == [p for p, _ in python_walk(tree.tag)], name
        size = len(data)
        load = row(f"{name}: load", size, a.seconds,
                   lambda: nbt.load(data, compressed=False, little_endian=little))  # fmt: skip
        row(f"{name}: walk", size, a.seconds, lambda: exhaust(nbt.walk(tree)), load)
        row(f"{name}: Python recursive walk (peer)", size, a.seconds, lambda: exhaust(python_walk(tree.tag)), load)
        row(f"{name}: find_all(IntTag)", size, a.seconds, lambda: nbt.find_all(tree, nbt.IntTag), load)
        row(f"{name}: find_all(callable)", size, a.seconds,
            lambda: nbt.find_all(tree, lambda t: t.tag_id == 3), load)  # fmt: skip
        row(f"{name}: diff of equal copies", size, a.seconds, lambda: nbt.diff(tree, other), load)
        row(f"{name}: == of equal copies", size, a.seconds, lambda: tree.tag == other.tag, load)
    return 0


if __name__ == "__main__":
    sys.exit(main())
