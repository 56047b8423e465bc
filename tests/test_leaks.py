"""Leaks: every public operation, run many times, keeps the traced memory
flat, and leaves the reference counts of the objects it shares (a child tag,
the default decoder and encoder, a custom codec, the separators) unchanged,
on the success paths and on the error paths."""

from __future__ import annotations

import copy
import gc
import gzip
import io
import pickle
import sys
import tracemalloc

import mutf8
import numpy as np
import pytest

import quorin_nbt as nbt
from quorin_nbt import NBTLoadError, SNBTParseError, from_snbt, load, load_array
from quorin_nbt._walk import little_to_varint, varint_to_little, walk_roots

RUNS = 1000
WARM_UP = 200
# Less than one small object per run: a leak of anything per call exceeds it.
TOLERANCE = 16 * 1024


def make_document() -> nbt.NamedTag:
    root = nbt.CompoundTag({
        "byte": nbt.ByteTag(-5), "short": nbt.ShortTag(300), "int": nbt.IntTag(-70000),
        "long": nbt.LongTag(2**40), "float": nbt.FloatTag(1.5), "double": nbt.DoubleTag(-0.1),
        "string": nbt.StringTag("h\u00e9llo \U0001F600 \0"), "ascii": nbt.StringTag("plain"),
        "bytes": nbt.ByteArrayTag(np.arange(-3, 4, dtype=np.int8)),
        "ints": nbt.IntArrayTag([1, -2, 3]), "longs": nbt.LongArrayTag([2**60, -1]),
        "list": nbt.ListTag([nbt.IntTag(i) for i in range(5)]),
        "compounds": nbt.ListTag([nbt.CompoundTag({"k\u00e9y": nbt.StringTag("v")}) for _ in range(3)]),
        "empty": nbt.ListTag([], 8),
        "nested": nbt.CompoundTag({"deeper": nbt.CompoundTag({"x": nbt.ShortTag(1)})}),
    })
    return nbt.NamedTag(root, "Level \u00e9")


DOC = make_document()
RAW = DOC.to_nbt(compressed=False)
RAW_LE = DOC.to_nbt(compressed=False, little_endian=True)
PACKED = DOC.to_nbt()
NETWORK = little_to_varint(RAW_LE, True)[0]
SNBT = DOC.tag.to_snbt()
SNBT_INDENTED = DOC.tag.to_snbt(indent=2)
SHARED_CHILD = nbt.StringTag("shared child \u00e9")
# Made at run time, so no code object holds it: its count moves only with our use of it.
SHARED_KEY = "".join(["chi", "ld"])
HOLDER = nbt.CompoundTag({SHARED_KEY: SHARED_CHILD, "list": nbt.ListTag([SHARED_CHILD])})


class SubInt(nbt.IntTag):
    """Copied through copy.deepcopy inside the native copy."""


SHARED_LIST = nbt.ListTag([nbt.IntTag(1)])
ALIASED = nbt.CompoundTag({"a": SHARED_LIST, "b": nbt.ListTag([SHARED_LIST]), "sub": SubInt(3)})
LOADED = load(RAW, compressed=False)  # shares the loader's small-int tags


class SubNamed(nbt.NamedTag):
    """Copied through its pickled form."""


def latin1_decoder(raw):
    return raw.decode("latin-1")


def utf8_encoder(text):
    return text.encode("utf-8", "surrogatepass")


class Boom(Exception):
    pass


def raising_codec(_value):
    raise Boom("codec refused")


# Load errors placed deep in a document: the path is gathered through compounds and lists.
CUT_NESTED = RAW[: RAW.index(b"deeper") + 10]
BAD_TEXT_IN_LIST = RAW.replace(b"k\xc3\xa9y\x00\x01v", b"k\xc3\xa9y\x00\x01\xc0", 1)
TOO_DEEP = b"\x0a\x00\x00" + b"\x0a\x00\x01a" * 512 + b"\x00" * 513


def refusing_decoder(raw):
    if raw == b"v":
        raise UnicodeDecodeError("x-codec", raw, 0, 1, "refused")
    return raw.decode("latin-1")


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{fn} did not raise {error}")


def mutate_compound():
    c = nbt.CompoundTag()
    c["a"] = nbt.IntTag(1)
    c["b"] = SHARED_CHILD
    c.update({"c": nbt.ListTag([nbt.ByteTag(1)])})
    c.setdefault("d", nbt.DoubleTag(2.0))
    c.get_int("a")
    c.get("missing")
    c.pop("c")
    del c["a"]
    list(c.items())
    expect(KeyError, c.__getitem__, "nope")
    expect(TypeError, c.__setitem__, "x", 5)
    expect(TypeError, c.__setitem__, 5, nbt.IntTag(1))
    c.clear()


def mutate_list():
    lst = nbt.ListTag()
    lst.append(nbt.IntTag(1))
    lst.extend([nbt.IntTag(2), nbt.IntTag(3)])
    lst.insert(0, nbt.IntTag(0))
    lst[1:3] = [nbt.IntTag(9)]
    lst[0] = nbt.IntTag(7)
    _ = lst[::-1]
    lst.pop()
    del lst[0]
    lst.remove(nbt.IntTag(9)) if nbt.IntTag(9) in lst else None
    expect(TypeError, lst.append, nbt.StringTag("other class"))
    expect(TypeError, lst.append, 5)
    expect(IndexError, lst.__getitem__, 100)


class Linked(nbt.StringTag):
    """A leaf with an attribute dict, which the collector tracks."""


class LinkedInt(nbt.IntTag):
    """The same for a list of ints."""


def make_cycles():
    """Cycles through containers a load left untracked, each closed by another path: all
    must be freed by the collector."""
    root = load(RAW, compressed=False).tag
    root["nested"]["deeper"]["up"] = root
    leaf = Linked("x")
    leaf.back = root
    root["compounds"][0]["leaf"] = leaf
    part = root["list"][1:]
    number = LinkedInt(1)
    number.back = part
    part.append(number)
    root["list"][:] = []
    root.__reduce__()[1][0]["self"] = root
    iter(root["list"]).__reduce__()[1][0].append(root)


def refuse_arguments():
    """Calls refused with PyArg_ParseTupleAndKeywords' texts go through a tuple and a dict
    of their arguments; the others raise from what the parser found."""
    expect(TypeError, SHARED_CHILD.__deepcopy__, SHARED_CHILD, SHARED_CHILD)
    expect(TypeError, nbt.ListTag.create, SHARED_CHILD, items=SHARED_CHILD)
    expect(TypeError, nbt.IntArrayTag([1]).__array__, foo=SHARED_CHILD)
    expect(TypeError, HOLDER.get_string, SHARED_KEY, key=SHARED_KEY)
    expect(TypeError, nbt.ListTag().__deepcopy__, SHARED_CHILD, memo=SHARED_CHILD)


RAW_FORMAT = nbt.NBTFormat(compression="none")
REPEATED_KEYS = b"\x0a\x00\x00\x01\x00\x01a\x01\x01\x00\x01a\x02\x01\x00\x02\xc3\xa9\x03\x00"


def read_through_views():
    """Every value of the document through a view, its paths and its tags."""
    for data, fmt in ((RAW, RAW_FORMAT), (RAW_LE, nbt.NBTFormat.BEDROCK), (NETWORK, nbt.NBTFormat.BEDROCK_NETWORK)):
        root = nbt.view(data, fmt)
        pending = [root]
        while pending:
            v = pending.pop()
            if isinstance(v, nbt.CompoundView):
                pending.extend(v.values())
                _ = (v.keys(), v.items(), len(v), "absent" in v, v.get("absent"), [v.tag_id_of(k) for k in v])
            elif isinstance(v, nbt.ListView):
                pending.extend(v)
                _ = (v[::-1], v[-1:], v.element_id)
        root.find_path("compounds[].k\u00e9y")
        root.find_path('compounds[{"k\u00e9y":"v"}]')
        root.find_path("nested{deeper:{}}.deeper.x")
        root.find_path("ints[]")
        root.get_path(("nested", "deeper", "x"))
        root.get_path("list[-1]")
        root.to_tag()
        root["list"].to_tag()
    repeated = nbt.view(REPEATED_KEYS, RAW_FORMAT)
    _ = (repeated.items(), len(repeated), repeated["a"])


def refuse_through_views():
    expect(NBTLoadError, nbt.view, RAW[:-3], RAW_FORMAT)
    expect(NBTLoadError, nbt.view, CUT_NESTED, RAW_FORMAT)
    expect(NBTLoadError, nbt.view, RAW + b"\x00", RAW_FORMAT)
    expect(UnicodeDecodeError, nbt.view(BAD_TEXT_IN_LIST, RAW_FORMAT).get_path, ("compounds", 0, "k\u00e9y"))
    root = nbt.view(RAW, RAW_FORMAT)
    expect(KeyError, root.get_path, ("nested", "absent"))
    expect(IndexError, root.get_path, ("list", 10))
    expect(KeyError, root.get_path, ("int", "x"))
    expect(KeyError, root.get_path, "compounds[{absent:1b}]")
    expect(ValueError, root.get_path, "ints[]")
    expect(nbt.PathSyntaxError, root.find_path, "nested..x")
    expect(TypeError, root.find_path, 5)
    expect(TypeError, pickle.dumps, root)


def path_operations():
    """find and find_one (native, forwarding to the paths module), and edits by path."""
    tree = copy.deepcopy(DOC.tag)
    DOC.tag.find('compounds[{"k\u00e9y":"v"}].k\u00e9y')
    DOC.tag.find_one("nested.deeper.x")
    DOC.tag["list"].find("[-1]")
    DOC.tag.find("ints[]")
    expect(KeyError, DOC.tag.find_one, "nested.nope")
    expect(IndexError, DOC.tag["list"].find_one, "[9]")
    expect(nbt.PathSyntaxError, DOC.tag.find, "nested..x")
    expect(TypeError, DOC.tag.find, 5)
    nbt.Path("compounds[].k\u00e9y").set(tree, SHARED_CHILD)
    nbt.Path("ints[]").set(tree, nbt.IntTag(4))
    nbt.Path("nested.made.x").set(tree, nbt.IntTag(4), create=True)
    nbt.Path("compounds[0]").delete(tree)
    nbt.Path("longs[0]").delete(tree)
    expect(TypeError, nbt.Path("byte.x").set, tree, nbt.IntTag(1))
    expect(TypeError, nbt.Path("list[0]").set, tree, SHARED_CHILD)


OPERATIONS = [
    pytest.param(read_through_views, id="view"),
    pytest.param(refuse_through_views, id="err-view"),
    pytest.param(lambda: load(RAW, compressed=False), id="load-raw"),
    pytest.param(lambda: load(RAW_LE, compressed=False, little_endian=True), id="load-little-endian"),
    pytest.param(lambda: load(PACKED), id="load-gzip"),
    pytest.param(lambda: load(io.BytesIO(PACKED)), id="load-stream"),
    pytest.param(lambda: load(memoryview(RAW)), id="load-memoryview"),
    pytest.param(lambda: load(RAW, compressed=False, string_decoder=latin1_decoder), id="load-decoder"),
    pytest.param(lambda: load(RAW, compressed=False, read_context=nbt.ReadContext()), id="load-context"),
    pytest.param(lambda: load_array(RAW * 3, count=-1, compressed=False), id="load_array"),
    pytest.param(lambda: DOC.to_nbt(), id="to_nbt-gzip"),
    pytest.param(lambda: DOC.to_nbt(compressed=False, little_endian=True), id="to_nbt-raw"),
    pytest.param(lambda: DOC.to_nbt(compressed=False, string_encoder=utf8_encoder), id="to_nbt-encoder"),
    pytest.param(lambda: DOC.tag.to_nbt(compressed=False, name="x"), id="tag-to_nbt"),
    pytest.param(lambda: DOC.save_to(io.BytesIO()), id="save_to-stream"),
    pytest.param(lambda: DOC.tag.save_to(io.BytesIO(), compressed=False), id="tag-save_to"),
    pytest.param(lambda: DOC.tag.to_snbt(), id="to_snbt"),
    pytest.param(lambda: DOC.tag.to_snbt(indent=2), id="to_snbt-indented"),
    pytest.param(lambda: DOC.tag.to_snbt(indent="\t"), id="to_snbt-unit"),
    pytest.param(lambda: DOC.to_snbt(), id="named-to_snbt"),
    pytest.param(lambda: from_snbt(SNBT), id="from_snbt"),
    pytest.param(lambda: from_snbt(SNBT_INDENTED), id="from_snbt-indented"),
    pytest.param(lambda: copy.copy(DOC.tag), id="copy"),
    pytest.param(lambda: copy.deepcopy(DOC), id="deepcopy"),
    pytest.param(lambda: copy.deepcopy(ALIASED, {}), id="deepcopy-memo"),
    pytest.param(lambda: expect(TypeError, copy.deepcopy, ALIASED, {id(SHARED_LIST): 5}), id="err-deepcopy-memo"),
    pytest.param(lambda: copy.deepcopy(LOADED), id="deepcopy-loaded"),
    pytest.param(lambda: copy.deepcopy([LOADED.tag, LOADED.tag["short"], LOADED.tag["list"][1], LOADED]), id="deepcopy-nested"),
    pytest.param(lambda: copy.deepcopy(SubNamed(ALIASED, "sub")), id="deepcopy-named-subclass"),
    pytest.param(lambda: expect(TypeError, copy.deepcopy, nbt.NamedTag(ALIASED), {id(SHARED_LIST): 5}),
                 id="err-deepcopy-named"),
    pytest.param(lambda: pickle.loads(pickle.dumps(DOC.tag)), id="pickle"),
    pytest.param(lambda: (repr(DOC), str(DOC.tag)), id="repr"),
    pytest.param(lambda: DOC.tag == copy.deepcopy(DOC.tag), id="eq"),
    pytest.param(lambda: DOC.tag.py_data, id="py_data"),
    pytest.param(mutate_compound, id="compound-mutation"),
    pytest.param(mutate_list, id="list-mutation"),
    pytest.param(make_cycles, id="cycles"),
    pytest.param(lambda: expect(NBTLoadError, load, RAW[:-3], compressed=False), id="err-truncated"),
    pytest.param(lambda: expect(NBTLoadError, load, b"\x0d\x00\x00", compressed=False), id="err-bad-id"),
    pytest.param(lambda: expect(EOFError, load, PACKED[:-4]), id="err-gzip-cut"),
    pytest.param(lambda: expect(EOFError, load, b""), id="err-empty"),
    pytest.param(lambda: expect(NBTLoadError, load, None), id="err-no-read"),
    pytest.param(lambda: expect(UnicodeDecodeError, load, b"\x08\x00\x01\xc0\x00\x00"), id="err-mutf8"),
    pytest.param(lambda: expect(Boom, load, RAW, compressed=False, string_decoder=raising_codec),
                 id="err-decoder"),
    pytest.param(lambda: expect(NBTLoadError, load, CUT_NESTED, compressed=False), id="err-truncated-nested"),
    pytest.param(lambda: expect(UnicodeDecodeError, load, BAD_TEXT_IN_LIST, compressed=False), id="err-mutf8-nested"),
    pytest.param(lambda: expect(NBTLoadError, load, RAW, compressed=False, string_decoder=refusing_decoder),
                 id="err-decoder-unicode"),
    pytest.param(lambda: expect(NBTLoadError, load_array, RAW + TOO_DEEP, count=-1, compressed=False),
                 id="err-too-deep"),
    pytest.param(lambda: expect(NBTLoadError, nbt.read, CUT_NESTED, nbt.NBTFormat(compression="none")),
                 id="err-read"),
    pytest.param(lambda: expect(Boom, DOC.to_nbt, string_encoder=raising_codec), id="err-encoder"),
    pytest.param(lambda: expect(TypeError, DOC.to_nbt, string_encoder=lambda t: t), id="err-encoder-type"),
    pytest.param(lambda: expect(SNBTParseError, from_snbt, SNBT[:-5]), id="err-snbt-incomplete"),
    pytest.param(lambda: expect(SNBTParseError, from_snbt, "{a:1b,,}"), id="err-snbt-syntax"),
    pytest.param(lambda: expect(SNBTParseError, from_snbt, "[1b, 2]"), id="err-snbt-mixed"),
    pytest.param(lambda: expect(SNBTParseError, from_snbt, "[I; 1b]"), id="err-snbt-wrapped"),
    pytest.param(lambda: expect(SNBTParseError, from_snbt, "[" * 600), id="err-snbt-deep"),
    pytest.param(lambda: expect(OverflowError, nbt.ByteTag, 300), id="err-overflow"),
    pytest.param(refuse_arguments, id="err-arguments"),
    pytest.param(path_operations, id="paths"),
    pytest.param(lambda: walk_roots(RAW * 2 + b"\x0d", 0, True), id="walk_roots"),
    pytest.param(lambda: walk_roots(memoryview(NETWORK), 2, True, 0, 1), id="walk_roots-varint"),
    pytest.param(lambda: varint_to_little(NETWORK, True), id="varint_to_little"),
    pytest.param(lambda: little_to_varint(bytearray(RAW_LE), True), id="little_to_varint"),
    pytest.param(lambda: expect(NBTLoadError, varint_to_little, NETWORK[:-2], True), id="err-varint-cut"),
    pytest.param(lambda: expect(NBTLoadError, little_to_varint, RAW_LE[:-2], True), id="err-little-cut"),
    pytest.param(lambda: expect(ValueError, walk_roots, bytearray(RAW), 0, True, 10**6), id="err-walk-offset"),
    pytest.param(lambda: list(nbt.walk(DOC)), id="walk"),
    pytest.param(lambda: next(nbt.walk(HOLDER)), id="walk-abandoned"),
    pytest.param(lambda: nbt.find_all(DOC, (nbt.StringTag, nbt.ListTag)), id="find_all-classes"),
    pytest.param(lambda: nbt.find_all(HOLDER, lambda tag: tag is SHARED_CHILD), id="find_all-callable"),
    pytest.param(lambda: expect(Boom, nbt.find_all, DOC, raising_codec), id="err-find_all-raises"),
    pytest.param(lambda: nbt.diff(DOC, CHANGED_DOC), id="diff"),
    pytest.param(lambda: nbt.diff(HOLDER, copy.deepcopy(HOLDER)), id="diff-equal"),
    pytest.param(lambda: expect(RuntimeError, grow_during_walk), id="err-walk-changed-size"),
    pytest.param(lambda: expect(ValueError, nbt.find_all, CYCLE, nbt.IntTag), id="err-find_all-cycle"),
]


# The same document with a value changed, a key added, a list shortened and another name.
CHANGED_DOC = copy.deepcopy(DOC)
CHANGED_DOC.name = "other"
CHANGED_DOC.tag["int"] = nbt.IntTag(1)
CHANGED_DOC.tag["added"] = nbt.ByteTag(1)
del CHANGED_DOC.tag["list"][2:]

# A chain past the depth where walks start watching for cycles, back to its top.
CYCLE = nbt.CompoundTag()
_link = CYCLE
for _ in range(600):
    _link["a"] = nbt.CompoundTag()
    _link = _link["a"]
_link["a"] = CYCLE


def grow_during_walk():
    tree = nbt.CompoundTag({"a": nbt.IntTag(1), "b": nbt.IntTag(2)})
    for _path, _tag in nbt.walk(tree):
        tree["c" + str(len(tree))] = nbt.IntTag(3)


def traced_growth(operation) -> int:
    """Bytes still traced after the second of two windows of RUNS calls that were not
    before it. Caches that fill once (the interpreter's, numpy's, a sanitizer build's
    slower warm-up) settle in the first window; a leak grows in both."""
    tracemalloc.start()
    try:
        for _ in range(WARM_UP):
            operation()
        for _window in range(2):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(RUNS):
                operation()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("operation", OPERATIONS)
def test_operation_keeps_memory_flat(operation):
    assert traced_growth(operation) < TOLERANCE


def shared_objects():
    """The objects every operation may touch and must hand back as it found them."""
    return {
        "child": SHARED_CHILD,
        "holder": HOLDER,
        "default decoder": mutf8.decode_modified_utf8,
        "default encoder": mutf8.encode_modified_utf8,
        "custom decoder": latin1_decoder,
        "custom encoder": utf8_encoder,
        "raising codec": raising_codec,
        "separator ', '": sys.intern(", "),
        "separator ',\\n'": sys.intern(",\n"),
        "key": SHARED_KEY,
        "root name": DOC.name,
    }


def holder_operations():
    named = nbt.NamedTag(HOLDER, "holder")
    data = named.to_nbt(compressed=False)
    load(data, compressed=False)
    HOLDER.to_snbt()
    HOLDER.to_snbt(indent=2)
    copy.copy(HOLDER)
    copy.deepcopy(HOLDER)
    copy.deepcopy(named)
    pickle.loads(pickle.dumps(HOLDER))
    repr(HOLDER)
    _ = HOLDER == copy.copy(HOLDER)
    HOLDER.get_string(SHARED_KEY)
    list(HOLDER.values())
    HOLDER["list"][0]
    _ = SHARED_CHILD in HOLDER["list"]
    HOLDER["list"].index(SHARED_CHILD)
    HOLDER.find(SHARED_KEY)
    HOLDER["list"].find_one("[0]")


@pytest.mark.parametrize("operation", [*OPERATIONS, pytest.param(holder_operations, id="holder")])
def test_operation_leaves_shared_refcounts(operation):
    for _ in range(10):
        operation()
    gc.collect()
    objects = shared_objects()
    before = {name: sys.getrefcount(o) for name, o in objects.items()}
    for _ in range(200):
        operation()
    gc.collect()
    after = {name: sys.getrefcount(o) for name, o in objects.items()}
    assert after == before


def test_concatenated_gzip_members_keep_memory_flat():
    data = PACKED + gzip.compress(RAW, mtime=0)
    assert traced_growth(lambda: load_array(data, count=2)) < TOLERANCE
