"""Export tables and the import-time binding checks between sibling modules."""

from __future__ import annotations

import importlib

import pytest

from conftest import run_fresh

MODULES = ["_const", "_util", "_value", "_numeric", "_int", "_float", "_string", "_array", "_list",
           "_compound", "_binload", "_pairtag", "_textload", "_copy", "_walk", "_treewalk", "_inflate"]


# NamedTag exports no native entries; the walks and the chunk batches are for Python code only.
EXPORTING = [m for m in MODULES if m not in ("_pairtag", "_walk", "_treewalk", "_inflate")]


@pytest.mark.parametrize("name", EXPORTING)
def test_export_table_is_a_dict_of_capsules_named_by_signature(name):
    mod = importlib.import_module(f"quorin_nbt.{name}")
    table = mod.__capi__
    assert isinstance(table, dict) and table
    for entry, cap in table.items():
        assert type(cap).__name__ == "PyCapsule", entry


# Every table in publishing order: entry name and signature text.
TABLES = {
    "_const": [
        ("CommaNewline", "PyObject *"),
        ("CommaSpace", "PyObject *"),
        ("ID_BYTE", "int8_t"),
        ("ID_BYTE_ARRAY", "int8_t"),
        ("ID_COMPOUND", "int8_t"),
        ("ID_DOUBLE", "int8_t"),
        ("ID_END", "int8_t"),
        ("ID_FLOAT", "int8_t"),
        ("ID_INT", "int8_t"),
        ("ID_INT_ARRAY", "int8_t"),
        ("ID_LIST", "int8_t"),
        ("ID_LONG", "int8_t"),
        ("ID_LONG_ARRAY", "int8_t"),
        ("ID_MAX", "int8_t"),
        ("ID_SHORT", "int8_t"),
        ("ID_STRING", "int8_t"),
    ],
    "_util": [
        ("read_data", "const char *(BufferContextObject *, uint64_t)"),
        ("read_byte", "int8_t (BufferContextObject *)"),
        ("read_string", "PyObject *(BufferContextObject *, int, PyObject *)"),
        ("write_byte", "int (int8_t, OutBuffer *)"),
        ("write_string", "int (PyObject *, OutBuffer *, int, PyObject *)"),
        ("write_float", "int (float, OutBuffer *, int)"),
        ("write_double", "int (double, OutBuffer *, int)"),
        ("to_little_endian", "int (void *, int, int)"),
        ("raise_end_of_data", "PyObject *(BufferContextObject *, uint64_t)"),
        ("ascii_text", "PyObject *(const char *, size_t)"),
        ("is_cached_text", "bool (PyObject *)"),
        ("NBTLoadError", "PyObject *"),
        ("default_decoder", "PyObject *"),
        ("default_encoder", "PyObject *"),
    ],
    "_value": [
        ("AbstractBase_vtable", "TagVTable"),
        ("AbstractBaseTag_vtable", "TagVTable"),
        ("AbstractBaseImmutableTag_vtable", "TagVTable"),
        ("AbstractBaseMutableTag_vtable", "TagVTable"),
        ("indent_unit", "PyObject *(PyObject *, PyObject *)"),
        ("leaf_pretty_to_snbt", "PyObject *(PyObject *, PyObject *, int, int)"),
    ],
    "_numeric": [
        ("AbstractBaseNumericTag_vtable", "TagVTable"),
    ],
    "_int": [
        ("read_byte_tag", "PyObject *(BufferContextObject *, int)"),
        ("read_short_tag", "PyObject *(BufferContextObject *, int)"),
        ("read_int_tag", "PyObject *(BufferContextObject *, int)"),
        ("read_long_tag", "PyObject *(BufferContextObject *, int)"),
        ("make_int_tag", "PyObject *(int, long long)"),
        ("append_snbt", "int (PyObject *, TextWriter *)"),
    ],
    "_float": [
        ("read_float_tag", "PyObject *(BufferContextObject *, int)"),
        ("read_double_tag", "PyObject *(BufferContextObject *, int)"),
        ("append_snbt", "int (PyObject *, TextWriter *)"),
        ("make_float_tag", "PyObject *(int, double)"),
    ],
    "_string": [
        ("read_string_tag", "PyObject *(BufferContextObject *, int, PyObject *)"),
        ("escape", "PyObject *(PyObject *)"),
        ("make_string_tag", "PyObject *(PyObject *)"),
        ("append_snbt", "int (PyObject *, TextWriter *)"),
        ("loaded_string_tag", "PyObject *(PyObject *)"),
        ("is_shared_string_tag", "bool (PyObject *)"),
    ],
    "_array": [
        ("read_byte_array_tag", "PyObject *(BufferContextObject *, int)"),
        ("read_int_array_tag", "PyObject *(BufferContextObject *, int)"),
        ("read_long_array_tag", "PyObject *(BufferContextObject *, int)"),
        ("append_snbt", "int (PyObject *, TextWriter *)"),
        ("make_array_tag", "PyObject *(int, const long long *, Py_ssize_t)"),
        ("np_array_of", "PyObject *(PyObject *)"),
    ],
    "_list": [
        ("read_list_tag", "PyObject *(BufferContextObject *, int, PyObject *)"),
        ("CyListTag_vtable", "TagVTable"),
        ("append_snbt", "int (PyObject *, TextWriter *)"),
        ("append_pretty_snbt", "int (PyObject *, TextWriter *, PyObject *, int)"),
        ("make_list_steal", "PyObject *(PyObject *, int)"),
    ],
    "_compound": [
        ("read_compound_tag", "PyObject *(BufferContextObject *, int, PyObject *)"),
        ("CyCompoundTag_vtable", "CompoundVTable"),
        ("CompoundTag_Type", "PyTypeObject *"),
        ("append_snbt", "int (PyObject *, TextWriter *)"),
        ("append_pretty_snbt", "int (PyObject *, TextWriter *, PyObject *, int)"),
        ("make_compound_steal", "PyObject *(PyObject *, int)"),
    ],
    "_binload": [
        ("load_payload", "PyObject *(BufferContextObject *, int8_t, int, PyObject *)"),
        ("load_tag", "PyObject *(BufferContextObject *, int, PyObject *)"),
    ],
    "_textload": [
        ("from_snbt", "PyObject *(PyObject *)"),
    ],
    "_copy": [
        ("deep_copy", "PyObject *(PyObject *, PyObject *)"),
    ],
}


@pytest.mark.parametrize("name", sorted(TABLES))
def test_export_table_entries_and_order(name):
    import ctypes

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    mod = importlib.import_module(f"quorin_nbt.{name}")
    assert [(k, get_name(v).decode()) for k, v in mod.__capi__.items()] == TABLES[name]


UTIL_SIGNATURES = {
    "read_data": "const char *(BufferContextObject *, uint64_t)",
    "read_byte": "int8_t (BufferContextObject *)",
    "read_string": "PyObject *(BufferContextObject *, int, PyObject *)",
    "write_byte": "int (int8_t, OutBuffer *)",
    "write_string": "int (PyObject *, OutBuffer *, int, PyObject *)",
    "write_float": "int (float, OutBuffer *, int)",
    "write_double": "int (double, OutBuffer *, int)",
    "to_little_endian": "int (void *, int, int)",
    "ascii_text": "PyObject *(const char *, size_t)",
}


def test_util_signatures():
    import ctypes

    from quorin_nbt import _util

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    found = {k: get_name(_util.__capi__[k]).decode() for k in UTIL_SIGNATURES}
    assert found == UTIL_SIGNATURES


APPEND_SIG = "int (PyObject *, TextWriter *)"
APPEND_PRETTY_SIG = "int (PyObject *, TextWriter *, PyObject *, int)"

# The entries through which the containers print their children and the SNBT parser builds tags.
SNBT_ENTRIES = [
    ("_int", "append_snbt", APPEND_SIG),
    ("_float", "append_snbt", APPEND_SIG),
    ("_float", "make_float_tag", "PyObject *(int, double)"),
    ("_string", "append_snbt", APPEND_SIG),
    ("_array", "append_snbt", APPEND_SIG),
    ("_array", "make_array_tag", "PyObject *(int, const long long *, Py_ssize_t)"),
    ("_list", "append_snbt", APPEND_SIG),
    ("_list", "append_pretty_snbt", APPEND_PRETTY_SIG),
    ("_list", "make_list_steal", "PyObject *(PyObject *, int)"),
    ("_compound", "append_snbt", APPEND_SIG),
    ("_compound", "append_pretty_snbt", APPEND_PRETTY_SIG),
    ("_compound", "make_compound_steal", "PyObject *(PyObject *, int)"),
    ("_compound", "CompoundTag_Type", "PyTypeObject *"),
]


@pytest.mark.parametrize("module, entry, signature", SNBT_ENTRIES)
def test_snbt_entry_signatures(module, entry, signature):
    import ctypes

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    mod = importlib.import_module(f"quorin_nbt.{module}")
    assert get_name(mod.__capi__[entry]).decode() == signature


def test_compound_class_entry_points_at_compound_tag():
    import ctypes

    from quorin_nbt import _compound

    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    storage = get_pointer(_compound.__capi__["CompoundTag_Type"], b"PyTypeObject *")
    assert ctypes.c_void_p.from_address(storage).value == id(_compound.CompoundTag)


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
