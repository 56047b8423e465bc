"""quorin-nbt find: keys, values and paths across files, folders and region files, and
--replace (a dry run unless --write; each file written whole in its own form)."""

from __future__ import annotations

import shutil

import pytest

from quorin_nbt import CompoundTag, NamedTag, NBTFormat, StringTag, from_snbt, read_all, write
from quorin_nbt.region import RegionFile
from conftest import chunk_tag
from test_cli_edit import failed, ok
from test_cli_formats import cli

TREE = '{Data: {Name: "world", Items: [{id: "a", n: 1b}, {id: "b", n: 2b}, {id: "a", n: 3b}], Flag: 1b}}'


def tree() -> CompoundTag:
    tag = from_snbt(TREE)
    assert isinstance(tag, CompoundTag)
    return tag


@pytest.fixture
def world(tmp_path, region_file):
    """A folder with a gzip level.dat, a little-endian document of two roots, a region
    file and files find leaves alone (JSON, a lock)."""
    top = tmp_path / "world"
    (top / "region").mkdir(parents=True)
    write(NamedTag(tree(), "root"), top / "level.dat")
    other = NamedTag(CompoundTag({"id": StringTag("a")}), "")
    write([other, NamedTag(tree(), "")], top / "two.nbt", format=NBTFormat.BEDROCK)
    shutil.move(region_file, top / "region" / "r.0.0.mca")
    (top / "stats.json").write_text('{"id": "a"}', encoding="utf-8")
    (top / "session.lock").write_bytes(b"\xe2\x98\x83")
    return top


@pytest.mark.parametrize(
    "args, expected",
    [
        pytest.param(
            ["level.dat", "id"],
            ['level.dat: Data.Items[0].id = "a"', 'level.dat: Data.Items[1].id = "b"', 'level.dat: Data.Items[2].id = "a"'],
            id="key",
        ),
        pytest.param(
            ["level.dat", '"a"', "--value"],
            ['level.dat: Data.Items[0].id = "a"', 'level.dat: Data.Items[2].id = "a"'],
            id="value",
        ),
        pytest.param(["level.dat", "2b", "--value"], ["level.dat: Data.Items[1].n = 2b"], id="value-typed"),
        pytest.param(["level.dat", "2", "--value"], [], id="value-of-another-type"),
        pytest.param(
            ["level.dat", "Data.Items[{id:a}].n", "--path"],
            ["level.dat: Data.Items[0].n = 1b", "level.dat: Data.Items[2].n = 3b"],
            id="path",
        ),
        pytest.param(
            ["two.nbt", "id"],
            [
                'two.nbt: root 1: id = "a"',
                'two.nbt: root 2: Data.Items[0].id = "a"',
                'two.nbt: root 2: Data.Items[1].id = "b"',
                'two.nbt: root 2: Data.Items[2].id = "a"',
            ],
            id="several-roots",
        ),
        pytest.param(
            ["region/r.0.0.mca", "id", "--chunk", "1,0"],
            ['region/r.0.0.mca: chunk (1, 0): block_entities[0].id = "chest"', 'region/r.0.0.mca: chunk (1, 0): block_entities[1].id = "sign"'],
            id="region-one-chunk",
        ),
        pytest.param(
            ["region/r.0.0.mca", '"sign"', "--value"],
            [f'region/r.0.0.mca: chunk ({x}, {z}): block_entities[1].id = "sign"' for x, z in ((0, 0), (1, 0), (3, 2))],
            id="region-every-chunk",
        ),
    ],
)
def test_listing(world, monkeypatch, args, expected):
    monkeypatch.chdir(world)
    code, out, err = cli("find", *args)
    assert out.decode().splitlines() == expected
    assert (code, err) == (0 if expected else 1, "")


def test_a_folder_is_searched_in_order_skipping_what_holds_no_nbt(world, monkeypatch):
    monkeypatch.chdir(world.parent)
    lines = ok(cli("find", "world", '"a"', "--value")).splitlines()
    assert lines == [
        'world/level.dat: Data.Items[0].id = "a"',
        'world/level.dat: Data.Items[2].id = "a"',
        'world/two.nbt: root 1: id = "a"',
        'world/two.nbt: root 2: Data.Items[0].id = "a"',
        'world/two.nbt: root 2: Data.Items[2].id = "a"',
    ]


def test_replace_is_a_dry_run_unless_written(world, monkeypatch):
    monkeypatch.chdir(world)
    before = {p: p.read_bytes() for p in world.rglob("*") if p.is_file()}
    out = ok(cli("find", ".", '"a"', "--value", "--replace", '"z"'))
    assert out.splitlines()[-1] == "would replace 5 values in 2 files (dry run: nothing written; --write writes them)"
    assert './level.dat: Data.Items[0].id = "a" -> "z"' in out
    assert {p: p.read_bytes() for p in world.rglob("*") if p.is_file()} == before

    out = ok(cli("find", ".", '"a"', "--value", "--replace", '"z"', "--write"))
    assert out.splitlines()[-1] == "replaced 5 values in 2 files"
    expected = tree()
    for index in (0, 2):
        expected["Data"]["Items"][index]["id"] = StringTag("z")
    level = read_all(world / "level.dat")
    assert [(r.name, r.tag) for r in level] == [("root", expected)] and level[0].format == NBTFormat.JAVA
    two = read_all(world / "two.nbt")
    assert [r.tag for r in two] == [CompoundTag({"id": StringTag("z")}), expected]
    assert two[0].format.little_endian
    assert (world / "stats.json").read_text(encoding="utf-8") == '{"id": "a"}'


def test_replace_in_a_region_file_rewrites_the_chunks_that_match(region_file):
    out = ok(cli("find", region_file, "Status", "--replace", '"minecraft:full"', "--write"))
    assert out.splitlines()[-1] == "replaced 3 values in 1 file"
    with RegionFile(region_file) as region:
        for x, z in ((0, 0), (1, 0), (3, 2)):
            expected = chunk_tag(x, z)
            expected["Status"] = StringTag("minecraft:full")
            assert region.load_chunk(x, z).tag == expected
        assert "Status" not in region.load_chunk(5, 5).tag


def test_replace_by_path_and_nested_matches(tmp_path):
    file = tmp_path / "doc.nbt"
    write(NamedTag(from_snbt("{a: {a: {a: 1}}, l: [I; 1, 2]}"), ""), file)
    out = ok(cli("find", file, "a", "--replace", "{}", "--write"))
    assert out.splitlines()[-1] == "replaced 3 values in 1 file"
    assert read_all(file)[0].tag == from_snbt("{a: {}, l: [I; 1, 2]}")
    out = ok(cli("find", file, "l[]", "--path", "--replace", "7", "--write"))  # array elements, reached as copies
    assert out.splitlines()[-1] == "replaced 2 values in 1 file"
    assert read_all(file)[0].tag == from_snbt("{a: {}, l: [I; 7, 7]}")


def test_a_refused_replacement_writes_nothing_to_that_file(tmp_path):
    file = tmp_path / "doc.nbt"
    write(NamedTag(tree(), ""), file)
    before = file.read_bytes()
    code, out, err = cli("find", file, "Data.Items[0]", "--path", "--replace", "5", "--write")
    assert code == 1 and "nothing written" in err and "list" in err.lower()
    assert file.read_bytes() == before


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(["id", "--write"], "--write applies to --replace only", id="write-without-replace"),
        pytest.param(["{", "--value"], "the value is not valid SNBT", id="bad-value"),
        pytest.param(["id", "--replace", "{"], "the --replace value is not valid SNBT", id="bad-replacement"),
    ],
)
def test_bad_arguments(tmp_path, args, message):
    file = tmp_path / "doc.nbt"
    write(NamedTag(tree(), ""), file)
    failed(cli("find", file, *args), message)


def test_a_bad_path_is_a_usage_error(tmp_path):
    file = tmp_path / "doc.nbt"
    write(NamedTag(tree(), ""), file)
    code, _, err = cli("find", file, "a[", "--path")
    assert code == 2 and "position" in err or "at" in err


def test_unreadable_files_are_reported_and_the_search_goes_on(tmp_path):
    (tmp_path / "bad.dat").write_bytes(b"\x1f\x8b\x08\x00 not gzip data")
    write(NamedTag(tree(), ""), tmp_path / "good.dat")
    code, out, err = cli("find", tmp_path, "Flag")
    assert code == 1
    assert out.decode() == f"{tmp_path / 'good.dat'}: Data.Flag = 1b\n"
    assert "bad.dat" in err


def test_on_a_copy_of_a_real_world(data_dir, tmp_path):
    level, region = data_dir / "go-mc__level.dat", data_dir / "go-mc__region_r.0.0.mca"
    if not (level.is_file() and region.is_file()):
        pytest.skip("the corpus's level.dat and region file are not present")
    top = tmp_path / "world"
    (top / "region").mkdir(parents=True)
    shutil.copy(level, top / "level.dat")
    shutil.copy(region, top / "region" / "r.0.0.mca")
    lines = ok(cli("find", top, "Status")).splitlines()
    with RegionFile(top / "region" / "r.0.0.mca") as r:
        assert len(lines) == len(r.chunks())
    ok(cli("find", top, "LevelName", "--replace", '"copy"', "--write"))
    assert read_all(top / "level.dat")[0].tag["Data"]["LevelName"] == StringTag("copy")
