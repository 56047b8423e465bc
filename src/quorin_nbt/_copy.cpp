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
// The memo is honoured as copy.deepcopy honours it, leaves included, by the tags'
// reference counts. A tag only its parent container references can be reached by
// nothing but this walk, once: no memo that copy.deepcopy built can hold it, whatever
// else that memo holds (copy.deepcopy keeps every original it copied alive in
// memo[id(memo)], so a tag it copied has another reference), and nobody can ask for
// its copy afterwards, so it is copied without the memo. Any other tag goes into the
// pass's table of shared tags, keyed by address, which gives its one copy every
// further time the walk meets it; the first time, it is looked up in the memo when the
// memo may hold entries this pass did not make. The copies in the table enter the
// memo as copy.deepcopy enters them (memo[id(tag)] = copy, the original appended to
// memo[id(memo)]) before any Python code runs, which may ask the memo for them, and
// when the walk ends, where a tag that only the tree references (the times the walk
// met it count its containers' references) is left out: no caller can hold it. The
// loaders share one tag object per small integer value and per short ASCII text, so
// those tags, which their caches also reference, make most of the table's traffic and
// stay out of the memo.
#include "_copy.hpp"

#include "_binload.hpp"  // fill_native_classes, and the tag modules' headers

#include <numpy/arrayobject.h>

#include <cstdint>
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

// A new array tag of the same class holding the elements `x` holds itself, still without
// a numpy array (the element type and layout are the class's own).
PyObject *copy_held(PyObject *x, int id) {
    PyObject *y = tag_alloc_untracked(Py_TYPE(x), vtab_of(x));
    if (!y) return nullptr;
    const ArrayTagObject *from = as<ArrayTagObject>(x);
    ArrayTagObject *to = as<ArrayTagObject>(y);
    const size_t width = id == kIdByteArray ? 1 : id == kIdIntArray ? 4 : 8;
    to->array = nullptr;
    to->held_count = from->held_count;
    if (from->held_count) std::memcpy(to->held, from->held, static_cast<size_t>(from->held_count) * width);
    return y;
}

// A new array tag of the same class holding a copy of the array: a plain copy when the
// array still has the class's element type and layout (the constructor would copy it
// element by element to the same result), else the class called with it, as its
// __deepcopy__ does.
// `before_code` runs first when the constructor, which may run Python code, is called.
template <class BeforeCode> PyObject *copy_array(PyObject *x, int id, BeforeCode &&before_code) {
    if (held_elements(x)) return copy_held(x, id);
    Ref held = Ref::steal(arrays.np_array_of(x));
    if (!held) return nullptr;
    PyObject *src = held.get();
    const int type_num = id == kIdByteArray ? NPY_INT8 : id == kIdIntArray ? NPY_INT32 : NPY_INT64;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(src);
    if (!PyArray_CheckExact(src) || PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != type_num ||
        !PyArray_ISCARRAY_RO(a) || !PyArray_ISNOTSWAPPED(a)) {
        before_code();
        return PyObject_CallOneArg(type_obj(Py_TYPE(x)), src);
    }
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

// The tags of one pass that something besides their parent references, each with its
// copy: an open-addressing table keyed by address. Until Python code runs, nothing can
// free an original (the tree holds it) or a copy (the new tree does), so the table
// borrows them; from then on it owns a reference to both (`own`), so that no original's
// address can be reused by another object, and no copy can go away under it when that
// code drops one from the memo or from a copy it found there.
class SharedCopies {
public:
    struct Entry {
        PyObject *original;  // owned; null in an empty slot
        PyObject *copy;      // owned
        Py_ssize_t uses;     // the times the walk met it: each a reference some container holds
        bool in_memo;        // found in the memo, or entered in it
        bool foreign;        // taken from the memo: whatever it holds, not made here
        bool cached;         // one of the loaders' shared int or string tags, which their caches hold too
    };

    SharedCopies() = default;
    SharedCopies(const SharedCopies &) = delete;
    SharedCopies &operator=(const SharedCopies &) = delete;
    ~SharedCopies() {
        if (m_owning) {
            for (size_t i = 0; i <= m_mask; ++i) {
                Py_XDECREF(m_slots[i].original);
                Py_XDECREF(m_slots[i].copy);
            }
        }
        if (m_slots != m_inline) PyMem_Free(m_slots);
    }

    // Whether the table holds a reference to each original and copy.
    bool owning() const noexcept { return m_owning; }

    // Takes a reference to every original and copy, and to those entered later.
    void own() noexcept {
        if (m_owning) return;
        m_owning = true;
        for (size_t i = 0; i <= m_mask; ++i) {
            Py_XINCREF(m_slots[i].original);
            Py_XINCREF(m_slots[i].copy);
        }
    }

    // The entry of `original`, or null when the pass has not met it yet.
    QNBT_INLINE Entry *find(PyObject *original) noexcept {
        for (size_t i = slot_of(original);; i = (i + 1) & m_mask) {
            Entry &e = m_slots[i];
            if (e.original == original) return &e;
            if (!e.original) return nullptr;
        }
    }

    // Enters `e` (its original and copy borrowed; referenced once owning). -1 with
    // MemoryError.
    int add(Entry e) {
        if ((m_used + 1) * 2 > m_mask + 1 && grow() < 0) return -1;
        if (m_owning) {
            Py_INCREF(e.original);
            Py_INCREF(e.copy);
        }
        place(e);
        ++m_used;
        return 0;
    }

    // f(entry) for every entry, until one returns -1.
    template <class F> int for_each(F &&f) {
        for (size_t i = 0; i <= m_mask; ++i)
            if (m_slots[i].original && f(m_slots[i]) < 0) return -1;
        return 0;
    }

private:
    static constexpr size_t kInline = 32;  // a small tree's shared tags, without an allocation
    Entry m_inline[kInline] = {};
    Entry *m_slots = m_inline;
    size_t m_mask = kInline - 1;  // the capacity, a power of two, less one
    int m_shift = 64 - 5;         // 64 - log2(capacity): the hash's top bits index the table
    size_t m_used = 0;
    bool m_owning = false;

    // Fibonacci hashing: the multiply spreads the aligned addresses over the top bits.
    size_t slot_of(PyObject *p) const noexcept {
        return static_cast<size_t>((reinterpret_cast<uint64_t>(p) * 0x9E3779B97F4A7C15ull) >> m_shift);
    }

    void place(const Entry &e) noexcept {
        size_t i = slot_of(e.original);
        while (m_slots[i].original) i = (i + 1) & m_mask;
        m_slots[i] = e;
    }

    int grow() {
        const size_t old_capacity = m_mask + 1;
        if (old_capacity > PY_SSIZE_T_MAX / 2 / sizeof(Entry)) {
            PyErr_NoMemory();
            return -1;
        }
        Entry *fresh = static_cast<Entry *>(PyMem_Calloc(old_capacity * 2, sizeof(Entry)));
        if (!fresh) {
            PyErr_NoMemory();
            return -1;
        }
        Entry *old = m_slots;
        m_slots = fresh;
        m_mask = old_capacity * 2 - 1;
        --m_shift;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].original) place(old[i]);
        if (old != m_inline) PyMem_Free(old);
        return 0;
    }
};

// 1 when `x`, an exact integer tag (id 1..4), is the loader's shared tag of its value,
// 0 when not, -1 with an exception set.
int is_cached_int(PyObject *x, int id) {
    long long v = id == kIdByte    ? as<ByteTagObject>(x)->value
                  : id == kIdShort ? as<ShortTagObject>(x)->value
                  : id == kIdInt   ? as<IntTagObject32>(x)->value
                                   : as<LongTagObject>(x)->value;
    Ref shared = Ref::steal(ints.make_int_tag(id, v));  // the shared tag for a small value, else a new one
    return shared ? shared.get() == x : -1;
}

class Copier {
public:
    // `memo_foreign`: the memo holds entries this pass did not make.
    Copier(PyObject *memo, bool memo_foreign) : m_memo(Ref::borrow(memo)), m_memo_foreign(memo_foreign) {}

    // A new compound or list (tag id `id`) of the class of `tag` holding copies of its
    // children, built directly for an exact class when every copy was made here; else
    // by the class's constructor, which checks children that came from elsewhere.
    PyObject *copy_container(PyObject *tag, int id, bool exact_class) {
        bool foreign = false;  // a child's copy came from Python code or the memo
        if (id == kIdList) {
            bool gc = false;  // some copy is a GC object
            Ref items = copy_items(tag, foreign, gc);
            if (!items) return nullptr;
            int8_t element_id = as<ListTagObject>(tag)->element_tag_id;
            if (exact_class && !foreign) {
                PyObject *y = tag_alloc(Py_TYPE(tag), vtab_of(tag));
                if (!y) return nullptr;
                as<ListTagObject>(y)->items = items.release();
                as<ListTagObject>(y)->element_tag_id = element_id;
                settle_new_container(y, as<ListTagObject>(y)->items, gc);  // as the list's builders do
                return y;
            }
            Ref id_obj = Ref::steal(PyLong_FromLong(element_id));  // type(tag)(elements, element_tag_id)
            if (!id_obj) return nullptr;
            m_shared.own();  // the constructor may run Python code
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
            if (!y) return nullptr;
            as<CompoundTagObject>(y)->entries = d.release();
            // As the compound's builders leave it: the dict, filled by item assignment, is
            // tracked when it holds a GC object.
            PyObject *entries = as<CompoundTagObject>(y)->entries;
            settle_new_container(y, entries, PyObject_GC_IsTracked(entries));
            return y;
        }
        m_shared.own();  // the constructor may run Python code
        return PyObject_CallOneArg(type_obj(Py_TYPE(tag)), d.get());
    }

    // Once the walk is done, every shared tag that something outside the tree references
    // (beyond the loaders' caches, for their small ints and short texts) goes into the
    // memo: a caller may hold it and ask for its copy. Then memo[id(memo)] is made when missing:
    // copy.deepcopy appends the root to it once this copy returns; made here while the
    // collector is paused, that list is not the first new container after the pause,
    // whose allocation would set off a collection of the whole young copy at once (one
    // that a copy freed again soon never needs).
    int finish(bool own_memo) {
        int rc = m_shared.for_each([this](SharedCopies::Entry &e) {
            if (e.in_memo) return 0;
            // Held by the `uses` containers of the tree, and maybe by the table (the walk
            // holds nothing else any more): any other reference is from outside.
            const Py_ssize_t inside = e.uses + (m_shared.owning() ? 1 : 0) + (e.cached ? 1 : 0);
            return Py_REFCNT(e.original) > inside ? enter(e) : 0;
        });
        if (rc < 0) return -1;
        return own_memo || m_keep ? 0 : find_keep_list();
    }

private:
    Ref m_memo;           // an exact dict
    Ref m_keep;           // memo[id(memo)], the originals kept alive; found on first need
    bool m_memo_foreign;  // the memo may hold entries this pass did not make: look shared tags up
    SharedCopies m_shared;

    // copy.deepcopy(x, memo) for a child tag borrowed from its container (`id`: its
    // native_id). A leaf of the package's classes is copied without running any code, so
    // only other children are held while copied: code run for them may drop the child
    // from its container.
    QNBT_INLINE PyObject *copy_child(PyObject *x, int id, bool &foreign) {
        const bool only_parent = Py_REFCNT(x) == 1;  // nothing but its container references it
        if (QNBT_LIKELY(is_leaf_id(id))) return only_parent ? copy_leaf(x, id) : copy_known(x, id, foreign);
        Ref held = Ref::borrow(x);
        if (QNBT_UNLIKELY(!id)) {
            foreign = true;
            return python_copy(held.get());
        }
        return only_parent ? copy_fresh(held.get(), id) : copy_known(held.get(), id, foreign);
    }

    // The copy of a tag (tag id `id`, copied here) that something besides its parent
    // references: the one made before when the walk met it already.
    QNBT_INLINE PyObject *copy_known(PyObject *x, int id, bool &foreign) {
        if (SharedCopies::Entry *seen = m_shared.find(x)) {
            ++seen->uses;
            foreign |= seen->foreign;
            return Py_NewRef(seen->copy);
        }
        return copy_shared(x, id, foreign);
    }

    // A new copy of x (tag id `id`, copied here), made without the memo.
    QNBT_INLINE PyObject *copy_fresh(PyObject *x, int id) {
        if (is_leaf_id(id)) return copy_leaf(x, id);
        if (is_array_id(id)) return copy_array(x, id, [this] { m_shared.own(); });
        return copy_container(x, id, true);
    }

    // The first meeting with a tag something besides its parent references: the memo's
    // entry when it may have one, else a new copy, which enters the memo before Python
    // code runs or when the walk ends.
    __attribute__((noinline)) PyObject *copy_shared(PyObject *x, int id, bool &foreign) {
        if (m_memo_foreign) {
            Ref key = Ref::steal(PyLong_FromVoidPtr(x));
            if (!key) return nullptr;
            if (PyObject *found = PyDict_GetItemWithError(m_memo.get(), key.get())) {
                Ref y = Ref::borrow(found);
                if (m_shared.add({x, y.get(), 1, true, true, false}) < 0) return nullptr;
                foreign = true;  // whatever the memo holds
                return y.release();
            }
            if (PyErr_Occurred()) return nullptr;
        }
        int cached = id <= kIdLong ? is_cached_int(x, id) : id == kIdString ? strings.is_shared_string_tag(x) : 0;
        if (cached < 0) return nullptr;
        Ref y = Ref::steal(copy_fresh(x, id));
        if (!y || m_shared.add({x, y.get(), 1, false, false, cached == 1}) < 0) return nullptr;
        return y.release();
    }

    // memo[id(original)] = copy, and the original kept alive in memo[id(memo)], as
    // copy.deepcopy enters what it copied.
    int enter(SharedCopies::Entry &e) {
        Ref key = Ref::steal(PyLong_FromVoidPtr(e.original));
        if (!key || PyDict_SetItem(m_memo.get(), key.get(), e.copy) < 0 || keep_alive(e.original) < 0) return -1;
        e.in_memo = true;
        return 0;
    }

    // copy.deepcopy(x, memo). The Python code it runs may look in the memo for any tag met
    // so far, and may enter anything in it.
    PyObject *python_copy(PyObject *x) {
        m_shared.own();
        if (m_shared.for_each([this](SharedCopies::Entry &e) { return e.in_memo ? 0 : enter(e); }) < 0)
            return nullptr;
        m_memo_foreign = true;
        PyObject *args[] = {x, m_memo.get()};
        return PyObject_Vectorcall(copy_deepcopy, args, 2, nullptr);
    }

    // Finds memo[id(memo)], the list copy.deepcopy keeps originals alive in, making it
    // when missing.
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

    // memo[id(memo)].append(x), creating the list on first use, as copy.deepcopy does.
    int keep_alive(PyObject *x) {
        if (!m_keep && find_keep_list() < 0) return -1;
        if (PyList_CheckExact(m_keep.get())) return PyList_Append(m_keep.get(), x);
        m_shared.own();  // its append may run Python code
        Ref name = Ref::steal(PyUnicode_FromString("append"));
        if (!name) return -1;
        Ref r = Ref::steal(PyObject_CallMethodOneArg(m_keep.get(), name.get(), x));
        return r ? 0 : -1;
    }

    // Copies of a list's elements, read as Python iterates a list: by index, up to its
    // current length, which code run for a child may have changed. Sets `gc` when some copy
    // is a GC object.
    Ref copy_items(PyObject *tag, bool &foreign, bool &gc) {
        RecursionGuard guard(" while deep-copying a ListTag");
        if (guard.failed()) return Ref();
        Ref src = Ref::borrow(as<ListTagObject>(tag)->items);
        const Py_ssize_t n = PyList_GET_SIZE(src.get());
        Ref out = Ref::steal(PyList_New(n));
        if (!out) return Ref();
        Py_ssize_t i = 0;
        for (; i < PyList_GET_SIZE(src.get()); ++i) {
            PyObject *item = PyList_GET_ITEM(src.get(), i);
            PyObject *y = copy_child(item, native_id(item), foreign);
            if (!y) return Ref();
            gc = gc || gc_child(y);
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
            const int id = native_id(v);
            Ref key = is_leaf_id(id) ? Ref() : Ref::borrow(k);  // code run for the child may drop the entry
            Ref y = Ref::steal(copy_child(v, id, foreign));
            if (!y || PyDict_SetItem(d.get(), key ? key.get() : k, y.get()) < 0) return Ref();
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
    if (!copied || copier.finish(own_memo.get() != nullptr) < 0) return nullptr;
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
