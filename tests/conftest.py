"""Shared fixtures: byte orders, the real-file corpus, and runs under another __major__."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest



def _find_data_dir() -> Path:
    """The corpus folder: $QNBT_DATA_DIR, else the nearest ancestor's shared/data."""
    if "QNBT_DATA_DIR" in os.environ:
        return Path(os.environ["QNBT_DATA_DIR"])
    here = Path(__file__).resolve()
    for ancestor in here.parents[1:]:
        candidate = ancestor / "shared" / "data"
        if candidate.is_dir():
            return candidate
    return here.parents[2] / "shared" / "data"


DATA_DIR = _find_data_dir()

# Puts a stand-in package module with another __major__ into sys.modules, so the
# submodules are imported from the real package folder under that value.
STAND_IN_ROOT = """
import importlib.util, sys, types
_spec = importlib.util.find_spec("quorin_nbt")
_pkg = types.ModuleType("quorin_nbt")
_pkg.__path__ = list(_spec.submodule_search_locations)
_pkg.__major__ = {major}
_pkg.__version__ = "{major}.0.0"
sys.modules["quorin_nbt"] = _pkg
"""


@pytest.fixture(params=[False, True], ids=["big-endian", "little-endian"])
def little_endian(request):
    return request.param


@pytest.fixture
def data_dir():
    if not DATA_DIR.is_dir():
        pytest.skip("shared data corpus not available")
    return DATA_DIR


def run_under_major(code: str, major: int = 3) -> str:
    """Runs `code` in a fresh interpreter whose quorin_nbt root has `__major__ = major`.

    Returns stdout; fails the test with stderr when the child exits non-zero.
    """
    script = STAND_IN_ROOT.format(major=major) + textwrap.dedent(code)
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if proc.returncode != 0:
        pytest.fail(f"child failed ({proc.returncode}):\n{proc.stderr}")
    return proc.stdout


def run_fresh(code: str) -> str:
    """Runs `code` in a fresh interpreter with the real package; returns stdout."""
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if proc.returncode != 0:
        pytest.fail(f"child failed ({proc.returncode}):\n{proc.stderr}")
    return proc.stdout


# A small region file for the commands that read and change one. The package is imported
# inside the functions: this module is loaded before any test decides how to import it.


def chunk_tag(x: int, z: int):
    from quorin_nbt import CompoundTag, from_snbt

    tag = from_snbt(f'{{xPos: {x}, zPos: {z}, Status: "full", block_entities: [{{id: "chest"}}, {{id: "sign"}}]}}')
    assert isinstance(tag, CompoundTag)
    return tag


@pytest.fixture
def region_file(tmp_path):
    from quorin_nbt import CompoundTag, IntTag, NamedTag
    from quorin_nbt.region import RegionFile

    path = tmp_path / "r.0.0.mca"
    with RegionFile.create(path) as region:
        for (x, z), compression in {(0, 0): "zlib", (1, 0): "gzip", (3, 2): "none"}.items():
            region.save_chunk(x, z, NamedTag(chunk_tag(x, z), ""), compression, timestamp=1000)
        region.save_chunk(5, 5, NamedTag(CompoundTag(xPos=IntTag(5), zPos=IntTag(5)), ""), timestamp=1000)
    return path
