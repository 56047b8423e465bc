"""Load errors say where they happened: the byte offset of the failing read and the
path from the root to the failing tag, as attributes and as a note; a string the
decoder refuses is both an NBTLoadError and a UnicodeDecodeError."""

from __future__ import annotations

import gzip
import pickle
import struct
from typing import NamedTuple

import mutf8
import pytest

import quorin_nbt as nbt
from quorin_nbt import NBTFormat, NBTLoadError, NBTStringDecodeError, load, load_array, load_many


def u16(n: int, le: bool) -> bytes:
    return struct.pack("<H" if le else ">H", n)


def i32(n: int, le: bool) -> bytes:
    return struct.pack("<i" if le else ">i", n)


def text(raw: bytes, le: bool) -> bytes:
    return u16(len(raw), le) + raw


def named(tag_id: int, key: bytes, le: bool) -> bytes:
    """The head of a named tag or compound entry: its id and its name."""
    return bytes([tag_id]) + text(key, le)


def decoder_message(raw: bytes) -> str:
    with pytest.raises(UnicodeDecodeError) as refused:
        mutf8.decode_modified_utf8(raw)
    return str(refused.value)


class Fault(NamedTuple):
    data: bytes  # the whole input, `before` included
    kind: type[NBTLoadError]
    message: str
    offset: int
    path: str


# Each builder writes a malformed document after `before` (other roots, or nothing), so
# every offset below counts the bytes before it.


def truncated_int_in_nested_compound(le: bool, before: bytes) -> Fault:
    head = before + named(10, b"", le) + named(10, b"Data", le) + named(10, b"Player", le) + named(3, b"Health", le)
    at = len(head)
    return Fault(
        head + b"\x00\x00",
        NBTLoadError,
        f"unexpected end of data at byte {at}: needed 4 more",
        at,
        "Data.Player.Health",
    )


def truncated_string_in_list_of_compounds(le: bool, before: bytes) -> Fault:
    first = named(8, b"id", le) + text(b"stone", le) + b"\x00"
    head = (
        before
        + named(10, b"", le)
        + named(10, b"Data", le)
        + named(9, b"Inventory", le)
        + b"\x0a"
        + i32(2, le)
        + first
        + named(8, b"id", le)
        + u16(10, le)
    )
    at = len(head)  # the text after its length
    return Fault(
        head + b"dia", NBTLoadError, f"unexpected end of data at byte {at}: needed 10 more", at, "Data.Inventory[1].id"
    )


def unknown_tag_id_deep_inside(le: bool, before: bytes) -> Fault:
    head = (
        before
        + named(10, b"", le)
        + named(10, b"Data", le)
        + named(10, b"Player", le)
        + named(9, b"Inventory", le)
        + b"\x0a"
        + i32(4, le)
        + b"\x00" * 3
        + named(102, b"id", le)
    )
    at = len(head)  # where its payload would start
    return Fault(head + b"\x00" * 8, NBTLoadError, "Tag 102 does not exist.", at, "Data.Player.Inventory[3].id")


def bad_string_value(le: bool, before: bytes) -> Fault:
    head = before + named(10, b"", le) + named(10, b"Data", le) + named(10, b"Player", le) + named(8, b"name", le)
    at = len(head)  # the string's length prefix
    return Fault(
        head + text(b"ab\xc0", le) + b"\x00" * 3,
        NBTStringDecodeError,
        decoder_message(b"ab\xc0"),
        at,
        "Data.Player.name",
    )


def bad_string_in_list(le: bool, before: bytes) -> Fault:
    head = before + named(9, b"", le) + b"\x08" + i32(3, le) + text(b"a", le) + text(b"b", le)
    at = len(head)
    return Fault(head + text(b"\xe0\x80", le), NBTStringDecodeError, decoder_message(b"\xe0\x80"), at, "[2]")


def bad_key(le: bool, before: bytes) -> Fault:
    head = before + named(10, b"", le) + named(10, b"Data", le) + b"\x01"
    at = len(head)  # the key's length prefix; the key is unknown, so the path ends at its compound
    return Fault(
        head + text(b"k\xc0", le) + b"\x05\x00\x00", NBTStringDecodeError, decoder_message(b"k\xc0"), at, "Data"
    )


def bad_root_name(le: bool, before: bytes) -> Fault:
    at = len(before) + 1
    return Fault(
        before + b"\x0a" + text(b"ab\x00", le) + b"\x00", NBTStringDecodeError, decoder_message(b"ab\x00"), at, ""
    )


def negative_list_length(le: bool, before: bytes) -> Fault:
    head = before + named(10, b"", le) + named(10, b"Data", le) + named(9, b"items", le) + b"\x03" + i32(-1, le)
    return Fault(head + b"\x00\x00", NBTLoadError, "list length -1 is negative", len(head), "Data.items")


def bad_list_element_type(le: bool, before: bytes) -> Fault:
    head = before + named(10, b"", le) + named(9, b"items", le)
    at = len(head)  # the byte the message names
    return Fault(
        head + b"\x63" + i32(0, le) + b"\x00",
        NBTLoadError,
        f"list element type 99 at byte {at} is not a tag type (0 to 12)",
        at,
        "items",
    )


def short_list_of_ints_in_list(le: bool, before: bytes) -> Fault:
    head = before + named(9, b"", le) + b"\x09" + i32(2, le) + b"\x03" + i32(1, le) + i32(7, le) + b"\x03" + i32(2, le)
    return Fault(
        head + i32(1, le)[:3],
        NBTLoadError,
        "list of 2 elements of type 3 needs at least 8 bytes, only 3 left",
        len(head),
        "[1]",
    )


def compound_without_end(le: bool, before: bytes) -> Fault:
    head = before + named(10, b"", le) + named(10, b"Data", le) + named(1, b"b", le) + b"\x05"
    at = len(head)
    return Fault(head, NBTLoadError, f"unexpected end of data at byte {at}: needed 1 more", at, "Data")


def keys_that_need_quotes(le: bool, before: bytes) -> Fault:
    keys = [b"key with spaces", 'a"b\\c'.encode(), "\u00e9".encode(), b"", b"ok.-+_9"]
    head = before + named(10, b"", le) + b"".join(named(10, k, le) for k in keys) + named(3, b"x", le)
    at = len(head)
    return Fault(
        head + b"\x00",
        NBTLoadError,
        f"unexpected end of data at byte {at}: needed 4 more",
        at,
        '"key with spaces"."a\\"b\\\\c"."\u00e9"."".ok.-+_9.x',
    )


def compounds_too_deep(le: bool, before: bytes) -> Fault:
    head = before + named(10, b"", le) + named(10, b"a", le) * 512  # the last is level 513
    return Fault(
        head + b"\x00" * 513,
        NBTLoadError,
        "NBT data is nested deeper than 512 levels",
        len(head),
        ".".join(["a"] * 512),
    )


def lists_too_deep(le: bool, before: bytes) -> Fault:
    head = before + named(9, b"", le) + (b"\x09" + i32(1, le)) * 512
    return Fault(head + b"\x00" * 8, NBTLoadError, "NBT data is nested deeper than 512 levels", len(head), "[0]" * 512)


def unknown_root_id(le: bool, before: bytes) -> Fault:
    head = before + named(102, b"", le)
    return Fault(head + b"\x00", NBTLoadError, "Tag 102 does not exist.", len(head), "")


def truncated_root_name(le: bool, before: bytes) -> Fault:
    at = len(before) + 1
    return Fault(before + b"\x0a\x00", NBTLoadError, f"unexpected end of data at byte {at}: needed 2 more", at, "")


FAULTS = [
    truncated_int_in_nested_compound,
    truncated_string_in_list_of_compounds,
    unknown_tag_id_deep_inside,
    bad_string_value,
    bad_string_in_list,
    bad_key,
    bad_root_name,
    negative_list_length,
    bad_list_element_type,
    short_list_of_ints_in_list,
    compound_without_end,
    keys_that_need_quotes,
    compounds_too_deep,
    lists_too_deep,
    unknown_root_id,
    truncated_root_name,
]


def good_root(le: bool) -> bytes:
    return nbt.NamedTag(nbt.CompoundTag({"ok": nbt.ByteTag(1)}), "first").to_nbt(compressed=False, little_endian=le)


def raw_format(le: bool) -> NBTFormat:
    return NBTFormat(compression="none", little_endian=le)


def load_many_quietly(data: bytes, **options) -> object:
    with pytest.warns(DeprecationWarning):
        return load_many(data, **options)


# Each entry point: whether other roots come before the faulty one, and how it reads.
ENTRY_POINTS = {
    "load": (False, lambda data, le: load(data, compressed=False, little_endian=le)),
    "load-gzip": (False, lambda data, le: load(gzip.compress(data), little_endian=le)),
    "load_array": (True, lambda data, le: load_array(data, count=2, compressed=False, little_endian=le)),
    "load_array-all": (True, lambda data, le: load_array(data, count=-1, compressed=False, little_endian=le)),
    "load_many": (True, lambda data, le: load_many_quietly(data, count=2, compressed=False, little_endian=le)),
    "read": (False, lambda data, le: nbt.read(data, raw_format(le))),
    "read-gzip": (False, lambda data, le: nbt.read(gzip.compress(data), raw_format(le).replace(compression="gzip"))),
    "read_all": (True, lambda data, le: nbt.read_all(data, raw_format(le))),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("le", [False, True], ids=["big", "little"])
@pytest.mark.parametrize("fault", FAULTS)
def test_load_error_says_where(fault, le, entry):
    after_others, read = ENTRY_POINTS[entry]
    case = fault(le, good_root(le) if after_others else b"")
    with pytest.raises(NBTLoadError) as raised:
        read(case.data, le)
    err = raised.value
    assert type(err) is case.kind
    assert str(err) == case.message
    assert (err.offset, err.path) == (case.offset, case.path)
    where = f"in {case.path}" if case.path else "in the root tag"
    assert err.__notes__ == [f"at byte {case.offset}, {where}"]


STRING_FAULTS = [bad_string_value, bad_string_in_list, bad_key, bad_root_name]
REFUSED = {b"ab\xc0", b"\xe0\x80", b"k\xc0", b"ab\x00"}  # the strings those faults hold


@pytest.mark.parametrize("le", [False, True], ids=["big", "little"])
@pytest.mark.parametrize("fault", STRING_FAULTS)
def test_refused_string_is_both_errors_raised_from_the_decoders(fault, le):
    case = fault(le, b"")
    with pytest.raises(UnicodeDecodeError) as as_unicode:
        load(case.data, compressed=False, little_endian=le)
    with pytest.raises(NBTLoadError) as as_load:
        load(case.data, compressed=False, little_endian=le)
    for err in (as_unicode.value, as_load.value):
        assert isinstance(err, NBTStringDecodeError)
        cause = err.__cause__
        assert type(cause) is UnicodeDecodeError
        assert err.__suppress_context__
        assert str(err) == str(cause) == case.message
        fields = ("encoding", "object", "start", "end", "reason")
        assert [getattr(err, f) for f in fields] == [getattr(cause, f) for f in fields]
        assert not hasattr(cause, "__notes__")
    back = pickle.loads(pickle.dumps(as_load.value))
    assert type(back) is NBTStringDecodeError
    assert (str(back), back.offset, back.path, back.__notes__) == (
        case.message,
        case.offset,
        case.path,
        as_load.value.__notes__,
    )


class Boom(Exception):
    pass


class ReasonlessDecodeError(UnicodeDecodeError):
    """Its reason cannot be read, so no NBTStringDecodeError can be made of it."""

    @property
    def reason(self) -> str:
        raise RuntimeError("no reason")


def nested_load_error() -> NBTLoadError:
    with pytest.raises(NBTLoadError) as raised:
        load(b"\x66\x00\x00", compressed=False)
    return raised.value


def load_refused(fault, refusal: BaseException) -> tuple[Fault, BaseException]:
    """Loads the document of `fault` with a decoder that raises `refusal` for its bad string."""

    def decoder(data: bytes) -> str:
        if data in REFUSED:
            raise refusal
        return data.decode("latin-1")

    case = fault(False, b"")
    with pytest.raises(BaseException) as caught:
        load(case.data, compressed=False, string_decoder=decoder)
    return case, caught.value


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: Boom("own"), id="own-exception"),
        pytest.param(lambda: NBTLoadError("a decoder's"), id="load-error"),
        pytest.param(nested_load_error, id="load-error-of-a-load-it-ran"),
        pytest.param(lambda: ReasonlessDecodeError("x", b"\xff", 0, 1, "bad"), id="unconvertible-decode-error"),
        pytest.param(lambda: MemoryError(), id="memory-error"),
    ],
)
@pytest.mark.parametrize("fault", STRING_FAULTS)
def test_decoder_errors_not_converted_propagate_untouched(fault, make):
    refusal = make()
    notes = list(getattr(refusal, "__notes__", []))
    attributes = dict(vars(refusal))
    assert load_refused(fault, refusal)[1] is refusal
    assert list(getattr(refusal, "__notes__", [])) == notes
    assert dict(vars(refusal)) == attributes


@pytest.mark.parametrize("fault", STRING_FAULTS)
def test_a_custom_decoders_unicode_error_is_converted(fault):
    refusal = UnicodeDecodeError("x-codec", b"\xff\xfe", 1, 2, "not in this codec")
    case, err = load_refused(fault, refusal)
    assert type(err) is NBTStringDecodeError
    assert err.__cause__ is refusal
    fields = (err.encoding, err.object, err.start, err.end, err.reason)
    assert fields == ("x-codec", b"\xff\xfe", 1, 2, "not in this codec")
    assert str(err) == str(refusal)
    assert (err.offset, err.path) == (case.offset, case.path)


def raise_from(call, *args, **kwargs) -> BaseException:
    with pytest.raises(BaseException) as raised:
        call(*args, **kwargs)
    return raised.value


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda: raise_from(load, gzip.compress(b"\x0a\x00\x00" + b"\x00" * 64), max_decompressed_size=8),
            id="inflation-limit",
        ),
        pytest.param(
            lambda: raise_from(nbt.read, gzip.compress(b"\x00" * 64), "java", max_decompressed_size=8),
            id="read-inflation-limit",
        ),
        pytest.param(lambda: raise_from(load, "/nonexistent/file.nbt"), id="no-file"),
        pytest.param(lambda: raise_from(load, None), id="no-read-method"),
        pytest.param(lambda: raise_from(load, b""), id="empty"),
        pytest.param(lambda: raise_from(nbt.read, b"\x1f\x8b" + b"\x00" * 20, "java"), id="corrupt-gzip"),
        pytest.param(lambda: raise_from(nbt.read, b"\x0a\x00\x00\x00\x00", "java-network"), id="trailing-bytes"),
        pytest.param(lambda: NBTLoadError("raised by someone else"), id="made-elsewhere"),
    ],
)
def test_errors_raised_before_any_tag_is_read_have_no_place(make):
    err = make()
    assert isinstance(err, (NBTLoadError, EOFError))
    assert (getattr(err, "offset", None), getattr(err, "path", None)) == (None, None)
    assert not hasattr(err, "__notes__")
