// _list: CyListTag, the list tag (one element class per list), its SNBT and binary
// forms and its reader, plus ListTag(CyListTag, MutableSequence). Binds _value, _util
// and _const, the element classes of the tag modules, and load_payload from _binload.
#include "_list.hpp"
#include "_copy.hpp"
#include "_legacy.hpp"

#include "_binload.hpp"
#include "_binwriter.hpp"
#include "_compound.hpp"

#include <climits>

namespace qnbt {
namespace {

ValueApi value;
UtilApi util;
ConstApi ids;
PayloadReaders readers;  // the element readers, bound at the end of exec
// The element modules, bound at the end of exec (_compound and _binload half-made then).
IntApi ints;
FloatApi floats;
ArrayApi arrays;
StringApi strings;
CompoundApi compounds;
BinloadApi binload;
PyTypeObject *CyListTag_Type = nullptr;
PyTypeObject *ListTag_Type = nullptr;  // the class every list made by the package belongs to
TagVTable list_vtable;
PyTypeObject *element_class[kIdMax + 1];  // tag id -> the class its elements are instances of
LegacyMode legacy;                        // __major__ <= 2: legacy equality with other objects
PyObject *deepcopy = nullptr;             // copy.deepcopy
CopyApi copier;                           // bound on the first deep copy
PathMethods paths;                        // find, find_one
PyObject *str_py_list, *str_index, *str_remove, *str_count, *str_empty, *str_to_snbt;
SnbtChildren children;     // how elements print: bound in exec
BinChildren bin_children;  // how elements are written: bound in exec

// Smallest payload of one element of each type, to refuse a count the data cannot hold
// before anything is allocated.
constexpr uint64_t kMinPayload[kIdMax + 1] = {0, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1, 4, 4};

ListTagObject *as_list(PyObject *op) { return reinterpret_cast<ListTagObject *>(op); }

// ---------------------------------------------------------------------------
// The cyclic collector (see track_container): a list tag of the package's own classes
// whose elements are all untracked leaves is left untracked, and its list is left untracked
// while the tag alone holds it.

bool untrackable(PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    return t == ListTag_Type || t == CyListTag_Type;
}

// Before the list itself is handed to other code.
void expose_list(PyObject *self) { track_container(self, as_list(self)->items); }

// Called before `item` is stored in the list.
void track_for(PyObject *self, PyObject *item) {
    if (gc_child(item)) track_tag(self);
}

bool holds_gc_child(PyObject *items) {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items); i < n; ++i)
        if (gc_child(PyList_GET_ITEM(items, i))) return true;
    return false;
}

// Allocates a list tag of `type` without running __init__, holding `items_steal` (a list,
// consumed even on failure; null passes an earlier failure through) of which some element is
// a GC object when `gc_elements`. New reference or null.
PyObject *list_alloc(PyTypeObject *type, PyObject *items_steal, int8_t element_tag_id, bool gc_elements) {
    Ref items = Ref::steal(items_steal);
    if (!items) return nullptr;
    PyObject *self = tag_alloc(type, &list_vtable);
    if (!self) return nullptr;
    as_list(self)->items = items.release();
    as_list(self)->element_tag_id = element_tag_id;
    if (untrackable(self)) settle_new_container(self, as_list(self)->items, gc_elements);
    else expose_list(self);
    return self;
}

// ---------------------------------------------------------------------------
// Element rules

// "ListTag holds IntTag elements, got ByteTag": owner is the list's class.
QNBT_COLD int raise_wrong_class(PyTypeObject *owner, int element_tag_id, PyObject *item) {
    Ref list_name = Ref::steal(PyType_GetName(owner));
    Ref element_name = Ref::steal(PyType_GetName(element_class[element_tag_id]));
    Ref item_name = Ref::steal(PyType_GetName(Py_TYPE(item)));
    if (!list_name || !element_name || !item_name) return -1;
    PyErr_Format(PyExc_TypeError, "%U holds %U elements, got %U", list_name.get(), element_name.get(),
                 item_name.get());
    return -1;
}

// A tag that is an instance of none of the twelve tag classes (an abstract base, or a
// Python class derived from one) has no element type.
QNBT_COLD int raise_no_element_type(PyTypeObject *owner, PyObject *item) {
    Ref list_name = Ref::steal(PyType_GetName(owner));
    Ref item_name = Ref::steal(PyType_GetName(Py_TYPE(item)));
    if (!list_name || !item_name) return -1;
    PyErr_Format(PyExc_TypeError, "%U elements must be instances of one of the twelve tag classes, got %U",
                 list_name.get(), item_name.get());
    return -1;
}

// Checks that `item` may join a list of class `owner` whose element id is `element_tag_id`
// (0: no element type yet). Returns the list's element id once the item has joined (1..12),
// or -1 with TypeError. Runs no Python code, so borrowed arguments stay valid.
int check_element(PyTypeObject *owner, int element_tag_id, PyObject *item) {
    if (element_tag_id > 0 && QNBT_LIKELY(PyObject_TypeCheck(item, element_class[element_tag_id])))
        return element_tag_id;
    if (!PyObject_TypeCheck(item, value.AbstractBaseTag_Type)) {
        raise_value_not_a_tag(value, item);
        return -1;
    }
    if (element_tag_id > 0) return raise_wrong_class(owner, element_tag_id, item);
    int id = vtab_of(item)->tag_id;  // the nearest native class's id; -1 for the abstract bases
    if (id >= 1 && id <= kIdMax && PyObject_TypeCheck(item, element_class[id])) return id;
    return raise_no_element_type(owner, item);
}

// Checks every element of the list `seq` as check_element does, the first one fixing the
// element type when there is none yet, and sets `gc` when some element is a GC object.
// Returns the resulting element id (unchanged for an empty seq), or -1.
int check_elements(PyTypeObject *owner, int element_tag_id, PyObject *seq, bool &gc) {
    gc = false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(seq); i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(seq, i);
        element_tag_id = check_element(owner, element_tag_id, item);
        if (element_tag_id < 0) return -1;
        gc = gc || gc_child(item);
    }
    return element_tag_id;
}

// The elements of the iterable `values` as a new list. Those of a list tag of the package's
// classes are copied from its list directly: iterating it would hand that list out.
PyObject *elements_of(PyObject *values) {
    if (PyObject_TypeCheck(values, CyListTag_Type) && untrackable(values))
        return PyList_GetSlice(as_list(values)->items, 0, PY_SSIZE_T_MAX);
    return PySequence_List(values);
}

// Sets the error for an element that fails element_ok, which only a list edited behind
// the tag's back (through gc.get_referents, say) can hold. Returns -1.
QNBT_COLD int raise_bad_element(PyObject *self, PyObject *item) {
    int id = as_list(self)->element_tag_id;
    if (id > 0 && check_element(Py_TYPE(self), id, item) < 0) return -1;
    PyErr_Format(PyExc_ValueError, "%.200s has elements but no element type", Py_TYPE(self)->tp_name);
    return -1;
}

// The writers and printers call an element's table only after this check.
QNBT_INLINE bool element_ok(int element_tag_id, PyObject *item) {
    return element_tag_id > 0 && PyObject_TypeCheck(item, element_class[element_tag_id]);
}

QNBT_COLD PyObject *raise_changed_size(PyObject *self, const char *during) {
    PyErr_Format(PyExc_RuntimeError, "%.200s changed size during %s", Py_TYPE(self)->tp_name, during);
    return nullptr;
}

// element_tag_id argument: None (or 0) for "take it from the first element", else 1..12.
int parse_element_tag_id(PyObject *arg, int &out) {
    if (!arg || arg == Py_None) {
        out = 0;
        return 0;
    }
    if (!PyIndex_Check(arg)) {
        raise_arg_type("element_tag_id", "int", arg);
        return -1;
    }
    Py_ssize_t id = PyNumber_AsSsize_t(arg, nullptr);
    if (id == -1 && PyErr_Occurred()) return -1;
    if (id < 0 || id > kIdMax) {
        PyErr_Format(PyExc_ValueError, "element_tag_id must be between 0 and %d, got %zd", kIdMax, id);
        return -1;
    }
    out = static_cast<int>(id);
    return 0;
}

// Builds the contents of a list tag of class `owner` from the constructor's arguments:
// a new list copied from the iterable `items_arg` (null: empty), its element id, and
// whether some element is a GC object.
int build_contents(PyTypeObject *owner, PyObject *items_arg, PyObject *id_arg, Ref &items_out, int &id_out,
                   bool &gc_out) {
    int given = 0;
    if (parse_element_tag_id(id_arg, given) < 0) return -1;
    Ref seq = Ref::steal(items_arg ? elements_of(items_arg) : PyList_New(0));
    if (!seq) return -1;
    int id = check_elements(owner, given, seq.get(), gc_out);
    if (id < 0) return -1;
    items_out = std::move(seq);
    id_out = id;
    return 0;
}

// ---------------------------------------------------------------------------
// Construction and lifetime

PyObject *CyListTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    return list_alloc(type, PyList_New(0), kIdEnd, false);
}

int CyListTag_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"value", "element_tag_id", nullptr};
    PyObject *items_arg = nullptr, *id_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:ListTag", const_cast<char **>(kwlist), &items_arg, &id_arg))
        return -1;
    Ref items;
    int id = 0;
    bool gc = false;
    if (build_contents(Py_TYPE(self), items_arg, id_arg, items, id, gc) < 0) return -1;
    if (gc) track_tag(self);
    if (untrackable(self)) PyObject_GC_UnTrack(items.get());  // new, and the tag's alone
    ListTagObject *l = as_list(self);
    l->element_tag_id = static_cast<int8_t>(id);
    PyObject *old = std::exchange(l->items, items.release());
    release_held(old);
    Py_XDECREF(old);  // the old elements may run code as they go: state is set first
    return 0;
}

int CyListTag_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    PyObject *items = as_list(self)->items;
    Py_VISIT(items);
    // An untracked list is this tag's alone (settle_new_container): its references are the tag's.
    if (items && !PyObject_GC_IsTracked(items))
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items); i < n; ++i) Py_VISIT(PyList_GET_ITEM(items, i));
    return 0;
}

// Empties the list rather than dropping it, so `items` stays a list for any code that
// still reaches this object; list's own clear cannot fail.
int CyListTag_clear(PyObject *self) {
    PyObject *items = as_list(self)->items;
    if (items) PyList_Type.tp_clear(items);
    return 0;
}

void CyListTag_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    // The trashcan turns the release of a deeply nested tree into a loop.
    Py_TRASHCAN_BEGIN(self, CyListTag_dealloc)
    release_held(as_list(self)->items);
    Py_CLEAR(as_list(self)->items);
    value.AbstractBaseMutableTag_Type->tp_dealloc(self);  // the root frees and drops the type
    Py_TRASHCAN_END
}

PyObject *CyListTag_create(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<2> params{
        .fname = "create", .names = {"items", "tag_id"}, .errors = ArgErrors::tuple};
    PyObject *vals[2] = {};  // items, tag_id; null when not given
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    Ref items;
    int id = 0;
    bool gc = false;
    if (build_contents(ListTag_Type, vals[0], vals[1], items, id, gc) < 0) return nullptr;
    return list_alloc(ListTag_Type, items.release(), static_cast<int8_t>(id), gc);
}

// Exported: see _list.hpp.
PyObject *make_list_steal(PyObject *items_steal, int tag_id) {
    Ref items = Ref::steal(items_steal);
    if (!items) return nullptr;
    if (tag_id < 0 || tag_id > kIdMax) {
        PyErr_Format(PyExc_ValueError, "element_tag_id must be between 0 and %d, got %d", kIdMax, tag_id);
        return nullptr;
    }
    bool gc = false;
    int id = check_elements(ListTag_Type, tag_id, items.get(), gc);
    if (id < 0) return nullptr;
    return list_alloc(ListTag_Type, items.release(), static_cast<int8_t>(id), gc);
}

// ---------------------------------------------------------------------------
// Sequence protocol

QNBT_COLD PyObject *raise_bad_index(PyObject *key) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(key)->tp_name);
    return nullptr;
}

Py_ssize_t CyListTag_length(PyObject *self) { return PyList_GET_SIZE(as_list(self)->items); }

// sq_item: PySequence_GetItem has already added the length to a negative index.
PyObject *CyListTag_item(PyObject *self, Py_ssize_t i) {
    return Py_XNewRef(PyList_GetItem(as_list(self)->items, i));
}

// A slice is a new ListTag of the same element type. The bounds' __index__ runs first,
// so the elements and their type are read together afterwards.
PyObject *get_slice(PyObject *self, PyObject *key) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    PyObject *items = as_list(self)->items;
    Py_ssize_t n = PySlice_AdjustIndices(PyList_GET_SIZE(items), &start, &stop, step);
    int8_t id = as_list(self)->element_tag_id;
    Ref part;
    if (step == 1) {
        part = Ref::steal(PyList_GetSlice(items, start, stop));
        if (!part) return nullptr;
    } else {
        part = Ref::steal(PyList_New(n));
        if (!part) return nullptr;
        for (Py_ssize_t k = 0, i = start; k < n; ++k, i += step)
            PyList_SET_ITEM(part.get(), k, Py_NewRef(PyList_GET_ITEM(items, i)));
    }
    // Part of an untracked list holds no GC element either.
    const bool gc = PyObject_GC_IsTracked(self) && holds_gc_child(part.get());
    return list_alloc(ListTag_Type, part.release(), id, gc);
}

PyObject *CyListTag_subscript(PyObject *self, PyObject *key) {
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        PyObject *items = as_list(self)->items;  // read after __index__, which may run code
        if (i < 0) i += PyList_GET_SIZE(items);
        return Py_XNewRef(PyList_GetItem(items, i));
    }
    if (PySlice_Check(key)) return get_slice(self, key);
    return raise_bad_index(key);
}

// Replaces (seq a list) or deletes (seq null) the unpacked slice of `items`. The bounds
// reach the list as plain ints, so no __index__ runs again.
int set_unpacked_slice(PyObject *items, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step, PyObject *seq) {
    if (step == 1) {
        PySlice_AdjustIndices(PyList_GET_SIZE(items), &start, &stop, step);
        return PyList_SetSlice(items, start, stop, seq);
    }
    Ref a = Ref::steal(PyLong_FromSsize_t(start)), b = Ref::steal(PyLong_FromSsize_t(stop)),
        c = Ref::steal(PyLong_FromSsize_t(step));
    if (!a || !b || !c) return -1;
    Ref plain = Ref::steal(PySlice_New(a.get(), b.get(), c.get()));
    if (!plain) return -1;
    return seq ? PyObject_SetItem(items, plain.get(), seq) : PyObject_DelItem(items, plain.get());
}

// Slice deletion applies to the contents as they are once the bounds' __index__ has run.
int delete_slice(PyObject *self, PyObject *key) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Ref items = Ref::borrow(as_list(self)->items);  // released elements may run any code
    return set_unpacked_slice(items.get(), start, stop, step, nullptr);
}

// Slice assignment: check every new element before anything changes.
int assign_slice(PyObject *self, PyObject *key, PyObject *values) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Ref seq = Ref::steal(elements_of(values));  // copies first: `tag[:] = tag` works
    if (!seq) return -1;
    // No Python code runs from here until the list has changed.
    ListTagObject *l = as_list(self);
    int old_id = l->element_tag_id;
    bool gc = false;
    int id = check_elements(Py_TYPE(self), old_id, seq.get(), gc);
    if (id < 0) return -1;
    if (gc) track_tag(self);
    Ref items = Ref::borrow(l->items);
    if (set_unpacked_slice(items.get(), start, stop, step, seq.get()) < 0) return -1;
    // Only an empty list has no element type, and filling it released no old elements,
    // so nothing has run since the check.
    if (old_id == 0 && PyList_GET_SIZE(seq.get()) > 0) l->element_tag_id = static_cast<int8_t>(id);
    return 0;
}

int CyListTag_ass_subscript(PyObject *self, PyObject *key, PyObject *v) {
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return -1;
        ListTagObject *l = as_list(self);
        Py_ssize_t n = PyList_GET_SIZE(l->items);
        if (i < 0) i += n;
        if (i < 0 || i >= n) {
            PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
            return -1;
        }
        if (!v) return PyList_SetSlice(l->items, i, i + 1, nullptr);
        if (check_element(Py_TYPE(self), l->element_tag_id, v) < 0) return -1;
        track_for(self, v);
        Ref items = Ref::borrow(l->items);
        return PyList_SetItem(items.get(), i, Py_NewRef(v));  // releases the old element
    }
    if (PySlice_Check(key)) {
        return v ? assign_slice(self, key, v) : delete_slice(self, key);
    }
    raise_bad_index(key);
    return -1;
}

int CyListTag_contains(PyObject *self, PyObject *v) {
    Ref items = Ref::borrow(as_list(self)->items);  // element __eq__ may run any code
    return PySequence_Contains(items.get(), v);
}

// The list's own iterator hands the list out (its __reduce__), so the tag is tracked first.
PyObject *CyListTag_iter(PyObject *self) {
    expose_list(self);
    return PyObject_GetIter(as_list(self)->items);
}

// ---------------------------------------------------------------------------
// Methods

PyObject *CyListTag_append(PyObject *self, PyObject *v) {
    ListTagObject *l = as_list(self);
    int id = check_element(Py_TYPE(self), l->element_tag_id, v);
    if (id < 0) return nullptr;
    track_for(self, v);
    if (PyList_Append(l->items, v) < 0) return nullptr;
    l->element_tag_id = static_cast<int8_t>(id);
    Py_RETURN_NONE;
}

PyObject *CyListTag_extend(PyObject *self, PyObject *values) {
    Ref seq = Ref::steal(elements_of(values));  // copies first: `tag.extend(tag)` works
    if (!seq) return nullptr;
    ListTagObject *l = as_list(self);
    bool gc = false;
    int id = check_elements(Py_TYPE(self), l->element_tag_id, seq.get(), gc);
    if (id < 0) return nullptr;
    if (gc) track_tag(self);
    Py_ssize_t n = PyList_GET_SIZE(l->items);
    if (PyList_SetSlice(l->items, n, n, seq.get()) < 0) return nullptr;
    l->element_tag_id = static_cast<int8_t>(id);
    Py_RETURN_NONE;
}

PyObject *CyListTag_inplace_concat(PyObject *self, PyObject *values) {
    Ref done = Ref::steal(CyListTag_extend(self, values));
    if (!done) return nullptr;
    return Py_NewRef(self);
}

PyObject *CyListTag_insert(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "insert expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    Py_ssize_t i = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);  // list.insert refuses them too
    if (i == -1 && PyErr_Occurred()) return nullptr;
    ListTagObject *l = as_list(self);
    int id = check_element(Py_TYPE(self), l->element_tag_id, args[1]);
    if (id < 0) return nullptr;
    track_for(self, args[1]);
    if (PyList_Insert(l->items, i, args[1]) < 0) return nullptr;
    l->element_tag_id = static_cast<int8_t>(id);
    Py_RETURN_NONE;
}

PyObject *CyListTag_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "pop expected at most 1 argument, got %zd", nargs);
        return nullptr;
    }
    Py_ssize_t i = -1;
    if (nargs == 1) {
        i = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
    }
    Ref items = Ref::borrow(as_list(self)->items);
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    if (n == 0) return raise_exc(PyExc_IndexError, "pop from empty list");
    if (i < 0) i += n;
    if (i < 0 || i >= n) return raise_exc(PyExc_IndexError, "pop index out of range");
    Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    if (PyList_SetSlice(items.get(), i, i + 1, nullptr) < 0) return nullptr;
    return item.release();
}

// index, count and remove compare elements with ==, exactly as list's own methods do.
PyObject *CyListTag_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "index expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    Ref items = Ref::borrow(as_list(self)->items);
    PyObject *call[4] = {items.get(), args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr};
    return PyObject_VectorcallMethod(str_index, call, static_cast<size_t>(nargs) + 1, nullptr);
}

PyObject *CyListTag_count(PyObject *self, PyObject *v) {
    Ref items = Ref::borrow(as_list(self)->items);
    return PyObject_CallMethodOneArg(items.get(), str_count, v);
}

PyObject *CyListTag_remove(PyObject *self, PyObject *v) {
    Ref items = Ref::borrow(as_list(self)->items);
    return PyObject_CallMethodOneArg(items.get(), str_remove, v);
}

PyObject *CyListTag_reverse(PyObject *self, PyObject *) {
    if (PyList_Reverse(as_list(self)->items) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Removes every element; the element type stays, as it does when the last one is removed.
PyObject *CyListTag_clear_method(PyObject *self, PyObject *) {
    Ref items = Ref::borrow(as_list(self)->items);
    if (PyList_SetSlice(items.get(), 0, PyList_GET_SIZE(items.get()), nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *CyListTag_reversed(PyObject *self, PyObject *) {
    expose_list(self);  // as for iter: the iterator hands the list out
    return PyObject_CallOneArg(type_obj(&PyReversed_Type), as_list(self)->items);
}

// ---------------------------------------------------------------------------
// Equality and text

// The held list, for legacy_container_compare (an array tag answers for both sides there:
// a list compared with its numpy array would get an element-wise array, no truth value).
// The other side's __eq__ receives it, so the tag is tracked first.
PyObject *items_of(PyObject *self) {
    expose_list(self);
    return as_list(self)->items;
}

PyObject *CyListTag_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    if (PyObject_TypeCheck(other, CyListTag_Type)) {
        // list == list without PyObject_RichCompare and without a guard of our own: each
        // would take a step of the interpreter's recursion limit on top of the one the
        // element comparisons take, and two trees the reader accepts (512 levels) could
        // not be compared. The element comparisons bound the recursion.
        Ref a = Ref::borrow(as_list(self)->items), b = Ref::borrow(as_list(other)->items);
        return PyList_Type.tp_richcompare(a.get(), b.get(), op);
    }
    if (!legacy) Py_RETURN_NOTIMPLEMENTED;
    return legacy_container_compare(legacy, value, self, other, op, items_of);
}

// ", ".join(repr(item) for item in items), reading the list afresh at each step as
// list.__repr__ does, since an item's repr may change it.
PyObject *join_item_reprs(PyObject *items) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items, i));
        Ref text = Ref::steal(PyObject_Repr(item.get()));
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return nullptr;
    }
    return PyUnicode_Join(*ids.CommaSpace, parts.get());
}

// The class name, then "(" + repr(items) + ")". repr(items) is built here rather than by
// PyObject_Repr(items): that call and a guard of our own would each take a step of the
// interpreter's recursion limit on top of the one PyObject_Repr takes per element, and a
// tree the reader accepts (512 levels) would fail to print. The elements' repr calls bound
// the recursion.
PyObject *CyListTag_repr(PyObject *self) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    Ref items = Ref::borrow(as_list(self)->items);
    int entered = Py_ReprEnter(items.get());  // a list holding itself prints as [...]
    if (entered != 0) return entered > 0 ? PyUnicode_FromFormat("%U([...])", name.get()) : nullptr;
    Ref inner = Ref::steal(join_item_reprs(items.get()));
    Py_ReprLeave(items.get());  // keeps a pending exception
    if (!inner) return nullptr;
    return PyUnicode_FromFormat("%U([%U])", name.get(), inner.get());
}

PyObject *CyListTag_str(PyObject *self) {
    RecursionGuard guard(" while getting the str of a ListTag");
    if (guard.failed()) return nullptr;
    Ref items = Ref::borrow(as_list(self)->items);
    return PyObject_Str(items.get());
}

// The content of `item` when it is a wrapper, as the game stores an element of a mixed
// list in binary: a compound whose only key is "". Borrowed, or null.
PyObject *wrapper_content(PyObject *item) {
    if (vtab_of(item)->tag_id != kIdCompound) return nullptr;
    PyObject *d = reinterpret_cast<CompoundTagObject *>(item)->entries;
    if (!PyDict_Check(d) || PyDict_GET_SIZE(d) != 1) return nullptr;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    if (!PyDict_Next(d, &pos, &k, &v) || !PyUnicode_Check(k) || PyUnicode_GET_LENGTH(k) != 0) return nullptr;
    return PyObject_TypeCheck(v, value.AbstractBaseTag_Type) ? v : nullptr;
}

// Whether a list prints its wrappers as their contents (1 or 0), or -1 with ValueError. In
// the 1.21.5 syntax a list of compounds holding a wrapper is the mixed list of the contents
// (the other compounds as they are), which the game reads back wrapped again: every element
// that is no compound wrapped, compounds bare. That gives the same list only when no
// wrapper holds a compound and the contents are of at least two tag types; any other such
// list has no text that reads back to it, and is refused.
int unwraps(PyObject *self, int id) {
    if (id != kIdCompound) return 0;
    PyObject *items = as_list(self)->items;
    bool any = false, exact = true, mixed = false;
    int first = 0;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items); i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(items, i);
        if (!element_ok(id, item)) return raise_bad_element(self, item);
        PyObject *content = wrapper_content(item);
        any = any || content;
        const int t = vtab_of(content ? content : item)->tag_id;
        if (content && t == kIdCompound) exact = false;  // it would read back as a bare compound
        mixed = mixed || (i && t != first);
        if (!i) first = t;
    }
    if (!any) return 0;
    if (exact && mixed) return 1;
    PyErr_SetString(PyExc_ValueError,
                    "this list of {'': ...} wrappers has no SNBT form in the 1.21.5 syntax: the game reads every "
                    "text of it back as another list");
    return -1;
}

// The element to print for `item`: its content when `unwrap` and it is a wrapper. Borrowed.
PyObject *shown_element(PyObject *item, int unwrap) {
    PyObject *content = unwrap ? wrapper_content(item) : nullptr;
    return content ? content : item;
}

// append_snbt: "[" + the children's compact texts (through their slot 0, so a Python
// override of to_snbt is honoured) joined with ", " + "]".
int append_snbt(PyObject *self, TextWriter *w) {
    RecursionGuard guard(" while printing a ListTag as SNBT");
    if (guard.failed()) return -1;
    Ref items = Ref::borrow(as_list(self)->items);
    int id = as_list(self)->element_tag_id;
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    const int unwrap = w->current_syntax() ? unwraps(self, id) : 0;
    if (unwrap < 0 || w->write_char('[') < 0) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_SIZE(items.get()) != n) {
            raise_changed_size(self, "SNBT output");
            return -1;
        }
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        if (!element_ok(id, item.get())) return raise_bad_element(self, item.get());
        if (i && w->write_str(*ids.CommaSpace) < 0) return -1;
        Ref shown = Ref::borrow(shown_element(item.get(), unwrap));
        if (children.append_compact(shown.get(), *w) < 0) return -1;
    }
    return w->write_char(']');
}

// append_pretty_snbt: one element per line at depth + 1, the closing bracket at this
// list's depth.
int append_pretty_snbt(PyObject *self, TextWriter *w, PyObject *unit, int depth) {
    RecursionGuard guard(" while printing a ListTag as SNBT");
    if (guard.failed()) return -1;
    if (depth == INT_MAX) {
        raise_exc(PyExc_OverflowError, "SNBT indentation depth is too large");
        return -1;
    }
    Ref items = Ref::borrow(as_list(self)->items);
    int id = as_list(self)->element_tag_id;
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    if (n == 0) return w->write_literal("[]");
    const int unwrap = w->current_syntax() ? unwraps(self, id) : 0;
    if (unwrap < 0) return -1;
    if (w->write_literal("[\n") < 0) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_SIZE(items.get()) != n) {
            raise_changed_size(self, "SNBT output");
            return -1;
        }
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        if (!element_ok(id, item.get())) return raise_bad_element(self, item.get());
        if (i && w->write_str(*ids.CommaNewline) < 0) return -1;
        Ref shown = Ref::borrow(shown_element(item.get(), unwrap));
        if (write_indent(*w, unit, depth + 1) < 0 ||
            children.append_indented(shown.get(), *w, unit, depth + 1) < 0)
            return -1;
    }
    if (w->write_char('\n') < 0 || write_indent(*w, unit, depth) < 0) return -1;
    return w->write_char(']');
}

// Slot 1: append_snbt's text as a new str.
PyObject *CyListTag_to_snbt(PyObject *self) {
    TextWriter w;
    if (append_snbt(self, &w) < 0) return nullptr;
    return w.finish();
}

// Slot 2: the lead (unit * depth when leading_indent), then append_pretty_snbt's text.
PyObject *CyListTag_pretty_to_snbt(PyObject *self, PyObject *unit, int depth, int leading_indent) {
    TextWriter w;
    if (leading_indent && write_indent(w, unit, depth) < 0) return nullptr;
    if (append_pretty_snbt(self, &w, unit, depth) < 0) return nullptr;
    return w.finish();
}

// ---------------------------------------------------------------------------
// Binary

// Slot 4: element id byte, int32 count, then each element's payload. An empty list
// writes the element id it holds (0 when it never had one), so files round-trip.
int CyListTag_write_payload(PyObject *self, OutBuffer *out, int little_endian, PyObject *encoder) {
    DepthGuard depth(out);
    if (depth.too_deep()) return raise_write_too_deep();
    RecursionGuard guard(" while writing a ListTag");
    if (guard.failed()) return -1;
    Ref items = Ref::borrow(as_list(self)->items);
    int id = as_list(self)->element_tag_id;
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    if (n > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "a list of %zd elements is too long for NBT (at most %d)", n, INT32_MAX);
        return -1;
    }
    char *head = out->extend(5);
    if (!head) return -1;
    head[0] = static_cast<char>(id);
    store_ordered<int32_t>(head + 1, static_cast<int32_t>(n), little_endian);
    if (n == 0) return 0;
    // Elements of the package's own class for this id are written in place.
    PyTypeObject *exact0 = id > 0 ? bin_children.type(id, 0) : nullptr;
    PyTypeObject *exact1 = id > 0 ? bin_children.type(id, 1) : nullptr;
    if (id <= kIdDouble && id > 0) {
        // Fixed-width leaves run no Python code, so the list cannot change under the loop:
        // the whole run is reserved once.
        static constexpr size_t kWidth[] = {0, 1, 2, 4, 8, 4, 8};
        char *dst = out->extend(kWidth[id] * static_cast<size_t>(n));
        if (!dst) return -1;
        PyObject **elems = PySequence_Fast_ITEMS(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = elems[i];
            PyTypeObject *t = Py_TYPE(item);
            if (QNBT_UNLIKELY(t != exact0 && t != exact1)) {
                if (!element_ok(id, item)) return raise_bad_element(self, item);
            }
            switch (id) {
            case kIdByte: store_ordered(dst, as<ByteTagObject>(item)->value, little_endian); break;
            case kIdShort: store_ordered(dst, as<ShortTagObject>(item)->value, little_endian); break;
            case kIdInt: store_ordered(dst, as<IntTagObject32>(item)->value, little_endian); break;
            case kIdLong: store_ordered(dst, as<LongTagObject>(item)->value, little_endian); break;
            case kIdFloat: store_ordered(dst, as<FloatTagObject>(item)->value, little_endian); break;
            default: store_ordered(dst, as<DoubleTagObject>(item)->value, little_endian); break;
            }
            dst += kWidth[id];
        }
        return 0;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The encoder or a child may run code that edits this list; the count is written.
        if (PyList_GET_SIZE(items.get()) != n) {
            raise_changed_size(self, "writing");
            return -1;
        }
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        PyTypeObject *t = Py_TYPE(item.get());
        if (QNBT_LIKELY(t == exact0 || t == exact1)) {
            if (write_exact_payload(util, id, item.get(), out, little_endian, encoder) < 0) return -1;
            continue;
        }
        if (!element_ok(id, item.get())) return raise_bad_element(self, item.get());
        if (vtab_of(item.get())->write_payload(item.get(), out, little_endian, encoder) < 0) return -1;
    }
    return 0;
}

PyObject *read_list_tag(BufferContextObject *b, int little_endian, PyObject *decoder);

// Reads `count` elements of type id (1..12) into the slots of `items`, a new list of that
// length. The reader is chosen once per list, not once per element. 1 when some element is
// a GC object, else 0; -1 on failure, the slots not filled left null, which the list tolerates.
template <class Fn, class... Extra>
int fill_with(PyObject *items, Py_ssize_t count, Fn *read, BufferContextObject *b, int little_endian,
              Extra... extra) {
    bool gc = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *element = read(b, little_endian, extra...);
        if (!element) {
            note_failed_child(util, b, nullptr, i);
            return -1;
        }
        gc = gc || gc_child(element);
        PyList_SET_ITEM(items, i, element);
    }
    return gc ? 1 : 0;
}

int fill_elements(PyObject *items, Py_ssize_t count, BufferContextObject *b, int8_t id, int little_endian,
                  PyObject *decoder) {
    const PayloadReaders &r = readers;
    switch (id) {
    case kIdByte: return fill_with(items, count, r.byte, b, little_endian);
    case kIdShort: return fill_with(items, count, r.short_, b, little_endian);
    case kIdInt: return fill_with(items, count, r.int_, b, little_endian);
    case kIdLong: return fill_with(items, count, r.long_, b, little_endian);
    case kIdFloat: return fill_with(items, count, r.float_, b, little_endian);
    case kIdDouble: return fill_with(items, count, r.double_, b, little_endian);
    case kIdByteArray: return fill_with(items, count, r.byte_array, b, little_endian);
    case kIdString: return fill_with(items, count, r.string, b, little_endian, decoder);
    case kIdList: return fill_with(items, count, read_list_tag, b, little_endian, decoder);
    case kIdCompound: return fill_with(items, count, r.compound, b, little_endian, decoder);
    case kIdIntArray: return fill_with(items, count, r.int_array, b, little_endian);
    case kIdLongArray: return fill_with(items, count, r.long_array, b, little_endian);
    default:  // not reached: the caller checked the identifier
        PyErr_SetString(PyExc_SystemError, "list element type out of range");
        return -1;
    }
}

PyObject *read_list_tag(BufferContextObject *b, int little_endian, PyObject *decoder) {
    DepthGuard depth(b);
    if (depth.too_deep()) return raise_load_error(util, "NBT data is nested deeper than %u levels", kMaxDepth);
    int8_t id = util.read_byte(b);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (id < 0 || id > kIdMax) {
        raise_load_error(util, "list element type %d at byte %llu is not a tag type (0 to %d)",
                         static_cast<int>(id), static_cast<unsigned long long>(b->offset - 1), kIdMax);
        start_error_path(b, b->offset - 1);  // the byte the message names
        return nullptr;
    }
    int32_t count;
    if (read_ordered(util, b, little_endian, count) < 0) return nullptr;
    if (count < 0) return raise_load_error(util, "list length %d is negative", static_cast<int>(count));
    if (count > 0 && id == kIdEnd)
        return raise_load_error(util, "list of %d elements has element type 0 (TAG_End)", static_cast<int>(count));
    uint64_t need = static_cast<uint64_t>(count) * kMinPayload[id];
    uint64_t left = b->size - b->offset;
    if (need > left)
        return raise_load_error(util, "list of %d elements of type %d needs at least %llu bytes, only %llu left",
                                static_cast<int>(count), static_cast<int>(id),
                                static_cast<unsigned long long>(need), static_cast<unsigned long long>(left));
    Ref items = Ref::steal(PyList_New(count));
    if (!items) return nullptr;
    const int gc = count ? fill_elements(items.get(), count, b, id, little_endian, decoder) : 0;
    if (gc < 0) return nullptr;
    return list_alloc(ListTag_Type, items.release(), id, gc > 0);
}

// ---------------------------------------------------------------------------
// Properties, copying and pickling

PyObject *CyListTag_get_element_tag_id(PyObject *self, void *) {
    return PyLong_FromLong(as_list(self)->element_tag_id);
}

PyObject *CyListTag_get_py_list(PyObject *self, void *) {
    return PyList_GetSlice(as_list(self)->items, 0, PY_SSIZE_T_MAX);
}

// Looked up as an attribute, so a subclass's py_list is honoured.
PyObject *CyListTag_get_py_data(PyObject *self, void *) { return PyObject_GetAttr(self, str_py_list); }

// type(self)(elements, element_tag_id): a subclass copies as itself, an empty list keeps its type.
PyObject *call_own_class(PyObject *self, PyObject *items) {
    Ref id = Ref::steal(PyLong_FromLong(as_list(self)->element_tag_id));
    if (!id) return nullptr;
    PyObject *args[] = {items, id.get()};
    return PyObject_Vectorcall(type_obj(Py_TYPE(self)), args, 2, nullptr);
}

PyObject *CyListTag_copy(PyObject *self, PyObject *) {
    Ref items = Ref::steal(PyList_GetSlice(as_list(self)->items, 0, PY_SSIZE_T_MAX));
    if (!items) return nullptr;
    return call_own_class(self, items.get());
}

PyObject *CyListTag_deepcopy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__deepcopy__", .names = {"memo"}, .errors = ArgErrors::unpack};
    PyObject *vals[] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    PyObject *memo = vals[0];
    if (memo == Py_None || PyDict_CheckExact(memo)) {  // the whole tree in one native pass
        if (copier.bind() < 0) return nullptr;
        return copier.deep_copy(self, memo);
    }
    RecursionGuard guard(" while deep-copying a ListTag");
    if (guard.failed()) return nullptr;
    expose_list(self);  // the memo keeps the list itself
    Ref items = Ref::borrow(as_list(self)->items);
    PyObject *call[] = {items.get(), memo};
    Ref copied = Ref::steal(PyObject_Vectorcall(deepcopy, call, 2, nullptr));
    if (!copied) return nullptr;
    return call_own_class(self, copied.get());
}

PyObject *CyListTag_find(PyObject *self, PyObject *path) { return paths.call(false, self, path); }
PyObject *CyListTag_find_one(PyObject *self, PyObject *path) { return paths.call(true, self, path); }

// (type(self), (elements, element_tag_id)): the elements as a new list, so the tag's own
// list never leaves it.
PyObject *CyListTag_reduce(PyObject *self, PyObject *) {
    Ref items = Ref::steal(PyList_GetSlice(as_list(self)->items, 0, PY_SSIZE_T_MAX));
    if (!items) return nullptr;
    return Py_BuildValue("(O(Oi))", type_obj(Py_TYPE(self)), items.get(),
                         static_cast<int>(as_list(self)->element_tag_id));
}

// ---------------------------------------------------------------------------
// Type

PyDoc_STRVAR(CyListTag_doc,
             "CyListTag(value=(), element_tag_id=None)\n--\n\n"
             "This class behaves like a python list.\n"
             "All elements must be NBT tags of one class: the class of element_tag_id.");
PyDoc_STRVAR(create_doc,
             "create($cls, items=(), tag_id=None)\n--\n\n"
             "Return a new ListTag holding items, whose elements are of the class of tag_id.");
PyDoc_STRVAR(append_doc, "append($self, value, /)\n--\n\nAppend value to the end of the list.");
PyDoc_STRVAR(extend_doc, "extend($self, values, /)\n--\n\nAppend every element of the iterable values.");
PyDoc_STRVAR(insert_doc, "insert($self, index, value, /)\n--\n\nInsert value before index.");
PyDoc_STRVAR(pop_doc,
             "pop($self, index=-1, /)\n--\n\n"
             "Remove and return the element at index (default last).\n\n"
             "Raises IndexError if the list is empty or index is out of range.");
PyDoc_STRVAR(remove_doc,
             "remove($self, value, /)\n--\n\n"
             "Remove the first element equal to value.\n\nRaises ValueError if there is none.");
PyDoc_STRVAR(index_doc,
             "index($self, value, start=0, stop=sys.maxsize, /)\n--\n\n"
             "Return the index of the first element equal to value.\n\nRaises ValueError if there is none.");
PyDoc_STRVAR(count_doc, "count($self, value, /)\n--\n\nReturn the number of elements equal to value.");
PyDoc_STRVAR(reverse_doc, "reverse($self, /)\n--\n\nReverse the list in place.");
PyDoc_STRVAR(clear_doc,
             "clear($self, /)\n--\n\n"
             "Remove every element. The list keeps its element type.");
PyDoc_STRVAR(py_list_doc,
             "A python list representation of the class.\n"
             "The returned list is a shallow copy of the class, meaning changes will not mirror the instance.\n"
             "Use the public API to modify the internal data.");
PyDoc_STRVAR(element_tag_id_doc,
             "The tag id of the elements (1 to 12), or 0 for an empty list that has no element type yet.");

PyMethodDef CyListTag_methods[] = {
    {"create", meth(CyListTag_create), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, create_doc},
    {"append", CyListTag_append, METH_O, append_doc},
    {"extend", CyListTag_extend, METH_O, extend_doc},
    {"insert", meth(CyListTag_insert), METH_FASTCALL, insert_doc},
    {"pop", meth(CyListTag_pop), METH_FASTCALL, pop_doc},
    {"remove", CyListTag_remove, METH_O, remove_doc},
    {"index", meth(CyListTag_index), METH_FASTCALL, index_doc},
    {"count", CyListTag_count, METH_O, count_doc},
    {"reverse", CyListTag_reverse, METH_NOARGS, reverse_doc},
    {"clear", CyListTag_clear_method, METH_NOARGS, clear_doc},
    {"__reversed__", CyListTag_reversed, METH_NOARGS, nullptr},
    {"__copy__", CyListTag_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", meth(CyListTag_deepcopy), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__reduce__", CyListTag_reduce, METH_NOARGS, nullptr},
    {"find", CyListTag_find, METH_O, QNBT_FIND_DOC},
    {"find_one", CyListTag_find_one, METH_O, QNBT_FIND_ONE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attribute_dict_def = {"__dict__", attribute_dict_get, attribute_dict_set, kAttributeDictDoc, nullptr};

PyGetSetDef CyListTag_getset[] = {
    {"element_tag_id", CyListTag_get_element_tag_id, nullptr, element_tag_id_doc, nullptr},
    {"py_list", CyListTag_get_py_list, nullptr, py_list_doc, nullptr},
    {"py_data", CyListTag_get_py_data, nullptr, QNBT_PY_DATA_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot CyListTag_slots[] = {
    {Py_tp_new, fn_ptr(CyListTag_new)},
    {Py_tp_init, fn_ptr(CyListTag_init)},
    {Py_tp_dealloc, fn_ptr(CyListTag_dealloc)},
    {Py_tp_traverse, fn_ptr(CyListTag_traverse)},
    {Py_tp_clear, fn_ptr(CyListTag_clear)},
    {Py_tp_free, fn_ptr(PyObject_GC_Del)},
    {Py_tp_richcompare, fn_ptr(CyListTag_richcompare)},
    {Py_tp_hash, fn_ptr(PyObject_HashNotImplemented)},
    {Py_tp_repr, fn_ptr(CyListTag_repr)},
    {Py_tp_str, fn_ptr(CyListTag_str)},
    {Py_tp_iter, fn_ptr(CyListTag_iter)},
    {Py_tp_setattro, fn_ptr(tag_setattro)},
    {Py_tp_methods, CyListTag_methods},
    {Py_tp_getset, CyListTag_getset},
    {Py_tp_doc, const_cast<char *>(CyListTag_doc)},
    {Py_mp_length, fn_ptr(CyListTag_length)},
    {Py_mp_subscript, fn_ptr(CyListTag_subscript)},
    {Py_mp_ass_subscript, fn_ptr(CyListTag_ass_subscript)},
    {Py_sq_length, fn_ptr(CyListTag_length)},
    {Py_sq_item, fn_ptr(CyListTag_item)},
    {Py_sq_contains, fn_ptr(CyListTag_contains)},
    {Py_sq_inplace_concat, fn_ptr(CyListTag_inplace_concat)},
    {0, nullptr},
};

// clang-format off
PyType_Spec CyListTag_spec = {
    "quorin_nbt._list.CyListTag", sizeof(ListTagObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, CyListTag_slots,
};
// clang-format on

// ListTag = <metaclass>("ListTag", (CyListTag, MutableSequence), {__module__, __qualname__,
// __dict__}). Its own __dict__ descriptor, which CPython then does not add, tracks the tag as
// it hands the attribute dict out (see holds_attributes).
int make_list_tag_class(PyObject *module) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    Ref mutable_sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "MutableSequence"));
    if (!mutable_sequence) return -1;
    Ref bases = Ref::steal(PyTuple_Pack(2, type_obj(CyListTag_Type), mutable_sequence.get()));
    if (!bases) return -1;
    PyTypeObject *meta = derived_metaclass_borrowed(bases.get(), "ListTag: metaclass conflict");
    if (!meta) return -1;
    Ref dict_descr = Ref::steal(PyDescr_NewGetSet(CyListTag_Type, &attribute_dict_def));
    if (!dict_descr) return -1;
    Ref ns = Ref::steal(Py_BuildValue("{s:s,s:s,s:O}", "__module__", "quorin_nbt._list", "__qualname__", "ListTag",
                                      "__dict__", dict_descr.get()));
    Ref name = Ref::steal(PyUnicode_FromString("ListTag"));
    if (!ns || !name) return -1;
    PyObject *args[] = {name.get(), bases.get(), ns.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(type_obj(meta), args, 3, nullptr));
    if (!cls) return -1;
    if (!PyType_Check(cls.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.get()), CyListTag_Type)) {
        raise_exc(PyExc_TypeError, "ListTag: the metaclass did not make a CyListTag subclass");
        return -1;
    }
    if (PyModule_AddObjectRef(module, "ListTag", cls.get()) < 0) return -1;
    ListTag_Type = reinterpret_cast<PyTypeObject *>(cls.release());  // kept for the module's lifetime
    return 0;
}

// The element classes (only tested against; their modules' Apis check their sizes),
// their payload readers and their append entries, for SnbtChildren. _compound may
// still be initialising (it imports us): its CompoundTag class is read through a pointer.
int bind_elements() {
    if (ints.bind() < 0 || floats.bind() < 0 || arrays.bind() < 0 || strings.bind() < 0 || compounds.bind() < 0 ||
        binload.bind() < 0)
        return -1;
    // Each bind keeps its classes for the module's lifetime.
    element_class[kIdByte] = ints.ByteTag_Type;
    element_class[kIdShort] = ints.ShortTag_Type;
    element_class[kIdInt] = ints.IntTag_Type;
    element_class[kIdLong] = ints.LongTag_Type;
    element_class[kIdFloat] = floats.FloatTag_Type;
    element_class[kIdDouble] = floats.DoubleTag_Type;
    element_class[kIdByteArray] = arrays.ByteArrayTag_Type;
    element_class[kIdString] = strings.StringTag_Type;
    element_class[kIdList] = CyListTag_Type;
    element_class[kIdCompound] = compounds.CyCompoundTag_Type;
    element_class[kIdIntArray] = arrays.IntArrayTag_Type;
    element_class[kIdLongArray] = arrays.LongArrayTag_Type;
    for (int id = 1; id <= kIdMax; ++id) {
        if (id != kIdList && !PyType_IsSubtype(element_class[id], value.AbstractBaseTag_Type)) {
            PyErr_Format(PyExc_ImportError, "%s is not a tag class", element_class[id]->tp_name);
            return -1;
        }
    }

    children.str_to_snbt = str_to_snbt;
    children.to_snbt_builtin = PyObject_GetAttr(type_obj(value.AbstractBase_Type), str_to_snbt);
    if (!children.to_snbt_builtin) return -1;
    for (int id : {kIdByte, kIdShort, kIdInt, kIdLong})
        children.set(id, &element_class[id], nullptr, ints.append_snbt);
    for (int id : {kIdFloat, kIdDouble}) children.set(id, &element_class[id], nullptr, floats.append_snbt);
    children.set(kIdString, &element_class[kIdString], nullptr, strings.append_snbt);
    for (int id : {kIdByteArray, kIdIntArray, kIdLongArray})
        children.set(id, &element_class[id], nullptr, arrays.append_snbt);
    children.set(kIdList, &element_class[kIdList], &ListTag_Type, append_snbt, append_pretty_snbt);
    children.set(kIdCompound, &element_class[kIdCompound], compounds.CompoundTag_Type, compounds.append_snbt,
                 compounds.append_pretty_snbt);
    for (int id = 1; id <= kIdMax; ++id) bin_children.set(id, children.exact[id][0], children.exact[id][1]);

    readers.fill(ints, floats, arrays, strings, read_list_tag, compounds.read_compound_tag, binload.load_payload);
    return 0;
}

TagVTable &CyListTag_vtable = list_vtable;  // its __capi__ name

int list_exec(PyObject *module) {
    // Publish first: _binload and _compound import us back while this exec is still running.
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_LIST_API)}) < 0) return -1;
    if (value.bind() < 0 || util.bind() < 0 || ids.bind() < 0) return -1;
    if (intern(str_py_list, "py_list") < 0 || intern(str_index, "index") < 0 || intern(str_remove, "remove") < 0 ||
        intern(str_count, "count") < 0 || intern(str_empty, "") < 0 || intern(str_to_snbt, "to_snbt") < 0)
        return -1;

    list_vtable = *value.AbstractBaseMutableTag_vtable;
    list_vtable._to_snbt = CyListTag_to_snbt;
    list_vtable._pretty_to_snbt = CyListTag_pretty_to_snbt;
    list_vtable.write_payload = CyListTag_write_payload;
    list_vtable.tag_id = kIdList;

    CyListTag_Type = reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(module, &CyListTag_spec, type_obj(value.AbstractBaseMutableTag_Type)));
    if (!CyListTag_Type) return -1;
    Ref tag_id = Ref::steal(PyLong_FromLong(kIdList));
    if (!tag_id || PyObject_SetAttrString(type_obj(CyListTag_Type), "tag_id", tag_id.get()) < 0 ||
        PyModule_AddObjectRef(module, "CyListTag", type_obj(CyListTag_Type)) < 0)
        return -1;
    if (make_list_tag_class(module) < 0) return -1;

    if (legacy.setup() < 0) return -1;
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy || !(deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy"))) return -1;

    return bind_elements();
}

PyModuleDef_Slot list_slots[] = {QNBT_MODULE_SLOTS(list_exec)};

// clang-format off
PyModuleDef list_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._list", "The list tag: CyListTag and ListTag.", 0,
    nullptr, list_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__list() { return PyModuleDef_Init(&qnbt::list_module); }
