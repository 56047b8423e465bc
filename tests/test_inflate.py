"""Chunks read and inflated in batches without the interpreter lock: the same bytes as
RegionFile.read_chunk for every clean chunk, None (read alone, with its exact error) for
everything else."""

from __future__ import annotations

import pytest
from conftest import DATA_DIR, chunk_tag

from quorin_nbt import NamedTag
from quorin_nbt.region import RegionFile

inflate = pytest.importorskip("quorin_nbt._inflate")
if not hasattr(inflate, "inflate_chunks"):
    pytest.skip("built without zlib: the walks read chunk by chunk", allow_module_level=True)

REGION_FILES = ["go-mc__region_r.0.0.mca", "cNBT__hell.mcr", "twoolieNBT__regiontest.mca", "cNBT__issue_18.mca"]


def batch_matches_read_chunk(region: RegionFile) -> int:
    """Checks every chunk; returns how many the batch left to read_chunk."""
    coords = region.chunks()
    left = 0
    for (x, z), data in zip(coords, region._inflate_batch(coords, 1 << 30)):
        if data is None:
            left += 1
            continue
        assert data == region.read_chunk(x, z), (x, z)
    return left


@pytest.mark.parametrize("name", REGION_FILES)
def test_corpus_chunks_inflate_to_what_read_chunk_gives(name):
    if not DATA_DIR.is_dir():
        pytest.skip(f"shared data corpus not available at {DATA_DIR}")
    with RegionFile(DATA_DIR / name) as region:
        batch_matches_read_chunk(region)


def test_every_compression_and_every_fault(tmp_path):
    path = tmp_path / "r.0.0.mca"
    with RegionFile.create(path) as region:
        for x, compression in enumerate(["zlib", "gzip", "none", "lz4"]):
            region.save_chunk(x, 0, NamedTag(chunk_tag(x, 0), ""), compression)
        region.save_chunk(5, 0, NamedTag(chunk_tag(5, 0), ""))
    with open(path, "r+b") as f:  # chunk (5, 0): a length past its sector
        sector = int.from_bytes(f.read(4 * 6)[20:23], "big")
        f.seek(sector * 4096)
        f.write((9000).to_bytes(4, "big"))
    with RegionFile(path) as region:
        result = region._inflate_batch([(0, 0), (1, 0), (2, 0), (3, 0), (5, 0), (9, 9)], 1 << 30)
        assert [data is not None for data in result] == [True, True, True, False, False, False]
        assert batch_matches_read_chunk(region) == 2


def test_the_limit_and_the_budget_leave_chunks_to_the_ordinary_read(tmp_path):
    path = tmp_path / "r.0.0.mca"
    with RegionFile.create(path) as region:
        for x in range(4):
            region.save_chunk(x, 0, NamedTag(chunk_tag(x, 0), ""))
    size = len(NamedTag(chunk_tag(0, 0), "").to_nbt(compressed=False))
    coords = [(x, 0) for x in range(4)]
    with RegionFile(path, max_decompressed_size=size - 1) as region:
        assert region._inflate_batch(coords, 1 << 30) == [None] * 4
    with RegionFile(path) as region:
        assert [d is not None for d in region._inflate_batch(coords, size)] == [True, True, False, False]


@pytest.mark.parametrize(
    "args, error",
    [
        ((-1, [], 0, 0), ValueError),
        ((0, (), 0, 0), TypeError),
        ((0, [(0,)], 0, 0), TypeError),
        ((0, [(0, 256 * 4096)], 0, 0), ValueError),
        ((0, [(-1, 4096)], 0, 0), ValueError),
        ((0, [], -1, 0), ValueError),
        ((0, []), TypeError),
    ],
)
def test_bad_arguments_raise(args, error):
    with pytest.raises(error, match="inflate_chunks"):
        inflate.inflate_chunks(*args)
