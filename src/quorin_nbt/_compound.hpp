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

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
// Works while _compound is still initialising (its table and CyCompoundTag come first).
#define QNBT_COMPOUND_API(CLASS, ENTRY)                                 \
    CLASS(CyCompoundTag, sizeof(CompoundTagObject))                     \
    ENTRY(read_compound_tag, ReadCompoundTagFn, kReadCompoundTagSig)    \
    ENTRY(CyCompoundTag_vtable, CompoundVTable, kCompoundVTableSig)     \
    ENTRY(CompoundTag_Type, PyTypeObject *, kCompoundTagTypeSig)        \
    ENTRY(append_snbt, AppendSnbtFn, kAppendSnbtSig)                    \
    ENTRY(append_pretty_snbt, AppendPrettySnbtFn, kAppendPrettySnbtSig) \
    ENTRY(make_compound_steal, MakeCompoundStealFn, kMakeCompoundStealSig)

struct CompoundApi {
    QNBT_API_MEMBERS(QNBT_COMPOUND_API)
    int bind() { return bind_api(*this, "_compound"); }
};

}  // namespace qnbt
