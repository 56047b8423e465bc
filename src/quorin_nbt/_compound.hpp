// _compound: the compound tag (CyCompoundTag and the Python-level CompoundTag), its
// native table with the 24 typed accessors, and the compound payload reader.
#pragma once
#include "_value.hpp"

namespace qnbt {

struct CompoundTagObject {
    TagObject base;     // PyObject_HEAD + vtab; must stay the first member
    PyObject *entries;  // owned dict (exact str key -> AbstractBaseTag), or None before __init__
};

// Slots 5..28: get_<type>(key, default) and setdefault_<type>(key, default), in the type
// order byte, short, int, long, float, double, string, list, compound, byte_array,
// int_array, long_array. `key` and `dflt` are borrowed (`dflt` may be null for None).
// With `dispatch` set, a Python subclass's override of the method of the same name is
// called instead, and its result must be None or an instance of the row's class.
// New reference (the child or `dflt`), or null with an exception set.
using TypedAccessorFn = PyObject *(PyObject *self, PyObject *key, PyObject *dflt, int dispatch);

inline constexpr int kTypedAccessorRows = 12;

struct CompoundVTable {
    TagVTable base;  // slots 0..4
    TypedAccessorFn *get[kTypedAccessorRows];
    TypedAccessorFn *setdefault[kTypedAccessorRows];
};

inline const CompoundVTable *compound_vtab_of(PyObject *o) noexcept {
    return reinterpret_cast<const CompoundVTable *>(vtab_of(o));
}

// Reads one compound payload (child records up to the end byte) with the given byte
// order and string decoder. Opens one nesting level of `b->depth`. New reference to a
// CyCompoundTag (a CompoundTag in practice), or null with an exception set.
inline constexpr char kReadCompoundTagSig[] = "PyObject *(BufferContextObject *, int, PyObject *)";
using ReadCompoundTagFn = PyObject *(BufferContextObject *, int, PyObject *);

// CyCompoundTag's native table (a const CompoundVTable).
inline constexpr char kCompoundVTableSig[] = "CompoundVTable";

// The Python-level class CompoundTag, exported as a pointer to its storage: it is made
// late in the module's exec, after siblings that import this module back have bound it.
inline constexpr char kCompoundTagTypeSig[] = "PyTypeObject *";

// make_compound_steal(entries, built): a new CompoundTag holding `entries` (a dict,
// consumed even on failure; null passes an earlier failure through), the same result as
// CyCompoundTag.create(entries), which it calls when the module attribute CompoundTag is
// no longer the class made at import. The keys and values are checked as the constructor
// checks them, unless `built` says the caller made every key an exact str and every value
// with the package's own tag constructors. New reference, or null.
inline constexpr char kMakeCompoundStealSig[] = "PyObject *(PyObject *, int)";
using MakeCompoundStealFn = PyObject *(PyObject *entries_steal, int built);

// append_snbt (kAppendSnbtSig) and append_pretty_snbt (kAppendPrettySnbtSig): the SNBT
// texts of an exact CyCompoundTag or CompoundTag.

struct CompoundApi {
    PyTypeObject *CyCompoundTag_Type = nullptr;
    const CompoundVTable *CyCompoundTag_vtable = nullptr;
    ReadCompoundTagFn *read_compound_tag = nullptr;
    MakeCompoundStealFn *make_compound_steal = nullptr;

    // Works while _compound is still initialising (its table and CyCompoundTag come first).
    int bind() {
        Ref m = Ref::steal(import_sibling("_compound"));
        if (!m) return -1;
        if (import_type(m.get(), "CyCompoundTag", sizeof(CompoundTagObject), CyCompoundTag_Type) < 0 ||
            bind_value(m.get(), "CyCompoundTag_vtable", kCompoundVTableSig, CyCompoundTag_vtable) < 0 ||
            qnbt::bind(m.get(), "read_compound_tag", kReadCompoundTagSig, read_compound_tag) < 0 ||
            qnbt::bind(m.get(), "make_compound_steal", kMakeCompoundStealSig, make_compound_steal) < 0)
            return -1;
        return 0;
    }
};

}  // namespace qnbt
