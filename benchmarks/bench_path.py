"""Paths against the same access written by hand, on one tree: each row times a path's
get (or set) and the plain indexing and loops that do the same, and prints both rates
and their ratio (best of repeated runs).

Usage: python benchmarks/bench_path.py [--seconds 0.5]
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable

import quorin_nbt as nbt
from quorin_nbt import ByteTag, CompoundTag, IntTag, ListTag, Path, StringTag


def player(items: int) -> CompoundTag:
    inventory = ListTag(
        [
            CompoundTag(Slot=ByteTag(i % 36), id=StringTag(f"minecraft:item{i % 7}"), Count=ByteTag(1 + i % 60))
            for i in range(items)
        ]
    )
    return CompoundTag(Data=CompoundTag(Player=CompoundTag(Inventory=inventory, Health=IntTag(20))))


def rate(fn: Callable[[], object], seconds: float) -> float:
    """Calls per second, the best of five runs of about `seconds` / 5 each."""
    best = 0.0
    calls = 1
    while True:  # a batch that takes at least a millisecond
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - start > 1e-3:
            break
        calls *= 2
    for _ in range(5):
        start, done = time.perf_counter(), 0
        while time.perf_counter() - start < seconds / 5:
            for _ in range(calls):
                fn()
            done += calls
        best = max(best, done / (time.perf_counter() - start))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=0.5)
    args = parser.parse_args()
    tree = player(200)
    inventory = tree["Data"]["Player"]["Inventory"]
    one = Path("Data.Player.Inventory[3].id")
    every = Path("Data.Player.Inventory[].Count")
    matching = Path("Data.Player.Inventory[{Slot:3b}].id")
    want = ByteTag(3)

    def hand_matching() -> list[object]:
        return [item["id"] for item in inventory if "Slot" in item and type(item["Slot"]) is ByteTag and item["Slot"] == want]

    rows = [
        ("get one key path (parsed Path)", lambda: one.get(tree), lambda: [tree["Data"]["Player"]["Inventory"][3]["id"]]),
        ("get one key path (text, find)", lambda: tree.find("Data.Player.Inventory[3].id"),
         lambda: [tree["Data"]["Player"]["Inventory"][3]["id"]]),
        ("get [] over 200 items", lambda: every.get(tree),
         lambda: [item["Count"] for item in tree["Data"]["Player"]["Inventory"]]),
        ("get [{Slot:3b}] over 200 items", lambda: matching.get(tree), hand_matching),
        ("set one key", lambda: one.set(tree, StringTag("x")),
         lambda: tree["Data"]["Player"]["Inventory"][3].__setitem__("id", StringTag("x"))),
    ]
    print(f"quorin_nbt {nbt.__version__}: calls per second, path vs by hand (same run)")
    for label, by_path, by_hand in rows:
        path_rate, hand_rate = rate(by_path, args.seconds), rate(by_hand, args.seconds)
        print(f"{label:34} path {path_rate:12,.0f}/s  hand {hand_rate:12,.0f}/s  path/hand {path_rate / hand_rate:.2f}")


if __name__ == "__main__":
    main()
