"""unpack_bits / pack_bits and the palette helpers on every section of a chunk, against
a plain Python loop doing the same (best of repeated runs).

Chunks: the corpus's 1.18 chunk with the most packed sections (block states and
biomes, values not spanning longs) and its pre-1.16 chunk with the most sections
(values spanning longs); without the corpus, generated sections of either layout.
Then one large generated array per layout, where numpy's per-call cost fades.
Usage: python benchmarks/bench_bits.py [--data DIR] [--seconds 1.0] [--large 1048576]
"""

from __future__ import annotations

import argparse
import random
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_walk import best_time, default_data_dir  # noqa: E402

import quorin_nbt as nbt  # noqa: E402
from quorin_nbt.region import RegionError, RegionFile  # noqa: E402

MASK64 = (1 << 64) - 1


def python_unpack(longs: list[int], bits: int, count: int, spanning: bool) -> list[int]:
    """The values, one Python step each: what numpy replaces."""
    mask = (1 << bits) - 1
    out: list[int] = []
    if not spanning:
        per = 64 // bits
        for word in longs:
            word &= MASK64
            for _ in range(per):
                out.append(word & mask)
                word >>= bits
        del out[count:]
        return out
    acc = have = 0
    words = iter(longs)
    for _ in range(count):
        while have < bits:
            acc |= (next(words) & MASK64) << have
            have += 64
        out.append(acc & mask)
        acc >>= bits
        have -= bits
    return out


def python_pack(values: list[int], bits: int, spanning: bool) -> list[int]:
    out: list[int] = []
    acc = have = 0
    per = 64 // bits
    for i, value in enumerate(values):
        if not spanning and i and i % per == 0:
            out.append(acc)
            acc = have = 0
        acc |= value << have
        have += bits
        while spanning and have >= 64:
            out.append(acc & MASK64)
            acc >>= 64
            have -= 64
    if have:
        out.append(acc)
    return [w - (1 << 64) if w >> 63 else w for w in out]


class Sections:
    """The packed arrays of one chunk: (longs, bits, count) each, and the layout."""

    def __init__(self, name: str, arrays: list[tuple[nbt.LongArrayTag, int, int]], spanning: bool,
                 containers: list[tuple[nbt.CompoundTag, int, int]]) -> None:  # fmt: skip
        self.name = name
        self.arrays = arrays
        self.spanning = spanning
        self.containers = containers  # (block_states or biomes, size, min_bits)
        self.values = sum(count for _, _, count in arrays)
        self.lists = [(t.np_array.tolist(), bits, count) for t, bits, count in arrays]
        self.unpacked = [nbt.unpack_bits(t, bits, count, spanning=spanning) for t, bits, count in arrays]


def chunks_of(data_dir: Path):
    for path in sorted(data_dir.glob("*.mca")):
        with RegionFile(path) as region:
            for x, z in region.chunks():
                try:
                    yield f"{path.name} ({x}, {z})", region.load_chunk(x, z).tag
                except RegionError:
                    continue


def corpus_sections(data_dir: Path) -> list[Sections]:
    best_new: Sections | None = None
    best_old: Sections | None = None
    for name, chunk in chunks_of(data_dir):
        if "sections" in chunk:
            arrays, containers = [], []
            for section in chunk["sections"]:
                for key, size, min_bits in (("block_states", 4096, 4), ("biomes", 64, 1)):
                    container = section.get(key)
                    if container is None:
                        continue
                    containers.append((container, size, min_bits))
                    if "data" in container:
                        bits = nbt.palette_bits(len(container["palette"]), min_bits)
                        arrays.append((container["data"], bits, size))
            if arrays and (best_new is None or len(arrays) > len(best_new.arrays)):
                best_new = Sections(f"1.18 chunk {name}", arrays, False, containers)
        level = chunk.get("Level")
        if level is not None and "Sections" in level and int(chunk.get("DataVersion", 0)) < 2566:
            arrays = [(s["BlockStates"], len(s["BlockStates"]) * 64 // 4096, 4096)
                      for s in level["Sections"] if "BlockStates" in s]  # fmt: skip
            if arrays and (best_old is None or len(arrays) > len(best_old.arrays)):
                best_old = Sections(f"pre-1.16 chunk {name}", arrays, True, [])
    return [s for s in (best_new, best_old) if s is not None]


def generated_sections() -> list[Sections]:
    rng = random.Random(1)
    out = []
    for spanning in (False, True):
        arrays, containers = [], []
        for _ in range(24):
            entries = rng.choice((2, 5, 9, 17, 40, 70))
            palette = nbt.ListTag([nbt.CompoundTag({"Name": nbt.StringTag(f"b{j}")}) for j in range(entries)])
            indexes = [rng.randrange(entries) for _ in range(4096)]
            bits = nbt.palette_bits(entries)
            arrays.append((nbt.pack_bits(indexes, bits, spanning=spanning), bits, 4096))
            if not spanning:
                containers.append((nbt.pack_palette(palette, indexes), 4096, 4))
        layout = "spanning" if spanning else "not spanning"
        out.append(Sections(f"generated 24 sections, {layout}", arrays, spanning, containers))
    return out


def large_arrays(count: int) -> list[Sections]:
    """One array of `count` 5-bit values per layout (a million: a large schematic)."""
    rng = np.random.default_rng(2)
    values = rng.integers(0, 32, count, dtype=np.uint32)
    return [Sections(f"generated {count} values of 5 bits, {'spanning' if spanning else 'not spanning'}",
                     [(nbt.pack_bits(values, 5, spanning=spanning), 5, len(values))], spanning, [])
            for spanning in (False, True)]  # fmt: skip


def row(label: str, values: int, seconds: float, fn, baseline: float | None = None) -> float:
    t = best_time(fn, seconds)
    ratio = f"{baseline / t:8.1f}x" if baseline else " " * 9
    print(f"| {label:<64} | {t * 1e6:9.0f} | {values / t / 1e6:8.1f} | {ratio} |")
    return t


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", type=Path, default=default_data_dir())
    ap.add_argument("--seconds", type=float, default=1.0, help="timing budget per row")
    ap.add_argument("--large", type=int, default=1 << 20, help="values in the large arrays (0: none)")
    a = ap.parse_args()

    chunks = corpus_sections(a.data) if a.data.is_dir() else []
    if not chunks:
        print(f"(no region files at {a.data}: generated sections only)")
        chunks = generated_sections()
    if a.large:
        chunks += large_arrays(a.large)

    print("| chunk, operation over all its packed arrays | µs | M values/s | vs Python loop |")
    print("| --- | ---: | ---: | ---: |")
    for s in chunks:
        sp = s.spanning
        for (longs, bits, count), back in zip(s.lists, s.unpacked):
            assert python_unpack(longs, bits, count, sp) == back.tolist(), s.name
            assert python_pack(back.tolist(), bits, sp) == longs, s.name
        title = f"{s.name}, {len(s.arrays)} arrays" if len(s.arrays) > 1 else s.name
        print(f"| **{title}** | | | |")
        loop = row("Python loop: unpack", s.values, a.seconds,
                   lambda: [python_unpack(longs, bits, count, sp) for longs, bits, count in s.lists])  # fmt: skip
        row("unpack_bits", s.values, a.seconds,
            lambda: [nbt.unpack_bits(t, bits, count, spanning=sp) for t, bits, count in s.arrays], loop)  # fmt: skip
        if s.containers:
            row("unpack_palette (every block_states and biomes)", s.values, a.seconds,
                lambda: [nbt.unpack_palette(c, size=size, min_bits=m) for c, size, m in s.containers], loop)  # fmt: skip
        values = [v.tolist() for v in s.unpacked]
        loop = row("Python loop: pack", s.values, a.seconds,
                   lambda: [python_pack(v, bits, sp) for v, (_, bits, _) in zip(values, s.lists)])  # fmt: skip
        row("pack_bits", s.values, a.seconds,
            lambda: [nbt.pack_bits(v, bits, spanning=sp) for v, (_, bits, _) in zip(s.unpacked, s.lists)], loop)  # fmt: skip
        if s.containers:
            indexes = [nbt.unpack_palette(c, size=size, min_bits=m) for c, size, m in s.containers]
            row("pack_palette (every block_states and biomes)", s.values, a.seconds,
                lambda: [nbt.pack_palette(c["palette"], i, min_bits=m)
                         for (c, _, m), i in zip(s.containers, indexes)], loop)  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
