// _copy: the native deep copy of tag trees (see _copy.hpp).
//
// copy.deepcopy reaches every tag through its __deepcopy__ method, one Python call
// per tag, each copying its children with another copy.deepcopy call. This walks the
// tree once instead. Tags of the package's exact classes, whose __deepcopy__ is still
// the package's own, are copied directly: a leaf becomes a new tag of its class with
// the same value, an array tag one with a copy of its array, a container a new one of
// its class holding copies of the children. Every other tag goes through
// copy.deepcopy, so a subclass copies as it always has.
//
// The memo is used as copy.deepcopy uses it (looked up before a copy; afterwards the
// copy entered under the id of the original, which is kept alive in memo[id(memo)])
// for every mutable tag (container or array) that something besides its parent
// references: a tag shared within the tree stays shared in the copy, and one the
// caller holds is found in the caller's memo afterwards. A tag only its parent
// references can be reached by nothing but this walk, so it is copied without the
// memo, as are the immutable leaves (numbers and strings): a leaf shared in the
// original may become several equal ones, whose identity carries nothing. When the
// memo already had entries (a copy nested in a larger one), every tag goes through it.
#include "_copy.hpp"

#include "_binload.hpp"  // fill_native_classes, and the tag modules' headers

#include <numpy/arrayobject.h>

#include <cstring>

namespace qnbt {
namespace {

IntApi ints;
FloatApi floats;
StringApi strings;
ArrayApi arrays;
ListApi lists;
CompoundApi compounds;

PyObject *copy_deepcopy = nullptr;  // copy.deepcopy
PyObject *str_deepcopy = nullptr;   // "__deepcopy__"

// The package's exact classes by tag id (two for the list and compound ids: the native
// class and the Python-level one), where `classes` reads them, and the __deepcopy__ each
// had at import (owned; null when it was not the package's method).
ExactClasses classes;
PyTypeObject *exact_type[kIdMax + 1][2];
PyObject *exact_method[kIdMax + 1][2];

bool is_leaf_id(int id) noexcept { return (id >= kIdByte && id <= kIdDouble) || id == kIdString; }
bool is_array_id(int id) noexcept { return id == kIdByteArray || id == kIdIntArray || id == kIdLongArray; }

// True while `t`, class k of tag id `id`, still has the __deepcopy__ it had at import.
QNBT_INLINE bool keeps_deepcopy(PyTypeObject *t, int id, int k) {
    return classes.keeps_method(t, id, k, [id, k](PyTypeObject *type) {
        PyObject *method = exact_method[id][k];
        return method && _PyType_Lookup(type, str_deepcopy) == method;  // no exception set
    });
}

// The tag id of `x` (a tag) when it is copied here, else 0 (copy.deepcopy copies it).
QNBT_INLINE int native_id(PyObject *x) {
    int k;
    int id = classes.exact_id(x, k);
    if (!id || !keeps_deepcopy(Py_TYPE(x), id, k)) return 0;
    // A string or compound made by __new__ alone has no value yet: its own method handles it.
    if (id == kIdString && !PyUnicode_CheckExact(as<StringTagObject>(x)->value)) return 0;
    if (id == kIdCompound && !PyDict_CheckExact(as<CompoundTagObject>(x)->entries)) return 0;
    return id;
}

template <class Obj> PyObject *copy_value(PyObject *x) {
    PyObject *y = tag_alloc_untracked(Py_TYPE(x), vtab_of(x));
    if (y) as<Obj>(y)->value = as<Obj>(x)->value;
    return y;
}

// A new leaf of the same class and value (what its __deepcopy__ builds).
PyObject *copy_leaf(PyObject *x, int id) {
    switch (id) {
    case kIdByte: return copy_value<ByteTagObject>(x);
    case kIdShort: return copy_value<ShortTagObject>(x);
    case kIdInt: return copy_value<IntTagObject32>(x);
    case kIdLong: return copy_value<LongTagObject>(x);
    case kIdFloat: return copy_value<FloatTagObject>(x);
    case kIdDouble: return copy_value<DoubleTagObject>(x);
    default: {  // kIdString: the str is immutable and shared, as copy.deepcopy shares it
        PyObject *y = tag_alloc_untracked(Py_TYPE(x), vtab_of(x));
        if (y) as<StringTagObject>(y)->value = Py_NewRef(as<StringTagObject>(x)->value);
        return y;
    }
    }
}

// A new array tag of the same class holding a copy of the array: a plain copy when the
// array still has the class's element type and layout (the constructor would copy it
// element by element to the same result), else the class called with it, as its
// __deepcopy__ does.
PyObject *copy_array(PyObject *x, int id) {
    PyObject *src = as<ArrayTagObject>(x)->array;
    const int type_num = id == kIdByteArray ? NPY_INT8 : id == kIdIntArray ? NPY_INT32 : NPY_INT64;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(src);
    if (!PyArray_CheckExact(src) || PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != type_num ||
        !PyArray_ISCARRAY_RO(a) || !PyArray_ISNOTSWAPPED(a))
        return PyObject_CallOneArg(type_obj(Py_TYPE(x)), src);
    npy_intp n = PyArray_DIM(a, 0);
    Ref copy = Ref::steal(PyArray_SimpleNew(1, &n, type_num));
    if (!copy) return nullptr;
    if (n)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(copy.get())), PyArray_DATA(a),
                    static_cast<size_t>(PyArray_NBYTES(a)));
    PyObject *y = tag_alloc_untracked(Py_TYPE(x), vtab_of(x));
    if (y) as<ArrayTagObject>(y)->array = copy.release();
    return y;
}

class Copier {
public:
    Copier(PyObject *memo, bool memo_all) : m_memo(Ref::borrow(memo)), m_memo_all(memo_all) {}

    // A new compound or list (tag id `id`) of the class of `tag` holding copies of its
    // children, built directly for an exact class when every copy was made here; else
    // by the class's constructor, which checks children that came from elsewhere.
    PyObject *copy_container(PyObject *tag, int id, bool exact_class) {
        bool foreign = false;  // a child's copy came from Python code or the memo
        if (id == kIdList) {
            Ref items = copy_items(tag, foreign);
            if (!items) return nullptr;
            int8_t element_id = as<ListTagObject>(tag)->element_tag_id;
            if (exact_class && !foreign) {
                PyObject *y = tag_alloc(Py_TYPE(tag), vtab_of(tag));
                if (!y) return nullptr;
                as<ListTagObject>(y)->items = items.release();
                as<ListTagObject>(y)->element_tag_id = element_id;
                return y;
            }
            Ref id_obj = Ref::steal(PyLong_FromLong(element_id));  // type(tag)(elements, element_tag_id)
            if (!id_obj) return nullptr;
            PyObject *args[] = {items.get(), id_obj.get()};
            return PyObject_Vectorcall(type_obj(Py_TYPE(tag)), args, 2, nullptr);
        }
        PyObject *entries = as<CompoundTagObject>(tag)->entries;
        if (!PyDict_CheckExact(entries)) {  // before __init__: copy.deepcopy(entries) as the method does
            Ref copied = Ref::steal(python_copy(entries));
            return copied ? PyObject_CallOneArg(type_obj(Py_TYPE(tag)), copied.get()) : nullptr;
        }
        Ref d = copy_entries(tag, foreign);
        if (!d) return nullptr;
        if (exact_class && !foreign) {
            PyObject *y = tag_alloc(Py_TYPE(tag), vtab_of(tag));
            if (y) as<CompoundTagObject>(y)->entries = d.release();
            return y;
        }
        return PyObject_CallOneArg(type_obj(Py_TYPE(tag)), d.get());
    }

    // Finds memo[id(memo)], the list copy.deepcopy keeps originals alive in, making it
    // when missing. copy.deepcopy appends the tag itself to it once this copy returns;
    // made here while the collector is paused, that list is not the first new container
    // after the pause, whose allocation would set off a collection of the whole young
    // copy at once (one that a copy freed again soon never needs).
    int find_keep_list() {
        Ref key = Ref::steal(PyLong_FromVoidPtr(m_memo.get()));
        if (!key) return -1;
        if (PyObject *found = PyDict_GetItemWithError(m_memo.get(), key.get())) {
            m_keep = Ref::borrow(found);
            return 0;
        }
        if (PyErr_Occurred()) return -1;
        m_keep = Ref::steal(PyList_New(0));
        if (!m_keep || PyDict_SetItem(m_memo.get(), key.get(), m_keep.get()) < 0) return -1;
        return 0;
    }

private:
    Ref m_memo;       // an exact dict
    Ref m_keep;       // memo[id(memo)], the originals kept alive; found on first need
    bool m_memo_all;  // the memo had entries before: every tag goes through it

    // copy.deepcopy(x, memo) for a child tag; `only_parent`: nothing but its parent
    // container referenced it.
    PyObject *copy(PyObject *x, bool only_parent, bool &foreign) {
        int id = native_id(x);
        if (!id) {
            foreign = true;
            return python_copy(x);
        }
        if (!m_memo_all) {
            if (is_leaf_id(id)) return copy_leaf(x, id);
            if (only_parent) return is_array_id(id) ? copy_array(x, id) : copy_container(x, id, true);
        }
        Ref key = Ref::steal(PyLong_FromVoidPtr(x));
        if (!key) return nullptr;
        if (PyObject *found = PyDict_GetItemWithError(m_memo.get(), key.get())) {
            foreign = true;  // whatever the memo holds
            return Py_NewRef(found);
        }
        if (PyErr_Occurred()) return nullptr;
        Ref y;
        if (is_leaf_id(id)) {
            y = Ref::steal(copy_leaf(x, id));
        } else if (is_array_id(id)) {
            y = Ref::steal(copy_array(x, id));
        } else {
            y = Ref::steal(copy_container(x, id, true));
        }
        if (!y || PyDict_SetItem(m_memo.get(), key.get(), y.get()) < 0 || keep_alive(x) < 0) return nullptr;
        return y.release();
    }

    PyObject *python_copy(PyObject *x) {
        PyObject *args[] = {x, m_memo.get()};
        return PyObject_Vectorcall(copy_deepcopy, args, 2, nullptr);
    }

    // memo[id(memo)].append(x), creating the list on first use, as copy.deepcopy does.
    int keep_alive(PyObject *x) {
        if (!m_keep && find_keep_list() < 0) return -1;
        if (PyList_CheckExact(m_keep.get())) return PyList_Append(m_keep.get(), x);
        Ref name = Ref::steal(PyUnicode_FromString("append"));
        if (!name) return -1;
        Ref r = Ref::steal(PyObject_CallMethodOneArg(m_keep.get(), name.get(), x));
        return r ? 0 : -1;
    }

    // Copies of a list's elements, read as Python iterates a list: by index, up to its
    // current length, which code run for a child may have changed.
    Ref copy_items(PyObject *tag, bool &foreign) {
        RecursionGuard guard(" while deep-copying a ListTag");
        if (guard.failed()) return Ref();
        Ref src = Ref::borrow(as<ListTagObject>(tag)->items);
        const Py_ssize_t n = PyList_GET_SIZE(src.get());
        Ref out = Ref::steal(PyList_New(n));
        if (!out) return Ref();
        Py_ssize_t i = 0;
        for (; i < PyList_GET_SIZE(src.get()); ++i) {
            PyObject *item = PyList_GET_ITEM(src.get(), i);
            const bool only_parent = Py_REFCNT(item) == 1;
            Ref child = Ref::borrow(item);
            PyObject *y = copy(child.get(), only_parent, foreign);
            if (!y) return Ref();
            if (i < n) PyList_SET_ITEM(out.get(), i, y);
            else if (PyList_Append(out.get(), Ref::steal(y).get()) < 0) return Ref();
        }
        if (i < n && PyList_SetSlice(out.get(), i, n, nullptr) < 0) return Ref();  // the list shrank
        return out;
    }

    // A new dict of the compound's keys to copies of its children, in its order.
    Ref copy_entries(PyObject *tag, bool &foreign) {
        RecursionGuard guard(" in compound deepcopy");
        if (guard.failed()) return Ref();
        Ref src = Ref::borrow(as<CompoundTagObject>(tag)->entries);
        const Py_ssize_t n = PyDict_GET_SIZE(src.get());
        Ref d = Ref::steal(PyDict_New());  // grows as a str-keyed table, as a loaded one does
        if (!d) return Ref();
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(src.get(), &pos, &k, &v)) {
            const bool only_parent = Py_REFCNT(v) == 1;
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            Ref y = Ref::steal(copy(value.get(), only_parent, foreign));
            if (!y || PyDict_SetItem(d.get(), key.get(), y.get()) < 0) return Ref();
            if (QNBT_UNLIKELY(PyDict_GET_SIZE(src.get()) != n)) {
                raise_dict_changed_size();
                return Ref();
            }
        }
        return d;
    }
};

PyObject *deep_copy(PyObject *tag, PyObject *memo) {
    Ref own_memo;
    if (memo == Py_None) {
        own_memo = Ref::steal(PyDict_New());
        if (!own_memo) return nullptr;
        memo = own_memo.get();
    } else if (!PyDict_CheckExact(memo)) {
        return raise_expected("dict", memo);
    }
    int id = PyObject_TypeCheck(tag, lists.CyListTag_Type)           ? kIdList
             : PyObject_TypeCheck(tag, compounds.CyCompoundTag_Type) ? kIdCompound
                                                                     : 0;
    if (!id) return raise_cannot_convert(tag, "CyCompoundTag or CyListTag");
    GcPause pause;  // the copy makes many containers and frees none
    Copier copier(memo, PyDict_GET_SIZE(memo) != 0);
    PyTypeObject *t = Py_TYPE(tag);
    Ref copied = Ref::steal(copier.copy_container(tag, id, t == classes.type(id, 0) || t == classes.type(id, 1)));
    if (!copied || (!own_memo && copier.find_keep_list() < 0)) return nullptr;
    return copied.release();
}

// Slot 0 of an id is set first; until its slot 1 is, both name the same class.
int set_exact(int id, int slot, PyTypeObject *type) {
    exact_type[id][slot] = type;
    classes.set(id, &exact_type[id][0], slot ? &exact_type[id][1] : nullptr);
    PyObject *found = _PyType_Lookup(type, str_deepcopy);  // borrowed, no exception
    if (found && Py_IS_TYPE(found, &PyMethodDescr_Type)) Py_XSETREF(exact_method[id][slot], Py_NewRef(found));
    return 0;
}

int copy_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_COPY_API)}) < 0) return -1;
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    if (ints.bind() < 0 || floats.bind() < 0 || strings.bind() < 0 || arrays.bind() < 0 || lists.bind() < 0 ||
        compounds.bind() < 0)
        return -1;
    if (!*compounds.CompoundTag_Type) {
        PyErr_SetString(PyExc_ImportError, "quorin_nbt._compound is not initialised");
        return -1;
    }
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy) return -1;
    Py_XSETREF(copy_deepcopy, PyObject_GetAttrString(copy.get(), "deepcopy"));
    if (!copy_deepcopy) return -1;
    if (intern(str_deepcopy, "__deepcopy__") < 0) return -1;
    PyTypeObject *native[kIdMax + 1];
    fill_native_classes(native, ints, floats, arrays, strings, lists, compounds);
    for (int id = 1; id <= kIdMax; ++id) set_exact(id, 0, native[id]);
    set_exact(kIdList, 1, lists.ListTag_Type);
    set_exact(kIdCompound, 1, *compounds.CompoundTag_Type);
    return 0;
}

PyModuleDef_Slot copy_slots[] = {QNBT_MODULE_SLOTS(copy_exec)};

// clang-format off
PyModuleDef copy_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._copy", "Deep copies of tag trees in one native pass.", 0,
    nullptr, copy_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__copy() { return PyModuleDef_Init(&qnbt::copy_module); }
