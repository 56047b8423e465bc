"""quorin-nbt diff: one line per difference, diff's exit statuses (0 equal, 1 different,
2 trouble), root names, several roots, region files chunk by chunk, and errors."""

from __future__ import annotations

import shutil

import pytest

from quorin_nbt import (
    ByteTag,
    CompoundTag,
    DoubleTag,
    IntTag,
    ListTag,
    LongTag,
    NamedTag,
    NBTFormat,
    StringTag,
    write,
)
from quorin_nbt.region import RegionFile
from test_cli import run
from test_cli_formats import cli


def player(**changes) -> CompoundTag:
    tag = CompoundTag({
        "name": StringTag("Steve"),
        "Health": DoubleTag(20.0),
        "Inventory": ListTag([CompoundTag({"id": StringTag("minecraft:stone"), "Count": ByteTag(64)})]),
        "odd key": IntTag(1),
    })  # fmt: skip
    for key, value in changes.items():
        if value is None:
            del tag[key]
        else:
            tag[key] = value
    return tag


def save(path, *roots, fmt: NBTFormat = NBTFormat.JAVA):
    write([r if isinstance(r, NamedTag) else NamedTag(r, "") for r in roots], str(path), fmt)
    return path


def diff_lines(*args) -> tuple[int, list[str], str]:
    code, out, err = cli("diff", *args)
    return code, out.decode("utf-8").splitlines(), err


class TestDocuments:
    def test_equal_documents_in_other_forms_are_equal(self, tmp_path):
        a = save(tmp_path / "a.dat", NamedTag(player(), "Data"))
        b = save(tmp_path / "b.dat", NamedTag(player(), "Data"), fmt=NBTFormat.JAVA.replace(compression="none"))
        assert diff_lines(a, b) == (0, [], "")

    def test_a_binary_document_equals_its_snbt(self, tmp_path):
        a = save(tmp_path / "a.dat", player())
        (tmp_path / "a.snbt").write_text(player().to_snbt(indent=2), encoding="utf-8")
        assert diff_lines(a, tmp_path / "a.snbt") == (0, [], "")

    @pytest.mark.parametrize(
        ("changes", "lines"),
        [
            ({"Health": DoubleTag(7.5)}, ["~ Health: 20.0d -> 7.5d"]),
            ({"Health": LongTag(20)}, ["~ Health: 20.0d -> 20l"]),
            ({"name": None}, ['- name: "Steve"']),
            ({"Level": IntTag(3)}, ["+ Level: 3"]),
            ({"odd key": ByteTag(1)}, ['~ "odd key": 1 -> 1b']),
            ({"Inventory": ListTag([])}, ['- Inventory[0]: {Count: 64b, id: "minecraft:stone"}']),
            (
                {"Inventory": ListTag([CompoundTag({"id": StringTag("minecraft:dirt"), "Count": ByteTag(64)})] * 2)},
                ['~ Inventory[0].id: "minecraft:stone" -> "minecraft:dirt"',
                 '+ Inventory[1]: {Count: 64b, id: "minecraft:dirt"}'],
            ),
        ],
        ids=["value", "type", "removed", "added", "quoted key", "list shrinks", "list grows"],
    )  # fmt: skip
    def test_one_line_per_difference(self, tmp_path, changes, lines):
        a = save(tmp_path / "a.dat", player())
        b = save(tmp_path / "b.dat", player(**changes))
        assert diff_lines(a, b) == (1, lines, "")

    def test_a_different_root_is_one_line(self, tmp_path):
        a = save(tmp_path / "a.dat", CompoundTag({"x": IntTag(1)}))
        (tmp_path / "b.snbt").write_text("[1, 2]", encoding="utf-8")
        assert diff_lines(a, tmp_path / "b.snbt") == (1, ["~ (root): {x: 1} -> [1, 2]"], "")

    def test_root_names_are_compared(self, tmp_path):
        a = save(tmp_path / "a.dat", NamedTag(player(), "Level"))
        b = save(tmp_path / "b.dat", NamedTag(player(Health=DoubleTag(1.0)), "Data"))
        assert diff_lines(a, b)[:2] == (1, ['~ (root name): "Level" -> "Data"', "~ Health: 20.0d -> 1.0d"])

    def test_long_values_are_shortened_unless_full(self, tmp_path):
        a = save(tmp_path / "a.dat", CompoundTag({"s": StringTag("x" * 500)}))
        b = save(tmp_path / "b.dat", CompoundTag({"s": StringTag("line\n" * 100)}))
        code, (line,), _ = diff_lines(a, b)
        old, new = line.removeprefix("~ s: ").split(" -> ")
        assert code == 1 and old.endswith("\u2026") and new.endswith("\u2026") and len(old) == len(new) == 100
        code, (line,), _ = diff_lines("--full", a, b)
        escaped = "line\\n" * 100  # the newlines escaped: one line
        assert line == f'~ s: "{"x" * 500}" -> "{escaped}"'

    def test_quiet_prints_nothing(self, tmp_path):
        a = save(tmp_path / "a.dat", player())
        b = save(tmp_path / "b.dat", player(Health=DoubleTag(1.0)))
        assert diff_lines("--quiet", a, b) == (1, [], "")
        assert diff_lines("-q", a, a) == (0, [], "")

    def test_several_roots_compare_one_by_one(self, tmp_path):
        a = save(tmp_path / "a.dat", CompoundTag({"i": IntTag(1)}), CompoundTag({"i": IntTag(2)}))
        b = save(tmp_path / "b.dat", CompoundTag({"i": IntTag(1)}), CompoundTag({"i": IntTag(3)}), CompoundTag())
        assert diff_lines(a, b) == (1, ["# root 2", "~ i: 2 -> 3", "# root 3", "+ (root): {}"], "")


def region_with(path, chunks: dict[tuple[int, int], CompoundTag]):
    with RegionFile.create(path) as region:
        for (x, z), tag in chunks.items():
            region.save_chunk(x, z, NamedTag(tag, ""))
    return path


class TestRegions:
    def test_chunk_by_chunk_with_headings(self, tmp_path):
        same = CompoundTag({"xPos": IntTag(0)})
        a = region_with(tmp_path / "r.0.0.mca", {(0, 0): same, (1, 0): CompoundTag({"v": IntTag(1)}),
                                                 (2, 0): CompoundTag({"gone": ByteTag(1)})})
        (tmp_path / "b").mkdir()
        b = region_with(tmp_path / "b" / "r.0.0.mca", {(0, 0): same, (1, 0): CompoundTag({"v": IntTag(2)}),
                                                       (0, 1): CompoundTag({"new": ByteTag(1)})})
        assert diff_lines(a, b) == (1, ["# chunk 1,0", "~ v: 1 -> 2", "# chunk 2,0", "- (root): {gone: 1b}",
                                        "# chunk 0,1", "+ (root): {new: 1b}"], "")  # fmt: skip
        assert diff_lines("--quiet", a, b) == (1, [], "")

    def test_a_real_region_file_equals_its_copy(self, tmp_path, data_dir):
        source = data_dir / "QuerzNBT__r.0.0.mca"
        if not source.is_file():
            pytest.skip(f"{source.name} not in the corpus")
        copy = shutil.copy(source, tmp_path / "r.0.0.mca")
        assert diff_lines(source, copy) == (0, [], "")

    def test_a_region_file_and_a_document_are_not_compared(self, tmp_path):
        region = region_with(tmp_path / "r.0.0.mca", {(0, 0): CompoundTag()})
        doc = save(tmp_path / "a.dat", CompoundTag())
        code, lines, err = diff_lines(region, doc)
        assert (code, lines) == (2, []) and "cannot compare the region file" in err


class TestErrors:
    @pytest.mark.parametrize(
        ("make_b", "message"),
        [
            (lambda p: p / "missing.dat", "cannot read: No such file or directory"),
            (lambda p: (p / "bad.dat").write_bytes(b"\x0a\x00\x00\x63") and p / "bad.dat", "not valid NBT"),
            (lambda p: (p / "bad.snbt").write_text("{a:", encoding="utf-8") and p / "bad.snbt", "not valid SNBT"),
            (lambda p: p, "cannot read: is a directory"),
        ],
        ids=["missing", "not nbt", "not snbt", "directory"],
    )
    def test_unreadable_input_is_status_2_with_one_line(self, tmp_path, make_b, message):
        a = save(tmp_path / "a.dat", player())
        code, lines, err = diff_lines(a, make_b(tmp_path))
        assert (code, lines) == (2, [])
        assert err.count("\n") == 1 and err.startswith("quorin-nbt: ") and message in err, err


def test_exit_statuses_through_the_command(tmp_path):
    a = save(tmp_path / "a.dat", player())
    b = save(tmp_path / "b.dat", player(Health=DoubleTag(1.0)))
    results = {name: run("diff", *args) for name, args in
               {"same": (a, a), "different": (a, b), "missing": (a, tmp_path / "none"), "usage": (a,),
                "conflict": ("--format", "java", "--little-endian", a, b)}.items()}  # fmt: skip
    assert {name: r.returncode for name, r in results.items()} == {
        "same": 0, "different": 1, "missing": 2, "usage": 2, "conflict": 2}  # fmt: skip
    assert results["different"].stdout.decode() == "~ Health: 20.0d -> 1.0d\n"
    assert all(b"Traceback" not in r.stderr for r in results.values())
