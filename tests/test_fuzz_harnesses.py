"""The fuzz harnesses (fuzz/fuzz_*.py) accept well-formed and malformed inputs
of every mode without a finding, so a fuzz run reports faults of the package,
not of its harness."""

from __future__ import annotations

import gzip
import importlib
import sys
from pathlib import Path

import pytest

import quorin_nbt as nbt

FUZZ_DIR = Path(__file__).resolve().parents[1] / "fuzz"
if not FUZZ_DIR.is_dir():
    pytest.skip("fuzz harnesses not present", allow_module_level=True)
sys.path.insert(0, str(FUZZ_DIR))

DOC = nbt.NamedTag(nbt.CompoundTag({
    "s": nbt.StringTag("\u00e9\0\U0001F600"), "l": nbt.ListTag([nbt.FloatTag(float("nan"))]),
    "a": nbt.LongArrayTag([1, -1]), "e": nbt.ListTag([], 3), "d": nbt.DoubleTag(float("inf")),
}), "root")
BE, LE = DOC.to_nbt(compressed=False), DOC.to_nbt(compressed=False, little_endian=True)
SPLIT_PAIR = nbt.NamedTag(nbt.StringTag("\ud83d\ude00"), "\ud83d\ude00").to_nbt(compressed=False)
# Lists nested to the reader's limit of 512 levels.
DEEP = b"\x09\x00\x00" + b"\x09\x00\x00\x00\x01" * 511 + b"\x00\x00\x00\x00\x00"

INPUTS = [
    pytest.param("fuzz_load", b"", id="load-empty"),
    pytest.param("fuzz_load", b"\x00" + BE, id="load-raw"),
    pytest.param("fuzz_load", b"\x02" + LE, id="load-little-endian"),
    pytest.param("fuzz_load", b"\x01" + gzip.compress(BE), id="load-gzip"),
    pytest.param("fuzz_load", b"\x01" + gzip.compress(BE)[:-3], id="load-gzip-cut"),
    pytest.param("fuzz_load", b"\x0c" + BE, id="load-wrapped"),
    pytest.param("fuzz_load", b"\x08" + BE[:-4], id="load-stream-cut"),
    pytest.param("fuzz_load", b"\x20" + b"\x08\x00\x01!\x00\x00", id="load-hostile-raises"),
    pytest.param("fuzz_load", b"\x20" + b"\x08\x00\x01?\x00\x00", id="load-hostile-bytes"),
    pytest.param("fuzz_load", b"\x70" + BE + BE, id="load-array-latin1"),
    pytest.param("fuzz_load", b"\x50" + BE, id="load-array-strict-utf8"),
    pytest.param("fuzz_snbt", b"{a: [1b, 2b], b: \"\\\\\"}", id="snbt"),
    pytest.param("fuzz_snbt", b"\xff\xfe[", id="snbt-latin1"),
    pytest.param("fuzz_snbt", b"[I; 1b]", id="snbt-wrapped"),
    pytest.param("fuzz_snbt", b"[" * 600, id="snbt-deep"),
    pytest.param("fuzz_snbt", b"\x01[1, 'a\\n', {b: [B; 0xFF]}, bool(1)]", id="snbt-1.21.5"),
    pytest.param("fuzz_snbt", b"\x01'\\uD83D\xed\xb8\x80'", id="snbt-1.21.5-split-pair"),
    pytest.param("fuzz_snbt", b"\x01128b", id="snbt-1.21.5-refused"),
    pytest.param("fuzz_roundtrip", b"\x00" + BE, id="roundtrip-binary"),
    pytest.param("fuzz_roundtrip", b"\x02" + LE, id="roundtrip-little-endian"),
    pytest.param("fuzz_roundtrip", b"\x00" + SPLIT_PAIR, id="roundtrip-split-surrogate-pair"),
    pytest.param("fuzz_roundtrip", b"\x00", id="roundtrip-empty"),
    pytest.param("fuzz_roundtrip", b"\x00" + DEEP, id="roundtrip-deep"),
    pytest.param("fuzz_load", b"\x00" + DEEP, id="load-deep"),
    pytest.param("fuzz_roundtrip", b"\x01{b: [], a: {\"x\\\"\": 1e3f}}", id="roundtrip-snbt"),
    pytest.param("fuzz_roundtrip", b"\x011e999d", id="roundtrip-snbt-infinite"),
    pytest.param("fuzz_json", nbt.to_json(DOC, typed=True).encode(), id="json-typed"),
    pytest.param("fuzz_json", b'{"string": "\\ud83d\\ude00 \\ud800"}', id="json-typed-escapes"),
    pytest.param("fuzz_json", b'{"list": {"list": [' * 600, id="json-typed-deep"),
    pytest.param("fuzz_json", b'\x01{"a": [1, 2.5, true], "b": "\\udc00"}', id="json-plain"),
    pytest.param("fuzz_json", b"\x01[1, \"a\"]", id="json-plain-refused"),
    pytest.param("fuzz_json", b"\xff\xfe{", id="json-latin1"),
    pytest.param("fuzz_walk", b"", id="walk-empty"),
    pytest.param("fuzz_walk", b"\x01" + BE + BE, id="walk-two-roots"),
    pytest.param("fuzz_walk", b"\x03" + LE, id="walk-network"),
    pytest.param("fuzz_walk", b"\x02" + LE[:1] + LE[3:], id="walk-network-unnamed"),
    pytest.param("fuzz_walk", b"\x0d" + BE[:-3], id="walk-cut-from-offset"),
    pytest.param("fuzz_walk", b"\x11" + BE + b"\x0d", id="walk-limit"),
    pytest.param("fuzz_walk", b"\x01\x08\x00\x80\x80\x04" + b"a" * 65536, id="walk-string-too-long"),
    pytest.param("fuzz_walk", b"\x01\x03\x00\x80\x00", id="walk-overlong-varint"),
    pytest.param("fuzz_walk", b"\x01" + DEEP, id="walk-deep"),
    pytest.param("fuzz_walk", b"\x01" + DEEP[:3] + b"\x09\x00\x00\x00\x01" + DEEP[3:], id="walk-too-deep"),
    pytest.param("fuzz_view", b"", id="view-empty"),
    pytest.param("fuzz_view", b"\x00" + BE, id="view-java"),
    pytest.param("fuzz_view", b"\x01" + LE, id="view-bedrock"),
    pytest.param("fuzz_view", b"\x02" + LE, id="view-detected"),
    pytest.param("fuzz_view", b"\x03" + BE[:1] + BE[3:], id="view-nameless"),
    pytest.param("fuzz_view", b"\x04" + BE, id="view-gzip"),
    pytest.param("fuzz_view", b"\x00" + BE[:-5], id="view-cut"),
    pytest.param("fuzz_view", b"\x00" + BE + b"\x00", id="view-trailing"),
    pytest.param("fuzz_view", b"\x00" + DEEP, id="view-deep"),
    pytest.param("fuzz_view", b"\x00" + DEEP[:3] + b"\x09\x00\x00\x00\x01" + DEEP[3:], id="view-too-deep"),
    pytest.param("fuzz_view", b"\x00\x0a\x00\x00\x08\x00\x01s\x00\x02\xed\xa0\x00", id="view-bad-string"),
    pytest.param("fuzz_view", b"\x00\x03\x00\x01n\x00\x00\x00\x07", id="view-int-root"),
]


@pytest.mark.parametrize(("harness", "data"), INPUTS)
def test_harness_accepts_input(harness, data):
    importlib.import_module(harness).test_one_input(data)


def test_roundtrip_harness_reports_a_difference():
    fuzzlib = importlib.import_module("fuzzlib")
    a = nbt.CompoundTag({"k": nbt.ListTag([nbt.IntTag(1)])})
    b = nbt.CompoundTag({"k": nbt.ListTag([nbt.IntTag(2)])})
    with pytest.raises(fuzzlib.Finding):
        fuzzlib.check_equal(a, b, "test")
