"""quorin_nbt.view: a read-only view answers exactly what a load gives (values, types,
key order, list element types), builds the same tags with to_tag, reaches deep values
with get_path, and refuses malformed data as the loader does, when it is made."""

from __future__ import annotations

import contextlib
import gzip
import math
import pickle
import re
import struct
import zlib

import numpy as np
import pytest

import quorin_nbt as nbt
from conftest import CORPUS
from quorin_nbt import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    CompoundView,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    ListView,
    LongArrayTag,
    LongTag,
    NamedTag,
    NBTFormat,
    NBTLoadError,
    Path,
    ShortTag,
    StringTag,
    ValueView,
)

RAW_JAVA = NBTFormat.JAVA.replace(compression="none")
SCALAR_CLASSES = (ByteTag, ShortTag, IntTag, LongTag, FloatTag, DoubleTag, StringTag)
ARRAY_CLASSES = (ByteArrayTag, IntArrayTag, LongArrayTag)


def same_number(a: float, b: float) -> bool:
    return a == b or (math.isnan(a) and math.isnan(b))


def assert_same(v, tag, where: str = "root") -> int:
    """Walks a view and the loaded tag together in full; returns the values compared."""
    if isinstance(tag, CompoundTag):
        assert isinstance(v, CompoundView) and v.tag_id == tag.tag_id, where
        assert list(v) == list(tag) == v.keys(), where
        assert len(v) == len(tag), where
        seen = 1
        for key, value in v.items():
            assert key in v and v.tag_id_of(key) == tag[key].tag_id, f"{where}.{key}"
            seen += assert_same(value, tag[key], f"{where}.{key}")
        return seen
    if isinstance(tag, ListTag):
        assert isinstance(v, ListView) and v.tag_id == tag.tag_id, where
        assert len(v) == len(tag), where
        if len(tag):
            assert v.element_id == tag.element_tag_id, where
        return 1 + sum(assert_same(x, t, f"{where}[{i}]") for i, (x, t) in enumerate(zip(v, tag, strict=True)))
    if isinstance(tag, ARRAY_CLASSES):
        assert isinstance(v, np.ndarray) and not v.flags.writeable, where
        assert v.dtype.itemsize == tag.np_array.dtype.itemsize, where
        assert np.array_equal(v, tag.np_array), where
        return 1
    assert isinstance(tag, SCALAR_CLASSES), where
    plain = tag.py_data
    assert type(v) is type(plain), where
    assert same_number(v, plain) if isinstance(v, float) else v == plain, where
    return 1


def assert_to_tag_everywhere(v, tag) -> None:
    """to_tag of every container gives what the load made there, class and all."""
    built = v.to_tag()
    # Compared as bytes, so that a NaN compares too.
    assert type(built) is type(tag) and built.to_nbt(compressed=False) == tag.to_nbt(compressed=False)
    if isinstance(tag, ListTag):
        assert built.element_tag_id == tag.element_tag_id
    children = v.items() if isinstance(v, CompoundView) else enumerate(v) if isinstance(v, ListView) else []
    for key, child in children:
        if isinstance(child, (CompoundView, ListView)):
            assert_to_tag_everywhere(child, tag[key])


def every_type_tree() -> CompoundTag:
    return CompoundTag({
        "byte": ByteTag(-128), "short": ShortTag(32767), "int": IntTag(-(2**31)), "long": LongTag(2**63 - 1),
        "float": FloatTag(3.4e38), "nan": FloatTag(float("nan")), "double": DoubleTag(-0.0),
        "string": StringTag("plain"), "text": StringTag("\u00e9\0\U0001F600 \u4e2d"), "empty": StringTag(""),
        "bytes": ByteArrayTag([-1, 0, 127]), "ints": IntArrayTag([1, -2, 2**31 - 1]),
        "longs": LongArrayTag([-(2**63), 5]), "no ints": IntArrayTag([]),
        "list of ints": ListTag([IntTag(i) for i in range(-3, 4)]),
        "list of strings": ListTag([StringTag("a"), StringTag("\u00e9"), StringTag("")]),
        "list of doubles": ListTag([DoubleTag(0.5), DoubleTag(float("inf"))]),
        "list of arrays": ListTag([LongArrayTag([1]), LongArrayTag([])]),
        "list of lists": ListTag([ListTag([ByteTag(1)]), ListTag([]), ListTag([ListTag([StringTag("x")])])]),
        "list of compounds": ListTag([CompoundTag({"id": StringTag("a"), "n": ShortTag(2)}), CompoundTag()]),
        "typed empty list": ListTag([], IntTag.tag_id),
        "nested": CompoundTag({"deeper": CompoundTag({"deepest": ListTag([CompoundTag({"k": LongTag(-1)})])})}),
        "\u00e9 key": ByteTag(1), "": IntTag(7),
    })  # fmt: skip


def doc_bytes(tag, little_endian=False, name="root") -> bytes:
    return NamedTag(tag, name).to_nbt(compressed=False, little_endian=little_endian)


def fmt_of(little_endian: bool) -> NBTFormat:
    return NBTFormat.BEDROCK if little_endian else RAW_JAVA


class TestAgainstLoad:
    def test_every_tag_type(self, little_endian):
        data = doc_bytes(every_type_tree(), little_endian)
        loaded = nbt.read(data, fmt_of(little_endian))
        v = nbt.view(data, fmt_of(little_endian))
        assert v.name == loaded.name == "root"
        assert assert_same(v, loaded.tag) > 40
        assert_to_tag_everywhere(v, loaded.tag)

    @pytest.mark.parametrize("source", ["bytes", "bytearray", "memoryview", "path", "stream"])
    def test_sources(self, source, tmp_path):
        data = gzip.compress(doc_bytes(every_type_tree()))
        if source == "path":
            (tmp_path / "doc.dat").write_bytes(data)
            given = tmp_path / "doc.dat"
        elif source == "stream":
            import io

            given = io.BytesIO(data)
        else:
            given = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview}[source](data)
        v = nbt.view(given)
        assert assert_same(v, nbt.read(data).tag)

    @pytest.mark.parametrize(
        "fmt",
        [NBTFormat.JAVA, NBTFormat.JAVA.replace(compression="zlib"), NBTFormat.JAVA_NETWORK,
         NBTFormat.BEDROCK, NBTFormat.BEDROCK_LEVEL_DAT, NBTFormat.BEDROCK_NETWORK],
        ids=["java", "zlib", "java-network", "bedrock", "bedrock-level-dat", "bedrock-network"],
    )  # fmt: skip
    def test_forms_detected_and_given(self, fmt):
        data = nbt.write(NamedTag(every_type_tree(), "r"), format=fmt)
        loaded = nbt.read(data, fmt)
        for given in (fmt, None):
            v = nbt.view(data, given)
            assert v.name == loaded.name
            assert_same(v, loaded.tag)
            assert_to_tag_everywhere(v, loaded.tag)

    @pytest.mark.parametrize(
        "tag",
        [ByteTag(-5), ShortTag(300), IntTag(7), LongTag(-(2**40)), FloatTag(0.1), DoubleTag(1e300),
         StringTag("\u00e9t\u00e9"), ByteArrayTag([1, 2]), IntArrayTag([3, -4]), LongArrayTag([2**62])],
        ids=lambda t: type(t).__name__,
    )  # fmt: skip
    def test_root_scalars_and_arrays(self, tag, little_endian):
        data = doc_bytes(tag, little_endian, "n")
        v = nbt.view(data, fmt_of(little_endian))
        assert isinstance(v, ValueView) and v.tag_id == tag.tag_id and v.name == "n"
        assert_same(v.value, tag)
        assert v.get_path(()) is not None
        built = v.to_tag()
        assert type(built) is type(tag) and built == tag

    def test_list_root(self, little_endian):
        tag = ListTag([CompoundTag({"a": IntTag(i)}) for i in range(3)])
        v = nbt.view(doc_bytes(tag, little_endian), fmt_of(little_endian))
        assert v.name == "root" and v[1].name is None
        assert_same(v, tag)
        assert_to_tag_everywhere(v, tag)

    def test_repeated_keys_as_the_loader_keeps_them(self):
        # The loader's dict: a repeated key keeps its first place and its last value.
        def entry(tag_id, key: bytes, payload: bytes) -> bytes:
            return bytes([tag_id]) + struct.pack(">H", len(key)) + key + payload

        body = (entry(3, b"a", b"\0\0\0\1") + entry(1, b"b", b"\2") + entry(8, b"a", b"\0\1z")
                + entry(3, "\u00e9".encode(), b"\0\0\0\4") + entry(1, "\u00e9".encode(), b"\5"))  # fmt: skip
        data = b"\x0a\x00\x00" + body + b"\x00"
        loaded = nbt.read(data, RAW_JAVA).tag
        v = nbt.view(data, RAW_JAVA)
        assert list(v) == ["a", "b", "\u00e9"] and v["a"] == "z" and v.tag_id_of("a") == 8
        assert_same(v, loaded)

    def test_many_keys_with_a_repeat(self):
        keys = [f"k{i}" for i in range(40)] + ["k7"]
        body = b"".join(b"\x01" + struct.pack(">H", len(k)) + k.encode() + bytes([i]) for i, k in enumerate(keys))
        data = b"\x0a\x00\x00" + body + b"\x00"
        v = nbt.view(data, RAW_JAVA)
        assert len(v) == 40 and v["k7"] == 40
        assert_same(v, nbt.read(data, RAW_JAVA).tag)

    def test_bedrock_strings_that_are_not_utf8(self):
        data = b"\x0a\x00\x00\x08\x02\x00\xff\xfe\x03\x00abc\x00"  # key b"\xff\xfe", value "abc"
        loaded = nbt.read(data, NBTFormat.BEDROCK).tag
        v = nbt.view(data, NBTFormat.BEDROCK)
        assert list(v) == list(loaded) and v[list(loaded)[0]] == "abc"

    @pytest.mark.parametrize("char", ["\u00e9", "\0", "\U0001F600", "\x7f"])
    def test_text_with_one_other_character_anywhere(self, char, little_endian):
        # The ASCII shortcut reads eight bytes at a time: the character at each place of
        # the words and of the tail, in keys and values.
        texts = ["x" * i + char + "y" * (19 - i) for i in range(20)]
        tag = CompoundTag({t: StringTag(t) for t in texts})
        data = doc_bytes(tag, little_endian)
        loaded = nbt.read(data, fmt_of(little_endian)).tag
        v = nbt.view(data, fmt_of(little_endian))
        assert_same(v, loaded)
        assert all(v[k] == loaded[k].py_str for k in loaded)  # looked up by the loaded keys

    def test_keys_looked_up_by_str_subclasses_and_other_objects(self):
        class Key(str):
            pass

        v = nbt.view(doc_bytes(every_type_tree()), RAW_JAVA)
        assert v[Key("int")] == -(2**31) and Key("\u00e9 key") in v
        assert 3 not in v and v.get(None, "d") == "d"
        with pytest.raises(KeyError):
            v[b"int"]
        assert "\ud800" not in v


def corpus_paths(tree: CompoundTag) -> list[tuple]:
    """Steps of each form for a loaded document: below the first keys of the root, an
    index from either end, [], [{...}] with an entry of the first compound element (and
    an empty pattern), {...} with an entry of the compound there, and keys below them.
    Patterns take plain values only: a list in a pattern is matched element by element
    against every element, slow on long lists whatever reads it."""
    every, out = nbt.EveryElement(), [(), ("no such key",), (nbt.Matching(CompoundTag()),)]
    for key in list(tree)[:12]:
        value = tree[key]
        out += [(key,), (key, 0), (key, -1), (key, every), (key, "no such key")]
        if not isinstance(value, (CompoundTag, ListTag)):
            out.append((nbt.Matching(CompoundTag({key: value})), key))
        plain = plain_entry(value)
        if plain is not None:
            pattern = nbt.Matching(CompoundTag({plain: value[plain]}))
            out += [(key, pattern), (key, pattern, plain)]
        if isinstance(value, ListTag) and len(value) and isinstance(value[0], CompoundTag):
            out += [(key, nbt.ElementsMatching(CompoundTag())), (key, every, "no such key")]
            first = next(iter(value[0]), None)
            if first is not None:
                out += [(key, every, first), (key, every, first, every)]
            plain = plain_entry(value[0])
            if plain is not None:
                pattern = nbt.ElementsMatching(CompoundTag({plain: value[0][plain]}))
                out += [(key, pattern), (key, pattern, plain)]
    return out


def plain_entry(tag) -> str | None:
    """The first key of a compound whose value is no container, else None."""
    if isinstance(tag, CompoundTag):
        return next((k for k, x in tag.items() if not isinstance(x, (CompoundTag, ListTag))), None)
    return None


@pytest.mark.skipif(not CORPUS.rows, reason="no real files: neither tests/data nor the shared data folder")
class TestCorpus:
    def corpus_documents(self):
        for path in CORPUS.files():
            if path.suffix in (".mca", ".mcr"):
                continue
            try:
                loaded = nbt.read(path)
            except (NBTLoadError, ValueError):
                continue
            yield path, loaded

    def test_every_document(self):
        count = 0
        for path, loaded in self.corpus_documents():
            v = nbt.view(path, loaded.format)
            assert v.name == loaded.name, path.name
            tag = loaded.tag
            if isinstance(v, ValueView):
                assert_same(v.value, tag, path.name)
            else:
                assert_same(v, tag, path.name)
                # Every subtree costs its size once per level: the large documents
                # build the root's tags only.
                if path.stat().st_size < 1 << 18:
                    assert_to_tag_everywhere(v, tag)
                else:
                    assert v.to_tag().to_nbt(compressed=False) == tag.to_nbt(compressed=False), path.name
            count += 1
        assert count, "no document of the corpus reads"

    def test_paths_answer_as_path(self):
        # Paths of every form drawn from each document's own keys and values.
        documents = 0
        for path, loaded in self.corpus_documents():
            if path.stat().st_size >= 1 << 16 or not isinstance(loaded.tag, CompoundTag):
                continue
            v = nbt.view(path, loaded.format)
            for steps in corpus_paths(loaded.tag):
                assert_answers_as_path(v, loaded.tag, Path(steps))
                text = str(Path(steps))
                with contextlib.suppress(nbt.PathSyntaxError):  # a NaN in a pattern does not read back
                    if Path(text) == Path(steps):
                        assert_answers_as_path(v, loaded.tag, text)
            documents += 1
        assert documents, "no compound document of the corpus reads"

    def test_every_region_chunk(self):
        from quorin_nbt.region import RegionError, RegionFile

        chunks = 0
        for path in CORPUS.glob("*.mc[ar]"):
            try:
                region = RegionFile(path)
            except (RegionError, OSError, ValueError):
                continue
            with region:
                for x, z in region.chunks():
                    try:
                        loaded = region.load_chunk(x, z)
                    except RegionError:
                        with pytest.raises(RegionError):
                            region.view_chunk(x, z)
                        continue
                    v = region.view_chunk(x, z)
                    assert_same(v, loaded.tag, f"{path.name} ({x}, {z})")
                    chunks += 1
        assert chunks


class TestAccess:
    @pytest.fixture
    def root(self):
        return nbt.view(doc_bytes(every_type_tree()), RAW_JAVA)

    @pytest.mark.parametrize(
        "key", [slice(None), slice(1, 5), slice(-3, None), slice(None, None, -2), slice(5, 1, -1), slice(9, 20)]
    )
    def test_slices(self, root, key):
        tag = every_type_tree()
        for name in ("list of ints", "list of strings", "list of compounds", "list of lists"):
            got = root[name][key]
            assert isinstance(got, list) and len(got) == len(tag[name][key])
            for x, t in zip(got, tag[name][key], strict=True):
                assert_same(x, t)
        assert np.array_equal(root["ints"][key], tag["ints"].np_array[key])

    @pytest.mark.parametrize("index", [0, 2, -1, -7])
    def test_indexes(self, root, index):
        assert root["list of ints"][index] == every_type_tree()["list of ints"][index].py_int

    @pytest.mark.parametrize("index", [7, -8, 2**70])
    def test_index_out_of_range(self, root, index):
        with pytest.raises(IndexError):
            root["list of ints"][index]

    def test_missing_key(self, root):
        with pytest.raises(KeyError, match="absent"):
            root["absent"]
        assert root.get("absent") is None and root.get("absent", 5) == 5 and "absent" not in root

    def test_arrays_read_the_bytes_in_place(self, little_endian):
        v = nbt.view(doc_bytes(every_type_tree(), little_endian), fmt_of(little_endian))
        ints = v["ints"]
        assert ints.dtype.byteorder == ("<" if little_endian else ">") or ints.dtype.isnative
        assert isinstance(ints.base, bytes) and not ints.flags.writeable
        with pytest.raises(ValueError):
            ints[0] = 1

    def test_children_outlive_the_root_and_the_source(self):
        source = bytearray(doc_bytes(every_type_tree()))
        root = nbt.view(source, RAW_JAVA)
        nested, ints = root["nested"]["deeper"], root["ints"]
        source[:] = b"\xff" * len(source)  # the view holds its own copy
        del root
        assert nested["deepest"][0]["k"] == -1 and list(ints) == [1, -2, 2**31 - 1]

    @pytest.mark.parametrize("what", ["root", "list", "value"])
    def test_pickling_is_refused(self, root, what):
        target = {"root": root, "list": root["list of ints"], "value": nbt.view(doc_bytes(IntTag(1)), RAW_JAVA)}[what]
        with pytest.raises(TypeError, match="cannot pickle .*to_tag"):
            pickle.dumps(target)

    def test_abc_registration(self, root):
        from collections.abc import Mapping, Sequence

        assert isinstance(root, Mapping) and isinstance(root["list of ints"], Sequence)

    def test_string_the_decoder_refuses_fails_when_read(self):
        data = b"\x0a\x00\x00\x08\x00\x01s\x00\x02\xed\xa0\x00"  # a cut surrogate sequence
        with pytest.raises(UnicodeDecodeError):
            nbt.read(data, RAW_JAVA)
        v = nbt.view(data, RAW_JAVA)
        assert list(v) == ["s"]
        with pytest.raises(UnicodeDecodeError):
            v["s"]


def assert_answers_as_path(v, tag, path) -> None:
    """find_path gives what Path.get gives (values compared with the tags' values, views
    in full and by to_tag), get_path what Path.get_one gives or raises."""
    want = Path(path).get(tag)
    got = v.find_path(path)
    assert isinstance(got, list), path
    for x, t in zip(got, want, strict=True):
        assert_same_reached(x, t, path)
    try:
        one = Path(path).get_one(tag)
    except (KeyError, IndexError, ValueError) as exc:
        with pytest.raises(type(exc)) as raised:
            v.get_path(path)
        assert type(raised.value) is type(exc) and str(raised.value) == str(exc), path
    else:
        assert_same_reached(v.get_path(path), one, path)


def assert_same_reached(x, t, path) -> None:
    assert_same(x, t, str(path))
    if isinstance(x, (CompoundView, ListView)):
        assert x.to_tag().to_nbt(compressed=False) == t.to_nbt(compressed=False), path


# Every form of path: keys (bare, quoted, empty, non-ASCII), indexes from either end
# and out of range, [] over lists of each kind and over arrays, [{...}] and {...}
# patterns (at the root, after a key, nested, typed, lists in patterns), and steps
# that do not fit what is there.
PATH_TEXTS = [
    "", "int", "nan", "text", '""', '"\u00e9 key"', "nested.deeper.deepest[0].k", "nested.deeper.deepest[-1].k",
    '"list of lists"[2][0][0]', "longs[-1]", "bytes[0]", "ints[2]", "ints[-3]", '"list of strings"[-2]',
    '"list of doubles"[1]', "nested.deeper", "nested.deeper.deepest",
    "ints[]", "bytes[]", "longs[]", '"no ints"[]', '"list of ints"[]', '"list of strings"[]',
    '"list of compounds"[]', '"list of compounds"[].n', '"list of compounds"[].id', '"list of lists"[]',
    '"list of lists"[][]', '"list of lists"[][][0]', '"list of lists"[][0]', '"list of arrays"[][-1]',
    '"list of arrays"[][0]', '"list of arrays"[][]', '"typed empty list"[]', "nested.deeper.deepest[].k",
    '"list of compounds"[{id:"a"}]', '"list of compounds"[{id:"a"}].n', '"list of compounds"[{}]',
    '"list of compounds"[{id:"b"}]', '"list of compounds"[{n:2}]', '"list of compounds"[{n:2s}].id',
    "nested.deeper.deepest[{k:-1L}].k", '"list of ints"[{a:1b}]', '"list of lists"[{}]', "ints[{}]",
    "nested{deeper:{}}", "nested{deeper:{deepest:[{k:-1L}]}}.deeper", "nested{deeper:{deepest:[{k:-1}]}}",
    "nested{deeper:{deepest:[]}}", "nested.deeper{deepest:[{}]}.deepest[0]", "{int:-2147483648}",
    "{byte:-128b}.nested", "{byte:-128b,short:32767s}", '{"\u00e9 key":1b}', "{}", "{}.int", "{nope:1b}",
    'int{a:1b}',
    '"list of ints"[7]', '"list of ints"[-8]', "ints[3]", "ints[-4]", '"no ints"[0]', '"typed empty list"[0]',
    "int.x", "nested[0]", "nested[]", "ints[0].x", "ints[0][0]", "nested.nope", "nope", "nope.deeper",
    '"list of compounds"[].nope', '"list of compounds"[].n.x', '"list of lists"[][5]', "string[]",
]  # fmt: skip


class TestGetPath:
    @pytest.fixture
    def root(self):
        return nbt.view(doc_bytes(every_type_tree()), RAW_JAVA)

    @pytest.mark.parametrize(
        ("path", "expected"),
        [
            (("int",), -(2**31)),
            (("nested", "deeper", "deepest", 0, "k"), -1),
            (("nested", "deeper", "deepest", -1, "k"), -1),
            (("list of lists", 2, 0, 0), "x"),
            (("longs", -1), 5),
            (("bytes", 0), -1),
            (("ints", 2), 2**31 - 1),
            (("list of strings", -2), "\u00e9"),
            (("\u00e9 key",), 1),
            (("",), 7),
        ],
    )
    def test_reaches(self, root, path, expected):
        for given in (path, Path(path)):
            got = root.get_path(given)
            assert type(got) is type(expected) and got == expected

    def test_containers_and_the_empty_path(self, root):
        assert root.get_path(()) is root
        got = root.get_path(("list of compounds", 0))
        assert isinstance(got, CompoundView) and got["n"] == 2
        assert root["nested"].get_path(("deeper", "deepest")).to_tag() == every_type_tree()["nested"]["deeper"]["deepest"]

    @pytest.mark.parametrize("text", PATH_TEXTS)
    def test_answers_as_path(self, text, little_endian):
        data, fmt = doc_bytes(every_type_tree(), little_endian), fmt_of(little_endian)
        v, tree = nbt.view(data, fmt), nbt.read(data, fmt).tag
        assert_answers_as_path(v, tree, text)
        assert_answers_as_path(v, tree, Path(text))

    @pytest.mark.parametrize(
        "path",
        [
            ("list of ints", 2**31),  # an index of no Path
            (1.5,),
            ("list of compounds", slice(None), "n"),  # a slice is no Path step
            (nbt.EveryElement(), nbt.Matching("{a:1b}")),
        ],
    )
    def test_refuses_what_path_refuses(self, root, path):
        with pytest.raises((TypeError, ValueError)) as refused:
            Path(path)
        for method in (root.get_path, root.find_path):
            with pytest.raises(type(refused.value), match=re.escape(str(refused.value))):
                method(path)

    def test_every_element_agrees_with_loops(self):
        tag = CompoundTag({"sections": ListTag([
            CompoundTag({"palette": ListTag([CompoundTag({"Name": StringTag(f"b{i}.{j}")}) for j in range(i)])})
            for i in range(5)])})  # fmt: skip
        v = nbt.view(doc_bytes(tag), RAW_JAVA)
        looped = [e["Name"] for section in v["sections"] for e in section["palette"]]
        assert v.find_path("sections[].palette[].Name") == looped
        assert looped[3:6] == ["b3.0", "b3.1", "b3.2"]
        assert v.find_path('sections[{palette:[{Name:"b3.1"}]}].palette[-1].Name') == ["b3.2"]

    def test_text_paths(self, root):
        assert root.get_path("nested.deeper.deepest[0].k") == -1
        assert root.get_path('"list of compounds"[-1]').to_tag() == CompoundTag()
        assert root.get_path('"list of compounds"[{id:"a"}].n') == 2
        assert root.find_path('"list of lists"[][]')[0] == 1
        assert root.get_path("{byte:-128b}") is root
        with pytest.raises(nbt.PathSyntaxError):
            root.find_path("nested..deeper")

    def test_root_values(self):
        v = nbt.view(doc_bytes(IntTag(5)), RAW_JAVA)
        assert isinstance(v, ValueView)
        assert v.get_path(()) == 5 and v.find_path("") == [5]
        assert v.find_path("x") == [] and v.find_path("[]") == [] and v.find_path("{}") == []
        with pytest.raises(KeyError, match="the IntTag at the root has no keys"):
            v.get_path("x")

    def test_refuses_other_arguments(self, root):
        with pytest.raises(TypeError, match="path"):
            root.get_path(["int"])


def nested_lists(depth: int) -> bytes:
    """A named list root with `depth` levels of lists."""
    return b"\x09\x00\x00" + b"\x09\x00\x00\x00\x01" * (depth - 1) + b"\x00\x00\x00\x00\x00"


BASE = doc_bytes(every_type_tree())
HOSTILE = [
    pytest.param(b"\x0a", id="root-name-cut"),
    pytest.param(b"\x0a\x00\x00", id="no-end"),
    pytest.param(b"\x0d\x00\x00", id="unknown-root-id"),
    pytest.param(b"\x0a\x00\x00\x0e\x00\x00\x00", id="unknown-child-id"),
    pytest.param(b"\x0a\x00\x00\x08\x00\x01s\x00\x09abc\x00", id="string-too-long"),
    pytest.param(b"\x0a\x00\x00\x07\x00\x01a\xff\xff\xff\xff\x00", id="negative-array-length"),
    pytest.param(b"\x0a\x00\x00\x0b\x00\x01a\x00\x00\x00\x02\x00\x00\x00\x01\x00", id="array-cut"),
    pytest.param(b"\x09\x00\x00\x0d\x00\x00\x00\x01", id="list-type-unknown"),
    pytest.param(b"\x09\x00\x00\x00\x00\x00\x00\x01", id="list-of-end"),
    pytest.param(b"\x09\x00\x00\x03\x80\x00\x00\x00", id="list-negative-count"),
    pytest.param(b"\x09\x00\x00\x03\x00\x10\x00\x00\x00", id="list-count-lies"),
    pytest.param(b"\x09\x00\x00\x0a\x00\x00\x00\x02\x00", id="list-of-compounds-cut"),
    pytest.param(nested_lists(513), id="too-deep"),
    pytest.param(b"\x0a\x00\x00" * 513 + b"\x00" * 513, id="too-deep-compounds"),
    pytest.param(BASE + b"\x00", id="trailing-byte"),
    pytest.param(b"", id="empty"),
]


class TestHostile:
    @staticmethod
    def assert_fails_as_read(data: bytes, fmt: NBTFormat) -> None:
        with pytest.raises(NBTLoadError) as loaded:
            nbt.read(data, fmt)
        with pytest.raises(NBTLoadError) as viewed:
            nbt.view(data, fmt)
        assert type(viewed.value) is type(loaded.value)
        assert str(viewed.value) == str(loaded.value)
        assert (viewed.value.offset, viewed.value.path) == (loaded.value.offset, loaded.value.path)

    @pytest.mark.parametrize("data", HOSTILE)
    def test_table(self, data):
        self.assert_fails_as_read(data, RAW_JAVA)

    def test_every_truncation(self, little_endian):
        data = doc_bytes(every_type_tree(), little_endian)
        for end in range(len(data)):
            self.assert_fails_as_read(data[:end], fmt_of(little_endian))

    def test_every_corrupted_byte_agrees_with_the_loader(self):
        # Each byte set to 0xFF: the view fails exactly when the load fails on the structure.
        for i in range(len(BASE)):
            data = BASE[:i] + b"\xff" + BASE[i + 1 :]
            try:
                loaded = nbt.read(data, RAW_JAVA)
            except UnicodeDecodeError:
                continue  # the view decodes strings when read
            except NBTLoadError:
                self.assert_fails_as_read(data, RAW_JAVA)
                continue
            assert_same(nbt.view(data, RAW_JAVA), loaded.tag)

    def test_deepest_allowed(self):
        data = nested_lists(512)
        v = nbt.view(data, RAW_JAVA)
        assert v.to_tag().to_nbt(compressed=False) == nbt.read(data, RAW_JAVA).tag.to_nbt(compressed=False)
        assert v.get_path((0,) * 511).to_tag() == ListTag([])

    def test_decompression_limit(self):
        data = gzip.compress(BASE)
        with pytest.raises(nbt.DecompressionLimitError):
            nbt.view(data, max_decompressed_size=len(BASE) - 1)
        assert len(nbt.view(data, max_decompressed_size=len(BASE)))
        with pytest.raises(nbt.DecompressionLimitError):
            nbt.view(zlib.compress(BASE), NBTFormat.JAVA.replace(compression="zlib"), max_decompressed_size=10)

    def test_varint_faults(self):
        data = nbt.write(NamedTag(every_type_tree(), "r"), format=NBTFormat.BEDROCK_NETWORK)
        for end in (1, 5, len(data) - 1):
            with pytest.raises(NBTLoadError):
                nbt.view(data[:end], NBTFormat.BEDROCK_NETWORK)
        with pytest.raises(NBTLoadError, match="follow the root"):
            nbt.view(data + b"\x00", NBTFormat.BEDROCK_NETWORK)


class TestRegionChunks:
    @pytest.fixture
    def region(self, tmp_path):
        from quorin_nbt.region import RegionFile

        region = RegionFile.create(tmp_path / "r.0.0.mca", max_decompressed_size=1 << 16)
        region.write_chunk(0, 0, doc_bytes(every_type_tree(), name=""))
        region.write_chunk(1, 0, doc_bytes(every_type_tree())[:-4])  # cut short
        region.write_chunk(2, 0, doc_bytes(ByteArrayTag(np.zeros(1 << 17, np.int8))))  # inflates past the limit
        yield region
        region.close()

    def test_view_chunk_answers_what_load_chunk_gives(self, region):
        v = region.view_chunk(0, 0)
        assert v.name == "" and assert_same(v, region.load_chunk(0, 0).tag)

    @pytest.mark.parametrize(("x", "error"), [(1, "RegionError"), (2, "RegionError"), (5, "KeyError")])
    def test_refusals(self, region, x, error):
        from quorin_nbt.region import RegionError

        with pytest.raises(RegionError if error == "RegionError" else KeyError) as viewed:
            region.view_chunk(x, 0)
        with pytest.raises(type(viewed.value)) as loaded:
            region.load_chunk(x, 0)
        assert str(viewed.value) == str(loaded.value)
