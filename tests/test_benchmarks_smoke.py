"""The benchmark document generator: deterministic, about the requested size, loadable;
and the comparison of two builds, run with one build as both."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quorin_nbt as nbt

REPO = Path(__file__).resolve().parents[1]
GENERATOR = REPO / "benchmarks" / "generate.py"
COMPARE = REPO / "benchmarks" / "compare_builds.py"


def _script(path: Path, name: str):
    """A script of benchmarks/ as a module, skipped when absent."""
    if not path.is_file():
        pytest.skip(f"benchmarks/{path.name} not present")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their module up there
    saved = sys.path[:]
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path[:] = saved  # the scripts put benchmarks/ first, for their own imports
    return module


@pytest.fixture(scope="module")
def generate():
    return _script(GENERATOR, "bench_generate")


KiB = 1 << 10
MiB = 1 << 20
SHAPES = ("chunk", "entity", "array", "deep")


def _depth(tag) -> int:
    if isinstance(tag, nbt.CompoundTag):
        return 1 + max((_depth(v) for v in tag.values()), default=0)
    if isinstance(tag, nbt.ListTag):
        return 1 + max((_depth(v) for v in tag), default=0)
    return 1


@pytest.mark.parametrize("shape", SHAPES)
def test_same_seed_same_bytes_other_seed_other_bytes(generate, shape):
    a = generate.generate(shape, 64 * KiB, seed=3)
    assert generate.generate(shape, 64 * KiB, seed=3) == a
    assert generate.generate(shape, 64 * KiB, seed=4) != a


@pytest.mark.parametrize(
    ("size", "low", "high"),
    [
        pytest.param(1 * KiB, 0.6, 1.4, id="1KiB"),
        pytest.param(64 * KiB, 0.95, 1.05, id="64KiB"),
        pytest.param(1 * MiB, 0.98, 1.02, id="1MiB"),
    ],
)
@pytest.mark.parametrize("shape", SHAPES)
def test_size_is_about_the_requested_one(generate, shape, size, low, high):
    data = generate.generate(shape, size)
    assert low * size <= len(data) <= high * size, len(data)


@pytest.mark.parametrize("shape", SHAPES)
def test_documents_load_and_save_back_byte_for_byte(generate, shape):
    be = generate.generate(shape, 256 * KiB)
    le = generate.generate(shape, 256 * KiB, little_endian=True)
    assert be != le
    doc = nbt.load(be, compressed=False)
    doc_le = nbt.load(le, compressed=False, little_endian=True)
    assert isinstance(doc.tag, nbt.CompoundTag)
    assert doc.name == ""
    assert doc_le.tag == doc.tag
    assert doc.to_nbt(compressed=False) == be
    assert doc_le.to_nbt(compressed=False, little_endian=True) == le


def test_each_shape_has_its_character(generate):
    def load(shape):
        return nbt.load(generate.generate(shape, 256 * KiB), compressed=False).tag

    chunk = load("chunk")
    sections = chunk["sections"]
    assert isinstance(sections, nbt.ListTag) and len(sections) > 4
    assert any(isinstance(s["block_states"].get("data"), nbt.LongArrayTag) for s in sections)
    assert isinstance(chunk["block_entities"], nbt.ListTag)
    assert isinstance(chunk["DataVersion"], nbt.IntTag)

    entities = load("entity")["Entities"]
    assert len(entities) > 300
    assert len({e["id"].py_data for e in entities}) > 1
    assert all(isinstance(e["UUID"], nbt.IntArrayTag) and len(e["UUID"]) == 4 for e in entities)

    arrays = load("array")
    payload = sum(v.np_array.nbytes for v in arrays.values() if isinstance(v, nbt.AbstractBaseArrayTag))
    assert payload > 0.95 * 256 * KiB
    assert arrays["States"].np_array.dtype == np.int64

    assert _depth(load("deep")) >= 10


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param("4096", 4096, id="plain"),
        pytest.param("64KiB", 64 * KiB, id="KiB"),
        pytest.param("1MiB", MiB, id="MiB"),
        pytest.param("1.5M", 3 * MiB // 2, id="fraction"),
    ],
)
def test_parse_size(generate, text, expected):
    assert generate.parse_size(text) == expected


def test_unknown_shape_is_refused(generate):
    with pytest.raises(ValueError, match="unknown shape 'cube'"):
        generate.generate("cube", KiB)


@pytest.fixture(scope="module")
def compare():
    return _script(COMPARE, "bench_compare_builds")


def _compare(*args, cwd):
    # With the source tree on PYTHONPATH, which must not reach the workers: they time the
    # installed build.
    env = {**os.environ, "PYTHONPATH": str(REPO / "src")}
    return subprocess.run([sys.executable, str(COMPARE), *args], capture_output=True, text=True,
                          timeout=600, env=env, cwd=cwd)


def test_comparing_a_build_with_itself_gives_a_row_per_operation(compare, tmp_path):
    out = tmp_path / "compare.md"
    proc = _compare(sys.executable, sys.executable, "--rounds", "1", "--repeats", "1", "--quick",
                    "--data", str(tmp_path / "no-corpus"), "-o", str(out), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    text = out.read_text(encoding="utf-8")
    assert text.strip() == proc.stdout.strip()
    time = re.compile(r"[\d.]+ (µs|ms|s)")
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 8 and cells[0].endswith(", 64 KiB"):
            assert time.fullmatch(cells[2]) and time.fullmatch(cells[3]), line
            rows[cells[0], cells[1]] = float(cells[4])
    assert set(rows) == {(f"{shape}, 64 KiB", label) for shape in SHAPES for label in compare.LABEL.values()}
    assert re.search(r"Geometric mean of B/A over \d+ operations: \*\*[\d.]+\*\*", text)


def test_a_worker_refuses_the_source_tree(compare, tmp_path):
    proc = _compare("--worker", str(tmp_path / "documents.pickle"), "1", cwd=tmp_path)
    assert proc.returncode != 0
    assert "source tree is on sys.path" in proc.stderr


def test_bit_packing_benchmark_checks_and_prints_its_rows(tmp_path):
    """bench_bits checks numpy against its Python loop before timing; on generated
    sections (no corpus) it gives every row."""
    script = REPO / "benchmarks" / "bench_bits.py"
    if not script.is_file():
        pytest.skip("benchmarks/bench_bits.py not present")
    proc = subprocess.run([sys.executable, str(script), "--seconds", "0", "--large", "1000",
                           "--data", str(tmp_path / "no-corpus")], capture_output=True, text=True, timeout=600)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    labels = [line.split("|")[1].strip() for line in proc.stdout.splitlines() if line.startswith("| ")]
    for op in ("unpack_bits", "pack_bits", "unpack_palette (every block_states and biomes)"):
        assert op in labels, proc.stdout
    assert labels.count("unpack_bits") == 4  # two generated chunks, two large arrays


DEEPCOPY = REPO / "benchmarks" / "bench_deepcopy.py"


def test_the_deepcopy_benchmark_gives_both_ratios_for_each_document_set(tmp_path):
    if not DEEPCOPY.is_file():
        pytest.skip("benchmarks/bench_deepcopy.py not present")
    out = tmp_path / "deepcopy.md"
    proc = subprocess.run([sys.executable, str(DEEPCOPY), "--data", str(tmp_path / "no-corpus"), "--sizes", "16KiB",
                           "--seconds", "0", "-o", str(out)], capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    text = out.read_text(encoding="utf-8")
    time, ratio = re.compile(r"[\d.]+ (µs|ms|s)"), re.compile(r"[\d.]+×")
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 6 and cells[0].endswith(", 16 KiB"):
            assert all(time.fullmatch(cells[i]) for i in (1, 2, 4)), line  # load, each copy
            assert all(ratio.fullmatch(cells[i]) for i in (3, 5)), line  # each copy over the load
            rows[cells[0]] = cells
    assert set(rows) == {f"{shape}, 16 KiB" for shape in SHAPES}


GC_BENCH = REPO / "benchmarks" / "bench_gc.py"


def test_the_gc_benchmark_gives_every_phase_and_total_for_each_impl(tmp_path):
    if not GC_BENCH.is_file():
        pytest.skip("benchmarks/bench_gc.py not present")
    out = tmp_path / "gc.md"
    proc = subprocess.run([sys.executable, str(GC_BENCH), "--data", str(tmp_path / "no-corpus"), "--entity-size",
                           "16KiB", "--rounds", "1", "-o", str(out)], capture_output=True, text=True, timeout=600,
                          cwd=tmp_path)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    time, ratio = re.compile(r"[\d.]+ (µs|ms|s)"), re.compile(r"[\d.]+×")
    rows = {}
    for line in out.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 8 and cells[0] in ("quorin_nbt", "plain (marshal)", "rapidnbt"):
            assert all(time.fullmatch(cells[i]) for i in (1, 2, 4, 5, 6, 7)), line
            assert ratio.fullmatch(cells[3]), line  # the young passes over the load
            rows[cells[0]] = cells
    assert {"quorin_nbt", "plain (marshal)"} <= set(rows)


OBJECTS = REPO / "benchmarks" / "bench_objects.py"


def test_the_objects_benchmark_gives_a_row_per_document_set(tmp_path):
    if not OBJECTS.is_file():
        pytest.skip("benchmarks/bench_objects.py not present")
    out = tmp_path / "objects.md"
    proc = subprocess.run([sys.executable, str(OBJECTS), sys.executable, sys.executable, "--rounds", "1",
                           "--seconds", "0", "--size", "16KiB", "--no-instructions", "--data",
                           str(tmp_path / "no-corpus"), "-o", str(out)],
                          capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    rows = {}
    for line in out.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0].endswith(", 16 KiB"):
            assert len(cells) == 20, line
            assert all(re.fullmatch(r"[\d.]+ ms", cells[i]) for i in (1, 2, 4, 5)), line  # load, deepcopy
            assert all(re.fullmatch(r"\d+", cells[i]) for i in (8, 9, 11, 12)), line  # tree KiB, blocks
            rows[cells[0]] = cells
    assert set(rows) == {f"{shape}, 16 KiB" for shape in ("entity", "array", "chunk")}


def test_the_world_scan_benchmark_runs_on_a_small_world(data_dir):
    bench = REPO / "benchmarks" / "bench_world.py"
    if not bench.is_file():
        pytest.skip("benchmarks/bench_world.py not present")
    region = data_dir / "go-mc__region_r.0.0.mca"  # in tests/data or the shared folder
    proc = subprocess.run(
        [sys.executable, str(bench), "--data", str(region.parent), "--copies", "2", "--workers", "1,2",
         "--repeat", "1", "--no-dask"],
        capture_output=True, text=True, timeout=300,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| ") and "chunks/s" not in line]
    assert {row.split(" | ")[0].lstrip("| ") for row in rows} == {
        "map_chunks, this process", "plain multiprocessing.Pool", "map_chunks, processes",
        "map_chunks, threads", "plain threads, load_chunk",
    }  # fmt: skip
