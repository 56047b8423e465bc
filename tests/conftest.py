"""Shared fixtures: byte orders, the real-file corpus, and runs under another __major__."""

from __future__ import annotations

import csv
import fnmatch
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest



def _find_shared_data() -> Path:
    """The shared corpus folder: $QNBT_SHARED_DATA (or $QNBT_DATA_DIR, its older name),
    else the nearest ancestor's shared/data."""
    for variable in ("QNBT_SHARED_DATA", "QNBT_DATA_DIR"):
        if variable in os.environ:
            return Path(os.environ[variable])
    here = Path(__file__).resolve()
    for ancestor in here.parents[1:]:
        candidate = ancestor / "shared" / "data"
        if candidate.is_dir():
            return candidate
    return here.parents[2] / "shared" / "data"


def _manifest(folder: Path) -> list[dict[str, str]]:
    path = folder / "MANIFEST.tsv"
    if not path.is_file():
        return []
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


class Corpus:
    """The real files: the permissively licensed ones copied into tests/data (listed in its
    MANIFEST.tsv, their sources in its NOTICE), then the rest of the shared folder when it
    is there. Both manifests have the same columns."""

    def __init__(self, local: Path, shared: Path) -> None:
        self.local, self.shared = local, shared
        self.rows = _manifest(local)
        self._paths = {row["file"]: local / row["file"] for row in self.rows}
        for row in _manifest(shared):
            if row["file"] not in self._paths:
                self.rows.append(row)
                self._paths[row["file"]] = shared / row["file"]
        self.rows.sort(key=lambda row: row["file"])

    @property
    def folders(self) -> list[Path]:
        return [folder for folder in (self.local, self.shared) if (folder / "MANIFEST.tsv").is_file()]

    def __truediv__(self, name: str) -> Path:
        """The file's path; the test is skipped when neither folder has it."""
        path = self._paths.get(name)
        if path is None:
            if not self.shared.is_dir():
                pytest.skip(f"{name} is not in tests/data and the shared data folder {self.shared} is absent")
            path = self.shared / name  # not in the manifest: the test fails as it would
        return path

    def glob(self, pattern: str) -> list[Path]:
        return sorted((p for name, p in self._paths.items() if fnmatch.fnmatchcase(name, pattern)), key=lambda p: p.name)

    def files(self) -> list[Path]:
        return self.glob("*")

    def __str__(self) -> str:
        return " and ".join(map(str, self.folders)) or f"{self.local} (empty)"


DATA_DIR = _find_shared_data()  # the shared folder alone
CORPUS = Corpus(Path(__file__).resolve().parent / "data", DATA_DIR)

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
def data_dir() -> Corpus:
    if not CORPUS.rows:
        pytest.skip(f"no real files: tests/data has no MANIFEST.tsv and {DATA_DIR} is absent")
    return CORPUS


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
