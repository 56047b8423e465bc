"""Deterministic generator of realistic NBT documents for the benchmarks.

Four shapes, each grown to about a requested size of uncompressed NBT:

- ``chunk``: a chunk-like compound: small ints and strings, a list of sections
  (block-state palettes, packed long arrays, light byte arrays), block entities
  with item lists, and height maps.
- ``entity``: an entity list: thousands of small compounds with the same keys,
  short strings, lists of doubles and floats, UUID int arrays.
- ``array``: a few large byte/int/long arrays.
- ``deep``: nested compounds and lists, many levels deep and wide, mixing every
  tag type.

The encoder here is self-contained (``struct`` and ``numpy`` only), so the
documents do not depend on the library under test, and the same seed always
gives the same bytes. Usage as a script:

    python benchmarks/generate.py chunk 1MiB -o chunk.nbt [--seed 0] [--little] [--gzip]
"""

from __future__ import annotations

import argparse
import gzip
import random
import struct
import sys
import zlib

import numpy as np

SHAPES = ("chunk", "entity", "array", "deep")

# Fresh units are generated until the pool holds this many; larger documents
# then draw (seeded) from the pool, so 100 MiB documents take seconds to make.
_POOL = 384

_BLOCKS = [
    "minecraft:stone", "minecraft:dirt", "minecraft:grass_block", "minecraft:deepslate",
    "minecraft:water", "minecraft:air", "minecraft:oak_log", "minecraft:oak_leaves",
    "minecraft:iron_ore", "minecraft:coal_ore", "minecraft:gravel", "minecraft:andesite",
    "minecraft:diorite", "minecraft:granite", "minecraft:sand", "minecraft:tuff",
]
_BIOMES = ["minecraft:plains", "minecraft:forest", "minecraft:river", "minecraft:dripstone_caves"]
_ENTITIES = [
    "minecraft:zombie", "minecraft:skeleton", "minecraft:cow", "minecraft:sheep",
    "minecraft:item", "minecraft:creeper", "minecraft:villager", "minecraft:bat",
]
_ITEMS = [
    "minecraft:cobblestone", "minecraft:torch", "minecraft:bread", "minecraft:iron_ingot",
    "minecraft:diamond", "minecraft:oak_planks", "minecraft:arrow", "minecraft:rotten_flesh",
]
_WORDS = [
    "alpha", "beta", "gamma", "delta", "Ærø", "Größe", "naïve", "日本語", "ключ", "über",
    "name", "value", "count", "id", "data", "tag", "level", "entry", "x", "y", "z",
]
_FACING = ["north", "south", "east", "west", "up", "down"]

BYTE, SHORT, INT, LONG, FLOAT, DOUBLE = 1, 2, 3, 4, 5, 6
BYTE_ARRAY, STRING, LIST, COMPOUND, INT_ARRAY, LONG_ARRAY = 7, 8, 9, 10, 11, 12


class _Writer:
    """Encodes payloads in one byte order; compounds are joined named entries."""

    def __init__(self, little_endian: bool) -> None:
        e = "<" if little_endian else ">"
        self.e = e
        self._b = struct.Struct(e + "b").pack
        self._h = struct.Struct(e + "h").pack
        self._H = struct.Struct(e + "H").pack
        self._i = struct.Struct(e + "i").pack
        self._q = struct.Struct(e + "q").pack
        self._f = struct.Struct(e + "f").pack
        self._d = struct.Struct(e + "d").pack

    # payloads
    def s(self, text: str) -> bytes:
        raw = text.encode("utf-8")  # BMP text without NUL: the same bytes as modified UTF-8
        return self._H(len(raw)) + raw

    def array(self, values: np.ndarray, dtype: str) -> bytes:
        return self._i(len(values)) + np.asarray(values).astype(self.e + dtype).tobytes()

    def list(self, elem_id: int, payloads: list[bytes]) -> bytes:
        return bytes((elem_id,)) + self._i(len(payloads)) + b"".join(payloads)

    def compound(self, entries: list[bytes]) -> bytes:
        return b"".join(entries) + b"\x00"

    # named entries
    def named(self, tag_id: int, name: str, payload: bytes) -> bytes:
        return bytes((tag_id,)) + self.s(name) + payload

    def byte(self, name, v): return self.named(BYTE, name, self._b(v))
    def short(self, name, v): return self.named(SHORT, name, self._h(v))
    def int(self, name, v): return self.named(INT, name, self._i(v))
    def long(self, name, v): return self.named(LONG, name, self._q(v))
    def float(self, name, v): return self.named(FLOAT, name, self._f(v))
    def double(self, name, v): return self.named(DOUBLE, name, self._d(v))
    def string(self, name, v): return self.named(STRING, name, self.s(v))
    def barr(self, name, v): return self.named(BYTE_ARRAY, name, self.array(v, "i1"))
    def iarr(self, name, v): return self.named(INT_ARRAY, name, self.array(v, "i4"))
    def larr(self, name, v): return self.named(LONG_ARRAY, name, self.array(v, "i8"))
    def lst(self, name, elem_id, payloads): return self.named(LIST, name, self.list(elem_id, payloads))
    def comp(self, name, entries): return self.named(COMPOUND, name, self.compound(entries))


def parse_size(text: str) -> int:
    """'64KiB', '1MiB', '100MiB', '4096' -> bytes."""
    t = text.strip()
    for suffix, mult in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10),
                         ("G", 1 << 30), ("M", 1 << 20), ("K", 1 << 10)):
        if t.endswith(suffix):
            return int(float(t[: -len(suffix)]) * mult)
    return int(t)


def _seed(shape: str, size: int, seed: int) -> int:
    return zlib.crc32(f"{shape}:{size}:{seed}".encode())


# ---------------------------------------------------------------- chunk-like

def _chunk_unit(w: _Writer, rnd: random.Random, rng: np.random.Generator, scale: float) -> bytes:
    """The payload of one section: palette, packed block states, biomes, light."""
    n_palette = rnd.randint(1, 12)
    palette = []
    for _ in range(n_palette):
        entries = [w.string("Name", rnd.choice(_BLOCKS))]
        if rnd.random() < 0.4:
            entries.append(w.comp("Properties", [
                w.string("facing", rnd.choice(_FACING)),
                w.string("waterlogged", rnd.choice(("true", "false"))),
            ]))
        palette.append(w.compound(entries))
    n_longs = max(1, int(256 * scale))
    n_light = max(1, int(2048 * scale))
    block_states = [w.lst("palette", COMPOUND, palette)]
    if n_palette > 1:
        block_states.append(w.larr("data", rng.integers(-(1 << 63), (1 << 63) - 1, n_longs,
                                                         dtype=np.int64, endpoint=True)))
    biomes = [w.lst("palette", STRING, [w.s(b) for b in rnd.sample(_BIOMES, rnd.randint(1, 3))])]
    if rnd.random() < 0.5:
        biomes.append(w.larr("data", rng.integers(0, 1 << 40, max(1, int(2 * scale)),
                                                  dtype=np.int64)))
    section = [
        w.byte("Y", rnd.randint(-4, 19)),
        w.comp("block_states", block_states),
        w.comp("biomes", biomes),
    ]
    if rnd.random() < 0.8:
        section.append(w.barr("BlockLight", rng.integers(-128, 128, n_light, dtype=np.int8)))
        section.append(w.barr("SkyLight", rng.integers(-128, 128, n_light, dtype=np.int8)))
    return w.compound(section)


def _block_entity(w: _Writer, rnd: random.Random) -> bytes:
    items = []
    for slot in range(rnd.randint(0, 6)):
        items.append(w.compound([
            w.byte("Slot", slot),
            w.string("id", rnd.choice(_ITEMS)),
            w.byte("Count", rnd.randint(1, 64)),
        ]))
    return w.compound([
        w.string("id", rnd.choice(("minecraft:chest", "minecraft:furnace", "minecraft:barrel"))),
        w.int("x", rnd.randint(-30000, 30000)),
        w.int("y", rnd.randint(-64, 320)),
        w.int("z", rnd.randint(-30000, 30000)),
        w.byte("keepPacked", 0),
        w.lst("Items", COMPOUND, items),
    ])


def _chunk(w, rnd, rng, size):
    scale = min(1.0, size / (256 << 10))
    header = [
        w.int("DataVersion", 3465),
        w.int("xPos", rnd.randint(-1000, 1000)),
        w.int("yPos", -4),
        w.int("zPos", rnd.randint(-1000, 1000)),
        w.string("Status", "minecraft:full"),
        w.long("LastUpdate", rnd.randint(0, 1 << 40)),
        w.long("InhabitedTime", rnd.randint(0, 1 << 20)),
        w.comp("Heightmaps", [
            w.larr("MOTION_BLOCKING", rng.integers(0, 1 << 62, max(1, int(37 * scale)), dtype=np.int64)),
            w.larr("WORLD_SURFACE", rng.integers(0, 1 << 62, max(1, int(37 * scale)), dtype=np.int64)),
        ]),
    ]

    def unit():
        sec = _chunk_unit(w, rnd, rng, scale)
        ents = [_block_entity(w, rnd) for _ in range(rnd.choice((0, 0, 1, 2)))]
        return sec, ents

    fixed = sum(map(len, header)) + 64
    sections = _fill(rnd, unit, size - fixed, lambda u: len(u[0]) + sum(map(len, u[1])))
    return w.compound(header + [
        w.lst("sections", COMPOUND, [s for s, _ in sections]),
        w.lst("block_entities", COMPOUND, [e for _, es in sections for e in es]),
    ])


# --------------------------------------------------------------- entity-like

def _entity(w: _Writer, rnd: random.Random) -> bytes:
    entries = [
        w.string("id", rnd.choice(_ENTITIES)),
        w.lst("Pos", DOUBLE, [w._d(rnd.uniform(-3e4, 3e4)) for _ in range(3)]),
        w.lst("Motion", DOUBLE, [w._d(rnd.uniform(-1, 1)) for _ in range(3)]),
        w.lst("Rotation", FLOAT, [w._f(rnd.uniform(0, 360)), w._f(rnd.uniform(-90, 90))]),
        w.iarr("UUID", [rnd.randint(-(1 << 31), (1 << 31) - 1) for _ in range(4)]),
        w.float("Health", float(rnd.randint(1, 20))),
        w.float("FallDistance", 0.0),
        w.short("Air", 300),
        w.short("Fire", -1),
        w.byte("OnGround", rnd.randint(0, 1)),
        w.byte("Invulnerable", 0),
        w.int("PortalCooldown", 0),
        w.lst("Tags", STRING, [w.s(rnd.choice(_WORDS)) for _ in range(rnd.choice((0, 0, 1, 2)))]),
    ]
    if rnd.random() < 0.3:
        entries.append(w.string("CustomName", '{"text":"%s %d"}' % (rnd.choice(_WORDS), rnd.randint(0, 999))))
    if rnd.random() < 0.5:
        entries.append(w.lst("Attributes", COMPOUND, [
            w.compound([w.string("Name", "minecraft:generic.movement_speed"), w.double("Base", 0.23)]),
            w.compound([w.string("Name", "minecraft:generic.max_health"), w.double("Base", 20.0)]),
        ]))
    return w.compound(entries)


def _entities(w, rnd, rng, size):
    header = [w.int("DataVersion", 3465), w.iarr("Position", [rnd.randint(-64, 64), rnd.randint(-64, 64)])]
    fixed = sum(map(len, header)) + 24
    ents = _fill(rnd, lambda: _entity(w, rnd), size - fixed, len)
    return w.compound(header + [w.lst("Entities", COMPOUND, ents)])


# --------------------------------------------------------------- array-heavy

def _arrays(w, rnd, rng, size):
    header = [w.int("DataVersion", 3465), w.string("Kind", "arrays")]
    body = max(0, size - sum(map(len, header)) - 1 - 4 * 20)
    n_long = body // 2 // 8
    n_int = body // 4 // 4
    n_byte = max(0, body - n_long * 8 - n_int * 4)
    return w.compound(header + [
        w.larr("States", rng.integers(-(1 << 63), (1 << 63) - 1, n_long, dtype=np.int64, endpoint=True)),
        w.iarr("Heights", rng.integers(-64, 320, n_int, dtype=np.int32)),
        w.barr("Blocks", rng.integers(-128, 128, n_byte // 2, dtype=np.int8)),
        w.barr("Light", rng.integers(0, 16, n_byte - n_byte // 2, dtype=np.int8)),
    ])


# ------------------------------------------------------------- deep-and-wide

def _value(w: _Writer, rnd: random.Random, rng, depth: int, budget: list[int]) -> tuple[int, bytes]:
    """A random (tag id, payload); containers recurse while depth and budget last."""
    r = rnd.random()
    if depth <= 0 or budget[0] <= 0 or r < 0.45:
        kind = rnd.randrange(9)
        if kind == 0: return BYTE, w._b(rnd.randint(-128, 127))
        if kind == 1: return SHORT, w._h(rnd.randint(-32768, 32767))
        if kind == 2: return INT, w._i(rnd.randint(-(1 << 31), (1 << 31) - 1))
        if kind == 3: return LONG, w._q(rnd.randint(-(1 << 63), (1 << 63) - 1))
        if kind == 4: return FLOAT, w._f(rnd.uniform(-1e6, 1e6))
        if kind == 5: return DOUBLE, w._d(rnd.uniform(-1e12, 1e12))
        if kind == 6: return INT_ARRAY, w.array(rng.integers(-1000, 1000, rnd.randint(0, 8), dtype=np.int32), "i4")
        return STRING, w.s(" ".join(rnd.choice(_WORDS) for _ in range(rnd.randint(1, 4))))
    if r < 0.75:
        n = rnd.randint(1, 6)
        entries = []
        for i in range(n):
            tid, pl = _value(w, rnd, rng, depth - 1, budget)
            entries.append(w.named(tid, f"{rnd.choice(_WORDS)}_{i}", pl))
        budget[0] -= 16 * n
        return COMPOUND, w.compound(entries)
    n = rnd.randint(0, 5)
    if rnd.random() < 0.5:
        # list of compounds / lists: all elements share the first one's type
        elems = []
        elem_id = COMPOUND if rnd.random() < 0.7 else LIST
        for _ in range(n):
            if elem_id == COMPOUND:
                entries = []
                for i in range(rnd.randint(1, 4)):
                    tid, pl = _value(w, rnd, rng, depth - 1, budget)
                    entries.append(w.named(tid, f"k{i}", pl))
                elems.append(w.compound(entries))
            else:
                sub = [w._i(rnd.randint(-99, 99)) for _ in range(rnd.randint(0, 4))]
                elems.append(w.list(INT, sub))
        budget[0] -= 12 * n
        return LIST, w.list(elem_id if n else 0, elems)
    elem = rnd.choice((BYTE, SHORT, INT, DOUBLE, STRING))
    make = {
        BYTE: lambda: w._b(rnd.randint(-128, 127)),
        SHORT: lambda: w._h(rnd.randint(-32768, 32767)),
        INT: lambda: w._i(rnd.randint(-(1 << 31), (1 << 31) - 1)),
        DOUBLE: lambda: w._d(rnd.random()),
        STRING: lambda: w.s(rnd.choice(_WORDS)),
    }[elem]
    return LIST, w.list(elem, [make() for _ in range(n * 2)])


def _deep_unit(w, rnd, rng, unit_size: int) -> bytes:
    # A spine of nested compounds many levels deep, each level wide with random values.
    depth = rnd.randint(8, 24)
    budget = [unit_size]

    def level(d: int) -> bytes:
        entries = []
        for i in range(rnd.randint(2, 5)):
            tid, pl = _value(w, rnd, rng, 3, budget)
            entries.append(w.named(tid, f"{rnd.choice(_WORDS)}{i}", pl))
        if d > 0 and budget[0] > 0:
            entries.append(w.named(COMPOUND, "child", level(d - 1)))
        budget[0] -= 24
        return w.compound(entries)

    return level(depth)


def _deep(w, rnd, rng, size):
    header = [w.string("Kind", "deep"), w.int("Version", 1)]
    unit_size = max(64, min(16 << 10, size // 16))
    fixed = sum(map(len, header)) + 1
    units = _fill(rnd, lambda: _deep_unit(w, rnd, rng, unit_size), size - fixed - 10, lambda u: len(u) + 10)
    return w.compound(header + [w.named(COMPOUND, f"node{i}", u) for i, u in enumerate(units)])


# ------------------------------------------------------------------- driver

def _fill(rnd: random.Random, make, target: int, size_of) -> list:
    """Units until their total size is as close to `target` as one more unit allows."""
    pool: list = []
    out: list = []
    total = 0
    while True:
        if len(pool) < _POOL:
            u = make()
            pool.append(u)
        else:
            u = pool[rnd.randrange(_POOL)]
        n = size_of(u)
        # add the unit only when that lands nearer the target than stopping here
        if out and total + n - target > target - total:
            break
        out.append(u)
        total += n
        if total >= target:
            break
    return out


_BUILDERS = {"chunk": _chunk, "entity": _entities, "array": _arrays, "deep": _deep}


def generate(shape: str, size: int, *, seed: int = 0, little_endian: bool = False) -> bytes:
    """Uncompressed NBT bytes (root: a compound named "") of about `size` bytes.

    The same (shape, size, seed) gives the same document; `little_endian`
    changes only the byte order of the encoding, not the content.
    """
    if shape not in _BUILDERS:
        raise ValueError(f"unknown shape {shape!r}; expected one of {', '.join(SHAPES)}")
    if size < 1:
        raise ValueError("size must be positive")
    s = _seed(shape, size, seed)
    rnd = random.Random(s)
    rng = np.random.default_rng(s)
    w = _Writer(little_endian)
    payload = _BUILDERS[shape](w, rnd, rng, size - 3)
    return bytes((COMPOUND,)) + w.s("") + payload


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("shape", choices=SHAPES)
    ap.add_argument("size", type=parse_size, help="e.g. 1KiB, 64KiB, 1MiB, 16MiB")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--little", action="store_true", help="little-endian encoding")
    ap.add_argument("--gzip", action="store_true", help="gzip the output")
    a = ap.parse_args(argv)
    data = generate(a.shape, a.size, seed=a.seed, little_endian=a.little)
    if a.gzip:
        data = gzip.compress(data, compresslevel=6, mtime=0)
    with open(a.output, "wb") as f:
        f.write(data)
    print(f"{a.output}: {len(data)} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
