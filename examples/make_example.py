"""Writes example.nbt, the small world-info document the README's first command shows.

Run it again after changing it; the output is deterministic (gzip with mtime 0).
"""

from __future__ import annotations

from pathlib import Path

from quorin_nbt import (
    ByteTag,
    CompoundTag,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    NamedTag,
    ShortTag,
    StringTag,
)


def build() -> NamedTag:
    player = CompoundTag(
        {
            "Name": StringTag("Steve"),
            "Health": FloatTag(20.0),
            "Pos": ListTag.create([DoubleTag(128.5), DoubleTag(64.0), DoubleTag(-42.25)], 6),
            "Inventory": ListTag.create(
                [
                    CompoundTag({"id": StringTag("minecraft:diamond_pickaxe"), "Count": ByteTag(1), "Slot": ByteTag(0)}),
                    CompoundTag({"id": StringTag("minecraft:torch"), "Count": ByteTag(64), "Slot": ByteTag(1)}),
                ],
                10,
            ),
            "UUID": IntArrayTag([1234, -5678, 9012, -3456]),
        }
    )
    data = CompoundTag(
        {
            "LevelName": StringTag("Example world \u2014 caf\u00e9"),
            "DataVersion": IntTag(3465),
            "RandomSeed": LongTag(-4172144997902289642),
            "GameType": IntTag(0),
            "Difficulty": ByteTag(2),
            "SpawnY": ShortTag(64),
            "Heightmap": LongArrayTag([0x0102030405060708, -1, 0]),
            "Player": player,
        }
    )
    return NamedTag(CompoundTag({"Data": data}), "")


if __name__ == "__main__":
    out = Path(__file__).with_name("example.nbt")
    build().save_to(str(out))
    print(f"wrote {out}")
