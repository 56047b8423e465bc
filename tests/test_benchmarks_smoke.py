"""The benchmark document generator: deterministic, about the requested size, loadable."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import numpy as np
import pytest

import quorin_nbt as nbt

GENERATOR = Path(__file__).resolve().parents[1] / "benchmarks" / "generate.py"


@pytest.fixture(scope="module")
def generate():
    if not GENERATOR.is_file():
        pytest.skip("benchmarks/generate.py not present")
    spec = importlib.util.spec_from_file_location("bench_generate", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
