"""How long a big gzip load keeps other threads waiting for the interpreter lock.

A second thread ticks in a pure-Python loop and records the longest gap between two
ticks while the main thread runs one operation on a large gzip document: quorin_nbt's
`safe_gunzip`, `gzip.decompress` (the standard library releases the lock while it
inflates) and a whole `load`. Each operation is also timed alone, so the cost of
releasing and re-taking the lock shows next to the stall it removes.

    python benchmarks/gil_stall.py [--shape chunk] [--size 256MiB] [--repeat 5] [--file F]

`--file` takes an existing gzip file instead of a generated document.
"""

from __future__ import annotations

import argparse
import gzip
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import quorin_nbt  # noqa: E402
from generate import SHAPES, generate, parse_size  # noqa: E402


class Ticker:
    """A thread that runs Python code all the time and notes its longest pause."""

    def __init__(self) -> None:
        self.gaps: list[tuple[float, float]] = []  # (start, end) of every pause over 0.5 ms
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self) -> None:
        last = time.perf_counter()
        while not self.stop:
            now = time.perf_counter()
            if now - last > 5e-4:
                self.gaps.append((last, now))
            last = now

    def __enter__(self) -> Ticker:
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop = True
        self.thread.join()

    def stall_of(self, fn) -> float:
        time.sleep(0.02)  # let the ticker hold the lock again before the call starts
        self.gaps.clear()
        t0 = time.perf_counter()
        result = fn()
        t1 = time.perf_counter()
        time.sleep(0.02)  # the ticker notes the pause that ends after the call
        stall = max((end - start for start, end in self.gaps if end > t0 and start < t1), default=0.0)
        del result  # freeing a big result holds the lock too, but that is not the call's doing
        return stall


def best_time(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shape", choices=SHAPES, default="entity")
    ap.add_argument("--size", type=parse_size, default=parse_size("256MiB"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--file", help="an existing gzip file to use instead")
    ap.add_argument("--no-load", action="store_true", help="skip the whole-load rows")
    a = ap.parse_args(argv)

    if a.file:
        data = Path(a.file).read_bytes()
        what = a.file
    else:
        data = gzip.compress(generate(a.shape, a.size), compresslevel=6, mtime=0)
        what = f"generated {a.shape} document"
    plain = gzip.decompress(data)
    assert quorin_nbt.safe_gunzip(data) == plain

    ops = {
        "quorin_nbt.safe_gunzip": lambda: quorin_nbt.safe_gunzip(data),
        "gzip.decompress": lambda: gzip.decompress(data),
    }
    if not a.no_load:
        ops["quorin_nbt.load"] = lambda: quorin_nbt.load(data)

    print(f"{what}: {len(data) / 2**20:.1f} MiB gzip, {len(plain) / 2**20:.1f} MiB inflated; "
          f"Python {sys.version.split()[0]}, switch interval {sys.getswitchinterval() * 1e3:g} ms")
    print()
    print("| operation | time alone | longest stall of a ticking thread |")
    print("|---|---:|---:|")
    alone = {name: best_time(fn, a.repeat) for name, fn in ops.items()}
    with Ticker() as ticker:
        stalls = {name: max(ticker.stall_of(fn) for _ in range(a.repeat)) for name, fn in ops.items()}
    for name in ops:
        print(f"| {name} | {alone[name] * 1e3:.0f} ms | {stalls[name] * 1e3:.1f} ms |")
    ratio = alone["quorin_nbt.safe_gunzip"] / alone["gzip.decompress"]
    print()
    print(f"safe_gunzip takes {ratio:.2f}x the time of gzip.decompress")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
