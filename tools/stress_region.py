"""Stress run for region-file writes: writers killed at random moments, and two at once.

Each kill round starts a child that rewrites chunks of one region file (small ones in
the file, big ones in c.X.Z.mcc files, in random compressions) and kills it with
SIGKILL after a random delay; then every chunk must hold its old or its new data and
check() must be clean. Each concurrent round runs two children writing different chunks
of one file at once; then every chunk must hold its last data. Prints the figures and
exits 1 if anything was lost.

Usage: python tools/stress_region.py [--seconds N] [--dir DIR]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from quorin_nbt.region import RegionFile

SECTOR = 4096
COORDS = [(x, z) for z in range(4) for x in range(8)]  # 32 chunks
BIG = {(1, 0), (6, 2)}  # stored in .mcc files
COMPRESSIONS = ["zlib", "gzip", "none"]


def chunk(x: int, z: int, version: int) -> bytes:
    """The NBT bytes of chunk (x, z) at a version: a tag naming both, then seeded noise."""
    rng = random.Random(f"{x},{z},{version}")
    size = 300 * SECTOR + rng.randrange(SECTOR) if (x, z) in BIG else rng.randrange(6 * SECTOR)
    payload = f"{x},{z},{version};".encode() + rng.randbytes(size)
    return b"\x0a\x00\x00\x07\x00\x01b" + struct.pack(">i", len(payload)) + payload + b"\x00"


def version_of(x: int, z: int, data: bytes) -> int | None:
    """The version whose exact bytes data is, or None."""
    try:
        tag = data[11 : data.index(b";", 11)].decode()
        cx, cz, version = map(int, tag.split(","))
    except ValueError:
        return None
    return version if (cx, cz) == (x, z) and chunk(x, z, version) == data else None


def write_versions(path: str, coords: list[tuple[int, int]], version: int, seed: int,
                   announce: bool = False) -> None:
    """Child: writes the given version of each chunk, in random order and compression."""
    rng = random.Random(seed)
    rng.shuffle(coords)
    with RegionFile(path, "r+") as region:
        if announce:
            print("ready", flush=True)
        for x, z in coords:
            region.write_chunk(x, z, chunk(x, z, version), compression=rng.choice(COMPRESSIONS),
                               timestamp=version)


def child(path: str, coords: list[tuple[int, int]], version: int, seed: int) -> subprocess.Popen[bytes]:
    coords_text = ";".join(f"{x},{z}" for x, z in coords)
    return subprocess.Popen([sys.executable, __file__, "--child", path, coords_text, str(version), str(seed)],
                            stdout=subprocess.PIPE)


def audit(path: str, allowed: dict[tuple[int, int], set[int]]) -> tuple[dict[tuple[int, int], int], list[str]]:
    """The version each chunk holds, and what is wrong (each entry one loss)."""
    losses = []
    found = {}
    with RegionFile(path) as region:
        for _x, _z, err in region.check():
            losses.append(f"check: {err}")
        for (x, z), versions in allowed.items():
            try:
                data = region.read_chunk(x, z)
            except Exception as exc:  # noqa: BLE001 - every failure is a loss to report
                losses.append(f"chunk ({x}, {z}): {exc!r}")
                continue
            version = version_of(x, z, data)
            if version not in versions:
                losses.append(f"chunk ({x}, {z}): holds version {version}, expected {versions}")
            else:
                found[(x, z)] = version
    with open(path, "rb") as f:
        locs = struct.unpack(">1024I", f.read(SECTOR))
    used = [s for loc in locs if loc for s in range(loc >> 8, (loc >> 8) + (loc & 0xFF))]
    if len(used) != len(set(used)):
        losses.append("entries share sectors")
    return found, losses


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--dir", help="where to work (default: a temporary folder)")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        path, coords_text, version, seed = args.child
        coords = [tuple(map(int, c.split(","))) for c in coords_text.split(";")]
        write_versions(path, coords, int(version), int(seed), True)  # type: ignore[arg-type]
        return 0

    work = tempfile.mkdtemp(prefix="stress-region-", dir=args.dir)
    path = os.path.join(work, "r.0.0.mca")
    write_versions(path if os.path.exists(path) else _create(path), list(COORDS), 0, 0)
    current = {c: 0 for c in COORDS}
    rng = random.Random()
    kills = concurrent = losses = partial = 0
    end = time.monotonic() + args.seconds
    version = 0
    while time.monotonic() < end:
        version += 1
        if version % 5:
            proc = child(path, list(COORDS), version, rng.randrange(1 << 30))
            assert proc.stdout is not None and proc.stdout.readline() == b"ready\n"
            time.sleep(rng.uniform(0, 0.25))  # a full pass takes about that long
            proc.send_signal(signal.SIGKILL)
            proc.communicate()
            allowed = {c: {current[c], version} for c in COORDS}
            kills += 1
        else:
            half = [COORDS[i::2] for i in (0, 1)]
            procs = [child(path, half[i], version, rng.randrange(1 << 30)) for i in (0, 1)]
            if any(p.communicate()[1] or p.returncode for p in procs):
                print("a concurrent writer failed", file=sys.stderr)
                losses += 1
            allowed = {c: {version} for c in COORDS}
            concurrent += 1
        found, problems = audit(path, allowed)
        if len(set(found.values())) > 1:
            partial += 1  # killed in the middle: some chunks new, some old
        for problem in problems:
            print(f"round {version}: {problem}", file=sys.stderr)
        losses += len(problems)
        current.update(found)
        # A chunk found broken is rewritten, so later rounds judge the rest.
        if problems:
            write_versions(path, list(COORDS), version, 0)
            current = {c: version for c in COORDS}
    leftovers = [n for n in os.listdir(work) if n.endswith(".tmp")]
    size = os.path.getsize(path)
    print(f"{kills} killed writers ({partial} mid-way), {concurrent} concurrent rounds, {version} rounds in "
          f"{args.seconds:.0f} s; file {size // SECTOR} sectors; {len(leftovers)} temporary "
          f"file(s) left by the last kill; losses: {losses}")
    if not args.dir:
        shutil.rmtree(work)
    return 1 if losses else 0


def _create(path: str) -> str:
    RegionFile.create(path).close()
    return path


if __name__ == "__main__":
    sys.exit(main())
