"""The package as installed: its one version, and what a wheel or sdist install holds."""

from __future__ import annotations

import importlib
import importlib.metadata
from pathlib import Path

import pytest

import quorin_nbt

PACKAGE_DIR = Path(quorin_nbt.__file__).resolve().parent
SOURCE_TREE = Path(__file__).resolve().parents[1] / "src" / "quorin_nbt"


def test_the_metadata_version_is_the_package_version():
    assert importlib.metadata.version("quorin_nbt") == quorin_nbt.__version__
    assert quorin_nbt.__major__ == int(quorin_nbt.__version__.split(".")[0])
    # The native modules take the major version from the package at import.
    assert importlib.import_module("quorin_nbt._pairtag").__major__ == quorin_nbt.__major__


def test_an_installed_copy_holds_modules_and_stubs_but_no_sources_or_build_files():
    if PACKAGE_DIR == SOURCE_TREE.resolve():
        pytest.skip("the package is imported from the source tree (an editable install)")
    names = {p.name for p in PACKAGE_DIR.rglob("*") if "__pycache__" not in p.parts}
    assert "py.typed" in names and "__init__.pyi" in names
    for pattern in ("*.cpp", "*.hpp", "*.o", "CMakeCache.txt", "CMakeFiles", "build.ninja"):
        assert not list(PACKAGE_DIR.rglob(pattern)), pattern
