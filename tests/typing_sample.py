"""A typical user script; tests/test_typing.py checks it with mypy --strict.

It loads a world file, edits it through the typed accessors, saves it, prints and
parses SNBT and works on array tags as numpy arrays.
"""

from __future__ import annotations

import io
import sys

import numpy as np
import numpy.typing as npt

import quorin_nbt as nbt


def rename_world(path: str, new_name: str) -> nbt.NamedTag:
    doc = nbt.load(path)
    data = doc.compound.get_compound("Data")
    data["LevelName"] = nbt.StringTag(new_name)
    old: str = data.get_string("LevelName").py_str
    version = data.setdefault_int("Version", nbt.IntTag(19133))
    print(old, version.py_int + 1, doc.name.upper())
    difficulty = data.get_byte("Difficulty", nbt.ByteTag(2))
    if difficulty.py_int > 2:
        data["Difficulty"] = nbt.ByteTag(2)
    spawn = data.setdefault_list("Pos")
    for element in spawn:
        if isinstance(element, nbt.DoubleTag):
            print(element.py_float * 2.0)
    spawn.append(nbt.DoubleTag(64.5))
    doc.save_to(path, compressed=True, little_endian=False)
    return doc


def heights(doc: nbt.NamedTag) -> npt.NDArray[np.int64]:
    tag = doc.compound.get_compound("Data").setdefault_long_array("Heights")
    values = tag.np_array
    values[0] = 7  # edits the tag itself
    first: np.int64 = tag[0]
    print(first, len(tag), np.asarray(tag).sum())
    blocks = nbt.ByteArrayTag(b"\x00\x01\xff")
    ints = nbt.IntArrayTag(np.arange(4, dtype=np.int32))
    print(blocks.np_array.dtype, ints.np_array[1:].tolist())
    return values


def snbt_round_trip(doc: nbt.NamedTag) -> bool:
    text = doc.to_snbt(indent=2)
    compact: str = doc.compound.to_snbt()
    back = nbt.from_snbt(text)
    if not isinstance(back, nbt.CompoundTag):
        raise TypeError(f"expected a compound, got {type(back).__name__}")
    for key, child in back.items():
        print(key, child.tag_id, child.to_snbt())
    return back == doc.tag and nbt.from_snbt(compact) == back


def several(raw: bytes) -> list[nbt.NamedTag]:
    ctx = nbt.ReadContext()
    one = nbt.load(raw, compressed=False, read_context=ctx)
    print(one.name, ctx.offset)
    stream = io.BytesIO(raw + raw)
    return nbt.load_array(stream, count=-1, compressed=False)


def build() -> nbt.NamedTag:
    root = nbt.CompoundTag(
        {
            "name": nbt.StringTag("x"),
            "items": nbt.ListTag.create([nbt.IntTag(1), nbt.IntTag(2)], nbt.ID_INT),
            "pos": nbt.ListTag([nbt.FloatTag(1.5)]),
        }
    )
    root.update(extra=nbt.LongTag(5))
    raw = nbt.NamedTag(root, "root").to_nbt(compressed=False, little_endian=True)
    try:
        nbt.load(raw, little_endian=False)
    except nbt.NBTLoadError as e:
        print("wrong byte order:", e)
    try:
        nbt.from_snbt("{a:")
    except nbt.SNBTParseError as e:
        print(e.index)
    return nbt.NamedTag(root, "root")


def block_counts(section: nbt.CompoundTag) -> dict[str, int]:
    states = section.get_compound("block_states")
    indexes: npt.NDArray[np.uint32] = nbt.unpack_palette(states)
    names = [entry["Name"].py_str for entry in states.get_list("palette")]  # type: ignore[index]
    counts = np.bincount(indexes, minlength=len(names))
    rebuilt = nbt.pack_palette(states.get_list("palette"), indexes)
    legacy = nbt.unpack_bits(nbt.pack_bits([1, 2, 3], 5, spanning=True), 5, 3, spanning=True)
    print(rebuilt == states, legacy.tolist(), nbt.palette_bits(len(names), min_bits=1))
    return dict(zip(names, counts.tolist()))


def tree_walks(doc: nbt.NamedTag, other: nbt.NamedTag) -> list[str]:
    """walk, find_all with a class (typed by it) and with a callable, and diff."""
    lines = [f"{path}: {tag.to_snbt()}" for path, tag in nbt.walk(doc)]
    strings: list[tuple[nbt.Path, nbt.StringTag]] = nbt.find_all(doc, nbt.StringTag)
    lines += [path_and_tag[1].py_str for path_and_tag in strings]
    lines += [str(path) for path, _ in nbt.find_all(doc.tag, lambda tag: isinstance(tag, nbt.IntTag))]
    for d in nbt.diff(doc, other):
        if d.kind == "changed" and d.old is not None and d.new is not None:
            lines.append(f"~ {d.path}: {d.old.to_snbt()} -> {d.new.to_snbt()}")
    return lines


if __name__ == "__main__":
    doc = rename_world(sys.argv[1], "New name")
    print(heights(doc), snbt_round_trip(doc), several(build().to_nbt(compressed=False)))
