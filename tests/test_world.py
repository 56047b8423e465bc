"""Whole worlds: the folder layout, and every way of walking one (in this process, in
worker processes, in threads) visiting each chunk once with the same results and the
same faults."""

from __future__ import annotations

import gzip
import os
import pickle
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import DATA_DIR, chunk_tag

from quorin_nbt import CompoundTag, CompoundView, IntTag, NamedTag, StringTag
from quorin_nbt.region import RegionFile
from quorin_nbt.world import ChunkFault, ChunkRef, RegionRef, World, map_chunks, map_regions

# Bytes that are no NBT document: the chunk's record is sound, loading it fails.
BAD_NBT = b"\x0a\x00\x00\x08\x00\x01s\x00\x09"
BAD_CHUNK = ("minecraft:overworld", "region", 33, 2)  # local (1, 2) of r.1.0
CORPUS_FILES = {
    "region/r.0.0.mca": "go-mc__region_r.0.0.mca",
    "region/r.1.0.mca": "hephaistos__issue_4_r.0.0.mca",
    "region/r.0.1.mca": "twoolieNBT__regiontest.mca",
    "entities/r.0.0.mca": "go-mc__entities_r.0.0.mca",
    "poi/r.0.0.mca": "go-mc__poi_r.0.0.mca",
    "level.dat": "go-mc__level.dat",
}


# --- worker functions: top level, so that worker processes can import them -------------


def summary(chunk: NamedTag) -> tuple[int, str]:
    """Something of each chunk that differs between chunks: its size and first keys."""
    root = chunk.tag
    return len(chunk.to_nbt(compressed=False)), ",".join(sorted(root)[:3])


def fails_on_odd_x(chunk: NamedTag) -> int:
    x = int(chunk.tag["xPos"])
    if x % 2:
        raise ZeroDivisionError(f"odd x {x}")
    return x


def chunk_count(region: RegionFile) -> int:
    return len(region)


# --- worlds ------------------------------------------------------------------------------


def save(region: RegionFile, x: int, z: int) -> None:
    region.save_chunk(x, z, NamedTag(chunk_tag(x, z), ""), timestamp=1000)


def make_world(root: Path) -> Path:
    """A world in every layout the game uses, with one malformed chunk and one region
    file too short for its header."""
    root.mkdir()
    level = NamedTag(CompoundTag(Data=CompoundTag(LevelName=StringTag("test"))), "")
    (root / "level.dat").write_bytes(gzip.compress(level.to_nbt(compressed=False)))
    layout = {
        "region/r.0.0.mca": [(0, 0), (1, 0), (31, 31)],
        "region/r.1.0.mca": [(32, 0), (33, 2)],
        "region/r.-1.-1.mca": [(-1, -1), (-32, -32)],
        "entities/r.0.0.mca": [(0, 0)],
        "DIM-1/region/r.0.0.mca": [(4, 4)],
        "DIM1/poi/r.0.0.mca": [(5, 6)],
        "dimensions/mypack/mines/region/r.2.3.mca": [(64, 96)],
    }
    for name, chunks in layout.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        with RegionFile.create(path) as region:
            for x, z in chunks:
                save(region, x, z)
    with RegionFile(root / "region/r.1.0.mca", "r+") as region:
        region.write_chunk(33, 2, BAD_NBT, timestamp=1000)
    (root / "region/r.4.4.mca").write_bytes(b"\x00" * 100)
    # McRegion files: one beside an Anvil file of the same region (which wins), one alone.
    with RegionFile.create(root / "region/r.0.0.mcr") as region:
        save(region, 7, 7)
    with RegionFile.create(root / "region/r.-2.0.mcr") as region:
        save(region, -64, 0)
    (root / "region/notes.txt").write_text("not a region file")
    return root


@pytest.fixture(scope="module")
def synthetic_world(tmp_path_factory) -> Path:
    return make_world(tmp_path_factory.mktemp("worlds") / "synthetic")


@pytest.fixture(scope="module")
def corpus_world(tmp_path_factory) -> Path:
    if not DATA_DIR.is_dir():
        pytest.skip(f"shared data corpus not available at {DATA_DIR}")
    root = tmp_path_factory.mktemp("worlds") / "corpus"
    for name, source in CORPUS_FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(DATA_DIR / source, root / name)
    return root


@pytest.fixture(params=["synthetic", "corpus"])
def world_path(request) -> Path:
    return request.getfixturevalue(f"{request.param}_world")


# --- the layout --------------------------------------------------------------------------


def test_dimensions_kinds_and_regions_of_every_layout(synthetic_world):
    with World(synthetic_world) as world:
        assert list(world.dimensions) == [
            "minecraft:overworld", "minecraft:the_nether", "minecraft:the_end", "mypack:mines",
        ]  # fmt: skip
        assert world.kinds("minecraft:overworld") == ["region", "entities"]
        assert world.kinds("minecraft:the_end") == ["poi"]
        names = [(r.x, r.z, os.path.basename(r.path)) for r in world.regions("minecraft:overworld")]
        assert names == [
            (-2, 0, "r.-2.0.mcr"), (-1, -1, "r.-1.-1.mca"), (0, 0, "r.0.0.mca"),
            (1, 0, "r.1.0.mca"), (4, 4, "r.4.4.mca"),
        ]  # fmt: skip
        every = world.regions(kind=None)
        assert [(r.dimension, r.kind) for r in every].count(("minecraft:overworld", "entities")) == 1
        assert RegionRef("mypack:mines", "region", 2, 3, str(synthetic_world / "dimensions/mypack/mines/region/r.2.3.mca")) in every
        assert world.load_level().tag["Data"]["LevelName"] == StringTag("test")


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda w: w.regions("minecraft:moon"), KeyError),
        (lambda w: w.regions(kind="chunks"), ValueError),
        (lambda w: w.load_chunk(ChunkRef("minecraft:overworld", "region", 2, 0)), KeyError),
        (lambda w: w.load_chunk(ChunkRef("minecraft:overworld", "region", 33, 2)), Exception),
    ],
    ids=["unknown dimension", "unknown kind", "absent chunk", "malformed chunk"],
)
def test_bad_requests_raise_with_a_message(synthetic_world, call, error):
    with World(synthetic_world) as world, pytest.raises(error) as info:
        call(world)
    assert str(info.value)


def test_a_file_or_missing_folder_is_no_world(tmp_path):
    with pytest.raises(FileNotFoundError):
        World(tmp_path / "missing")
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(NotADirectoryError):
        World(tmp_path / "file")


def test_chunk_refs_are_small_and_load_what_the_region_file_holds(synthetic_world):
    with World(synthetic_world) as world:
        walk = world.chunks()
        refs = list(walk)
        assert [str(f) for f in walk.faults] == [
            f"{synthetic_world / 'region/r.4.4.mca'}: region file is 100 bytes, shorter than its 8192-byte header"
        ]
        assert ChunkRef(*BAD_CHUNK) in refs and ChunkRef("minecraft:overworld", "region", -64, 0) in refs
        assert ChunkRef("minecraft:overworld", "region", 7, 7) not in refs  # the .mcr shadowed by .mca
        for ref in refs:
            assert len(pickle.dumps(ref)) < 120
        ref = ChunkRef("minecraft:overworld", "region", -32, -32)
        assert ref.region == (-1, -1) and ref.local == (0, 0)
        assert world.load_chunk(ref).tag == chunk_tag(-32, -32)
        assert world.read_chunk(ref) == NamedTag(chunk_tag(-32, -32), "").to_nbt(compressed=False)


# --- every way of walking ------------------------------------------------------------------


def walk_serial(path: Path):
    with World(path) as world:
        walk = world.walk()
        return [(ref, summary(tag)) for ref, tag in walk], walk.faults


def walk_in_process(path: Path):
    walk = map_chunks(summary, path, processes=1)
    return list(walk), walk.faults


def walk_in_processes(path: Path):
    walk = map_chunks(summary, World(path), processes=2)
    return list(walk), walk.faults


def walk_in_threads(path: Path):
    with ThreadPoolExecutor(3) as pool:
        walk = map_chunks(summary, path, executor=pool)
        return list(walk), walk.faults


def walk_regions_by_path(path: Path):
    with World(path) as world:
        regions = world.regions()
        dimension = {os.path.dirname(world.dimensions[r.dimension] + "/"): r.dimension for r in regions}
    walk = map_chunks(summary, [r.path for r in regions], processes=2)
    # Files given by path name their dimension by its folder: map it back to the id.
    results = [(ref._replace(dimension=dimension[ref.dimension]), value) for ref, value in walk]
    faults = [
        f._replace(region=f.region._replace(dimension=dimension[f.region.dimension]),
                   chunk=f.chunk and f.chunk._replace(dimension=dimension[f.region.dimension]))
        for f in walk.faults
    ]  # fmt: skip
    return results, faults


WAYS = [walk_in_process, walk_in_processes, walk_in_threads, walk_regions_by_path]


def fault_keys(faults: list[ChunkFault]):
    return sorted((f.region.path, f.chunk, f.reason, f.error) for f in faults)


@pytest.fixture(scope="module")
def serial_results():
    cache = {}

    def of(path: Path):
        if path not in cache:
            cache[path] = walk_serial(path)
        return cache[path]

    return of


@pytest.mark.parametrize("way", WAYS, ids=lambda f: f.__name__)
def test_every_way_visits_each_chunk_once_with_the_same_results(world_path, way, serial_results):
    expected, expected_faults = serial_results(world_path)
    results, faults = way(world_path)
    refs = [ref for ref, _ in results]
    assert len(refs) == len(set(refs))
    assert sorted(results) == sorted(expected)
    assert fault_keys(faults) == fault_keys(expected_faults)


def test_the_serial_walk_finds_every_chunk_the_listing_does(world_path, serial_results):
    results, faults = serial_results(world_path)
    with World(world_path) as world:
        listed = set(world.chunks())
    bad = {f.chunk for f in faults if f.chunk is not None}
    assert {ref for ref, _ in results} | bad == listed
    assert not {ref for ref, _ in results} & bad


def test_malformed_chunks_are_faults_with_their_coordinates(synthetic_world, serial_results):
    _, faults = serial_results(synthetic_world)
    by_chunk = {f.chunk: f for f in faults}
    bad = by_chunk[ChunkRef(*BAD_CHUNK)]
    assert bad.error == "RegionError" and "invalid NBT data" in bad.reason
    assert str(bad).startswith(f"{synthetic_world / 'region/r.1.0.mca'}: chunk (1, 2): invalid NBT data")
    assert by_chunk[None].region.path.endswith("r.4.4.mca")


def test_corpus_faults_are_those_region_file_check_finds(corpus_world, serial_results):
    _, faults = serial_results(corpus_world)
    path = corpus_world / "region/r.0.1.mca"
    with RegionFile(path) as region:
        expected = sorted((x, z, e.reason) for x, z, e in region.check())
    assert expected
    assert sorted((*f.chunk.local, f.reason) for f in faults) == expected


@pytest.mark.parametrize("processes", [1, 2])
def test_errors_of_the_function_are_collected_not_raised(synthetic_world, processes):
    walk = map_chunks(fails_on_odd_x, synthetic_world, dimension="minecraft:overworld", processes=processes)
    results = dict(walk)
    raised = {f.chunk.x: f for f in walk.faults if f.error == "ZeroDivisionError"}
    assert set(raised) == {1, 31, -1}  # chunk 33 is malformed: never called
    assert raised[1].reason == "ZeroDivisionError: odd x 1"
    assert "fails_on_odd_x" in raised[1].trace
    assert sorted(results.values()) == [-64, -32, 0, 32]


def test_map_regions_calls_the_function_on_every_region_file(synthetic_world):
    walk = map_regions(chunk_count, synthetic_world, kind=None, processes=2)
    counts = {(ref.dimension, ref.kind, ref.x, ref.z): n for ref, n in walk}
    assert counts[("minecraft:overworld", "region", 0, 0)] == 3
    assert counts[("minecraft:overworld", "entities", 0, 0)] == 1
    assert counts[("minecraft:overworld", "region", -2, 0)] == 1
    assert ("minecraft:overworld", "region", 4, 4) not in counts
    assert [f.region.x for f in walk.faults] == [4]


def test_a_lambda_is_refused_for_processes_and_taken_in_process(synthetic_world, serial_results):
    with pytest.raises(TypeError, match="picklable.*top level of an importable module"):
        map_chunks(lambda chunk: 1, synthetic_world, processes=2)
    done = list(map_chunks(lambda chunk: 1, synthetic_world, processes=1))
    assert sorted(done) == sorted((ref, 1) for ref, _ in serial_results(synthetic_world)[0])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"processes": 0}, ValueError),
        ({"processes": 1.5}, TypeError),
        ({"form": "tree"}, ValueError),
        ({"processes": 2, "executor": ThreadPoolExecutor(1)}, TypeError),
        ({"max_decompressed_size": -1}, ValueError),
    ],
)
def test_bad_arguments_are_refused_before_any_work(synthetic_world, kwargs, error):
    with pytest.raises(error):
        map_chunks(summary, synthetic_world, **kwargs)


@pytest.mark.parametrize("form, kind", [("tag", NamedTag), ("bytes", bytes), ("view", CompoundView)])
def test_chunks_arrive_in_the_form_asked_for_with_the_same_faults(synthetic_world, form, kind, serial_results):
    walk = map_chunks(type, synthetic_world, form=form, processes=1)
    assert {cls for _, cls in walk} == {kind}
    assert fault_keys(walk.faults) == fault_keys(serial_results(synthetic_world)[1])


def test_a_walk_closed_early_stops_its_workers(synthetic_world):
    with map_chunks(summary, synthetic_world, processes=2) as walk:
        next(walk)
    assert list(walk) == []


def test_the_size_limit_makes_big_chunks_faults(tmp_path):
    root = tmp_path / "w"
    (root / "region").mkdir(parents=True)
    with RegionFile.create(root / "region/r.0.0.mca") as region:
        region.save_chunk(0, 0, NamedTag(CompoundTag(big=StringTag("x" * 5000), n=IntTag(1)), ""))
        save(region, 1, 0)
    walk = map_chunks(summary, World(root, max_decompressed_size=4096), processes=1)
    assert [ref.x for ref, _ in walk] == [1]
    assert [(f.chunk.x, "max_decompressed_size" in f.reason) for f in walk.faults] == [(0, True)]


# --- check --jobs ------------------------------------------------------------------------------


def run_check(*args: object) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "quorin_nbt", "check", *map(str, args)],
        capture_output=True,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
        timeout=300,
    )


def test_check_reports_the_same_lines_in_the_same_order_with_any_jobs(synthetic_world):
    runs = [run_check("-v", "--jobs", jobs, synthetic_world) for jobs in (1, 3)]
    assert [r.returncode for r in runs] == [1, 1]
    assert runs[0].stdout == runs[1].stdout and runs[0].stderr == runs[1].stderr
    err = runs[1].stderr.decode()
    assert f"{synthetic_world / 'region/r.1.0.mca'}: chunk (1, 2): invalid NBT data" in err
    assert "r.4.4.mca: region file is 100 bytes" in err
    assert runs[1].stdout.decode().splitlines()[-1] == "checked 12 files: 9 ok, 3 failed"  # and notes.txt


@pytest.mark.parametrize("value", ["0", "-2", "many"])
def test_check_refuses_a_bad_number_of_jobs(tmp_path, value):
    proc = run_check("--jobs", value, tmp_path)
    assert proc.returncode == 2
    assert b"--jobs" in proc.stderr


# --- the example -------------------------------------------------------------------------------

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "count_blocks.py"


def run_example(world: Path, *args: str) -> subprocess.CompletedProcess[str]:
    if not EXAMPLE.is_file():
        pytest.skip("examples/count_blocks.py not present")
    return subprocess.run(
        [sys.executable, str(EXAMPLE), str(world), "--top", "0", *args],
        capture_output=True,
        text=True,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
        timeout=300,
    )


def test_the_block_count_example_gives_one_table_serial_and_in_processes(corpus_world):
    serial = run_example(corpus_world, "--mode", "serial")
    pooled = run_example(corpus_world, "--mode", "processes", "--workers", "2")
    assert serial.returncode == pooled.returncode == 1  # the corpus world has unreadable chunks
    assert serial.stdout == pooled.stdout
    lines = serial.stdout.splitlines()
    assert lines[0].split() == ["block", "count", "share"]
    assert "minecraft:air" in serial.stdout and lines[-1].endswith("chunks")
    assert serial.stderr.count("unreadable: ") == pooled.stderr.count("unreadable: ") == 12
