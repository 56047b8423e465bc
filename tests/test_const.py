"""The identifier and separator table published by _const."""

from __future__ import annotations

import ctypes

import pytest

import quorin_nbt
from quorin_nbt import _const

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]

IDS = {
    "ID_END": 0, "ID_BYTE": 1, "ID_SHORT": 2, "ID_INT": 3, "ID_LONG": 4, "ID_FLOAT": 5,
    "ID_DOUBLE": 6, "ID_BYTE_ARRAY": 7, "ID_STRING": 8, "ID_LIST": 9, "ID_COMPOUND": 10,
    "ID_INT_ARRAY": 11, "ID_LONG_ARRAY": 12, "ID_MAX": 12,
}


def read_int8(name: str) -> int:
    cap = _const.__capi__[name]
    assert _get_name(cap) == b"int8_t"
    return ctypes.c_int8.from_address(_get_pointer(cap, b"int8_t")).value


def read_object(name: str) -> object:
    cap = _const.__capi__[name]
    assert _get_name(cap) == b"PyObject *"
    address = ctypes.c_void_p.from_address(_get_pointer(cap, b"PyObject *")).value
    return ctypes.cast(address, ctypes.py_object).value


def test_table_lists_entries_in_alphabetical_order():
    assert list(_const.__capi__) == sorted(list(IDS) + ["CommaNewline", "CommaSpace"])


@pytest.mark.parametrize("name, value", IDS.items(), ids=list(IDS))
def test_identifier_values(name, value):
    assert read_int8(name) == value


@pytest.mark.parametrize("name, text", [("CommaSpace", ", "), ("CommaNewline", ",\n")])
def test_separators(name, text):
    assert read_object(name) == text


def test_module_has_no_python_level_names():
    public = {n for n in vars(_const) if not n.startswith("__")}
    assert public == set()
    assert not hasattr(_const, "ID_BYTE")


def test_package_root_identifiers_agree_with_the_table():
    for name, value in IDS.items():
        assert getattr(quorin_nbt, name) == value
