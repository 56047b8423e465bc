"""Writes the seed corpora of the fuzz harnesses.

Seeds come from the shared corpus of real files (raw, gzip as found,
decompressed, region chunks unpacked; SNBT texts) when it is present, and from
generated trees printed and saved in both byte orders. The NBT files stay out
of the repository: the seeds are written under the given output folder.
Usage: python fuzz/make_corpus.py OUT_DIR [--data DIR] [--max-len N]
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import os
import random
import zlib
from pathlib import Path

import numpy as np

import quorin_nbt as nbt

HERE = Path(__file__).resolve().parent


def default_data_dir() -> Path:
    """$QNBT_DATA_DIR, else the nearest ancestor's shared/data."""
    if "QNBT_DATA_DIR" in os.environ:
        return Path(os.environ["QNBT_DATA_DIR"])
    for ancestor in HERE.parents:
        if (ancestor / "shared" / "data").is_dir():
            return ancestor / "shared" / "data"
    return HERE.parents[1] / "shared" / "data"


# Selector bytes (see each harness's docstring).
LOAD_RAW_BE, LOAD_RAW_LE, LOAD_GZ_BE, LOAD_GZ_LE = 0x00, 0x02, 0x01, 0x03
RT_BIN_BE, RT_BIN_LE, RT_SNBT = 0x00, 0x02, 0x01
WALK_NAMED, WALK_NAMED_TO_VARINT = 0x01, 0x03
VIEW_JAVA, VIEW_BEDROCK = 0x00, 0x01

SNBT_SNIPPETS = [
    "{}", "[]", "[B;]", "[I;]", "[L;]", "[B; 1b, -2B]", "[I; 1, 2]", "[L; 5l, -9l]",
    "{a:1b,b:2s,c:3,d:4l,e:5.0f,f:6.0,g:7d,h:\"x\",i:true}", "[[1b],[2b]]", "[{}, {a:[]}]",
    "{'a\"b': 'it''s', \"c\\\\\": \"\\\"q\\\"\"}", "1e3", "1e3f", ".5", "5.", "-0.0d",
    "{\"\u00e9\u4e2d\U0001F600\": \"\U0001F600\"}", "[\"\\\\\", '\\\\']", "TRUE", "False",
    "2147483647", "-2147483648", "9223372036854775807l", "127b", "32767s", "3.4e38f",
    "{a:{b:{c:{d:[[[[]]]]}}}}", "[1b, 2]", "{a 1}", "{a", "[B; 1]", "[I; 1b]",
]
# Texts of the game's 1.21.5 grammar, for the harness's mode byte (SNBT_CURRENT).
SNBT_CURRENT_SNIPPETS = [
    "0x1Fub", "0b101", "255ub", "-1sb", "4294967295ui", "18446744073709551615ul", "1_000", "1e3", "07.5",
    "'\\x41\\u00e9\\U0001F600\\N{SNOWMAN}\\s\\t'", "[1, 'a', {b: 2}, [3]]", "[B; 1, 2b, 0xFF]",
    "[I; 1b, 2s, 3]", "[L; 2147483648, 1i]", "bool(2.5)", "uuid('3d569d3a-93ef-44a0-9f1c-f69db9d37a56')",
    "{1:1, -x:'\\\"', a:1,}", "256 s s", "[I ;1, 2]", "tRuE",
]
SNBT_CURRENT = 1  # the first byte that selects the 1.21.5 grammar in fuzz_snbt


def printable_current(tree) -> bool:
    """Whether `tree` has text in the 1.21.5 grammar (no empty key, no NaN or infinity)."""
    try:
        tree.to_snbt(syntax="1.21.5")
    except ValueError:
        return False
    return True


def decompressed_forms(raw: bytes):
    """The raw data, then what it unwraps to: gzip, zlib, or region chunks."""
    yield raw
    if raw[:2] == b"\x1f\x8b":
        try:
            yield gzip.decompress(raw)
        except (OSError, EOFError, zlib.error):
            pass
    elif raw[:1] == b"\x78":
        try:
            yield zlib.decompress(raw)
        except zlib.error:
            pass


def region_chunks(raw: bytes, limit: int = 8):
    """Up to `limit` decompressed chunk payloads of a region file."""
    found = 0
    for i in range(1024):
        entry = raw[4 * i : 4 * i + 4]
        if len(entry) < 4 or entry == b"\0\0\0\0":
            continue
        start = int.from_bytes(entry[:3], "big") * 4096
        head = raw[start : start + 5]
        if len(head) < 5:
            continue
        length, kind = int.from_bytes(head[:4], "big"), head[4]
        body = raw[start + 5 : start + 4 + length]
        try:
            data = {1: gzip.decompress, 2: zlib.decompress, 3: bytes}[kind](body)
        except (KeyError, OSError, EOFError, zlib.error):
            continue
        yield data
        found += 1
        if found >= limit:
            return


def generated_tree(rng: random.Random, depth: int = 0):
    """A random tree over all twelve tag types."""
    kinds = list(range(1, 13)) if depth < 4 else list(range(1, 9)) + [11, 12]
    kind = rng.choice(kinds)
    if kind == 1:
        return nbt.ByteTag(rng.randint(-128, 127))
    if kind == 2:
        return nbt.ShortTag(rng.randint(-(2**15), 2**15 - 1))
    if kind == 3:
        return nbt.IntTag(rng.randint(-(2**31), 2**31 - 1))
    if kind == 4:
        return nbt.LongTag(rng.randint(-(2**63), 2**63 - 1))
    if kind == 5:
        return nbt.FloatTag(rng.choice((0.0, -0.0, 1.5, 3.4e38, 1e-45, rng.uniform(-1e6, 1e6))))
    if kind == 6:
        return nbt.DoubleTag(rng.choice((0.0, -0.0, 0.1, 1.7976931348623157e308, 5e-324)))
    if kind == 7:
        return nbt.ByteArrayTag(np.array([rng.randint(-128, 127) for _ in range(rng.randint(0, 6))],
                                         dtype=np.int8))
    if kind == 8:
        return nbt.StringTag(random_text(rng))
    if kind == 11:
        return nbt.IntArrayTag([rng.randint(-(2**31), 2**31 - 1) for _ in range(rng.randint(0, 4))])
    if kind == 12:
        return nbt.LongArrayTag([rng.randint(-(2**63), 2**63 - 1) for _ in range(rng.randint(0, 3))])
    if kind == 9:
        first = generated_tree(rng, depth + 1)
        items = [first]
        for _ in range(rng.randint(0, 3)):
            t = generated_tree(rng, depth + 1)
            if type(t) is type(first):
                items.append(t)
        return nbt.ListTag(items)
    c = nbt.CompoundTag()
    for _ in range(rng.randint(0, 4)):
        c[random_text(rng)] = generated_tree(rng, depth + 1)
    return c


def random_text(rng: random.Random) -> str:
    alphabet = "abcXYZ019_-+. \"'\\:,{}[]\0\n\u00e9\u4e2d\U0001F600"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))


class Writer:
    def __init__(self, out: Path, max_len: int):
        self.out, self.max_len = out, max_len

    def add(self, harness: str, selector: int | None, data: bytes) -> None:
        blob = (bytes([selector]) if selector is not None else b"") + data
        if len(blob) > self.max_len:
            return
        folder = self.out / harness
        folder.mkdir(parents=True, exist_ok=True)
        (folder / hashlib.sha1(blob).hexdigest()).write_bytes(blob)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("out", type=Path)
    ap.add_argument("--data", type=Path, default=default_data_dir())
    ap.add_argument("--max-len", type=int, default=32768)
    args = ap.parse_args()
    w = Writer(args.out, args.max_len)

    if args.data.is_dir():
        manifest = {}
        mf = args.data / "MANIFEST.tsv"
        if mf.is_file():
            for line in mf.read_text(encoding="utf-8").splitlines()[1:]:
                cols = line.split("\t")
                if len(cols) > 7:
                    manifest[cols[0]] = cols[7]
        for f in sorted(args.data.iterdir()):
            if f.suffix in (".md", ".tsv") or not f.is_file():
                continue
            raw = f.read_bytes()
            if f.suffix == ".snbt":
                text = raw.decode("utf-8", "replace").encode("utf-8")
                w.add("snbt", None, text)
                w.add("roundtrip", RT_SNBT, text)
                continue
            little = manifest.get(f.name, "").startswith("little")
            region = f.suffix in (".mca", ".mcr")
            forms = list(region_chunks(raw) if region else decompressed_forms(raw))
            for i, data in enumerate(forms):
                if i == 0 and raw[:2] == b"\x1f\x8b":
                    w.add("load", LOAD_GZ_LE if little else LOAD_GZ_BE, data)
                    continue
                w.add("load", LOAD_RAW_LE if little else LOAD_RAW_BE, data)
                w.add("roundtrip", RT_BIN_LE if little else RT_BIN_BE, data)
                w.add("walk", WALK_NAMED_TO_VARINT if little else WALK_NAMED, data)
                w.add("view", VIEW_BEDROCK if little else VIEW_JAVA, data)
                if "Bedrock header" in manifest.get(f.name, ""):
                    w.add("load", LOAD_RAW_LE, data[8:])
                    w.add("roundtrip", RT_BIN_LE, data[8:])
                    w.add("walk", WALK_NAMED_TO_VARINT, data[8:])

    rng = random.Random(20240601)
    for _ in range(40):
        tree = generated_tree(rng)
        named = nbt.NamedTag(tree, random_text(rng))
        for little, sel in ((False, LOAD_RAW_BE), (True, LOAD_RAW_LE)):
            data = named.to_nbt(compressed=False, little_endian=little)
            w.add("load", sel, data)
            w.add("roundtrip", RT_BIN_LE if little else RT_BIN_BE, data)
            w.add("walk", WALK_NAMED_TO_VARINT if little else WALK_NAMED, data)
            w.add("view", VIEW_BEDROCK if little else VIEW_JAVA, data)
        w.add("load", LOAD_GZ_BE, named.to_nbt(compressed=True))
        for text in (tree.to_snbt(), tree.to_snbt(indent=2)):
            w.add("snbt", None, text.encode("utf-8", "surrogatepass"))
            w.add("roundtrip", RT_SNBT, text.encode("utf-8", "surrogatepass"))
        text = tree.to_snbt(syntax="1.21.5") if printable_current(tree) else None
        if text is not None:
            w.add("snbt", SNBT_CURRENT, text.encode("utf-8", "surrogatepass"))
    for text in SNBT_CURRENT_SNIPPETS:
        w.add("snbt", SNBT_CURRENT, text.encode("utf-8"))
    for text in SNBT_SNIPPETS:
        w.add("snbt", None, text.encode("utf-8"))
        w.add("roundtrip", RT_SNBT, text.encode("utf-8"))
    for h in ("load", "snbt", "roundtrip", "walk", "view"):
        n = len(list((args.out / h).iterdir())) if (args.out / h).is_dir() else 0
        print(f"{h}: {n} seeds in {args.out / h}")


if __name__ == "__main__":
    main()
