"""quorin-nbt get, set and delete: on documents of every form, region files, and copies
of real files from the corpus."""

from __future__ import annotations

import shutil

import pytest

from quorin_nbt import (
    CompoundTag,
    IntTag,
    ListTag,
    NamedTag,
    NBTFormat,
    Path,
    StringTag,
    from_snbt,
    read,
    read_all,
    write,
)
from quorin_nbt.region import COMPRESSION_TYPES, RegionFile
from conftest import chunk_tag
from test_cli import assert_clean_failure, run
from test_cli_formats import cli

TREE = '{Data: {Name: "world", Items: [{id: "a", n: 1b}, {id: "b", n: 2b}, {id: "a", n: 3b}], Flag: 1b}}'


def tree() -> CompoundTag:
    tag = from_snbt(TREE)
    assert isinstance(tag, CompoundTag)
    return tag


def changed(path: str, value: str | None) -> CompoundTag:
    """TREE with the change made through the library, for comparing what a command wrote."""
    tag = tree()
    if value is None:
        Path(path).delete(tag)
    else:
        Path(path).set(tag, from_snbt(value), create=True)
    return tag


def failed(result: tuple[int, bytes, str], *fragments: str) -> str:
    code, out, err = result
    assert code == 1, (code, err)
    assert out == b""
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quorin-nbt: "), err
    for fragment in fragments:
        assert fragment in lines[0], (fragment, lines[0])
    return lines[0]


def ok(result: tuple[int, bytes, str]) -> str:
    code, out, err = result
    assert code == 0, err
    return out.decode()


FORMS = {
    "java": NBTFormat.JAVA,
    "java-uncompressed": NBTFormat.JAVA.replace(compression="none"),
    "java-zlib": NBTFormat.JAVA.replace(compression="zlib"),
    "bedrock": NBTFormat.BEDROCK,
    "bedrock-level-dat": NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=9),
    "java-network": NBTFormat.JAVA_NETWORK,
    "bedrock-network": NBTFormat.BEDROCK_NETWORK,
}


@pytest.fixture(params=list(FORMS), ids=list(FORMS))
def document(request, tmp_path):
    fmt = FORMS[request.param]
    path = tmp_path / "doc.dat"
    write(NamedTag(tree(), "the root" if fmt.named_root else ""), path, fmt)
    return path, fmt


EDITS = [
    (("set", "Data.Name", '"renamed"'), "set 1 value in", "Data.Name", '"renamed"'),
    (("set", "Data.Items[{id:a}].n", "9b"), "set 2 values in", "Data.Items[].n", "9b"),
    (("set", "Data.new.deep", "[1, 2]", "--create"), "set 1 value in", "Data.new.deep", "[1, 2]"),
    (("delete", "Data.Items[{id:a}]"), "deleted 2 values in", "Data.Items[]", None),
    (("delete", "Data.Flag"), "deleted 1 value in", "Data.Flag", None),
]


@pytest.mark.parametrize(("command", "said", "path", "value"), EDITS)
def test_edit_keeps_the_documents_form_and_name(document, command, said, path, value):
    file, fmt = document
    verb, *rest = command
    out = ok(cli(verb, file, *rest))
    assert out == f"{said} {file}\n"
    again = read(file)
    assert again.format == fmt
    assert again.name == ("the root" if fmt.named_root else "")
    expected = changed(command[1], None if verb == "delete" else command[2])
    assert again.tag == expected
    # Byte for byte what the library writes for the changed tree in that form.
    assert file.read_bytes() == write(NamedTag(expected, again.name), None, fmt)


def test_edit_of_every_root_of_a_document(tmp_path):
    file = tmp_path / "many.nbt"
    roots = [NamedTag(tree(), "one"), NamedTag(CompoundTag(x=IntTag(1)), "two"), NamedTag(tree(), "three")]
    write(roots, file, NBTFormat.BEDROCK)
    assert ok(cli("set", file, "Data.Flag", "0b")) == f"set 2 values in {file}\n"
    got = read_all(file)
    assert [root.name for root in got] == ["one", "two", "three"]
    assert [Path("Data.Flag").get(root.tag) for root in got] == [[from_snbt("0b")], [], [from_snbt("0b")]]
    text = ok(cli("get", file, "Data.Name", "--compact"))
    assert text == '# root 1\n"world"\n# root 3\n"world"\n'


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("set", "Data.Items[0]", '"text"'), "cannot store a StringTag in the list of CompoundTag at Data.Items"),
        (("set", "Data.Name.x", "1"), "cannot set the key x in the StringTag at Data.Name; nothing written"),
        (("set", "Data.Items[].id.x", "1", "--create"), "cannot set the key x in the StringTag"),
        (("set", "Data.missing.x", "1"), "nothing matches Data.missing.x; nothing written (--create makes missing"),
        (("set", "", "1"), "cannot set the root"),
        (("delete", "Data.Items[9]"), "nothing matches Data.Items[9]; nothing written"),
        (("delete", "{Data:{}}"), "cannot delete the root"),
        (("set", "Data.x", "{a:"), "the value is not valid SNBT"),
    ],
)
def test_refused_edits_write_nothing(tmp_path, args, message):
    file = tmp_path / "doc.dat"
    write(NamedTag(tree(), "r"), file)
    before = file.read_bytes()
    verb, path, *rest = args
    failed(cli(verb, file, path, *rest), message)
    assert file.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["doc.dat"]  # no temporary file left


def test_dry_run_says_and_writes_nothing(tmp_path):
    file = tmp_path / "doc.dat"
    write(NamedTag(tree(), "r"), file)
    before = file.read_bytes()
    out = ok(cli("delete", file, "Data.Items[]", "--dry-run"))
    assert out == f"would delete 3 values in {file} (dry run: nothing written)\n"
    assert ok(cli("set", file, "Data.Flag", "0b", "--dry-run")).startswith("would set 1 value in")
    assert file.read_bytes() == before


def test_get_prints_each_match_as_snbt(tmp_path):
    file = tmp_path / "doc.dat"
    write(NamedTag(tree(), "r"), file)
    assert ok(cli("get", file, "Data.Items[].id")) == '"a"\n"b"\n"a"\n'
    assert ok(cli("get", file, "Data.Items[{n:2b}]", "--compact")) == '{id: "b", n: 2b}\n'
    assert ok(cli("get", file, "Data.Items[1]", "--indent", "1")) == '{\n "id": "b",\n "n": 2b\n}\n'
    assert ok(cli("get", file, "Data.Items[1]")) == '{\n  "id": "b",\n  "n": 2b\n}\n'  # as show: indented
    failed(cli("get", file, "Data.Items[{n:7b}]"), f"{file}: nothing matches Data.Items[{{n:7b}}]")


def test_get_reads_snbt_files_and_set_refuses_them(tmp_path):
    file = tmp_path / "doc.snbt"
    file.write_text(TREE)
    assert ok(cli("get", file, "Data.Name")) == '"world"\n'
    failed(cli("set", file, "Data.Name", '"x"'), "SNBT text: set changes binary NBT and region files")
    assert file.read_text() == TREE


def test_edit_refuses_a_document_with_bytes_after_its_root(tmp_path):
    file = tmp_path / "doc.nbt"
    file.write_bytes(write(NamedTag(tree(), "r"), None, NBTFormat.JAVA.replace(compression="none")) + b"\xff\xff")
    before = file.read_bytes()
    failed(cli("delete", file, "Data.Flag"), "2 bytes after the root tag were not read", "would drop them")
    assert file.read_bytes() == before


def test_edit_refuses_standard_input():
    failed(cli("set", "-", "a", "1"), "set changes a file in place, not standard input")


def test_a_bad_path_is_a_usage_error(tmp_path):
    proc = run("get", tmp_path / "x.dat", "Data..Name")
    assert proc.returncode == 2
    assert b"argument PATH: invalid path 'Data..Name' at index 5: expected a key" in proc.stderr


def test_set_runs_as_a_command(tmp_path):
    file = tmp_path / "level.dat"
    write(NamedTag(tree(), ""), file)
    proc = run("set", file, "Data.Name", '"renamed"')
    assert proc.returncode == 0 and proc.stdout == f"set 1 value in {file}\n".encode()
    assert read(file).tag["Data"]["Name"] == StringTag("renamed")
    assert_clean_failure(run("delete", file, "Data.nothing"), "nothing matches Data.nothing")


# ---------------------------------------------------------------------------
# Region files


def chunk_infos(path) -> dict[tuple[int, int], tuple[int, int, int]]:
    with RegionFile(path) as region:
        return {(x, z): region.chunk_info(x, z)[2:] for x, z in region.chunks()}


def test_get_in_every_chunk_prints_each_chunks_matches(region_file):
    out = ok(cli("get", region_file, "block_entities[].id", "--compact"))
    assert out == '# chunk 0,0\n"chest"\n"sign"\n# chunk 1,0\n"chest"\n"sign"\n# chunk 3,2\n"chest"\n"sign"\n'
    assert ok(cli("get", region_file, "xPos", "--chunk", "5,5")) == "# chunk 5,5\n5\n"
    assert ok(cli("get", region_file, "zPos", "--chunk=-29,2")) == "# chunk 3,2\n2\n"  # world coordinates
    failed(cli("get", region_file, "nothing"), "nothing matches nothing in any chunk")
    failed(cli("get", region_file, "xPos", "--chunk", "9,9"), "no chunk (9, 9) in the region file")
    failed(cli("get", region_file, "xPos", "--chunk", "0,0", "--big-endian"), "do not apply to --chunk")
    failed(cli("delete", region_file, "xPos", "--format", "java"), "a region file: --format, --little-endian")


def test_set_rewrites_only_the_chunks_that_changed(region_file):
    before = chunk_infos(region_file)
    out = ok(cli("set", region_file, "block_entities[{id:sign}].id", '"banner"'))
    assert out == f"set 3 values in 3 chunks of {region_file}\n"
    after = chunk_infos(region_file)
    assert after[(5, 5)] == before[(5, 5)]  # the chunk without a match keeps its place and timestamp
    with RegionFile(region_file) as region:
        for x, z in ((0, 0), (1, 0), (3, 2)):
            expected = chunk_tag(x, z)
            expected["block_entities"][1]["id"] = StringTag("banner")
            assert region.load_chunk(x, z).tag == expected
        kinds = {xz: region.chunk_info(*xz).compression for xz in ((0, 0), (1, 0), (3, 2))}
    assert kinds == {(0, 0): COMPRESSION_TYPES["zlib"], (1, 0): COMPRESSION_TYPES["gzip"], (3, 2): COMPRESSION_TYPES["none"]}


def test_delete_in_one_chunk(region_file):
    out = ok(cli("delete", region_file, "block_entities[0]", "--chunk", "1,0"))
    assert out == f"deleted 1 value in 1 chunk of {region_file}\n"
    with RegionFile(region_file) as region:
        assert region.load_chunk(1, 0).tag["block_entities"] == ListTag([from_snbt('{id: "sign"}')])
        assert region.load_chunk(0, 0).tag == chunk_tag(0, 0)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("set", "nothing.x", "1"), "nothing matches nothing.x in any chunk; nothing written"),
        (("set", "xPos", "1", "--chunk", "0,0", "--dry-run"), None),
        (("set", "Status.x", "1"), "chunk (0, 0): cannot set the key x in the StringTag at Status; nothing written"),
        (("set", "xPos.x", "1"), "chunk (0, 0): cannot set the key x in the IntTag at xPos"),
        (("delete", "block_entities[].id.x"), "cannot delete the key x in the StringTag"),
    ],
)
def test_region_edits_that_write_nothing(region_file, args, message):
    before = region_file.read_bytes()
    result = cli(*args[:1], region_file, *args[1:])
    if message is None:
        assert "dry run: nothing written" in ok(result)
    else:
        failed(result, message)
    assert region_file.read_bytes() == before


def test_a_broken_chunk_stops_an_edit_and_is_reported_by_get(region_file):
    with RegionFile(region_file, "r+") as region:
        region.write_chunk(3, 2, b"\x0a\x00\x00\x09", "zlib")  # a compound cut short
    before = region_file.read_bytes()
    failed(cli("set", region_file, "Status", '"empty"'), "chunk (3, 2)", "nothing written")
    assert region_file.read_bytes() == before
    code, out, err = cli("get", region_file, "xPos", "--compact")
    assert code == 1
    assert out.decode() == "# chunk 0,0\n0\n# chunk 1,0\n1\n# chunk 5,5\n5\n"
    assert "chunk (3, 2)" in err
    # The other chunks are still editable one by one.
    assert ok(cli("set", region_file, "Status", '"empty"', "--chunk", "0,0")).startswith("set 1 value")


# ---------------------------------------------------------------------------
# Copies of real files


def corpus_copy(data_dir, tmp_path, name: str, as_name: str):
    """A copy of a corpus file to change (the corpus itself stays as it is)."""
    source = data_dir / name
    if not source.exists():
        pytest.skip(f"{name} is not in the corpus")
    file = tmp_path / as_name
    shutil.copyfile(source, file)
    file.chmod(0o644)
    return file


def test_real_level_dat(data_dir, tmp_path):
    file = corpus_copy(data_dir, tmp_path, "go-mc__level.dat", "level.dat")
    original = read(file)
    assert ok(cli("get", file, "Data.LevelName")) == '"World"\n'
    assert ok(cli("set", file, "Data.LevelName", '"Renamed"')) == f"set 1 value in {file}\n"
    assert ok(cli("set", file, "Data.GameRules.keepInventory", '"true"')) == f"set 1 value in {file}\n"
    assert ok(cli("delete", file, "Data.DragonFight.Gateways[-1]")) == f"deleted 1 value in {file}\n"
    again = read(file)
    assert again.format == original.format and again.name == original.name
    expected = original.tag
    Path("Data.LevelName").set(expected, StringTag("Renamed"))
    Path("Data.GameRules.keepInventory").set(expected, StringTag("true"))
    Path("Data.DragonFight.Gateways[-1]").delete(expected)
    assert again.tag == expected


def test_real_region_file(data_dir, tmp_path):
    file = corpus_copy(data_dir, tmp_path, "go-mc__region_r.0.0.mca", "r.0.0.mca")
    with RegionFile(file) as region:
        chunks = region.chunks()
        first = chunks[0]
        untouched = {xz: region.read_chunk(*xz) for xz in chunks[1:]}
    x, z = first
    out = ok(cli("get", file, "Status", "--chunk", f"{x},{z}"))
    assert out.startswith(f"# chunk {x},{z}\n")
    assert ok(cli("set", file, "Status", '"minecraft:empty"', "--chunk", f"{x},{z}")) == (
        f"set 1 value in 1 chunk of {file}\n"
    )
    with RegionFile(file) as region:
        assert region.load_chunk(x, z).tag["Status"] == StringTag("minecraft:empty")
        assert {xz: region.read_chunk(*xz) for xz in chunks[1:]} == untouched
        assert region.check() == []
