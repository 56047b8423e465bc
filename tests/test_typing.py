"""The type stubs: mypy --strict over them, over a typical script and over misuse, and
stubtest against the installed package."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

HERE = Path(__file__).resolve().parent
PACKAGE_DIR = Path(importlib.util.find_spec("quorin_nbt").origin).parent  # the installed copy
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<message>.*?)(?:  \[(?P<code>[a-z-]+)\])?$")


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(args, cwd: Path, cache: Path) -> subprocess.CompletedProcess[str]:
    # Run outside the source tree, so `quorin_nbt` resolves to the installed package.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
         "--no-color-output", "--show-error-codes", "--no-error-summary", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
        timeout=600,
    )  # fmt: skip


def test_every_extension_module_ships_a_stub():
    modules = {p.name.split(".")[0] for p in PACKAGE_DIR.glob("_*.so")}
    modules |= {p.name.split(".")[0] for p in PACKAGE_DIR.glob("_*.pyd")}
    assert modules, f"no extension modules in {PACKAGE_DIR}"
    stubs = {p.stem for p in PACKAGE_DIR.glob("*.pyi")}
    assert modules <= stubs, sorted(modules - stubs)
    assert "__init__" in stubs
    assert (PACKAGE_DIR / "py.typed").is_file()


def test_stubs_pass_mypy_strict(tmp_path, mypy_cache):
    proc = mypy(["-p", "quorin_nbt"], tmp_path, mypy_cache)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typical_script_passes_mypy_strict(tmp_path, mypy_cache):
    proc = mypy(["--enable-error-code", "deprecated", str(HERE / "typing_sample.py")], tmp_path, mypy_cache)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_misuse_is_rejected_line_by_line(tmp_path, mypy_cache):
    sample = HERE / "typing_errors.py"
    expected = {}
    for number, line in enumerate(sample.read_text(encoding="utf-8").splitlines(), 1):
        marker = re.search(r"# E: ([a-z-]+)$", line)
        if marker:
            expected[number] = marker.group(1)
    proc = mypy(["--enable-error-code", "deprecated", str(sample)], tmp_path, mypy_cache)
    found: dict[int, set[str]] = {}
    for out_line in proc.stdout.splitlines():
        m = ERROR.match(out_line)
        if m:
            found.setdefault(int(m["line"]), set()).add(m["code"] or "")
    assert set(found) == set(expected), proc.stdout
    for number, code in expected.items():
        assert code in found[number], (number, found[number], proc.stdout)


def test_stubs_match_the_runtime(tmp_path):
    """stubtest imports the package and compares every stub with the real object."""
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quorin_nbt",
         "--allowlist", str(HERE / "stubtest-allowlist.txt")],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
        timeout=600,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr
