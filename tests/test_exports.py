"""Export tables and the import-time binding checks between sibling modules."""

from __future__ import annotations

import importlib

import pytest

from conftest import run_fresh

MODULES = ["_const", "_util", "_value", "_numeric", "_int", "_float", "_string", "_array", "_list",
           "_compound", "_binload", "_pairtag", "_textload"]


EXPORTING = [m for m in MODULES if m != "_pairtag"]  # NamedTag exports no native entries


@pytest.mark.parametrize("name", EXPORTING)
def test_export_table_is_a_dict_of_capsules_named_by_signature(name):
    mod = importlib.import_module(f"quorin_nbt.{name}")
    table = mod.__capi__
    assert isinstance(table, dict) and table
    for entry, cap in table.items():
        assert type(cap).__name__ == "PyCapsule", entry


UTIL_SIGNATURES = {
    "read_data": "const char *(BufferContextObject *, uint64_t)",
    "read_byte": "int8_t (BufferContextObject *)",
    "read_string": "PyObject *(BufferContextObject *, int, PyObject *)",
    "write_byte": "int (int8_t, OutBuffer *)",
    "write_string": "int (PyObject *, OutBuffer *, int, PyObject *)",
    "write_float": "int (float, OutBuffer *, int)",
    "write_double": "int (double, OutBuffer *, int)",
    "to_little_endian": "int (void *, int, int)",
}


def test_util_signatures():
    import ctypes

    from quorin_nbt import _util

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    found = {k: get_name(_util.__capi__[k]).decode() for k in UTIL_SIGNATURES}
    assert found == UTIL_SIGNATURES


# A stand-in _util whose table is altered by {change}: re-importing _value, which
# binds it, must fail with an ImportError naming the entry (and both signatures).
STAND_IN_UTIL = """
import ctypes, sys, types
new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
import quorin_nbt._util as real
fake = types.ModuleType("quorin_nbt._util")
fake.__dict__.update(vars(real))
fake.__capi__ = dict(real.__capi__)
{change}
sys.modules["quorin_nbt._util"] = fake
sys.modules.pop("quorin_nbt._value")
try:
    import quorin_nbt._value
except ImportError as e:
    print(e)
"""


def test_wrong_signature_fails_the_import_naming_entry_and_both_signatures():
    change = 'fake.__capi__["read_byte"] = new(1, b"int (void)", None)'
    out = run_fresh(STAND_IN_UTIL.format(change=change))
    assert "quorin_nbt._util" in out and "'read_byte'" in out
    assert "int8_t (BufferContextObject *)" in out and "int (void)" in out


def test_missing_entry_fails_the_import_naming_module_and_entry():
    out = run_fresh(STAND_IN_UTIL.format(change='del fake.__capi__["write_string"]'))
    assert "quorin_nbt._util" in out and "'write_string'" in out


@pytest.mark.parametrize("name", MODULES)
def test_each_module_imports_first_in_a_fresh_interpreter(name):
    assert run_fresh(f"import quorin_nbt.{name} as m; print(m.__name__)").strip() == f"quorin_nbt.{name}"
