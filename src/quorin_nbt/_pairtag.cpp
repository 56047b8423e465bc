// _pairtag: NamedTag(AbstractBase), a root tag and its name: attributes, typed
// accessors, tuple indexing, the deprecated compound proxy, pickling and the
// serialisers that forward to the root tag. Binds the base class and table from
// _value; imports the twelve tag classes, mutf8's encoder and the root's __major__.
#include "_pairtag.hpp"

#include <iterator>

namespace qnbt {
namespace {

ValueApi value;
PyTypeObject *NamedTag_Type = nullptr;
PyTypeObject *NamedTagIterator_Type = nullptr;
TagVTable NamedTag_vtable;
PyObject *to_snbt_builtin = nullptr;  // NamedTag.to_snbt, to detect Python overrides
PyObject *write_kwnames = nullptr;    // ("compressed", "little_endian", "string_encoder", "name")
PyObject *str_to_snbt, *str_to_nbt, *str_save_to, *str_create, *str_keys, *str_values, *str_items, *str_pop,
    *str_get;
bool legacy_save_to = false;              // __major__ <= 2: save_to still takes positional options
PyObject *copy_deepcopy = nullptr;        // copy.deepcopy
PyObject *copy_dispatch_table = nullptr;  // copyreg.dispatch_table, which copy.deepcopy consults
PyObject *deepcopy_reduced = nullptr;     // copy.deepcopy's way without __deepcopy__ (the wrapper source)

// ---------------------------------------------------------------------------
// The typed read-only properties: one row each, docstrings generated from the row.

struct TypedProperty {
    const char *attr;
    const char *module;
    const char *cls;
    const char *doc;
};

#define QNBT_TYPED(attr, module, cls)                                \
    TypedProperty {                                                  \
        attr, module, cls,                                           \
            "Get the tag if it is a " cls ".\n\n:return: The " cls   \
            ".\n:raises: TypeError if the stored type is not a " cls \
    }

constexpr TypedProperty kTyped[] = {
    QNBT_TYPED("byte", "_int", "ByteTag"),
    QNBT_TYPED("short", "_int", "ShortTag"),
    QNBT_TYPED("int", "_int", "IntTag"),
    QNBT_TYPED("long", "_int", "LongTag"),
    QNBT_TYPED("float", "_float", "FloatTag"),
    QNBT_TYPED("double", "_float", "DoubleTag"),
    QNBT_TYPED("string", "_string", "StringTag"),
    QNBT_TYPED("list", "_list", "CyListTag"),
    QNBT_TYPED("compound", "_compound", "CyCompoundTag"),
    QNBT_TYPED("byte_array", "_array", "ByteArrayTag"),
    QNBT_TYPED("int_array", "_array", "IntArrayTag"),
    QNBT_TYPED("long_array", "_array", "LongArrayTag"),
};
#undef QNBT_TYPED

constexpr size_t kTypedCount = std::size(kTyped);

constexpr size_t typed_index(const char *cls) {
    for (size_t i = 0; i < kTypedCount; ++i) {
        const char *a = kTyped[i].cls, *b = cls;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return i;
    }
    return kTypedCount;
}
constexpr size_t kCompoundIndex = typed_index("CyCompoundTag");
static_assert(kCompoundIndex < kTypedCount);

// The required class of each row, imported at exec after NamedTag exists.
PyTypeObject *typed_class[kTypedCount] = {};

// ---------------------------------------------------------------------------
// Messages of the deprecated paths

#define QNBT_PROXY_MSG(lead) lead " Use the compound property to implement the same behaviour."
constexpr char kIterMsg[] = QNBT_PROXY_MSG("iter behaviour on NamedTag is changing.");
constexpr char kLenMsg[] = QNBT_PROXY_MSG("len on NamedTag is depreciated.");
constexpr char kSetitemMsg[] = QNBT_PROXY_MSG("setitem on NamedTag is depreciated.");
constexpr char kDelitemMsg[] = QNBT_PROXY_MSG("delitem on NamedTag is depreciated.");
constexpr char kContainsMsg[] = QNBT_PROXY_MSG("contains on NamedTag is depreciated.");
constexpr char kKeysMsg[] = QNBT_PROXY_MSG("keys on NamedTag is depreciated.");
constexpr char kValuesMsg[] = QNBT_PROXY_MSG("values on NamedTag is depreciated.");
constexpr char kItemsMsg[] = QNBT_PROXY_MSG("items on NamedTag is depreciated.");
constexpr char kPopMsg[] = QNBT_PROXY_MSG("pop on NamedTag is depreciated.");
constexpr char kGetMsg[] = QNBT_PROXY_MSG("get on NamedTag is depreciated.");
#undef QNBT_PROXY_MSG
constexpr char kGetitemMsg[] =
    "The behaviour of __getitem__ is changing to make NamedTag behave like a named tuple. access the "
    "tag to get the same behaviour";
constexpr char kValueGetMsg[] = "value property is depreciated. Use tag attribute instead.";
constexpr char kValueSetMsg[] = "value property is depreciated.";
constexpr char kSaveToLegacyMsg[] = "save_to arguments are going to become keyword only";
constexpr char kDeprecatedDoc[] = "Depreciated. Do not use.";

// ---------------------------------------------------------------------------
// Helpers

NamedTagObject *as_nt(PyObject *o) noexcept { return reinterpret_cast<NamedTagObject *>(o); }

const char *tag_type_name() noexcept { return value.AbstractBaseTag_Type->tp_name; }

bool is_tag_or_none(PyObject *o) noexcept {
    return o == Py_None || PyObject_TypeCheck(o, value.AbstractBaseTag_Type);
}

// The receiver check of the functions behind the Python-level wrappers.
int check_self(PyObject *self) {
    if (PyObject_TypeCheck(self, NamedTag_Type)) return 0;
    raise_arg_type("self", NamedTag_Type->tp_name, self);
    return -1;
}

// Raises the interpreter's own AttributeError for `name` looked up on None, as calling
// the method on a missing tag would. Always returns null.
QNBT_COLD PyObject *raise_missing_on_none(PyObject *name) {
    PyObject *found = PyObject_GetAttr(Py_None, name);
    if (found) {
        Py_DECREF(found);
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%U'", name);
    }
    return nullptr;
}

// The stored tag if it is an instance of typed_class[index] or None, else the
// conversion TypeError. New reference or null.
PyObject *typed_tag(PyObject *self, size_t index) {
    PyObject *tag = as_nt(self)->tag;
    PyTypeObject *required = typed_class[index];
    if (tag == Py_None) return Py_NewRef(tag);
    if (QNBT_UNLIKELY(!required)) {
        PyErr_Format(PyExc_ImportError, "quorin_nbt._pairtag did not finish importing %s", kTyped[index].cls);
        return nullptr;
    }
    if (PyObject_TypeCheck(tag, required)) return Py_NewRef(tag);
    return raise_cannot_convert(tag, required->tp_name);
}

// The `compound` property, as every proxy operation evaluates it.
PyObject *compound_of(PyObject *self) { return typed_tag(self, kCompoundIndex); }

// A new empty compound from CyCompoundTag.create, looked up at call time.
PyObject *new_default_compound() {
    PyTypeObject *cls = typed_class[kCompoundIndex];
    if (QNBT_UNLIKELY(!cls)) {
        PyErr_SetString(PyExc_ImportError, "quorin_nbt._pairtag did not finish importing CyCompoundTag");
        return nullptr;
    }
    Ref create = Ref::steal(PyObject_GetAttr(type_obj(cls), str_create));
    if (!create) return nullptr;
    Ref tag = Ref::steal(PyObject_CallNoArgs(create.get()));
    if (!tag) return nullptr;
    if (!PyObject_TypeCheck(tag.get(), value.AbstractBaseTag_Type)) return raise_not_a_tag(value, tag.get());
    return tag.release();
}

// ---------------------------------------------------------------------------
// Lifecycle

PyObject *NamedTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = tag_alloc(type, &NamedTag_vtable);
    if (!self) return nullptr;
    as_nt(self)->tag = Py_NewRef(Py_None);
    as_nt(self)->name = Py_NewRef(Py_None);
    as_nt(self)->format = Py_NewRef(Py_None);
    return self;
}

int NamedTag_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"tag", "name", nullptr};
    PyObject *tag = Py_None, *name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:NamedTag", const_cast<char **>(kwlist), &tag, &name))
        return -1;
    if (!is_tag_or_none(tag)) {
        raise_arg_type("tag", tag_type_name(), tag);
        return -1;
    }
    if (name && !PyUnicode_CheckExact(name)) {
        raise_arg_type("name", "str", name);
        return -1;
    }
    Ref t = tag == Py_None ? Ref::steal(new_default_compound()) : Ref::borrow(tag);
    if (!t) return -1;
    Ref n = name ? Ref::borrow(name) : Ref::steal(PyUnicode_New(0, 0));
    if (!n) return -1;
    Py_XSETREF(as_nt(self)->tag, t.release());
    Py_XSETREF(as_nt(self)->name, n.release());
    return 0;
}

int NamedTag_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_nt(self)->tag);
    Py_VISIT(as_nt(self)->format);
    return 0;
}

// Breaking a cycle leaves the record holding no tag, as `del nt.tag` would.
int NamedTag_clear(PyObject *self) {
    Py_XSETREF(as_nt(self)->tag, Py_NewRef(Py_None));
    Py_XSETREF(as_nt(self)->format, Py_NewRef(Py_None));
    return 0;
}

void NamedTag_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_nt(self)->tag);
    Py_CLEAR(as_nt(self)->name);
    Py_CLEAR(as_nt(self)->format);
    tag_dealloc_root(self);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject *NamedTag_get_tag(PyObject *self, void *) { return Py_NewRef(as_nt(self)->tag); }

int NamedTag_set_tag(PyObject *self, PyObject *v, void *) {
    if (!v) v = Py_None;
    if (!is_tag_or_none(v)) {
        raise_not_a_tag(value, v);
        return -1;
    }
    Py_SETREF(as_nt(self)->tag, Py_NewRef(v));
    return 0;
}

PyObject *NamedTag_get_name(PyObject *self, void *) { return Py_NewRef(as_nt(self)->name); }

int NamedTag_set_name(PyObject *self, PyObject *v, void *) {
    if (!v) v = Py_None;
    if (v != Py_None && !PyUnicode_CheckExact(v)) {
        raise_expected("str", v);
        return -1;
    }
    Py_SETREF(as_nt(self)->name, Py_NewRef(v));
    return 0;
}

PyObject *NamedTag_get_format(PyObject *self, void *) { return Py_NewRef(as_nt(self)->format); }

int NamedTag_set_format(PyObject *self, PyObject *v, void *) {
    Py_SETREF(as_nt(self)->format, Py_NewRef(v ? v : Py_None));
    return 0;
}

PyObject *NamedTag_get_value(PyObject *self, void *) {
    if (warn(PyExc_DeprecationWarning, kValueGetMsg) < 0) return nullptr;
    return Py_NewRef(as_nt(self)->tag);
}

int NamedTag_set_value(PyObject *self, PyObject *v, void *) {
    if (!v) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    if (!is_tag_or_none(v)) {
        raise_value_not_a_tag(value, v);
        return -1;
    }
    Ref keep = Ref::borrow(v);  // the warning may run Python code
    if (warn(PyExc_DeprecationWarning, kValueSetMsg) < 0) return -1;
    Py_SETREF(as_nt(self)->tag, keep.release());
    return 0;
}

PyObject *NamedTag_get_typed(PyObject *self, void *closure) {
    auto *slot = static_cast<PyTypeObject **>(closure);
    return typed_tag(self, static_cast<size_t>(slot - typed_class));
}

// tag, name, value, format, the typed rows, sentinel; filled from kTyped before the type is made.
constexpr size_t kFixedGetset = 4;
PyGetSetDef NamedTag_getset[kFixedGetset + kTypedCount + 1] = {
    {"tag", NamedTag_get_tag, NamedTag_set_tag, "The root tag: an AbstractBaseTag, or None.", nullptr},
    {"name", NamedTag_get_name, NamedTag_set_name, "The name stored with the root tag: a str, or None.", nullptr},
    {"value", NamedTag_get_value, NamedTag_set_value,
     "Legacy property to get the tag. Depreciated. Use :attr:`tag` or get_{type} instead.", nullptr},
    {"format", NamedTag_get_format, NamedTag_set_format,
     "The binary form (an NBTFormat) quorin_nbt.read found the document in, which\n"
     "quorin_nbt.write uses by default; None for a record made otherwise.",
     nullptr},
};

void fill_typed_getset() {
    for (size_t i = 0; i < kTypedCount; ++i)
        NamedTag_getset[kFixedGetset + i] = {kTyped[i].attr, NamedTag_get_typed, nullptr, kTyped[i].doc,
                                             &typed_class[i]};
}

// ---------------------------------------------------------------------------
// Equality and text

PyObject *NamedTag_richcompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(a, NamedTag_Type) ||
        !PyObject_TypeCheck(b, NamedTag_Type))
        Py_RETURN_NOTIMPLEMENTED;
    // Comparing the tags may run Python code that reassigns either record's fields.
    Ref name_a = Ref::borrow(as_nt(a)->name), name_b = Ref::borrow(as_nt(b)->name);
    Ref tag_a = Ref::borrow(as_nt(a)->tag), tag_b = Ref::borrow(as_nt(b)->tag);
    int same_name = PyObject_RichCompareBool(name_a.get(), name_b.get(), Py_EQ);
    if (same_name < 0) return nullptr;
    if (!same_name) return PyBool_FromLong(op == Py_NE);
    Ref eq = Ref::steal(PyObject_RichCompare(tag_a.get(), tag_b.get(), Py_EQ));
    if (!eq || op == Py_EQ || eq.get() == Py_NotImplemented) return eq.release();
    int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

PyObject *NamedTag_repr(PyObject *self) {
    Ref tag = Ref::borrow(as_nt(self)->tag), name = Ref::borrow(as_nt(self)->name);
    return PyUnicode_FromFormat("NamedTag(%R, \"%S\")", tag.get(), name.get());
}

// ---------------------------------------------------------------------------
// Indexing: an int reads the record as the pair (name, tag)

PyObject *pair_item(PyObject *self, Py_ssize_t i) {
    if (i < 0) i += 2;
    if (i == 0) return Py_NewRef(as_nt(self)->name);
    if (i == 1) return Py_NewRef(as_nt(self)->tag);
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
}

PyObject *NamedTag_subscript(PyObject *self, PyObject *item) {
    if (PyLong_Check(item)) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        return pair_item(self, i);
    }
    if (PyUnicode_Check(item)) {
        if (warn(PyExc_DeprecationWarning, kGetitemMsg) < 0) return nullptr;
        Ref compound = Ref::steal(compound_of(self));
        if (!compound) return nullptr;
        return PyObject_GetItem(compound.get(), item);
    }
    PyErr_SetString(PyExc_TypeError, "Item must be an int");
    return nullptr;
}

// ---------------------------------------------------------------------------
// The deprecated compound proxy: warn, then do the same on the `compound` property.

Py_ssize_t NamedTag_length(PyObject *self) {
    if (warn(PyExc_DeprecationWarning, kLenMsg) < 0) return -1;
    Ref compound = Ref::steal(compound_of(self));
    if (!compound) return -1;
    return PyObject_Size(compound.get());
}

int NamedTag_ass_subscript(PyObject *self, PyObject *key, PyObject *v) {
    if (!PyUnicode_CheckExact(key)) {
        raise_key_not_str(key);
        return -1;
    }
    Ref keep_key = Ref::borrow(key), keep_value = Ref::borrow(v);  // the warning may run Python code
    if (warn(PyExc_DeprecationWarning, v ? kSetitemMsg : kDelitemMsg) < 0) return -1;
    Ref compound = Ref::steal(compound_of(self));
    if (!compound) return -1;
    return v ? PyObject_SetItem(compound.get(), key, v) : PyObject_DelItem(compound.get(), key);
}

int NamedTag_contains(PyObject *self, PyObject *key) {
    if (!PyUnicode_CheckExact(key)) {
        raise_key_not_str(key);
        return -1;
    }
    Ref keep_key = Ref::borrow(key);
    if (warn(PyExc_DeprecationWarning, kContainsMsg) < 0) return -1;
    Ref compound = Ref::steal(compound_of(self));
    if (!compound) return -1;
    return PySequence_Contains(compound.get(), key);
}

// Python faces of the slots above, so that they carry their docstrings.
PyObject *NamedTag_len_method(PyObject *self, PyObject *) {
    Py_ssize_t n = NamedTag_length(self);
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

PyObject *NamedTag_setitem_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "__setitem__ expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    if (NamedTag_ass_subscript(self, args[0], args[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *NamedTag_delitem_method(PyObject *self, PyObject *key) {
    if (NamedTag_ass_subscript(self, key, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *NamedTag_contains_method(PyObject *self, PyObject *key) {
    int r = NamedTag_contains(self, key);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// keys(), values() and items() forward to the compound's method of the same name.
PyObject *proxy_call(PyObject *self, const char *message, PyObject *method, PyObject *k = nullptr,
                     PyObject *dflt = nullptr) {
    if (warn(PyExc_DeprecationWarning, message) < 0) return nullptr;
    Ref compound = Ref::steal(compound_of(self));
    if (!compound) return nullptr;
    PyObject *args[] = {compound.get(), k, dflt};
    return PyObject_VectorcallMethod(method, args, k ? 3 : 1, nullptr);
}

PyObject *NamedTag_keys(PyObject *self, PyObject *) { return proxy_call(self, kKeysMsg, str_keys); }
PyObject *NamedTag_values(PyObject *self, PyObject *) { return proxy_call(self, kValuesMsg, str_values); }
PyObject *NamedTag_items(PyObject *self, PyObject *) { return proxy_call(self, kItemsMsg, str_items); }

// Bodies of the Python-level pop(self, k, default=None) and get(self, k, default=None).
template <const char *Message, PyObject **Method>
PyObject *pairtag_lookup(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (check_self(args[0]) < 0) return nullptr;
    return proxy_call(args[0], Message, *Method, args[1], args[2]);
}

// Iteration works as a generator would: iter(nt) returns at once, the warning and the
// `compound` lookup happen when the first item is asked for, and any failure ends it.
struct NamedTagIteratorObject {
    PyObject_HEAD
    PyObject *owner;  // owned; the record, until the first item is asked for
    PyObject *inner;  // owned; the compound's iterator once started; null when finished
};

NamedTagIteratorObject *as_it(PyObject *o) noexcept { return reinterpret_cast<NamedTagIteratorObject *>(o); }

PyObject *NamedTag_iter(PyObject *self) {
    PyObject *it = NamedTagIterator_Type->tp_alloc(NamedTagIterator_Type, 0);
    if (!it) return nullptr;
    as_it(it)->owner = Py_NewRef(self);
    return it;
}

PyObject *NamedTagIterator_next(PyObject *op) {
    NamedTagIteratorObject *it = as_it(op);
    if (!it->inner) {
        if (!it->owner) return nullptr;  // finished
        Ref owner = Ref::steal(std::exchange(it->owner, nullptr));
        if (warn(PyExc_FutureWarning, kIterMsg) < 0) return nullptr;
        Ref compound = Ref::steal(compound_of(owner.get()));
        if (!compound) return nullptr;
        PyObject *inner = PyObject_GetIter(compound.get());
        if (!inner) return nullptr;
        Py_XSETREF(it->inner, inner);
    }
    Ref inner = Ref::borrow(it->inner);
    PyObject *item = PyIter_Next(inner.get());
    if (!item && it->inner == inner.get()) Py_CLEAR(it->inner);
    return item;
}

int NamedTagIterator_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_it(op)->owner);
    Py_VISIT(as_it(op)->inner);
    return 0;
}

int NamedTagIterator_clear(PyObject *op) {
    Py_CLEAR(as_it(op)->owner);
    Py_CLEAR(as_it(op)->inner);
    return 0;
}

void NamedTagIterator_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    NamedTagIterator_clear(op);
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Pickling: the class with the state (name, tag), plus a subclass's non-empty __dict__

bool has_instance_dict(PyObject *self) noexcept {
    PyTypeObject *t = Py_TYPE(self);
    return t->tp_dictoffset != 0 || PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT);
}

PyObject *NamedTag_getstate(PyObject *self, PyObject *) {
    Ref name = Ref::borrow(as_nt(self)->name), tag = Ref::borrow(as_nt(self)->tag);
    Ref format = Ref::borrow(as_nt(self)->format);
    Ref dict;
    if (has_instance_dict(self)) {
        dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
        if (!dict) return nullptr;
        if (!PyDict_Check(dict.get()) || PyDict_GET_SIZE(dict.get()) == 0) dict = Ref();
    }
    // A format is carried as a fourth item, so records without one pickle as before.
    if (format.get() != Py_None) {
        if (!dict && !(dict = Ref::steal(PyDict_New()))) return nullptr;
        return PyTuple_Pack(4, name.get(), tag.get(), dict.get(), format.get());
    }
    if (dict) return PyTuple_Pack(3, name.get(), tag.get(), dict.get());
    return PyTuple_Pack(2, name.get(), tag.get());
}

// Checks the whole state before assigning anything, so a refused state changes nothing.
PyObject *NamedTag_setstate(PyObject *self, PyObject *state) {
    if (!PyTuple_Check(state)) return raise_expected("tuple", state);
    Py_ssize_t n = PyTuple_GET_SIZE(state);
    if (n < 2 || n > 4) {
        PyErr_Format(PyExc_TypeError, "NamedTag state must have 2 to 4 items, not %zd", n);
        return nullptr;
    }
    PyObject *name = PyTuple_GET_ITEM(state, 0), *tag = PyTuple_GET_ITEM(state, 1);
    if (name != Py_None && !PyUnicode_CheckExact(name)) return raise_expected("str", name);
    if (!is_tag_or_none(tag)) return raise_not_a_tag(value, tag);
    Ref extra, dict;
    if (n >= 3) {
        extra = Ref::borrow(PyTuple_GET_ITEM(state, 2));
        if (!PyDict_Check(extra.get())) return raise_expected("dict", extra.get());
    }
    if (extra && PyDict_GET_SIZE(extra.get()) > 0) {
        if (!has_instance_dict(self)) {
            PyErr_Format(PyExc_TypeError, "%.200s instances have no __dict__ to restore", Py_TYPE(self)->tp_name);
            return nullptr;
        }
        dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
        if (!dict) return nullptr;
    }
    Py_SETREF(as_nt(self)->name, Py_NewRef(name));
    Py_SETREF(as_nt(self)->tag, Py_NewRef(tag));
    Py_SETREF(as_nt(self)->format, Py_NewRef(n == 4 ? PyTuple_GET_ITEM(state, 3) : Py_None));
    if (dict && PyDict_Update(dict.get(), extra.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Deep copy: what copy.deepcopy made of a record before it had __deepcopy__, through
// its pickled form, made without that form, so that the root tag's copy starts from the
// memo it was given (the pickled form's copy had entered the record and the state in it
// first, which sent every tag of the tree through the memo).

// The names copy.deepcopy reduces a record by, and what NamedTag had under them at exec.
constexpr const char *kPicklingNames[] = {"__reduce_ex__", "__reduce__", "__getstate__", "__setstate__"};
PyObject *pickling_names[std::size(kPicklingNames)];
PyObject *pickling_builtins[std::size(kPicklingNames)];
unsigned int pickling_seen_version = 0;  // NamedTag's version tag when last found unpatched

// 1 when a copy of `self` by its pickled form is the one made natively here: its class
// is NamedTag, whose pickling methods are still its own, and copyreg gives it no other
// reducer. 0 when copy.deepcopy's own way must run; -1 with an exception set.
int copies_natively(PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    if (t != NamedTag_Type) return 0;
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) || t->tp_version_tag != pickling_seen_version) {
        for (size_t i = 0; i < std::size(kPicklingNames); ++i)
            if (_PyType_Lookup(t, pickling_names[i]) != pickling_builtins[i]) return 0;  // no exception set
        if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) pickling_seen_version = t->tp_version_tag;
    }
    if (!PyDict_CheckExact(copy_dispatch_table)) return 0;
    int registered = PyDict_Contains(copy_dispatch_table, type_obj(t));
    return registered < 0 ? -1 : !registered;
}

// copy.deepcopy(x, memo) for a field; None is its own copy.
PyObject *deepcopy_field(PyObject *x, PyObject *memo) {
    if (x == Py_None) return Py_NewRef(Py_None);
    PyObject *args[] = {x, memo};
    return PyObject_Vectorcall(copy_deepcopy, args, 2, nullptr);
}

// __deepcopy__(memo=None): a record of the same class whose root tag is
// copy.deepcopy(tag, memo); the name is shared (a str), the format deep-copied.
PyObject *NamedTag_deepcopy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__deepcopy__", .names = {"memo"}, .errors = ArgErrors::tuple};
    PyObject *vals[] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    Ref memo = Ref::borrow(vals[0]);
    if (memo.get() == Py_None && !(memo = Ref::steal(PyDict_New()))) return nullptr;
    int native = copies_natively(self);
    if (native < 0) return nullptr;
    if (!native) {  // a subclass, or a class given other pickling: its pickled form, as before
        PyObject *call[] = {self, memo.get()};
        return PyObject_Vectorcall(deepcopy_reduced, call, 2, nullptr);
    }
    // copy.deepcopy enters the record in the memo once this returns, so the root's copy
    // starts with the memo as the caller gave it (empty, for a copy of the record alone).
    Ref copy = Ref::steal(NamedTag_new(NamedTag_Type, nullptr, nullptr));
    if (!copy) return nullptr;
    Ref name = Ref::borrow(as_nt(self)->name), format = Ref::borrow(as_nt(self)->format);
    Ref tag = Ref::steal(deepcopy_field(Ref::borrow(as_nt(self)->tag).get(), memo.get()));
    if (!tag) return nullptr;
    if (!is_tag_or_none(tag.get())) return raise_not_a_tag(value, tag.get());  // as __setstate__ refuses it
    Ref format_copy = Ref::steal(deepcopy_field(format.get(), memo.get()));
    if (!format_copy) return nullptr;
    Py_SETREF(as_nt(copy.get())->name, name.release());
    Py_SETREF(as_nt(copy.get())->tag, tag.release());
    Py_SETREF(as_nt(copy.get())->format, format_copy.release());
    return copy.release();
}

// ---------------------------------------------------------------------------
// Serialisation: everything forwards to the root tag.

// to_snbt without override dispatch: the tag's slot 0, which honours the tag's own
// Python override of to_snbt.
PyObject *named_to_snbt(PyObject *self, PyObject *indent, PyObject *indent_chr) {
    Ref tag = Ref::borrow(as_nt(self)->tag);
    if (tag.get() == Py_None) return raise_missing_on_none(str_to_snbt);
    return vtab_of(tag.get())->to_snbt(tag.get(), indent, indent_chr);
}

// Slot 0 of NamedTag's table: a Python subclass's to_snbt wins when it overrides ours;
// its result must be a str or None.
PyObject *NamedTag_to_snbt_slot(PyObject *self, PyObject *indent, PyObject *indent_chr) {
    if (!Py_IS_TYPE(self, NamedTag_Type) && has_python_override(self, str_to_snbt, to_snbt_builtin)) {
        PyObject *args[] = {self, indent, indent_chr};
        size_t nargs = indent_chr ? 3 : indent ? 2 : 1;
        if (!indent) args[1] = Py_None;
        Ref res = Ref::steal(PyObject_VectorcallMethod(str_to_snbt, args, nargs, nullptr));
        if (!res) return nullptr;
        if (res.get() != Py_None && !PyUnicode_Check(res.get())) return raise_expected("str", res.get());
        return res.release();
    }
    return named_to_snbt(self, indent ? indent : Py_None, indent_chr ? indent_chr : Py_None);
}

// With syntax "1.21.5": the tag's to_snbt called from Python with it (so the tag's own
// override is called, as slot 0 does for the default syntax).
PyObject *NamedTag_to_snbt(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<3> params{.fname = "to_snbt",
                                       .names = {"indent", "indent_chr", "syntax"},
                                       .positional = 2,
                                       .errors = ArgErrors::tuple};
    PyObject *vals[3] = {Py_None, Py_None, Py_None};  // indent, indent_chr, syntax
    if (nargs > 2) {                                  // refused in the words it always had
        static constexpr ArgSpec<2> two{
            .fname = "to_snbt", .names = {"indent", "indent_chr"}, .errors = ArgErrors::tuple};
        PyObject *two_vals[2] = {};
        parse_args(two, args, nargs, kwnames, two_vals);
        return nullptr;
    }
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    bool current;
    if (snbt_syntax_of("to_snbt", vals[2], current) < 0) return nullptr;
    if (!current) return named_to_snbt(self, vals[0], vals[1]);
    Ref tag = Ref::borrow(as_nt(self)->tag);
    if (tag.get() == Py_None) return raise_missing_on_none(str_to_snbt);
    Ref text = Ref::steal(call_to_snbt_current(tag.get(), str_to_snbt, vals[0], vals[1]));
    if (text && !PyUnicode_Check(text.get())) return raise_expected("str", text.get());
    return text.release();
}

// Calls self.tag.<method>([target,] compressed=<bool>, little_endian=<bool>,
// string_encoder=encoder, name=self.name); the result must be bytes or None.
PyObject *forward_write(PyObject *self, PyObject *method, PyObject *target, PyObject *compressed,
                        PyObject *little_endian, PyObject *encoder) {
    Ref tag = Ref::borrow(as_nt(self)->tag), name = Ref::borrow(as_nt(self)->name);
    if (tag.get() == Py_None) return raise_missing_on_none(method);
    Ref fn = Ref::steal(PyObject_GetAttr(tag.get(), method));
    if (!fn) return nullptr;
    int c = PyObject_IsTrue(compressed);
    if (c < 0) return nullptr;
    int le = PyObject_IsTrue(little_endian);
    if (le < 0) return nullptr;
    PyObject *argv[] = {target, c ? Py_True : Py_False, le ? Py_True : Py_False, encoder, name.get()};
    PyObject *const *start = target ? argv : argv + 1;
    Ref res = Ref::steal(PyObject_Vectorcall(fn.get(), start, target ? 1 : 0, write_kwnames));
    if (!res) return nullptr;
    if (res.get() != Py_None && !PyBytes_Check(res.get())) return raise_expected("bytes", res.get());
    return res.release();
}

// Body of the Python-level to_nbt: (self, compressed, little_endian, string_encoder).
PyObject *pairtag_to_nbt(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "expected 4 arguments, got %zd", nargs);
        return nullptr;
    }
    if (check_self(args[0]) < 0) return nullptr;
    return forward_write(args[0], str_to_nbt, nullptr, args[1], args[2], args[3]);
}

// Body of the Python-level save_to: (self, filepath_or_buffer, extra positional
// arguments as a tuple, compressed, little_endian, string_encoder).
PyObject *pairtag_save_to(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 6 || !PyTuple_Check(args[2])) {
        PyErr_Format(PyExc_TypeError, "expected 6 arguments with a tuple third, got %zd", nargs);
        return nullptr;
    }
    PyObject *self = args[0], *target = args[1], *extra = args[2];
    PyObject *compressed = args[3], *little_endian = args[4], *encoder = args[5];
    if (check_self(self) < 0) return nullptr;
    Py_ssize_t n_extra = PyTuple_GET_SIZE(extra);
    if (n_extra) {
        if (!legacy_save_to) {
            PyErr_Format(PyExc_TypeError, "save_to() takes 1 to 2 positional arguments but %zd were given",
                         n_extra + 2);
            return nullptr;
        }
        if (warn(PyExc_FutureWarning, kSaveToLegacyMsg) < 0) return nullptr;
        // Positional options replace the keyword ones; any after the second are ignored.
        compressed = PyTuple_GET_ITEM(extra, 0);
        if (n_extra > 1) little_endian = PyTuple_GET_ITEM(extra, 1);
    }
    return forward_write(self, str_save_to, target, compressed, little_endian, encoder);
}

// The Python-level methods: plain functions, so that introspection reports their
// keyword defaults and string annotations. Compiled once at import; each body calls
// the native function of the same name with a leading underscore.
constexpr char kWrapperSource[] = R"PY(
from copy import _reconstruct
from copyreg import dispatch_table as _dispatch_table

T = TypeVar("T")


def to_nbt(self, *, compressed=True, little_endian=False,
           string_encoder: "EncoderType" = encode_modified_utf8) -> "bytes":
    """Return the root tag as a binary NBT document under this record's name.

    :param compressed: Wrap the document in gzip when true.
    :param little_endian: Write numbers little-endian when true, else big-endian.
    :param string_encoder: Turns each str into the bytes stored in the document.
    :return: The document."""
    return _to_nbt(self, compressed, little_endian, string_encoder)


def save_to(self, filepath_or_buffer=None, *args, compressed=True, little_endian=False,
            string_encoder: "EncoderType" = encode_modified_utf8) -> "bytes":
    """Return the root tag as a binary NBT document under this record's name and also
    write it to filepath_or_buffer (a path or a writable binary stream) when that is
    not None. A file at a path is replaced whole or not at all (temporary file in the
    same folder, fsync, rename).

    :param compressed: Wrap the document in gzip when true.
    :param little_endian: Write numbers little-endian when true, else big-endian.
    :param string_encoder: Turns each str into the bytes stored in the document.
    :return: The document."""
    return _save_to(self, filepath_or_buffer, args, compressed, little_endian, string_encoder)


def pop(self, k, default=None) -> "AnyNBT":
    """Depreciated. Do not use."""
    return _pop(self, k, default)


def get(self, k, default=None) -> "AnyNBT":
    """Depreciated. Do not use."""
    return _get(self, k, default)


def _deepcopy_reduced(self, memo):
    # copy.deepcopy's copy of an object without __deepcopy__: through its pickled form.
    reductor = _dispatch_table.get(type(self))
    rv = reductor(self) if reductor is not None else self.__reduce_ex__(4)
    if isinstance(rv, str):
        return self
    return _reconstruct(self, memo, *rv)
)PY";

constexpr const char *kWrapperNames[] = {"to_nbt", "save_to", "pop", "get"};

PyMethodDef pairtag_impls[] = {
    {"_to_nbt", meth(pairtag_to_nbt), METH_FASTCALL, nullptr},
    {"_save_to", meth(pairtag_save_to), METH_FASTCALL, nullptr},
    {"_pop", meth(pairtag_lookup<kPopMsg, &str_pop>), METH_FASTCALL, nullptr},
    {"_get", meth(pairtag_lookup<kGetMsg, &str_get>), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Compiles the wrappers (and T, so that it reports this module) in a private namespace,
// installs the wrappers on NamedTag and adds T to the module.
int install_wrappers(PyObject *module, PyObject *encoder, PyObject *type_var) {
    Ref ns = Ref::steal(PyDict_New());
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!ns || !builtins || !modname || PyDict_SetItemString(ns.get(), "__builtins__", builtins.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__name__", modname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "encode_modified_utf8", encoder) < 0 ||
        PyDict_SetItemString(ns.get(), "TypeVar", type_var) < 0)
        return -1;
    for (PyMethodDef *def = pairtag_impls; def->ml_name; ++def) {
        Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
        if (!fn || PyDict_SetItemString(ns.get(), def->ml_name, fn.get()) < 0) return -1;
    }
    Ref code = Ref::steal(Py_CompileString(kWrapperSource, "<quorin_nbt._pairtag>", Py_file_input));
    if (!code) return -1;
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    if (!done) return -1;
    for (const char *name : kWrapperNames) {
        PyObject *fn = PyDict_GetItemString(ns.get(), name);  // borrowed; ns keeps it alive
        if (!fn) {
            PyErr_Format(PyExc_ImportError, "quorin_nbt._pairtag: wrapper %s was not defined", name);
            return -1;
        }
        Ref qualname = Ref::steal(PyUnicode_FromFormat("NamedTag.%s", name));
        if (!qualname || PyObject_SetAttrString(fn, "__qualname__", qualname.get()) < 0 ||
            PyObject_SetAttrString(type_obj(NamedTag_Type), name, fn) < 0)
            return -1;
    }
    deepcopy_reduced = PyDict_GetItemString(ns.get(), "_deepcopy_reduced");  // borrowed
    if (!deepcopy_reduced) {
        PyErr_SetString(PyExc_ImportError, "quorin_nbt._pairtag: _deepcopy_reduced was not defined");
        return -1;
    }
    Py_INCREF(deepcopy_reduced);  // kept for the process
    PyObject *t = PyDict_GetItemString(ns.get(), "T");
    if (!t) {
        PyErr_SetString(PyExc_ImportError, "quorin_nbt._pairtag: T was not defined");
        return -1;
    }
    return PyModule_AddObjectRef(module, "T", t);
}

// ---------------------------------------------------------------------------
// Types

PyDoc_STRVAR(NamedTag_doc,
             "NamedTag(tag=None, name='')\n--\n\n"
             "A root tag and the name a binary NBT document stores ahead of it.\n\n"
             "Indexing with an int reads the record as the pair (name, tag). With no tag a new\n"
             "empty CompoundTag is made.");
PyDoc_STRVAR(to_snbt_doc,
             "to_snbt($self, /, indent=None, indent_chr=None, *, syntax=None)\n--\n\n"
             "Return the SNBT text of the root tag; the name is not part of it.\n\n"
             "With indent None the text is compact. An int indent repeats indent_chr (default a\n"
             "space) that many times per level; a str indent is the unit itself.");

#define QNBT_DEPRECATED_DOC(sig) sig "\n--\n\nDepreciated. Do not use."

PyMethodDef NamedTag_methods[] = {
    {"to_snbt", meth(NamedTag_to_snbt), METH_FASTCALL | METH_KEYWORDS, to_snbt_doc},
    {"keys", NamedTag_keys, METH_NOARGS, QNBT_DEPRECATED_DOC("keys($self, /)")},
    {"values", NamedTag_values, METH_NOARGS, QNBT_DEPRECATED_DOC("values($self, /)")},
    {"items", NamedTag_items, METH_NOARGS, QNBT_DEPRECATED_DOC("items($self, /)")},
    // Replace the slot wrappers so that the operations carry their own docstring.
    {"__len__", NamedTag_len_method, METH_NOARGS | METH_COEXIST, QNBT_DEPRECATED_DOC("__len__($self, /)")},
    {"__setitem__", meth(NamedTag_setitem_method), METH_FASTCALL | METH_COEXIST,
     QNBT_DEPRECATED_DOC("__setitem__($self, key, value, /)")},
    {"__delitem__", NamedTag_delitem_method, METH_O | METH_COEXIST,
     QNBT_DEPRECATED_DOC("__delitem__($self, key, /)")},
    {"__contains__", NamedTag_contains_method, METH_O | METH_COEXIST,
     QNBT_DEPRECATED_DOC("__contains__($self, key, /)")},
    {"__getstate__", NamedTag_getstate, METH_NOARGS,
     "__getstate__($self, /)\n--\n\nThe pickled state: (name, tag), plus a subclass's non-empty __dict__, plus the format when set."},
    {"__setstate__", NamedTag_setstate, METH_O, "__setstate__($self, state, /)\n--\n\nRestore a pickled state."},
    {"__deepcopy__", meth(NamedTag_deepcopy), METH_FASTCALL | METH_KEYWORDS,
     "__deepcopy__($self, /, memo=None)\n--\n\n"
     "A record of the same class holding copy.deepcopy(tag, memo) under the same name."},
    {nullptr, nullptr, 0, nullptr},
};
#undef QNBT_DEPRECATED_DOC

PyType_Slot NamedTag_slots[] = {
    {Py_tp_new, fn_ptr(NamedTag_new)},
    {Py_tp_init, fn_ptr(NamedTag_init)},
    {Py_tp_dealloc, fn_ptr(NamedTag_dealloc)},
    {Py_tp_traverse, fn_ptr(NamedTag_traverse)},
    {Py_tp_clear, fn_ptr(NamedTag_clear)},
    {Py_tp_richcompare, fn_ptr(NamedTag_richcompare)},
    {Py_tp_hash, fn_ptr(PyObject_HashNotImplemented)},
    {Py_tp_repr, fn_ptr(NamedTag_repr)},
    {Py_tp_iter, fn_ptr(NamedTag_iter)},
    // No sq_length: the sequence protocol would call it (and warn) to wrap negative indices.
    {Py_mp_length, fn_ptr(NamedTag_length)},
    {Py_mp_subscript, fn_ptr(NamedTag_subscript)},
    {Py_mp_ass_subscript, fn_ptr(NamedTag_ass_subscript)},
    {Py_sq_item, fn_ptr(pair_item)},
    {Py_sq_contains, fn_ptr(NamedTag_contains)},
    {Py_tp_methods, NamedTag_methods},
    {Py_tp_getset, NamedTag_getset},
    {Py_tp_doc, const_cast<char *>(NamedTag_doc)},
    {0, nullptr},
};

// clang-format off
PyType_Spec NamedTag_spec = {
    "quorin_nbt._pairtag.NamedTag", sizeof(NamedTagObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, NamedTag_slots,
};
// clang-format on

PyType_Slot NamedTagIterator_slots[] = {
    {Py_tp_dealloc, fn_ptr(NamedTagIterator_dealloc)}, {Py_tp_traverse, fn_ptr(NamedTagIterator_traverse)},
    {Py_tp_clear, fn_ptr(NamedTagIterator_clear)},     {Py_tp_iter, fn_ptr(PyObject_SelfIter)},
    {Py_tp_iternext, fn_ptr(NamedTagIterator_next)},   {0, nullptr},
};

// clang-format off
PyType_Spec NamedTagIterator_spec = {
    "quorin_nbt._pairtag.NamedTagIterator", sizeof(NamedTagIteratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, NamedTagIterator_slots,
};
// clang-format on

// module.<name> = getattr(source, attr); the object is returned borrowed from the module.
PyObject *add_from(PyObject *module, PyObject *source, const char *attr, const char *name = nullptr) {
    Ref obj = Ref::steal(PyObject_GetAttrString(source, attr));
    if (!obj || PyModule_AddObjectRef(module, name ? name : attr, obj.get()) < 0) return nullptr;
    return obj.get();  // the module holds a reference now
}

// What the deep copy needs, once NamedTag exists: the pickling methods it has from the
// start, copy.deepcopy and copyreg's table of reducers.
int bind_copying() {
    for (size_t i = 0; i < std::size(kPicklingNames); ++i) {
        if (intern(pickling_names[i], kPicklingNames[i]) < 0) return -1;
        PyObject *found = _PyType_Lookup(NamedTag_Type, pickling_names[i]);  // borrowed, no exception
        if (!found) {
            PyErr_Format(PyExc_ImportError, "quorin_nbt._pairtag: NamedTag has no %s", kPicklingNames[i]);
            return -1;
        }
        Py_XSETREF(pickling_builtins[i], Py_NewRef(found));
    }
    pickling_seen_version = 0;
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    if (!copy || !copyreg) return -1;
    Py_XSETREF(copy_deepcopy, PyObject_GetAttrString(copy.get(), "deepcopy"));
    Py_XSETREF(copy_dispatch_table, PyObject_GetAttrString(copyreg.get(), "dispatch_table"));
    return copy_deepcopy && copy_dispatch_table ? 0 : -1;
}

int pairtag_exec(PyObject *module) {
    if (intern(str_to_snbt, "to_snbt") < 0 || intern(str_to_nbt, "to_nbt") < 0 ||
        intern(str_save_to, "save_to") < 0 || intern(str_create, "create") < 0 || intern(str_keys, "keys") < 0 ||
        intern(str_values, "values") < 0 || intern(str_items, "items") < 0 || intern(str_pop, "pop") < 0 ||
        intern(str_get, "get") < 0)
        return -1;
    if (!write_kwnames &&
        !(write_kwnames = Py_BuildValue("(ssss)", "compressed", "little_endian", "string_encoder", "name")))
        return -1;

    // The base class and its table come first: _value never imports back.
    if (value.bind() < 0) return -1;
    NamedTag_vtable = *value.AbstractBase_vtable;
    NamedTag_vtable.to_snbt = NamedTag_to_snbt_slot;
    NamedTag_vtable.tag_id = -1;

    long major = package_major();
    if (major == -1 && PyErr_Occurred()) return -1;
    legacy_save_to = major <= 2;

    fill_typed_getset();
    NamedTag_Type = reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(module, &NamedTag_spec, type_obj(value.AbstractBase_Type)));
    if (!NamedTag_Type || PyModule_AddObjectRef(module, "NamedTag", type_obj(NamedTag_Type)) < 0) return -1;
    if (!(to_snbt_builtin = PyObject_GetAttr(type_obj(NamedTag_Type), str_to_snbt))) return -1;
    if (bind_copying() < 0) return -1;
    NamedTagIterator_Type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &NamedTagIterator_spec, nullptr));
    if (!NamedTagIterator_Type) return -1;

    Ref major_obj = Ref::steal(PyLong_FromLong(major));
    if (!major_obj || PyModule_AddObjectRef(module, "__major__", major_obj.get()) < 0) return -1;
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    if (!warnings || PyModule_AddObjectRef(module, "warnings", warnings.get()) < 0) return -1;
    Ref mutf8 = Ref::steal(PyImport_ImportModule("mutf8"));
    if (!mutf8) return -1;
    PyObject *encoder = add_from(module, mutf8.get(), "encode_modified_utf8");
    if (!encoder) return -1;
    Ref dtype = Ref::steal(import_sibling("_dtype"));
    Ref typing = Ref::steal(PyImport_ImportModule("typing"));
    if (!dtype || !typing || !add_from(module, dtype.get(), "AnyNBT") ||
        !add_from(module, dtype.get(), "EncoderType") || !add_from(module, typing.get(), "Type"))
        return -1;
    PyObject *type_var = add_from(module, typing.get(), "TypeVar");
    if (!type_var || install_wrappers(module, encoder, type_var) < 0) return -1;

    // numpy must be importable: the array tags the typed accessors test for are built on it.
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    PyTypeObject *ndarray = nullptr, *dtype_type = nullptr;
    if (import_type(numpy.get(), "ndarray", 0, ndarray) < 0 ||
        import_type(numpy.get(), "dtype", 0, dtype_type) < 0)
        return -1;

    // The tag classes last: _compound and _list import _binload, which imports us back.
    // Only their type is used, never their layout, so no size is checked.
    for (size_t i = 0; i < kTypedCount; ++i) {
        Ref mod = Ref::steal(import_sibling(kTyped[i].module));
        if (!mod || import_type(mod.get(), kTyped[i].cls, 0, typed_class[i]) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot pairtag_slots[] = {QNBT_MODULE_SLOTS(pairtag_exec)};

// clang-format off
PyModuleDef pairtag_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._pairtag", "NamedTag: a root tag and its name.", 0,
    nullptr, pairtag_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__pairtag() { return PyModuleDef_Init(&qnbt::pairtag_module); }
