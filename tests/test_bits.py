"""Bit-packed long arrays (unpack_bits, pack_bits) and the section palette helpers,
against a bit-by-bit reference, on hand-computed longs and on real region files."""

from __future__ import annotations

import math
import random
import re

import numpy as np
import pytest

import quorin_nbt as nbt
from quorin_nbt import pack_bits, pack_palette, palette_bits, unpack_bits, unpack_palette

WIDTHS = [*range(1, 33), 33, 48, 63, 64]
LAYOUTS = [pytest.param(False, id="packed"), pytest.param(True, id="spanning")]


# ------------------------------------------------------------------ reference


def reference_pack(values: list[int], bits: int, spanning: bool) -> list[int]:
    """The longs (signed, as the tag stores them) holding `values`, placed bit by bit."""
    per = 64 // bits
    count = len(values)
    words = [0] * (math.ceil(count * bits / 64) if spanning else math.ceil(count / per))
    for i, value in enumerate(values):
        for b in range(bits):
            if value >> b & 1:
                if spanning:
                    k = i * bits + b
                    words[k // 64] |= 1 << (k % 64)
                else:
                    words[i // per] |= 1 << ((i % per) * bits + b)
    return [w - (1 << 64) if w >> 63 else w for w in words]


def reference_unpack(longs: list[int], bits: int, count: int, spanning: bool) -> list[int]:
    """The `count` values of `bits` bits in `longs`, read bit by bit."""
    per = 64 // bits
    words = [w & ((1 << 64) - 1) for w in longs]
    values = []
    for i in range(count):
        value = 0
        for b in range(bits):
            if spanning:
                k = i * bits + b
                bit = words[k // 64] >> (k % 64) & 1
            else:
                bit = words[i // per] >> ((i % per) * bits + b) & 1
            value |= bit << b
        values.append(value)
    return values


def longs_needed(count: int, bits: int, spanning: bool) -> int:
    return math.ceil(count * bits / 64) if spanning else math.ceil(count / (64 // bits))


@pytest.fixture
def rng(request):
    seed = sum(map(ord, request.node.name))
    return random.Random(seed)


# ------------------------------------------------------------------ against the reference


@pytest.mark.parametrize("spanning", LAYOUTS)
@pytest.mark.parametrize("bits", WIDTHS)
def test_random_values_match_the_reference(bits, spanning, rng):
    values = [rng.getrandbits(bits) for _ in range(301)]
    values[:3] = [0, (1 << bits) - 1, 1 << (bits - 1)]  # the extremes and the top bit alone
    longs = reference_pack(values, bits, spanning)

    packed = pack_bits(values, bits, spanning=spanning)
    assert isinstance(packed, nbt.LongArrayTag)
    assert packed.np_array.tolist() == longs

    unpacked = unpack_bits(nbt.LongArrayTag(longs), bits, len(values), spanning=spanning)
    assert unpacked.dtype == (np.uint32 if bits <= 32 else np.uint64)
    assert unpacked.tolist() == values


@pytest.mark.parametrize("spanning", LAYOUTS)
@pytest.mark.parametrize("bits", WIDTHS)
def test_random_longs_match_the_reference(bits, spanning, rng):
    """Any longs unpack as the reference reads them, unused high bits included."""
    count = 150
    longs = [rng.getrandbits(64) - (1 << 63) for _ in range(longs_needed(count, bits, spanning))]
    assert unpack_bits(longs, bits, count, spanning=spanning).tolist() == reference_unpack(
        longs, bits, count, spanning
    )


def edge_counts(bits: int, spanning: bool) -> list[int]:
    # Counts that fill whole longs exactly, and those one more.
    filling = 64 // math.gcd(64, bits) if spanning else 64 // bits
    return [0, 1, filling, filling + 1, 3 * filling, 3 * filling + 1]


@pytest.mark.parametrize("spanning", LAYOUTS)
@pytest.mark.parametrize("bits", [1, 3, 4, 5, 7, 13, 21, 31, 32, 33, 63, 64])
def test_edge_counts(bits, spanning, rng):
    for count in edge_counts(bits, spanning):
        values = [rng.getrandbits(bits) for _ in range(count)]
        packed = pack_bits(values, bits, spanning=spanning)
        assert len(packed) == longs_needed(count, bits, spanning), count
        assert packed.np_array.tolist() == reference_pack(values, bits, spanning), count
        assert unpack_bits(packed, bits, count, spanning=spanning).tolist() == values, count


# 13 values of 5 bits: value 0 is 1, values 11 and 12 are 31, the rest 0.
KNOWN_VALUES = [1] + [0] * 10 + [31, 31]
KNOWN = [
    # Packed: 12 values a long. Long 0 holds value 0 in bits 0-4 (1) and value 11 in
    # bits 55-59 (0x1F << 55 = 0x0F80_0000_0000_0000), bits 60-63 unused; long 1 holds
    # value 12 in its bits 0-4.
    pytest.param(False, "0f80000000000001" "000000000000001f", id="packed"),
    # Spanning: value 12 takes stream bits 60-64, its low four bits the top of long 0
    # (0xF << 60) and its top bit bit 0 of long 1; long 0 is negative as a signed long.
    pytest.param(True, "ff80000000000001" "0000000000000001", id="spanning"),
]


@pytest.mark.parametrize(("spanning", "big_endian_hex"), KNOWN)
def test_known_longs(spanning, big_endian_hex):
    packed = pack_bits(KNOWN_VALUES, 5, spanning=spanning)
    assert packed.np_array.astype(">i8").tobytes() == bytes.fromhex(big_endian_hex)
    # The tag's NBT payload: the length, then the longs as stored.
    payload = nbt.NamedTag(packed, "").to_nbt(compressed=False)
    assert payload.endswith(bytes.fromhex("00000002" + big_endian_hex))
    assert unpack_bits(packed, 5, 13, spanning=spanning).tolist() == KNOWN_VALUES


def test_widths_dividing_64_have_one_layout(rng):
    for bits in (1, 2, 4, 8, 16, 32, 64):
        values = [rng.getrandbits(bits) for _ in range(100)]
        assert pack_bits(values, bits) == pack_bits(values, bits, spanning=True), bits


# ------------------------------------------------------------------ inputs


LONG_INPUTS = [
    pytest.param(lambda longs: nbt.LongArrayTag(longs), id="LongArrayTag"),
    pytest.param(lambda longs: np.array(longs, np.int64), id="int64"),
    pytest.param(lambda longs: np.array(longs, np.int64).view(np.uint64), id="uint64"),
    pytest.param(lambda longs: np.array(longs, ">i8"), id="big-endian int64"),
    pytest.param(lambda longs: list(longs), id="signed ints"),
    pytest.param(lambda longs: [w & ((1 << 64) - 1) for w in longs], id="unsigned ints"),
    pytest.param(lambda longs: tuple(longs), id="tuple"),
]


@pytest.mark.parametrize("make", LONG_INPUTS)
@pytest.mark.parametrize("spanning", LAYOUTS)
def test_every_kind_of_longs_gives_the_same_values(make, spanning):
    longs = reference_pack(KNOWN_VALUES, 5, spanning)
    assert unpack_bits(make(longs), 5, 13, spanning=spanning).tolist() == KNOWN_VALUES


def test_unpack_leaves_the_tag_alone_and_returns_its_own_array():
    tag = pack_bits(list(range(16)), 4)
    values = unpack_bits(tag, 4, 16)
    values[:] = 0
    assert tag == pack_bits(list(range(16)), 4)


@pytest.mark.parametrize("spanning", LAYOUTS)
def test_pack_leaves_the_values_alone(spanning, rng):
    """A uint64 array filling whole periods is packed in place of a copy: it must not change."""
    values = np.array([rng.getrandbits(5) for _ in range(640)], np.uint64)
    before = values.copy()
    assert unpack_bits(pack_bits(values, 5, spanning=spanning), 5, 640, spanning=spanning).tolist() == before.tolist()
    assert np.array_equal(values, before)


VALUE_INPUTS = [
    pytest.param(lambda v: v, id="list"),
    pytest.param(lambda v: np.array(v, np.uint8), id="uint8"),
    pytest.param(lambda v: np.array(v, np.int16), id="int16"),
    pytest.param(lambda v: np.array(v, np.uint64), id="uint64"),
    pytest.param(lambda v: np.array(v, ">i4"), id="big-endian int32"),
    pytest.param(lambda v: np.array(v, np.int64)[::-1][::-1], id="strided view"),
    pytest.param(lambda v: np.array(v, np.int32).reshape(2, 2, 4), id="3-d, C order"),
]


@pytest.mark.parametrize("make", VALUE_INPUTS)
def test_every_kind_of_values_packs_the_same(make):
    values = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3]
    assert pack_bits(make(values), 4).np_array.tolist() == reference_pack(values, 4, False)


def test_full_64_bit_values_from_python_ints():
    """Ints on both sides of 2**63 stay exact (numpy alone would make floats of them)."""
    values = [1, (1 << 64) - 1, 1 << 63, 12345678901234567]
    assert unpack_bits(pack_bits(values, 64), 64, 4).tolist() == values
    assert pack_bits(values, 64).np_array.tolist() == reference_pack(values, 64, False)


def test_exact_false_ignores_longs_past_the_needed_length():
    longs = reference_pack(KNOWN_VALUES, 5, False) + [-1, 7]
    assert unpack_bits(longs, 5, 13, exact=False).tolist() == KNOWN_VALUES


# ------------------------------------------------------------------ errors

UNPACK_ERRORS = [
    pytest.param([0], 0, 1, {}, ValueError, "bits must be 1 to 64, not 0", id="bits 0"),
    pytest.param([0], 65, 1, {}, ValueError, "bits must be 1 to 64, not 65", id="bits 65"),
    pytest.param([0], 4.0, 1, {}, TypeError, "'float' object cannot be interpreted as an integer", id="float bits"),
    pytest.param([0], 4, -1, {}, ValueError, "count must not be negative, not -1", id="negative count"),
    pytest.param(
        [0], 4, 17, {}, ValueError, "17 values of 4 bits not spanning longs need 2 longs, not 1", id="too few"
    ),
    pytest.param(
        [0, 0, 0], 5, 13, {"spanning": True}, ValueError,
        "13 values of 5 bits spanning longs need exactly 2 longs, not 3", id="too many",
    ),
    pytest.param(
        [0, 0], 5, 13, {"exact": False, "spanning": True}, None, None, id="exact length, exact=False",
    ),
    pytest.param(
        [0], 5, 13, {"exact": False, "spanning": True}, ValueError,
        "13 values of 5 bits spanning longs need 2 longs, not 1", id="too few, exact=False",
    ),
    pytest.param([], 4, 1, {}, ValueError, "1 values of 4 bits not spanning longs need 1 longs, not 0", id="none"),
    pytest.param(
        np.zeros(4, np.int32), 4, 1, {}, TypeError, "longs must be an int64 or uint64 array, not int32", id="int32"
    ),
    pytest.param(
        np.zeros((2, 2), np.int64), 4, 1, {}, ValueError, "longs must be one-dimensional, not of shape (2, 2)",
        id="2-d",
    ),
    pytest.param(
        nbt.IntArrayTag([0]), 4, 1, {}, TypeError, "longs must be a LongArrayTag, not IntArrayTag", id="IntArrayTag"
    ),
    pytest.param([1.5], 4, 1, {}, TypeError, "longs[0] is not an integer: 1.5", id="float longs"),
    pytest.param([0, 1 << 64], 4, 17, {}, ValueError, "longs[1] is 18446744073709551616, which does not fit in 64 bits",
                 id="past 64 bits"),  # fmt: skip
    pytest.param([-(1 << 63) - 1, 0], 4, 17, {}, ValueError,
                 "longs[0] is -9223372036854775809, which is not a 64-bit value", id="below int64"),  # fmt: skip
    pytest.param(b"\0" * 8, 4, 1, {}, TypeError, "longs must be an array or a sequence of ints, not bytes", id="bytes"),
    pytest.param(5, 4, 1, {}, TypeError, "longs must be an array or a sequence of ints, not int", id="scalar"),
]


@pytest.mark.parametrize(("longs", "bits", "count", "kwargs", "error", "message"), UNPACK_ERRORS)
def test_unpack_errors(longs, bits, count, kwargs, error, message):
    if error is None:
        assert unpack_bits(longs, bits, count, **kwargs).tolist() == [0] * count
        return
    with pytest.raises(error, match=re.escape(message)):
        unpack_bits(longs, bits, count, **kwargs)


PACK_ERRORS = [
    pytest.param([0], 0, ValueError, "bits must be 1 to 64, not 0", id="bits 0"),
    pytest.param([0], 65, ValueError, "bits must be 1 to 64, not 65", id="bits 65"),
    pytest.param([1, 15, 16, 17], 4, ValueError, "values[2] is 16, which does not fit in 4 bits (at most 15)",
                 id="too wide"),  # fmt: skip
    pytest.param(np.array([0, 1, 2], np.uint8), 1, ValueError,
                 "values[2] is 2, which does not fit in 1 bits (at most 1)", id="too wide, array"),  # fmt: skip
    pytest.param([0, 3, -1, -2], 4, ValueError, "values[2] is -1: values must not be negative", id="negative"),
    pytest.param(np.array([[0, 1], [-5, 0]]), 4, ValueError, "values[2] is -5: values must not be negative",
                 id="negative, 2-d, flat index"),  # fmt: skip
    pytest.param([-1, 1 << 63], 64, ValueError, "values[0] is -1: values must not be negative",
                 id="negative among big ints"),  # fmt: skip
    pytest.param([1 << 64], 64, ValueError, "values[0] is 18446744073709551616, which does not fit in 64 bits",
                 id="past 64 bits"),  # fmt: skip
    pytest.param([1, 2.5], 4, TypeError, "values[1] is not an integer: 2.5", id="float in a list"),
    pytest.param(np.array([1.0]), 4, TypeError, "values must be integers, not float64", id="float array"),
    pytest.param(["1"], 4, TypeError, "values[0] is not an integer: '1'", id="str in a list"),
    pytest.param("12", 4, TypeError, "values must be an array or a sequence of ints, not str", id="str"),
    pytest.param(7, 4, TypeError, "values must be an array or a sequence of ints, not int", id="scalar"),
]


@pytest.mark.parametrize(("values", "bits", "error", "message"), PACK_ERRORS)
def test_pack_errors(values, bits, error, message):
    with pytest.raises(error, match=re.escape(message)):
        pack_bits(values, bits)


def test_pack_of_nothing_is_an_empty_tag():
    for values in ([], np.zeros(0, np.float64), ()):
        assert pack_bits(values, 7) == nbt.LongArrayTag([])
        assert pack_bits(values, 7, spanning=True) == nbt.LongArrayTag([])


# ------------------------------------------------------------------ palettes


def block(name: str) -> nbt.CompoundTag:
    return nbt.CompoundTag({"Name": nbt.StringTag(name)})


def blocks(n: int) -> nbt.ListTag:
    return nbt.ListTag([block(f"minecraft:b{i}") for i in range(n)])


@pytest.mark.parametrize(
    ("entries", "min_bits", "bits"),
    [(1, 4, 4), (2, 4, 4), (16, 4, 4), (17, 4, 5), (256, 4, 8), (257, 4, 9), (2, 1, 1), (3, 1, 2), (5, 1, 3),
     (1 << 20, 4, 20), ((1 << 20) + 1, 4, 21)],
)  # fmt: skip
def test_palette_bits(entries, min_bits, bits):
    assert palette_bits(entries, min_bits) == bits


@pytest.mark.parametrize(
    ("entries", "size", "min_bits"),
    [(2, 4096, 4), (16, 4096, 4), (17, 4096, 4), (300, 4096, 4), (2, 64, 1), (3, 64, 1), (5, 64, 1), (40, 64, 1)],
)
def test_palette_round_trip(entries, size, min_bits, rng):
    indexes = np.array([rng.randrange(entries) for _ in range(size)], np.uint32)
    indexes[0] = entries - 1
    palette = blocks(entries)
    container = pack_palette(palette, indexes, min_bits=min_bits)
    assert list(container.keys()) == ["data", "palette"]  # the order the game writes
    assert container["palette"] is palette
    bits = max(min_bits, math.ceil(math.log2(entries)))
    assert container["data"].np_array.tolist() == reference_pack(indexes.tolist(), bits, False)
    back = unpack_palette(container, size=size, min_bits=min_bits)
    assert back.dtype == np.uint32
    assert np.array_equal(back, indexes)


def test_single_entry_palette_has_no_data():
    palette = nbt.ListTag([nbt.StringTag("minecraft:plains")])
    container = pack_palette(palette, [0] * 64, min_bits=1)
    assert container == nbt.CompoundTag({"palette": palette})
    assert unpack_palette(container, size=64, min_bits=1).tolist() == [0] * 64
    # The game ignores data beside a single-entry palette; so does the reader.
    container["data"] = nbt.LongArrayTag([-1])
    assert unpack_palette(container, size=64, min_bits=1).tolist() == [0] * 64


def test_pack_palette_takes_a_python_list_of_tags():
    container = pack_palette([block("minecraft:air"), block("minecraft:stone")], [1, 0, 0, 1] * 1024)
    assert isinstance(container["palette"], nbt.ListTag)
    assert unpack_palette(container).tolist() == [1, 0, 0, 1] * 1024


def test_counting_blocks_by_name():
    palette = nbt.ListTag([block("minecraft:air"), block("minecraft:stone"), block("minecraft:air")])
    indexes = np.zeros(4096, np.uint32)
    indexes[:100] = 1
    indexes[100:150] = 2
    states = pack_palette(palette, indexes)
    counts = np.bincount(unpack_palette(states), minlength=len(states["palette"]))
    by_name: dict[str, int] = {}
    for entry, n in zip(states["palette"], counts.tolist()):
        by_name[entry["Name"].py_str] = by_name.get(entry["Name"].py_str, 0) + n
    assert by_name == {"minecraft:air": 3996, "minecraft:stone": 100}


PALETTE_READ_ERRORS = [
    pytest.param(nbt.CompoundTag(), {}, "the container has no 'palette'", id="no palette"),
    pytest.param(nbt.CompoundTag({"palette": nbt.ListTag()}), {}, "a palette has at least one entry, not 0",
                 id="empty palette"),  # fmt: skip
    pytest.param(nbt.CompoundTag({"palette": blocks(2)}), {}, "the palette has 2 entries but the container has no 'data'",
                 id="no data"),  # fmt: skip
    pytest.param(
        nbt.CompoundTag({"palette": blocks(2), "data": nbt.LongArrayTag([0] * 255)}), {},
        "'data' of a palette of 2 entries: 4096 values of 4 bits not spanning longs need 256 longs, not 255",
        id="short data",
    ),
    pytest.param(
        nbt.CompoundTag({"palette": blocks(17), "data": nbt.LongArrayTag([0] * 256)}), {},
        "'data' of a palette of 17 entries: 4096 values of 5 bits not spanning longs need 342 longs, not 256",
        id="data of the wrong width",
    ),
    pytest.param(
        nbt.CompoundTag({"palette": blocks(3), "data": pack_bits([0] * 27 + [13] + [0] * 4068, 4)}), {},
        "'data' holds index 13 at position 27, past the end of the palette (3 entries)", id="index past the palette",
    ),
    pytest.param(nbt.CompoundTag({"palette": blocks(2)}), {"min_bits": 0}, "min_bits must be 1 to 64, not 0",
                 id="min_bits 0"),  # fmt: skip
    pytest.param(nbt.CompoundTag({"palette": blocks(1)}), {"size": -1}, "size must not be negative, not -1",
                 id="negative size"),  # fmt: skip
]


@pytest.mark.parametrize(("container", "kwargs", "message"), PALETTE_READ_ERRORS)
def test_unpack_palette_errors(container, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        unpack_palette(container, **kwargs)


@pytest.mark.parametrize(
    ("palette", "indexes", "message"),
    [
        pytest.param(blocks(3), [0, 1, 2, 3, 0], "indexes[3] is 3, past the end of the palette (3 entries)",
                     id="past the palette"),  # fmt: skip
        pytest.param(blocks(1), [0, 0, 1], "indexes[2] is 1, past the end of the palette (1 entries)",
                     id="single entry"),  # fmt: skip
        pytest.param(blocks(3), [0, -1], "indexes[1] is -1: values must not be negative", id="negative"),
        pytest.param([], [0], "a palette has at least one entry, not 0", id="empty palette"),
    ],
)
def test_pack_palette_errors(palette, indexes, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        pack_palette(palette, indexes)


# ------------------------------------------------------------------ real chunks


def region_chunks(data_dir):
    """Every chunk of the corpus's region files, as (file name, x, z, root compound)."""
    from quorin_nbt.region import RegionError, RegionFile

    paths = sorted(data_dir.glob("*.mca"))
    if not paths:
        pytest.skip(f"no region files in {data_dir}")
    for path in paths:
        with RegionFile(path) as region:
            for x, z in region.chunks():
                try:
                    yield path.name, x, z, region.load_chunk(x, z).tag
                except RegionError:
                    continue  # the corpus has broken regions on purpose; test_region covers them


def test_every_section_of_the_corpus_since_118(data_dir):
    """block_states and biomes: indexes within the palette, and packing them back gives
    the very longs the game wrote."""
    sections = 0
    for name, x, z, chunk in region_chunks(data_dir):
        for section in chunk.get("sections", ()):
            for key, size, min_bits in (("block_states", 4096, 4), ("biomes", 64, 1)):
                if key not in section:
                    continue
                container = section[key]
                palette = container["palette"]
                indexes = unpack_palette(container, size=size, min_bits=min_bits)
                where = (name, x, z, int(section["Y"]), key)
                assert indexes.shape == (size,), where
                assert int(indexes.max()) < len(palette), where
                assert pack_palette(palette, indexes, min_bits=min_bits) == container, where
                if "data" in container:
                    data = container["data"]
                    bits = palette_bits(len(palette), min_bits)
                    assert pack_bits(indexes, bits).np_array.tobytes() == data.np_array.tobytes(), where
                    if sections < 20:  # the reference is slow; a few sections suffice
                        assert indexes.tolist() == reference_unpack(data.np_array.tolist(), bits, size, False), where
                sections += 1
    if not sections:
        pytest.skip("no chunk of the corpus has 1.18 sections")


def test_every_section_of_the_corpus_before_118(data_dir):
    """Level.Sections[].BlockStates, which span longs before 1.16 and some writers pack
    narrower than the game: the width comes from the array's length."""
    sections = 0
    for name, x, z, chunk in region_chunks(data_dir):
        level = chunk.get("Level")
        if level is None or "Sections" not in level or int(chunk.get("DataVersion", 0)) >= 2566:
            continue
        for section in level["Sections"]:
            if "BlockStates" not in section:
                continue
            states = section["BlockStates"]
            bits = len(states) * 64 // 4096
            assert len(states) * 64 == bits * 4096 and bits >= palette_bits(len(section["Palette"]), 1)
            indexes = unpack_bits(states, bits, 4096, spanning=True)
            where = (name, x, z, int(section["Y"]))
            assert int(indexes.max()) < len(section["Palette"]), where
            assert pack_bits(indexes, bits, spanning=True).np_array.tobytes() == states.np_array.tobytes(), where
            if sections < 5:
                assert indexes.tolist() == reference_unpack(states.np_array.tolist(), bits, 4096, True), where
            sections += 1
    if not sections:
        pytest.skip("no chunk of the corpus has sections from before 1.16")
