"""Hostile input: lengths that lie, nesting far past the limit, broken gzip,
undecodable text, misbehaving decoders, encoders and streams, trees changed
while they are printed or written, and trees deeper than the interpreter's
recursion limit."""

from __future__ import annotations

import copy
import gzip
import io
import re
import struct
import tracemalloc

import mutf8
import pytest

import quorin_nbt as nbt
from conftest import run_fresh
from quorin_nbt import NBTLoadError, SNBTParseError, from_snbt, load, load_array

BIG = 2**31 - 1


def u16(n: int, little_endian: bool) -> bytes:
    return struct.pack("<H" if little_endian else ">H", n)


def i32(n: int, little_endian: bool) -> bytes:
    return struct.pack("<i" if little_endian else ">i", n)


def header(tag_id: int, name: bytes = b"", little_endian: bool = False) -> bytes:
    return bytes([tag_id]) + u16(len(name), little_endian) + name


def end_of_data(at: int, needed: int) -> str:
    return f"unexpected end of data at byte {at}: needed {needed} more"


# ---------------------------------------------------------------------------
# Counts and lengths that claim more than the data holds

# (root tag id of an array, bytes per element)
ARRAY_CLAIMS = [
    pytest.param(7, 1, id="byte-array"),
    pytest.param(11, 4, id="int-array"),
    pytest.param(12, 8, id="long-array"),
]


@pytest.mark.parametrize("count", [BIG, 2**20])
@pytest.mark.parametrize(("tag_id", "width"), ARRAY_CLAIMS)
def test_array_count_past_the_end_fails_before_allocating(tag_id, width, count, little_endian):
    data = header(tag_id, little_endian=little_endian) + i32(count, little_endian) + b"\x01\x02\x03"
    tracemalloc.start()
    try:
        with pytest.raises(NBTLoadError, match=re.escape(end_of_data(7, count * width))):
            load(data, compressed=False, little_endian=little_endian)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


# element id of a list whose count claims 2**31-1 elements, and the least bytes one element takes
LIST_CLAIMS = [
    pytest.param(1, 1, id="bytes"),
    pytest.param(3, 4, id="ints"),
    pytest.param(4, 8, id="longs"),
    pytest.param(6, 8, id="doubles"),
    pytest.param(7, 4, id="byte-arrays"),
    pytest.param(8, 2, id="strings"),
    pytest.param(9, 5, id="lists"),
    pytest.param(10, 1, id="compounds"),
    pytest.param(12, 4, id="long-arrays"),
]


@pytest.mark.parametrize(("element_id", "least"), LIST_CLAIMS)
def test_list_count_past_the_end_fails_before_allocating(element_id, least, little_endian):
    data = header(9, little_endian=little_endian) + bytes([element_id]) + i32(BIG, little_endian)
    data += b"\x00\x00\x00"
    message = f"list of {BIG} elements of type {element_id} needs at least {BIG * least} bytes, only 3 left"
    tracemalloc.start()
    try:
        with pytest.raises(NBTLoadError, match=re.escape(message)):
            load(data, compressed=False, little_endian=little_endian)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


NEGATIVE_COUNTS = [
    pytest.param(header(7) + i32(-1, False), "ByteArrayTag has a negative length (-1) at byte 3",
                 id="byte-array"),
    pytest.param(header(11) + i32(-5, False), "IntArrayTag has a negative length (-5) at byte 3",
                 id="int-array"),
    pytest.param(header(12) + i32(-(2**31), False),
                 "LongArrayTag has a negative length (-2147483648) at byte 3", id="long-array"),
]


@pytest.mark.parametrize(("data", "message"), NEGATIVE_COUNTS)
def test_negative_array_count(data, message):
    with pytest.raises(NBTLoadError, match=re.escape(message)):
        load(data, compressed=False)


@pytest.mark.parametrize("count", [-1, -(2**31)])
@pytest.mark.parametrize("element_id", [1, 8, 10])
def test_negative_list_count(element_id, count):
    data = header(9) + bytes([element_id]) + i32(count, False)
    with pytest.raises(NBTLoadError, match=re.escape(f"list length {count} is negative")):
        load(data, compressed=False)


def string_claims(le: bool):
    """(data, byte offset of the failing read, bytes it needed)"""
    return [
        (bytes([8]) + u16(300, le) + b"ab", 3, 300),  # root name
        (header(8, b"s", le) + u16(0xFFFF, le) + b"x", 6, 0xFFFF),  # string payload
        (header(10, b"", le) + b"\x01" + u16(16, le) + b"ab", 6, 16),  # compound key
        (header(9, b"", le) + b"\x08" + i32(2, le) + u16(1, le) + b"a" + u16(400, le), 13, 400),
        (header(8, b"", le) + b"\x01", 3, 2),  # a length prefix cut in half
    ]


@pytest.mark.parametrize("case", range(5), ids=["root-name", "string", "key", "list-item", "prefix"])
def test_string_length_past_the_end(case, little_endian):
    data, at, needed = string_claims(little_endian)[case]
    with pytest.raises(NBTLoadError, match=re.escape(end_of_data(at, needed))):
        load(data, compressed=False, little_endian=little_endian)


# ---------------------------------------------------------------------------
# Nesting

def nested_binary(kind: str, depth: int) -> bytes:
    """`depth` nested containers: lists of lists, compounds under key "a", or
    compounds holding a list holding a compound..."""
    if kind == "lists":
        return header(9) + (b"\x09" + i32(1, False)) * (depth - 1) + b"\x00" + i32(0, False)
    if kind == "compounds":
        return header(10) + (b"\x0a\x00\x01a") * (depth - 1) + b"\x00" * depth
    out, closing = [header(10)], []
    for level in range(1, depth):
        if level % 2:  # inside a compound: a list child
            out.append(b"\x09\x00\x01a")
            closing.append(b"\x00")
        else:  # inside a list: one compound element
            out.append(b"\x0a" + i32(1, False))
    inner_is_list = depth % 2 == 0
    out.append(b"\x00" + i32(0, False) if inner_is_list else b"\x00")
    return b"".join(out) + b"".join(reversed(closing))


NEST_KINDS = ["lists", "compounds", "mixed"]


def depth_of(tag) -> int:
    depth = 0
    while isinstance(tag, (nbt.CompoundTag, nbt.ListTag)):
        depth += 1
        children = list(tag.values()) if isinstance(tag, nbt.CompoundTag) else list(tag)
        tag = children[0] if children else None
    return depth


@pytest.mark.parametrize("kind", NEST_KINDS)
def test_binary_nesting_at_the_limit_round_trips(kind):
    data = nested_binary(kind, 512)
    named = load(data, compressed=False)
    assert depth_of(named.tag) == 512
    assert named.to_nbt(compressed=False) == data


def nested_repr(kind: str, depth: int) -> str:
    if kind == "lists":
        return "ListTag([" * depth + "])" * depth
    if kind == "compounds":
        return "CompoundTag({'a': " * (depth - 1) + "CompoundTag({})" + "})" * (depth - 1)
    parts, closing = [], []
    for level in range(1, depth + 1):
        last = level == depth
        if level % 2:
            parts.append("CompoundTag({})" if last else "CompoundTag({'a': ")
            closing.append("" if last else "})")
        else:
            parts.append("ListTag([])" if last else "ListTag([")
            closing.append("" if last else "])")
    return "".join(parts) + "".join(reversed(closing))


@pytest.mark.parametrize("kind", NEST_KINDS)
def test_binary_nesting_at_the_limit_prints(kind):
    # Every document the reader accepts must print: repr and str may take only one
    # step of the interpreter's recursion limit per level.
    tag = load(nested_binary(kind, 512), compressed=False).tag
    assert repr(tag) == nested_repr(kind, 512)
    assert str(tag) == nested_repr(kind, 512)[len(type(tag).__name__) + 1 : -1]
    assert from_snbt(tag.to_snbt()) == tag


@pytest.mark.parametrize("depth", [513, 100_000])
@pytest.mark.parametrize("kind", NEST_KINDS)
def test_binary_nesting_past_the_limit(kind, depth):
    with pytest.raises(NBTLoadError, match=re.escape("NBT data is nested deeper than 512 levels")):
        load(nested_binary(kind, depth), compressed=False)


class ChattyCompound(nbt.CompoundTag):
    def to_snbt(self, indent=None, indent_chr=None):
        return "chatty"


def nested_tree(kind: str, depth: int):
    """`depth` nested containers built in Python, shaped as nested_binary's; "empty-lists"
    is lists whose innermost level is three empty lists, "subclass" compounds of a Python
    subclass."""
    tag = None
    for level in range(depth, 0, -1):
        if kind in ("lists", "empty-lists") or (kind == "mixed" and level % 2 == 0):
            if tag is None:
                tag = nbt.ListTag()
            else:
                tag = nbt.ListTag([tag, nbt.ListTag(), nbt.ListTag()] if kind == "empty-lists" and level == depth - 1 else [tag])
        else:
            cls = ChattyCompound if kind == "subclass" else nbt.CompoundTag
            tag = cls() if tag is None else cls(a=tag)
    return tag


WRITE_KINDS = [*NEST_KINDS, "empty-lists", "subclass"]
WRITE_DEEP = "NBT nesting deeper than 512 levels cannot be written (the reading limit)"
# (writer, container levels it puts above the tree)
WRITERS = [
    pytest.param(lambda t: t.to_nbt(compressed=False), 0, id="to_nbt"),
    pytest.param(lambda t: t.to_nbt(little_endian=True), 0, id="to_nbt-gzip-little-endian"),
    pytest.param(lambda t: t.save_to(io.BytesIO(), compressed=False), 0, id="save_to-stream"),
    pytest.param(lambda t: nbt.NamedTag(t, "n").to_nbt(compressed=False), 0, id="named-to_nbt"),
    pytest.param(lambda t: nbt.CompoundTag(root=t).to_nbt(compressed=False), 1, id="in-a-compound"),
    pytest.param(lambda t: nbt.ListTag([t]).to_nbt(compressed=False), 1, id="in-a-list"),
]


@pytest.mark.parametrize("kind", WRITE_KINDS)
def test_writing_at_the_reading_limit_reads_back(kind):
    tag = nested_tree(kind, 512)
    data = tag.to_nbt(compressed=False)
    if kind in NEST_KINDS:
        assert data == nested_binary(kind, 512)
    assert load(data, compressed=False).tag == tag


@pytest.mark.parametrize(("write", "above"), WRITERS)
@pytest.mark.parametrize("kind", WRITE_KINDS)
def test_writing_past_the_reading_limit_raises_recursion_error(kind, write, above):
    with pytest.raises(RecursionError, match=re.escape(WRITE_DEEP)):
        write(nested_tree(kind, 513 - above))


def test_saving_past_the_reading_limit_writes_no_file(tmp_path):
    path = tmp_path / "deep.nbt"
    with pytest.raises(RecursionError, match=re.escape(WRITE_DEEP)):
        nested_tree("mixed", 513).save_to(str(path))
    assert not path.exists()


# (opening text, closing text, innermost value, container levels per opening)
SNBT_NESTS = [
    pytest.param("[", "]", "", 1, id="lists"),
    pytest.param("{a:", "}", "1b", 1, id="compounds"),
    pytest.param("[{a:", "}]", "1b", 2, id="mixed"),
]


@pytest.mark.parametrize(("opening", "closing", "inner", "per"), SNBT_NESTS)
def test_snbt_nesting_at_the_limit(opening, closing, inner, per):
    units = 512 // per
    assert depth_of(from_snbt(opening * units + inner + closing * units)) == 512


@pytest.mark.parametrize("levels", [513, 100_000])
@pytest.mark.parametrize(("opening", "closing", "inner", "per"), SNBT_NESTS)
def test_snbt_nesting_past_the_limit(opening, closing, inner, per, levels):
    units = -(-levels // per)
    text = opening * units + inner + closing * units
    position = len(opening) * (512 // per)  # where the 513th container opens
    message = f"SNBT is nested deeper than 512 levels at {position}"
    with pytest.raises(SNBTParseError, match=re.escape(message)) as info:
        from_snbt(text)
    assert info.value.index == position


# ---------------------------------------------------------------------------
# gzip cut short, undecodable text

GZ_DOC = gzip.compress(header(10, b"doc") + b"\x08\x00\x01s\x00\x05hello\x00", mtime=0)


@pytest.mark.parametrize("cut", [2, 5, 10, len(GZ_DOC) // 2, len(GZ_DOC) - 8, len(GZ_DOC) - 1],
                         ids=["magic", "mid-header", "header", "mid-stream", "no-trailer", "mid-trailer"])
@pytest.mark.parametrize("entry", ["load", "load_array"])
def test_gzip_stream_cut_short_raises_eof(cut, entry):
    message = "Compressed file ended before the end-of-stream marker was reached"
    with pytest.raises(EOFError, match=re.escape(message)):
        if entry == "load":
            load(GZ_DOC[:cut])
        else:
            load_array(GZ_DOC[:cut], count=-1)


def test_whole_gzip_stream_loads():
    assert load(GZ_DOC).tag["s"] == nbt.StringTag("hello")


BAD_MUTF8 = [
    pytest.param(b"\xc0", id="short-2-byte"),
    pytest.param(b"\xe0\x80", id="short-3-byte"),
    pytest.param(b"ab\x00", id="raw-nul"),
]


def documents_with_text(raw: bytes):
    return {
        "root-name": header(10, raw) + b"\x00",
        "string": header(8, b"") + u16(len(raw), False) + raw,
        "key": header(10, b"") + b"\x01" + u16(len(raw), False) + raw + b"\x05\x00",
        "list-item": header(9, b"") + b"\x08" + i32(1, False) + u16(len(raw), False) + raw,
    }


@pytest.mark.parametrize("where", ["root-name", "string", "key", "list-item"])
@pytest.mark.parametrize("raw", BAD_MUTF8)
def test_invalid_mutf8_raises_the_decoders_error(raw, where):
    with pytest.raises(UnicodeDecodeError) as expected:
        mutf8.decode_modified_utf8(raw)
    with pytest.raises(UnicodeDecodeError, match=re.escape(str(expected.value))):
        load(documents_with_text(raw)[where], compressed=False)


# ---------------------------------------------------------------------------
# Decoders, encoders and streams that misbehave


class Boom(Exception):
    pass


def raising(_raw):
    raise Boom("decoder refused")


@pytest.mark.parametrize("where", ["root-name", "string", "key", "list-item"])
def test_decoder_exception_propagates_unchanged(where):
    boom = Boom("refused")

    def decoder(raw):
        if raw == b"xy":
            raise boom
        return raw.decode()

    with pytest.raises(Boom) as info:
        load(documents_with_text(b"xy")[where], compressed=False, string_decoder=decoder)
    assert info.value is boom


WRONG_DECODED = [
    pytest.param("string", "Expected str, got bytes", id="string"),
    pytest.param("key", "Argument 'key' has incorrect type (expected str, got bytes)", id="key"),
    pytest.param("list-item", "Expected str, got bytes", id="list-item"),
]


@pytest.mark.parametrize(("where", "message"), WRONG_DECODED)
def test_decoder_returning_bytes_raises_type_error(where, message):
    def decoder(raw):
        return bytes(raw) if raw == b"xy" else raw.decode()

    with pytest.raises(TypeError, match=re.escape(message)):
        load(documents_with_text(b"xy")[where], compressed=False, string_decoder=decoder)


@pytest.mark.parametrize(("value", "message"), [
    pytest.param(b"name", "Expected str, got bytes", id="bytes"),
    pytest.param(5, "Expected str, got int", id="int"),
    pytest.param(None, "Argument 'name' has incorrect type (expected str, got NoneType)", id="none"),
])
def test_decoder_returning_a_non_str_root_name_raises_type_error(value, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        load(documents_with_text(b"xy")["root-name"], compressed=False, string_decoder=lambda raw: value)


def tree_with_text(where: str, text: str):
    if where == "name":
        return nbt.NamedTag(nbt.CompoundTag(), text)
    if where == "string":
        return nbt.NamedTag(nbt.StringTag(text), "")
    if where == "key":
        return nbt.NamedTag(nbt.CompoundTag({text: nbt.ByteTag(1)}), "")
    return nbt.NamedTag(nbt.ListTag([nbt.StringTag(text)]), "")


WHERE_TEXT = ["name", "string", "key", "list-item"]


@pytest.mark.parametrize("where", WHERE_TEXT)
def test_encoder_exception_propagates_unchanged(where):
    boom = Boom("encoder refused")

    def encoder(text):
        if text == "x\u00e9":
            raise boom
        return text.encode()

    with pytest.raises(Boom) as info:
        tree_with_text(where, "x\u00e9").to_nbt(string_encoder=encoder)
    assert info.value is boom


ENCODED_WRONG = [
    pytest.param(lambda text: text, TypeError, "Expected bytes, got str", id="str"),
    pytest.param(lambda text: None, TypeError, "Expected bytes, got NoneType", id="none"),
    pytest.param(lambda text: bytearray(b"x"), TypeError, "Expected bytes, got bytearray", id="bytearray"),
    pytest.param(lambda text: b"x" * 65536, OverflowError,
                 "string of 65536 encoded bytes is too long for NBT (at most 65535)", id="too-long"),
]


@pytest.mark.parametrize(("encoder", "error", "message"), ENCODED_WRONG)
@pytest.mark.parametrize("where", WHERE_TEXT)
def test_encoder_returning_the_wrong_thing(where, encoder, error, message):
    with pytest.raises(error, match=re.escape(message)):
        tree_with_text(where, "x\u00e9").to_nbt(compressed=False, string_encoder=encoder)


def test_encoder_result_of_65535_bytes_is_written():
    def encoder(text):
        return b"y" * 65535 if text == "x" else text.encode()

    data = tree_with_text("string", "x").to_nbt(compressed=False, string_encoder=encoder)
    assert data == b"\x08\x00\x00\xff\xff" + b"y" * 65535


class RaisingStream:
    def __init__(self, error):
        self.error = error

    def read(self, *args):
        raise self.error


class ReturningStream:
    def __init__(self, value):
        self.value = value

    def read(self, *args):
        return self.value


def test_stream_read_exception_propagates_unchanged():
    error = OSError("device gone")
    for entry in (lambda s: load(s), lambda s: load_array(s, count=-1)):
        with pytest.raises(OSError) as info:
            entry(RaisingStream(error))
        assert info.value is error


@pytest.mark.parametrize(("value", "type_text"), [
    pytest.param("text", "<class 'str'>", id="str"),
    pytest.param(None, "<class 'NoneType'>", id="none"),
    pytest.param(bytearray(b"\x0a\x00\x00\x00"), "<class 'bytearray'>", id="bytearray"),
    pytest.param(memoryview(b"\x0a\x00\x00\x00"), "<class 'memoryview'>", id="memoryview"),
])
def test_stream_read_returning_non_bytes(value, type_text):
    message = f"buffer.read() must return a bytes object. Got {type_text} instead."
    with pytest.raises(NBTLoadError, match=re.escape(message)):
        load(ReturningStream(value))


# ---------------------------------------------------------------------------
# Trees changed while they are printed or written


def mutating_child(action):
    """A StringTag whose to_snbt first runs `action(parent)`."""

    class Mutating(nbt.StringTag):
        parent = None

        def to_snbt(self, indent=None, indent_chr=None):
            action(type(self).parent)
            return super().to_snbt(indent, indent_chr)

    return Mutating


def _clear(c):
    c.clear()


def _drop_self(c):
    del c["a"]


def _add_key(c):
    c["zz"] = nbt.IntTag(9)


def _replace_next(c):
    c["b"] = nbt.IntTag(5)


COMPOUND_MUTATIONS = [
    pytest.param(_clear, KeyError, "'b'", id="clear"),
    pytest.param(_drop_self, None, '{a: "x", b: 1}', id="drop-self"),
    pytest.param(_add_key, None, '{a: "x", b: 1}', id="add-key"),
    pytest.param(_replace_next, None, '{a: "x", b: 5}', id="replace-next"),
]


@pytest.mark.parametrize(("action", "error", "expected"), COMPOUND_MUTATIONS)
def test_compound_changed_by_its_child_while_printing(action, error, expected):
    cls = mutating_child(action)
    parent = nbt.CompoundTag({"a": cls("x"), "b": nbt.IntTag(1)})
    cls.parent = parent
    # The parent holds the only reference to "a", which may drop it mid-print.
    if error is None:
        assert parent.to_snbt() == expected
    else:
        with pytest.raises(error, match=re.escape(expected)):
            parent.to_snbt()


def _replace_second(lst):
    lst[1] = nbt.StringTag("q")


LIST_MUTATIONS = [
    pytest.param(lambda lst: lst.clear(), id="clear"),
    pytest.param(lambda lst: lst.append(nbt.StringTag("new")), id="append"),
    pytest.param(lambda lst: lst.pop(0), id="pop-first"),
]


@pytest.mark.parametrize("action", LIST_MUTATIONS)
def test_list_changed_in_size_by_its_element_while_printing(action):
    cls = mutating_child(action)
    parent = nbt.ListTag([cls("x"), cls("y"), cls("z")])
    cls.parent = parent
    with pytest.raises(RuntimeError, match=re.escape("ListTag changed size during SNBT output")):
        parent.to_snbt()


def test_list_element_replaced_while_printing():
    cls = mutating_child(_replace_second)
    parent = nbt.ListTag([cls("x"), cls("y"), cls("z")])
    cls.parent = parent
    # Either the elements as they were or as they are when reached; never a mix-up.
    assert parent.to_snbt() in ('["x", "y", "z"]', '["x", "q", "z"]')


def test_compound_changed_by_the_encoder_while_writing():
    root = nbt.CompoundTag({"a": nbt.StringTag("x\u00e9"), "b": nbt.IntTag(1)})

    def encoder(text):
        if text == "x\u00e9":
            root["new"] = nbt.IntTag(2)
        return mutf8.encode_modified_utf8(text)

    with pytest.raises(RuntimeError, match=re.escape("dictionary changed size during iteration")):
        nbt.NamedTag(root, "").to_nbt(string_encoder=encoder)


@pytest.mark.parametrize("action", [
    pytest.param(lambda lst: lst.clear(), id="clear"),
    pytest.param(lambda lst: lst.append(nbt.StringTag("new\u00e9")), id="append"),
    pytest.param(lambda lst: lst.pop(), id="pop-last"),
])
def test_list_changed_by_the_encoder_while_writing(action):
    items = nbt.ListTag([nbt.StringTag("a\u00e9"), nbt.StringTag("b\u00e9"), nbt.StringTag("c\u00e9")])
    calls = []

    def encoder(text):
        calls.append(text)
        if text == "a\u00e9":
            action(items)
        return mutf8.encode_modified_utf8(text)

    with pytest.raises(RuntimeError, match=re.escape("ListTag changed size during writing")):
        nbt.NamedTag(items, "").to_nbt(compressed=False, string_encoder=encoder)


# ---------------------------------------------------------------------------
# Trees built in Python deeper than the recursion limit


def deep_compound(depth: int):
    root = node = nbt.CompoundTag()
    for _ in range(depth):
        child = nbt.CompoundTag()
        node["a"] = child
        node = child
    return root


def deep_list(depth: int):
    root = node = nbt.ListTag()
    for _ in range(depth):
        child = nbt.ListTag()
        node.append(child)
        node = child
    return root


DEEP_BUILDERS = [pytest.param(deep_compound, id="compounds"), pytest.param(deep_list, id="lists")]

DEEP_OPERATIONS = [
    pytest.param(lambda t: t.to_nbt(), id="to_nbt"),
    pytest.param(lambda t: nbt.NamedTag(t, "").to_nbt(compressed=False), id="named-to_nbt"),
    pytest.param(lambda t: t.save_to(io.BytesIO()), id="save_to"),
    pytest.param(lambda t: t.to_snbt(), id="to_snbt"),
    pytest.param(lambda t: t.to_snbt(indent=2), id="to_snbt-indented"),
    pytest.param(repr, id="repr"),
    pytest.param(copy.deepcopy, id="deepcopy"),
]


@pytest.fixture(scope="module", params=DEEP_BUILDERS)
def deep_tree(request):
    return request.param(100_000)


@pytest.mark.parametrize("build", DEEP_BUILDERS)
def test_deep_python_trees_compare_with_recursion_error(build):
    with pytest.raises(RecursionError):
        _ = build(100_000) == build(100_000)


@pytest.mark.parametrize("operation", DEEP_OPERATIONS)
def test_deep_python_tree_raises_recursion_error(deep_tree, operation):
    with pytest.raises(RecursionError):
        operation(deep_tree)


def test_deep_python_trees_deallocate():
    out = run_fresh("""
        import gc
        import quorin_nbt as nbt
        for make in ("CompoundTag", "ListTag"):
            for depth in (100_000, 1_000_000):
                root = node = getattr(nbt, make)()
                for _ in range(depth):
                    child = getattr(nbt, make)()
                    if make == "CompoundTag":
                        node["a"] = child
                    else:
                        node.append(child)
                    node = child
                del node
                named = nbt.NamedTag(root, "deep")
                del root, child
                del named
                gc.collect()
        print("ok")
    """)
    assert out.strip() == "ok"
