// _compound: CyCompoundTag (the native string-keyed mapping of tags), the Python-level
// CompoundTag(CyCompoundTag, MutableMapping), the typed accessors, both SNBT forms and
// the binary payload. Binds _value, _const and _util first, then the tag modules
// (_int, _float, _string, _array, _list) and _binload, which imports this module back.
#include "_compound.hpp"
#include "_copy.hpp"
#include "_legacy.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <new>

#include "_array.hpp"
#include "_binload.hpp"
#include "_binwriter.hpp"
#include "_float.hpp"
#include "_int.hpp"
#include "_list.hpp"
#include "_string.hpp"

namespace qnbt {
namespace {

// ---------------------------------------------------------------------------
// File state: written once in exec, read-only afterwards.

ValueApi value;
UtilApi util;
ConstApi consts;
IntApi int_api;
FloatApi float_api;
StringApi string_api;
ArrayApi array_api;
ListApi list_api;
BinloadApi binload;
PayloadReaders readers;  // each child's payload reader; complete once binload is bound

PyTypeObject *CyCompoundTag_Type = nullptr;
PyObject *CompoundTag_class = nullptr;     // the class made at import; read_compound_tag's fast path
PyTypeObject *CompoundTag_Type = nullptr;  // the same class, exported for the SNBT printers
PyObject *create_method = nullptr;         // CyCompoundTag.create, for make_compound_steal
SnbtChildren children;                     // how children print: bound in exec
BinChildren bin_children;                  // how children are written: bound in exec
PyObject *module_dict = nullptr;           // this module's namespace, for call-time CompoundTag lookups
CompoundVTable compound_vtable;

LegacyMode legacy;             // __major__ <= 2
PyObject *deepcopy = nullptr;  // copy.deepcopy
CopyApi copier;                // bound on the first deep copy
PathMethods paths;             // find, find_one

PyObject *str_CompoundTag, *str_create, *str_lower, *str_swapcase, *str_py_dict, *str_memo, *str_fromkeys,
    *str_value, *str_to_snbt;

CompoundTagObject *as_compound(PyObject *op) { return reinterpret_cast<CompoundTagObject *>(op); }

// ---------------------------------------------------------------------------
// The cyclic collector (see track_container): a compound of the package's own classes whose
// values are all untracked leaves is left untracked, and its dict is left untracked while the
// compound alone holds it. A dict filled by the builders says which: CPython tracks a dict as
// a GC object is stored in it, and only then.

bool untrackable(PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    return t == CompoundTag_Type || t == CyCompoundTag_Type;
}

// Before the dict itself is handed to other code.
void expose_entries(PyObject *self) { track_container(self, as_compound(self)->entries); }

// For a compound just made, its entries in place (a dict filled by item assignment, or None).
void settle_tracking(PyObject *self) {
    PyObject *d = as_compound(self)->entries;
    if (!untrackable(self)) track_tag(self);
    else if (PyDict_CheckExact(d)) settle_new_container(self, d, PyObject_GC_IsTracked(d));
    else if (d == Py_None && !holds_attributes(self)) PyObject_GC_UnTrack(self);
    else track_tag(self);
}

// ---------------------------------------------------------------------------
// Helpers

// `entries` is None before __init__ has run: fail the way Python fails on None.
QNBT_COLD PyObject *raise_not_dict(PyObject *entries) {
    Ref it = Ref::steal(PyObject_GetIter(entries));
    if (it) raise_expected("dict", entries);
    return nullptr;
}

// A sibling imported while this module initialises reached an entry whose bindings
// are not made yet.
QNBT_COLD int raise_not_ready() {
    PyErr_SetString(PyExc_ImportError, "quorin_nbt._compound is not fully initialised yet");
    return -1;
}

// The module attribute CompoundTag, looked up at call time. New reference or null.
PyObject *compound_class() {
    PyObject *cls = PyDict_GetItemWithError(module_dict, str_CompoundTag);
    if (cls) return Py_NewRef(cls);
    if (PyErr_Occurred()) return nullptr;
    PyErr_SetString(PyExc_AttributeError, "module 'quorin_nbt._compound' has no attribute 'CompoundTag'");
    return nullptr;
}

bool is_tag(PyObject *o) { return PyObject_TypeCheck(o, value.AbstractBaseTag_Type); }

// Validates a candidate entries dict: keys exactly str, values AbstractBaseTag. The first
// offending pair decides the error; None as key or value gives an empty TypeError. Sets
// `*gc` (when given) when some value is a GC object.
int check_dict(PyObject *d, bool *gc = nullptr) {
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    bool any_gc = false;
    while (PyDict_Next(d, &pos, &key, &val)) {  // type tests only: no Python code runs
        any_gc = any_gc || gc_child(val);
        if (key != Py_None && !PyUnicode_CheckExact(key)) {
            raise_expected("str", key);
            return -1;
        }
        if (val != Py_None && !is_tag(val)) {
            raise_not_a_tag(value, val);
            return -1;
        }
        if (key == Py_None || val == Py_None) {
            raise_empty_type_error();
            return -1;
        }
    }
    if (gc) *gc = any_gc;
    return 0;
}

// New empty compound of the package's class: allocated directly while the module
// attribute CompoundTag is still the class made at import (the same result as calling
// it), otherwise by calling whatever the attribute now holds.
PyObject *new_compound(bool &is_original) {
    Ref cls = Ref::steal(compound_class());
    if (!cls) return nullptr;
    is_original = cls.get() == CompoundTag_class;
    if (is_original) {
        Ref self = Ref::steal(tag_alloc(reinterpret_cast<PyTypeObject *>(cls.get()), &compound_vtable.base));
        if (!self) return nullptr;
        PyObject *d = PyDict_New();
        if (!d) return nullptr;
        as_compound(self.get())->entries = d;  // tag_alloc leaves the field null
        return self.release();
    }
    Ref self = Ref::steal(PyObject_CallNoArgs(cls.get()));
    if (!self) return nullptr;
    if (!PyObject_TypeCheck(self.get(), CyCompoundTag_Type))
        return raise_cannot_convert(self.get(), CyCompoundTag_Type->tp_name);
    return self.release();
}

// ---------------------------------------------------------------------------
// Construction

PyObject *CyCompoundTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = tag_alloc(type, &compound_vtable.base);
    if (!self) return nullptr;
    as_compound(self)->entries = Py_NewRef(Py_None);
    settle_tracking(self);
    return self;
}

// __init__(value=(), **kwargs): entries = dict(value, **kwargs), validated before storing.
int CyCompoundTag_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "__init__() takes at most 1 positional argument (%zd given)", nargs);
        return -1;
    }
    PyObject *val = nargs ? PyTuple_GET_ITEM(args, 0) : nullptr;
    Ref rest = Ref::borrow(kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
    if (rest) {
        PyObject *kw_value = PyDict_GetItemWithError(rest.get(), str_value);
        if (!kw_value && PyErr_Occurred()) return -1;
        if (kw_value) {
            if (val) {
                raise_multiple_values("__init__", "value");
                return -1;
            }
            val = kw_value;
            rest = Ref::steal(PyDict_Copy(rest.get()));
            if (!rest || PyDict_DelItem(rest.get(), str_value) < 0) return -1;
            if (!PyDict_GET_SIZE(rest.get())) rest.reset();
        }
    }
    Ref keep_val = Ref::borrow(val);  // `val` may come from the kwargs copy
    Ref candidate;
    if (!rest && !val) {
        candidate = Ref::steal(PyDict_New());
    } else if (!rest && PyDict_CheckExact(val)) {
        candidate = Ref::steal(PyDict_Copy(val));  // what dict(val) does for an exact dict
    } else {
        Ref call_args = Ref::steal(val ? PyTuple_Pack(1, val) : PyTuple_New(0));
        if (!call_args) return -1;
        candidate = Ref::steal(PyObject_Call(type_obj(&PyDict_Type), call_args.get(), rest.get()));
    }
    bool gc = false;
    if (!candidate || check_dict(candidate.get(), &gc) < 0) return -1;
    if (gc) track_tag(self);
    if (untrackable(self)) PyObject_GC_UnTrack(candidate.get());  // new, and the compound's alone
    PyObject *old = std::exchange(as_compound(self)->entries, candidate.release());
    release_held(old);
    Py_DECREF(old);
    return 0;
}

PyObject *CyCompoundTag_check_dict(PyObject *, PyObject *arg) {
    if (!PyDict_Check(arg)) return raise_arg_type("value", "dict", arg);
    if (check_dict(arg) < 0) return nullptr;
    Py_RETURN_NONE;
}

// fromkeys(keys, value=None): CompoundTag(dict.fromkeys(keys, value)).
PyObject *CyCompoundTag_fromkeys(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<2> params{.fname = "fromkeys", .names = {"keys", "value"}, .required = 1};
    PyObject *vals[2] = {nullptr, Py_None};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    if (vals[1] != Py_None && !is_tag(vals[1])) return raise_value_not_a_tag(value, vals[1]);
    Ref d =
        Ref::steal(PyObject_CallMethodObjArgs(type_obj(&PyDict_Type), str_fromkeys, vals[0], vals[1], nullptr));
    if (!d) return nullptr;
    Ref cls = Ref::steal(compound_class());
    if (!cls) return nullptr;
    return PyObject_CallOneArg(cls.get(), d.get());
}

// ---------------------------------------------------------------------------
// GC and deallocation

int CyCompoundTag_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    PyObject *d = as_compound(self)->entries;
    Py_VISIT(d);
    // An untracked dict is this compound's alone (settle_new_container): its references are
    // the compound's. Its keys are exact str, which the collector ignores.
    if (d && PyDict_Check(d) && !PyObject_GC_IsTracked(d)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) Py_VISIT(v);
    }
    return 0;
}

// Leaves None rather than null, so code still holding the object sees a valid compound.
int CyCompoundTag_clear(PyObject *self) {
    release_held(as_compound(self)->entries);
    Py_SETREF(as_compound(self)->entries, Py_NewRef(Py_None));
    return 0;
}

void CyCompoundTag_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    // The trashcan turns the dealloc of a deeply nested tree into a loop.
    Py_TRASHCAN_BEGIN(self, CyCompoundTag_dealloc)
    release_held(as_compound(self)->entries);
    Py_CLEAR(as_compound(self)->entries);
    value.AbstractBaseMutableTag_Type->tp_dealloc(self);  // the root frees and drops the type
    Py_TRASHCAN_END
}

// ---------------------------------------------------------------------------
// Mapping protocol

PyObject *CyCompoundTag_getitem(PyObject *self, PyObject *key) {
    if (!PyUnicode_CheckExact(key)) return raise_key_not_str(key);
    PyObject *d = as_compound(self)->entries;
    if (!PyDict_Check(d)) return PyObject_GetItem(d, key);
    PyObject *child = PyDict_GetItemWithError(d, key);  // exact str key: no Python code runs
    if (child) return Py_NewRef(child);
    if (PyErr_Occurred()) return nullptr;
    return raise_key_error(key);
}

int CyCompoundTag_setitem(PyObject *self, PyObject *key, PyObject *val) {
    if (!PyUnicode_CheckExact(key)) {
        raise_key_not_str(key);
        return -1;
    }
    PyObject *d = as_compound(self)->entries;
    if (!val) {
        if (!PyDict_Check(d)) return PyObject_DelItem(d, key);
        return PyDict_DelItem(d, key);  // KeyError(key) when missing
    }
    if (!is_tag(val)) {
        raise_value_not_a_tag(value, val);
        return -1;
    }
    if (!PyDict_Check(d)) return PyObject_SetItem(d, key, val);
    if (gc_child(val)) track_tag(self);
    return PyDict_SetItem(d, key, val);
}

Py_ssize_t CyCompoundTag_length(PyObject *self) {
    PyObject *d = as_compound(self)->entries;
    return PyDict_Check(d) ? PyDict_GET_SIZE(d) : PyObject_Size(d);
}

PyObject *CyCompoundTag_iter(PyObject *self) { return PyObject_GetIter(as_compound(self)->entries); }

// ---------------------------------------------------------------------------
// Equality, text forms, copying

// The held dict, for legacy_container_compare. The other side's __eq__ receives it, so the
// compound is tracked first.
PyObject *entries_of(PyObject *self) {
    expose_entries(self);
    return as_compound(self)->entries;
}

PyObject *CyCompoundTag_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    Ref result;
    if (PyObject_TypeCheck(other, CyCompoundTag_Type)) {
        // Children's __eq__ may re-initialise either compound; keep both dicts alive.
        Ref mine = Ref::borrow(as_compound(self)->entries), theirs = Ref::borrow(as_compound(other)->entries);
        // dict == dict without PyObject_RichCompare and without a guard of our own: each
        // would take a step of the interpreter's recursion limit on top of the one the
        // children's comparisons take, and two trees the reader accepts (512 levels) could
        // not be compared. The children's comparisons bound the recursion.
        if (PyDict_CheckExact(mine.get()) && PyDict_CheckExact(theirs.get()))
            result = Ref::steal(PyDict_Type.tp_richcompare(mine.get(), theirs.get(), Py_EQ));
        else result = Ref::steal(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
    } else if (legacy) {
        return legacy_container_compare(legacy, value, self, other, op, entries_of);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (!result || op == Py_EQ) return result.release();
    int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

// "{" + ", ".join(repr(key) + ": " + repr(child)) + "}" for a dict, as dict.__repr__
// writes it; a child's repr may change the dict, which PyDict_Next tolerates.
PyObject *dict_repr_text(PyObject *d) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        Ref key = Ref::borrow(k), child = Ref::borrow(v);
        Ref key_text = Ref::steal(PyObject_Repr(key.get()));
        if (!key_text) return nullptr;
        Ref child_text = Ref::steal(PyObject_Repr(child.get()));
        if (!child_text) return nullptr;
        Ref part = Ref::steal(PyUnicode_FromFormat("%U: %U", key_text.get(), child_text.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref inner = Ref::steal(PyUnicode_Join(*consts.CommaSpace, parts.get()));
    if (!inner) return nullptr;
    return PyUnicode_FromFormat("{%U}", inner.get());
}

// The class name, then "(" + repr(entries) + ")". repr(entries) is built here rather than
// by PyObject_Repr(entries): that call and a guard of our own would each take a step of the
// interpreter's recursion limit on top of the one PyObject_Repr takes per child, and a tree
// the reader accepts (512 levels) would fail to print. The children's repr calls bound the
// recursion.
PyObject *CyCompoundTag_repr(PyObject *self) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    Ref d = Ref::borrow(as_compound(self)->entries);  // children's repr may run Python code
    if (!PyDict_Check(d.get())) return PyUnicode_FromFormat("%U(%R)", name.get(), d.get());
    int entered = Py_ReprEnter(d.get());  // a compound holding itself prints as {...}
    if (entered != 0) return entered > 0 ? PyUnicode_FromFormat("%U({...})", name.get()) : nullptr;
    Ref inner = Ref::steal(dict_repr_text(d.get()));
    Py_ReprLeave(d.get());  // keeps a pending exception
    if (!inner) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), inner.get());
}

PyObject *CyCompoundTag_str(PyObject *self) {
    RecursionGuard guard(" in compound str");
    if (guard.failed()) return nullptr;
    Ref d = Ref::borrow(as_compound(self)->entries);
    return PyObject_Str(d.get());
}

PyObject *CyCompoundTag_copy(PyObject *self, PyObject *) {  // __copy__: subclasses copy as themselves
    expose_entries(self);  // the class's __init__, which Python may replace, is handed the dict itself
    Ref d = Ref::borrow(as_compound(self)->entries);
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), d.get());
}

PyObject *CyCompoundTag_deepcopy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__deepcopy__", .names = {"memo"}};
    PyObject *vals[1] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    if (vals[0] == Py_None || PyDict_CheckExact(vals[0])) {  // the whole tree in one native pass
        if (copier.bind() < 0) return nullptr;
        return copier.deep_copy(self, vals[0]);
    }
    RecursionGuard guard(" in compound deepcopy");
    if (guard.failed()) return nullptr;
    Ref kwn = Ref::steal(PyTuple_Pack(1, str_memo));
    if (!kwn) return nullptr;
    expose_entries(self);  // the memo keeps the dict itself
    Ref d = Ref::borrow(as_compound(self)->entries);
    PyObject *call[] = {d.get(), vals[0]};
    Ref copied = Ref::steal(PyObject_Vectorcall(deepcopy, call, 1, kwn.get()));
    if (!copied) return nullptr;
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), copied.get());
}

// __reduce__ hands out the entries dict itself; unpickling copies it in the constructor.
// Whoever holds the dict may store anything in it, so the compound is tracked from then on.
PyObject *CyCompoundTag_reduce(PyObject *self, PyObject *) {
    expose_entries(self);
    return Py_BuildValue("(O(O))", type_obj(Py_TYPE(self)), as_compound(self)->entries);
}

PyObject *CyCompoundTag_find(PyObject *self, PyObject *path) { return paths.call(false, self, path); }
PyObject *CyCompoundTag_find_one(PyObject *self, PyObject *path) { return paths.call(true, self, path); }

PyObject *CyCompoundTag_get_py_dict(PyObject *self, void *) {
    PyObject *d = as_compound(self)->entries;
    if (!PyDict_Check(d)) return raise_not_dict(d);
    PyObject *copy = PyDict_Copy(d);
    // A copy of an untracked dict is untracked, and ours may hold GC objects (the compound is
    // then tracked): the copy, which is the caller's, is tracked as a dict holding them must be.
    if (copy && PyObject_GC_IsTracked(self) && !PyObject_GC_IsTracked(copy)) PyObject_GC_Track(copy);
    return copy;
}

PyObject *CyCompoundTag_get_py_data(PyObject *self, void *) { return PyObject_GetAttr(self, str_py_dict); }

// ---------------------------------------------------------------------------
// SNBT output

}  // namespace
}  // namespace qnbt

#include "_compound_snbt.hpp"

namespace qnbt {
namespace {

// ---------------------------------------------------------------------------
// Binary payload

// Slot 4: each child as a named record (id, key, payload) in insertion order, then ID_END.
int CyCompoundTag_write_payload(PyObject *self, OutBuffer *out, int little_endian, PyObject *encoder) {
    DepthGuard depth(out);
    if (depth.too_deep()) return raise_write_too_deep();
    RecursionGuard guard(" in compound write");
    if (guard.failed()) return -1;
    Ref d = Ref::borrow(as_compound(self)->entries);  // an encoder may replace the entries
    if (!PyDict_Check(d.get())) {
        raise_not_dict(d.get());
        return -1;
    }
    Py_ssize_t size = PyDict_GET_SIZE(d.get());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    const bool plain = encoder == *util.default_encoder;
    while (PyDict_Next(d.get(), &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) {
            raise_expected("str", k);
            return -1;
        }
        int id = bin_children.exact_id(v);
        if (plain && id) {
            int done = write_leaf_record(id, k, v, out, little_endian);
            if (done < 0) return -1;
            if (done) continue;  // no Python code ran: the entry and the dict are as they were
        }
        // The encoder and child writers may run Python code that drops this entry.
        Ref key = Ref::borrow(k), child = Ref::borrow(v);
        if (id) {
            if (write_record_head(util, id, key.get(), out, little_endian, encoder) < 0 ||
                write_exact_payload(util, id, child.get(), out, little_endian, encoder) < 0)
                return -1;
        } else {
            if (!is_tag(child.get())) {
                raise_not_a_tag(value, child.get());
                return -1;
            }
            if (vtab_of(child.get())->write_tag(child.get(), out, key.get(), little_endian, encoder) < 0)
                return -1;
        }
        if (PyDict_GET_SIZE(d.get()) != size) {
            raise_dict_changed_size();
            return -1;
        }
    }
    return out->append_ordered<int8_t>(kIdEnd, little_endian);
}

PyObject *read_compound_tag(BufferContextObject *b, int little_endian, PyObject *decoder) {
    if (QNBT_UNLIKELY(!readers.load_payload)) {
        raise_not_ready();
        return nullptr;
    }
    DepthGuard depth(b);
    if (depth.too_deep()) return raise_load_error(util, "NBT data is nested deeper than %u levels", kMaxDepth);
    RecursionGuard guard(" in compound read");
    if (guard.failed()) return nullptr;
    bool direct = false;
    Ref self = Ref::steal(new_compound(direct));
    if (!self) return nullptr;
    for (;;) {
        if (QNBT_UNLIKELY(b->offset >= b->size)) return util.raise_end_of_data(b, 1);
        const int8_t id = static_cast<int8_t>(b->buf[b->offset++]);
        if (id == kIdEnd) {
            settle_tracking(self.get());
            return self.release();
        }
        Ref name = Ref::steal(util.read_string(b, little_endian, decoder));
        if (!name) return nullptr;
        Ref child = Ref::steal(readers.read(b, id, little_endian, decoder));
        if (!child) {
            note_failed_child(util, b, name.get(), 0);
            return nullptr;
        }
        // The package's own class keeps its entries in the exact dict new_compound made,
        // and every reader returns a tag: an exact str key is all CyCompoundTag's item
        // assignment would still check.
        int rc = direct && PyUnicode_CheckExact(name.get())
                     ? PyDict_SetItem(as_compound(self.get())->entries, name.get(), child.get())
                 : direct ? CyCompoundTag_setitem(self.get(), name.get(), child.get())
                          : PyObject_SetItem(self.get(), name.get(), child.get());
        if (rc < 0) return nullptr;
    }
}

// Exported: see _compound.hpp.
PyObject *make_compound_steal(PyObject *entries_steal, int built) {
    Ref d = Ref::steal(entries_steal);
    if (!d) return nullptr;
    if (QNBT_UNLIKELY(!create_method)) {
        raise_not_ready();
        return nullptr;
    }
    PyObject *cls = PyDict_GetItemWithError(module_dict, str_CompoundTag);  // borrowed; no code runs
    if (cls != CompoundTag_class || !PyDict_CheckExact(d.get())) {
        if (PyErr_Occurred()) return nullptr;
        return PyObject_CallOneArg(create_method, d.get());
    }
    if (!built && check_dict(d.get()) < 0) return nullptr;
    PyObject *self = tag_alloc(CompoundTag_Type, &compound_vtable.base);
    if (!self) return nullptr;
    as_compound(self)->entries = d.release();
    settle_tracking(self);
    return self;
}

// ---------------------------------------------------------------------------
// Typed accessors: twelve rows, one table.

enum class Fresh { kCallClass, kListCreate, kCompoundTag };

struct AccessorRow {
    const char *suffix;         // get_<suffix>, setdefault_<suffix>
    const char *class_name;     // the name in messages and docstrings
    PyTypeObject *const *type;  // the class an instance test accepts, bound in exec
    Fresh fresh;                // how setdefault_<suffix> makes a default
};

constexpr AccessorRow kRows[kTypedAccessorRows] = {
    {"byte", "ByteTag", &int_api.ByteTag_Type, Fresh::kCallClass},
    {"short", "ShortTag", &int_api.ShortTag_Type, Fresh::kCallClass},
    {"int", "IntTag", &int_api.IntTag_Type, Fresh::kCallClass},
    {"long", "LongTag", &int_api.LongTag_Type, Fresh::kCallClass},
    {"float", "FloatTag", &float_api.FloatTag_Type, Fresh::kCallClass},
    {"double", "DoubleTag", &float_api.DoubleTag_Type, Fresh::kCallClass},
    {"string", "StringTag", &string_api.StringTag_Type, Fresh::kCallClass},
    {"list", "CyListTag", &list_api.CyListTag_Type, Fresh::kListCreate},
    {"compound", "CyCompoundTag", &CyCompoundTag_Type, Fresh::kCompoundTag},
    {"byte_array", "ByteArrayTag", &array_api.ByteArrayTag_Type, Fresh::kCallClass},
    {"int_array", "IntArrayTag", &array_api.IntArrayTag_Type, Fresh::kCallClass},
    {"long_array", "LongArrayTag", &array_api.LongArrayTag_Type, Fresh::kCallClass},
};

enum Kind { kGet = 0, kSetdefault = 1 };

// Per (kind, row): the method name (interned) and the built-in method descriptor,
// against which has_python_override detects a Python subclass's override.
PyObject *accessor_name[2][kTypedAccessorRows];
PyObject *accessor_builtin[2][kTypedAccessorRows];
// Method names and docstrings, formatted from the table in exec (PyMethodDef keeps pointers).
char accessor_method_name[2][kTypedAccessorRows][32];
char accessor_doc[2][kTypedAccessorRows][640];

QNBT_COLD PyObject *raise_wrong_child(const AccessorRow &row, PyObject *child) {
    PyErr_Format(PyExc_TypeError, "Expected tag to be of type %s but got %S", row.class_name,
                 type_obj(Py_TYPE(child)));
    return nullptr;
}

// The argument checks every entry makes first: key None or exactly str, default None
// or an instance of the row's class.
int check_accessor_args(const AccessorRow &row, PyObject *key, PyObject *dflt) {
    if (QNBT_UNLIKELY(!*row.type)) return raise_not_ready();
    if (key != Py_None && !PyUnicode_CheckExact(key)) {
        raise_key_not_str(key);
        return -1;
    }
    if (dflt != Py_None && !PyObject_TypeCheck(dflt, *row.type)) {
        raise_arg_type("default", (*row.type)->tp_name, dflt);
        return -1;
    }
    return 0;
}

// The child under `key` through the object's own membership test and item access
// (mix-ins and overrides apply): 1 with `out` set, 0 when absent, -1 on error.
int lookup_child(PyObject *self, PyObject *key, Ref &out) {
    int present = PySequence_Contains(self, key);
    if (present <= 0) return present;
    out = Ref::steal(PyObject_GetItem(self, key));
    return out ? 1 : -1;
}

PyObject *fresh_default(const AccessorRow &row) {
    switch (row.fresh) {
    case Fresh::kCallClass: return PyObject_CallNoArgs(type_obj(*row.type));
    case Fresh::kListCreate: return PyObject_CallMethodNoArgs(type_obj(*row.type), str_create);
    case Fresh::kCompoundTag: {
        Ref cls = Ref::steal(compound_class());
        return cls ? PyObject_CallNoArgs(cls.get()) : nullptr;
    }
    }
    return nullptr;
}

PyObject *get_impl(const AccessorRow &row, PyObject *self, PyObject *key, PyObject *dflt) {
    if (check_accessor_args(row, key, dflt) < 0) return nullptr;
    Ref child;
    int present = lookup_child(self, key, child);
    if (present < 0) return nullptr;
    if (present) {
        if (PyObject_TypeCheck(child.get(), *row.type)) return child.release();
        if (dflt != Py_None) return Py_NewRef(dflt);
        return raise_wrong_child(row, child.get());
    }
    if (dflt != Py_None) return Py_NewRef(dflt);
    return raise_key_error(key);
}

PyObject *setdefault_impl(const AccessorRow &row, PyObject *self, PyObject *key, PyObject *dflt) {
    if (check_accessor_args(row, key, dflt) < 0) return nullptr;
    Ref child;
    int present = lookup_child(self, key, child);
    if (present < 0) return nullptr;
    if (present && PyObject_TypeCheck(child.get(), *row.type)) return child.release();
    Ref fresh = dflt != Py_None ? Ref::borrow(dflt) : Ref::steal(fresh_default(row));
    if (!fresh || PyObject_SetItem(self, key, fresh.get()) < 0) return nullptr;
    return fresh.release();
}

// Calls a Python subclass's override of the accessor with (key, default); its result
// must be None or an instance of the row's class.
QNBT_COLD PyObject *call_override(const AccessorRow &row, PyObject *name, PyObject *self, PyObject *key,
                                  PyObject *dflt) {
    PyObject *args[] = {self, key, dflt};
    Ref res = Ref::steal(PyObject_VectorcallMethod(name, args, 3, nullptr));
    if (!res) return nullptr;
    if (res.get() != Py_None && !PyObject_TypeCheck(res.get(), *row.type))
        return raise_cannot_convert(res.get(), (*row.type)->tp_name);
    return res.release();
}

template <int K, int I> PyObject *typed_accessor(PyObject *self, PyObject *key, PyObject *dflt, int dispatch) {
    const AccessorRow &row = kRows[I];
    if (!dflt) dflt = Py_None;
    if (dispatch && !Py_IS_TYPE(self, CyCompoundTag_Type) &&
        has_python_override(self, accessor_name[K][I], accessor_builtin[K][I]))
        return call_override(row, accessor_name[K][I], self, key, dflt);
    return K == kGet ? get_impl(row, self, key, dflt) : setdefault_impl(row, self, key, dflt);
}

// The Python-visible method: parses (key, default=None), then the entry without dispatch.
template <int K, int I>
PyObject *typed_accessor_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<2> params{
        .fname = accessor_method_name[K][I], .names = {"key", "default"}, .required = 1};
    PyObject *vals[2] = {nullptr, Py_None};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    return typed_accessor<K, I>(self, vals[0], vals[1], 0);
}

template <int K, size_t... I>
constexpr std::array<TypedAccessorFn *, kTypedAccessorRows> accessor_entries(std::index_sequence<I...>) {
    return {&typed_accessor<K, static_cast<int>(I)>...};
}
using MethodFn = PyObject *(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
template <int K, size_t... I>
constexpr std::array<MethodFn *, kTypedAccessorRows> accessor_methods(std::index_sequence<I...>) {
    return {&typed_accessor_method<K, static_cast<int>(I)>...};
}
constexpr auto kRowIndex = std::make_index_sequence<kTypedAccessorRows>{};
constexpr std::array<TypedAccessorFn *, kTypedAccessorRows> kGetEntries = accessor_entries<kGet>(kRowIndex);
constexpr std::array<TypedAccessorFn *, kTypedAccessorRows> kSetdefaultEntries =
    accessor_entries<kSetdefault>(kRowIndex);
constexpr std::array<MethodFn *, kTypedAccessorRows> kGetMethods = accessor_methods<kGet>(kRowIndex);
constexpr std::array<MethodFn *, kTypedAccessorRows> kSetdefaultMethods = accessor_methods<kSetdefault>(kRowIndex);

constexpr char kGetDocFormat[] =
    "%s($self, /, key, default=None)\n--\n\n"
    "Get the tag stored in key if it is a %s.\n"
    "\n"
    ":param key: The key to get\n"
    ":param default: The value to return if the key does not exist or the type is wrong. If not "
    "defined errors are raised.\n"
    ":return: The %s.\n"
    ":raises: KeyError if the key does not exist\n"
    ":raises: TypeError if the stored type is not a %s";
constexpr char kSetdefaultDocFormat[] =
    "%s($self, /, key, default=None)\n--\n\n"
    "Populate key if not defined or value is not %s. Return the value stored.\n"
    "\n"
    "If default is a %s then it will be stored under key else a default instance will be created.\n"
    ":param key: The key to populate and get\n"
    ":param default: The default value to use\n"
    ":return: The %s stored in key\n"
    ":raises: TypeError if the input types are incorrect";

// ---------------------------------------------------------------------------
// Type

PyDoc_STRVAR(CyCompoundTag_doc,
             "CyCompoundTag(value=(), **kwargs)\n--\n\n"
             "This class behaves like a python dictionary.\n"
             "All keys must be strings and all values must be NBT data types.");
PyDoc_STRVAR(py_dict_doc,
             "A python dictionary representation of the class.\n"
             "The returned list is a shallow copy of the class, meaning changes will not mirror the instance.\n"
             "Use the public API to modify the internal data.");
PyDoc_STRVAR(py_data_doc, QNBT_PY_DATA_DOC);
PyDoc_STRVAR(fromkeys_doc,
             "fromkeys(keys, value=None)\n--\n\n"
             "Return a new CompoundTag with every key in keys mapped to value (the same object).");
PyDoc_STRVAR(check_dict_doc,
             "_check_dict(value, /)\n--\n\n"
             "Raise TypeError unless every key of the dict value is a str and every value an NBT tag.");
PyDoc_STRVAR(copy_doc, "__copy__($self, /)\n--\n\nReturn a shallow copy: a new compound of the same class.");
PyDoc_STRVAR(deepcopy_doc,
             "__deepcopy__($self, /, memo=None)\n--\n\n"
             "Return a copy of the same class with deep-copied children.");
PyDoc_STRVAR(reduce_doc, "__reduce__($self, /)\n--\n\nPickle support: (type(self), (entries,)).");

// Common methods first, then the 24 accessors (filled in exec), then the sentinel.
constexpr int kCommonMethods = 7;
PyMethodDef CyCompoundTag_methods[kCommonMethods + 2 * kTypedAccessorRows + 1] = {
    {"fromkeys", meth(CyCompoundTag_fromkeys), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, fromkeys_doc},
    {"_check_dict", CyCompoundTag_check_dict, METH_O | METH_STATIC, check_dict_doc},
    {"__copy__", CyCompoundTag_copy, METH_NOARGS, copy_doc},
    {"__deepcopy__", meth(CyCompoundTag_deepcopy), METH_FASTCALL | METH_KEYWORDS, deepcopy_doc},
    {"__reduce__", CyCompoundTag_reduce, METH_NOARGS, reduce_doc},
    {"find", CyCompoundTag_find, METH_O, QNBT_FIND_DOC},
    {"find_one", CyCompoundTag_find_one, METH_O, QNBT_FIND_ONE_DOC},
};

PyGetSetDef attribute_dict_def = {"__dict__", attribute_dict_get, attribute_dict_set, kAttributeDictDoc, nullptr};

PyGetSetDef CyCompoundTag_getset[] = {
    {"py_dict", CyCompoundTag_get_py_dict, nullptr, py_dict_doc, nullptr},
    {"py_data", CyCompoundTag_get_py_data, nullptr, py_data_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot CyCompoundTag_slots[] = {
    {Py_tp_new, fn_ptr(CyCompoundTag_new)},
    {Py_tp_init, fn_ptr(CyCompoundTag_init)},
    {Py_tp_dealloc, fn_ptr(CyCompoundTag_dealloc)},
    {Py_tp_traverse, fn_ptr(CyCompoundTag_traverse)},
    {Py_tp_clear, fn_ptr(CyCompoundTag_clear)},
    {Py_tp_free, fn_ptr(PyObject_GC_Del)},
    {Py_tp_richcompare, fn_ptr(CyCompoundTag_richcompare)},
    {Py_tp_hash, fn_ptr(PyObject_HashNotImplemented)},
    {Py_tp_repr, fn_ptr(CyCompoundTag_repr)},
    {Py_tp_str, fn_ptr(CyCompoundTag_str)},
    {Py_tp_iter, fn_ptr(CyCompoundTag_iter)},
    {Py_tp_setattro, fn_ptr(tag_setattro)},
    {Py_mp_subscript, fn_ptr(CyCompoundTag_getitem)},
    {Py_mp_ass_subscript, fn_ptr(CyCompoundTag_setitem)},
    {Py_mp_length, fn_ptr(CyCompoundTag_length)},
    {Py_tp_methods, CyCompoundTag_methods},
    {Py_tp_getset, CyCompoundTag_getset},
    {Py_tp_doc, const_cast<char *>(CyCompoundTag_doc)},
    {0, nullptr},
};

// clang-format off
PyType_Spec CyCompoundTag_spec = {
    "quorin_nbt._compound.CyCompoundTag", sizeof(CompoundTagObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, CyCompoundTag_slots,
};
// clang-format on

// `create` is a Python-level classmethod so that it carries its return annotation; it
// resolves the module attribute CompoundTag when called.
constexpr char kCreateSource[] =
    "def create(cls, value=(), **kwargs) -> \"CompoundTag\":\n"
    "    \"\"\"Return CompoundTag(value, **kwargs), a CompoundTag whichever class this is called on.\"\"\"\n"
    "    return CompoundTag(value, **kwargs)\n";
constexpr char kCreateFilename[] = "<quorin_nbt._compound>";

// ---------------------------------------------------------------------------
// Exec

int intern_strings() {
    const struct {
        PyObject **slot;
        const char *text;
    } table[] = {
        {&str_CompoundTag, "CompoundTag"}, {&str_create, "create"},   {&str_lower, "lower"},
        {&str_swapcase, "swapcase"},       {&str_py_dict, "py_dict"}, {&str_memo, "memo"},
        {&str_fromkeys, "fromkeys"},       {&str_value, "value"},     {&str_to_snbt, "to_snbt"},
    };
    for (const auto &e : table)
        if (intern(*e.slot, e.text) < 0) return -1;
    return 0;
}

int fill_accessor_methods() {
    const char *const prefix[2] = {"get_", "setdefault_"};
    const char *const doc_format[2] = {kGetDocFormat, kSetdefaultDocFormat};
    const std::array<MethodFn *, kTypedAccessorRows> *fns[2] = {&kGetMethods, &kSetdefaultMethods};
    PyMethodDef *m = CyCompoundTag_methods + kCommonMethods;
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < kTypedAccessorRows; ++i, ++m) {
            const AccessorRow &row = kRows[i];
            char *name = accessor_method_name[k][i];
            std::snprintf(name, sizeof accessor_method_name[k][i], "%s%s", prefix[k], row.suffix);
            std::snprintf(accessor_doc[k][i], sizeof accessor_doc[k][i], doc_format[k], name, row.class_name,
                          row.class_name, row.class_name);
            if (intern(accessor_name[k][i], name) < 0) return -1;
            *m = PyMethodDef{name, meth((*fns[k])[i]), METH_FASTCALL | METH_KEYWORDS, accessor_doc[k][i]};
        }
    }
    return 0;
}

int make_compound_type(PyObject *module) {
    compound_vtable.base = *value.AbstractBaseMutableTag_vtable;
    compound_vtable.base._to_snbt = CyCompoundTag__to_snbt;
    compound_vtable.base._pretty_to_snbt = CyCompoundTag__pretty_to_snbt;
    compound_vtable.base.write_payload = CyCompoundTag_write_payload;
    compound_vtable.base.tag_id = kIdCompound;
    for (int i = 0; i < kTypedAccessorRows; ++i) {
        compound_vtable.get[i] = kGetEntries[static_cast<size_t>(i)];
        compound_vtable.setdefault[i] = kSetdefaultEntries[static_cast<size_t>(i)];
    }
    if (fill_accessor_methods() < 0) return -1;

    CyCompoundTag_Type = reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(module, &CyCompoundTag_spec, type_obj(value.AbstractBaseMutableTag_Type)));
    if (!CyCompoundTag_Type) return -1;
    PyObject *cls = type_obj(CyCompoundTag_Type);
    Ref tag_id = Ref::steal(PyLong_FromLong(kIdCompound));
    if (!tag_id || PyObject_SetAttrString(cls, "tag_id", tag_id.get()) < 0) return -1;
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < kTypedAccessorRows; ++i) {
            accessor_builtin[k][i] = PyObject_GetAttr(cls, accessor_name[k][i]);  // the method descriptor
            if (!accessor_builtin[k][i]) return -1;
        }
    return PyModule_AddObjectRef(module, "CyCompoundTag", cls);
}

int bind_siblings() {
    if (int_api.bind() < 0 || float_api.bind() < 0 || string_api.bind() < 0 || array_api.bind() < 0 ||
        list_api.bind() < 0)
        return -1;
    children.str_to_snbt = str_to_snbt;
    children.to_snbt_builtin = PyObject_GetAttr(type_obj(value.AbstractBase_Type), str_to_snbt);
    if (!children.to_snbt_builtin) return -1;
    children.set(kIdByte, &int_api.ByteTag_Type, nullptr, int_api.append_snbt);
    children.set(kIdShort, &int_api.ShortTag_Type, nullptr, int_api.append_snbt);
    children.set(kIdInt, &int_api.IntTag_Type, nullptr, int_api.append_snbt);
    children.set(kIdLong, &int_api.LongTag_Type, nullptr, int_api.append_snbt);
    children.set(kIdFloat, &float_api.FloatTag_Type, nullptr, float_api.append_snbt);
    children.set(kIdDouble, &float_api.DoubleTag_Type, nullptr, float_api.append_snbt);
    children.set(kIdString, &string_api.StringTag_Type, nullptr, string_api.append_snbt);
    children.set(kIdByteArray, &array_api.ByteArrayTag_Type, nullptr, array_api.append_snbt);
    children.set(kIdIntArray, &array_api.IntArrayTag_Type, nullptr, array_api.append_snbt);
    children.set(kIdLongArray, &array_api.LongArrayTag_Type, nullptr, array_api.append_snbt);
    children.set(kIdList, &list_api.CyListTag_Type, &list_api.ListTag_Type, list_api.append_snbt,
                 list_api.append_pretty_snbt);
    children.set(kIdCompound, &CyCompoundTag_Type, &CompoundTag_Type, append_snbt, append_pretty_snbt);
    for (int id = 1; id <= kIdMax; ++id) bin_children.set(id, children.exact[id][0], children.exact[id][1]);
    if (binload.bind() < 0) return -1;
    readers.fill(int_api, float_api, array_api, string_api, list_api.read_list_tag, read_compound_tag,
                 binload.load_payload);
    return 0;
}

int module_statements(PyObject *module) {
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy || !(deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy"))) return -1;

    if (legacy.setup() < 0 || PyModule_AddIntConstant(module, "__major__", legacy.major) < 0) return -1;
    if (legacy && PyModule_AddObjectRef(module, "primitive_conversion", legacy.primitive_conversion) < 0)
        return -1;

    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return -1;
    Ref pattern = Ref::steal(PyObject_CallMethod(re.get(), "compile", "s", kWordPattern));
    if (!pattern || PyModule_AddObjectRef(module, "NON_QUOTED_KEY", pattern.get()) < 0) return -1;

    // create(): compiled against this module's namespace, so CompoundTag is found at call time.
    if (!PyDict_GetItemString(module_dict, "__builtins__") &&
        PyDict_SetItemString(module_dict, "__builtins__", PyEval_GetBuiltins()) < 0)
        return -1;
    Ref code = Ref::steal(Py_CompileString(kCreateSource, kCreateFilename, Py_file_input));
    if (!code || register_source(kCreateFilename, kCreateSource) < 0) return -1;
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return -1;
    Ref ran = Ref::steal(PyEval_EvalCode(code.get(), module_dict, ns.get()));
    if (!ran) return -1;
    PyObject *create_fn = PyDict_GetItemString(ns.get(), "create");
    Ref qualname = Ref::steal(PyUnicode_FromString("CyCompoundTag.create"));
    if (!create_fn || !qualname || PyObject_SetAttrString(create_fn, "__qualname__", qualname.get()) < 0)
        return -1;
    Ref create = Ref::steal(PyClassMethod_New(create_fn));
    if (!create || PyObject_SetAttr(type_obj(CyCompoundTag_Type), str_create, create.get()) < 0) return -1;

    // CompoundTag(CyCompoundTag, MutableMapping), made by the metaclass the bases derive.
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    Ref mutable_mapping = Ref::steal(PyObject_GetAttrString(abc.get(), "MutableMapping"));
    if (!mutable_mapping) return -1;
    Ref bases = Ref::steal(PyTuple_Pack(2, type_obj(CyCompoundTag_Type), mutable_mapping.get()));
    if (!bases) return -1;
    PyTypeObject *meta = derived_metaclass_borrowed(bases.get(), "metaclass conflict creating CompoundTag");
    if (!meta) return -1;
    Ref name = Ref::steal(PyUnicode_FromString("CompoundTag"));
    // The class's own __dict__ descriptor, which CPython then does not add: handing the
    // attribute dict out tracks the compound (see holds_attributes).
    Ref dict_descr = Ref::steal(PyDescr_NewGetSet(CyCompoundTag_Type, &attribute_dict_def));
    if (!dict_descr) return -1;
    Ref namespace_ = Ref::steal(Py_BuildValue("{s:s,s:s,s:O}", "__module__", "quorin_nbt._compound",
                                              "__qualname__", "CompoundTag", "__dict__", dict_descr.get()));
    if (!name || !namespace_) return -1;
    PyObject *args[] = {name.get(), bases.get(), namespace_.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(type_obj(meta), args, 3, nullptr));
    if (!cls) return -1;
    if (!PyType_Check(cls.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.get()), CyCompoundTag_Type)) {
        PyErr_SetString(PyExc_TypeError, "CompoundTag is not a subclass of CyCompoundTag");
        return -1;
    }
    CompoundTag_class = Py_NewRef(cls.get());
    CompoundTag_Type = reinterpret_cast<PyTypeObject *>(CompoundTag_class);
    if (PyModule_AddObjectRef(module, "CompoundTag", cls.get()) < 0) return -1;
    create_method = PyObject_GetAttr(type_obj(CyCompoundTag_Type), str_create);
    return create_method ? 0 : -1;
}

CompoundVTable &CyCompoundTag_vtable = compound_vtable;  // its __capi__ name

int compound_exec(PyObject *module) {
    // Publish first: _binload imports us back while this exec is still running.
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_COMPOUND_API)}) < 0) return -1;
    module_dict = Py_NewRef(PyModule_GetDict(module));
    if (intern_strings() < 0) return -1;
    // The base modules never import back, so they are bound before the type is made.
    if (value.bind() < 0 || consts.bind() < 0 || util.bind() < 0) return -1;
    if (make_compound_type(module) < 0) return -1;
    if (bind_siblings() < 0) return -1;
    return module_statements(module);
}

PyModuleDef_Slot compound_slots[] = {QNBT_MODULE_SLOTS(compound_exec)};

// clang-format off
PyModuleDef compound_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._compound",
    "The compound tag: a mapping of str keys to NBT tags.", 0,
    nullptr, compound_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__compound() { return PyModuleDef_Init(&qnbt::compound_module); }
