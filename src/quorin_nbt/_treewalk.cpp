// _treewalk: walks over tag trees in document order: walk (every tag with its path),
// find_all (the tags a class or a predicate picks) and diff (where two trees differ).
//
// Document order is the binary writer's: a container before its children, a compound's
// entries in insertion order, a list's elements by index. Each walk keeps its open
// containers on a stack of its own, so no depth of tree reaches the C stack or the
// interpreter's recursion limit. A stack frame owns the container, the dict or list it
// walks and the key it is at, so code run in the middle (a predicate, the consumer of
// walk) can change or drop any of them without leaving a stale pointer; a dict or list
// whose size changed while it is walked raises RuntimeError, as iterating a dict does.
//
// Paths are quorin_nbt.Path instances (a tuple subclass without a __dict__), allocated
// here with the class's tp_alloc and filled directly. A path holding only str and int
// steps is untracked by the cyclic collector at once, as CPython untracks such tuples at
// their first collection: it can hold no cycle. A path is made whole for each tag walk
// gives (a tag n levels down costs n steps), but find_all and diff make paths only for
// what they return, so they cost the same at any depth.
#include "_binload.hpp"  // fill_native_classes, and the tag modules' headers
#include "_pairtag.hpp"

#include <numpy/arrayobject.h>

#include <new>
#include <unordered_set>
#include <vector>

namespace qnbt {
namespace {

ValueApi values;
IntApi ints;
FloatApi floats;
StringApi strings;
ArrayApi arrays;
ListApi lists;
CompoundApi compounds;
PairtagApi pairtags;

PyTypeObject *Path_Type = nullptr;        // quorin_nbt._path.Path
PyTypeObject *Difference_Type = nullptr;  // quorin_nbt._difference.Difference
PyTypeObject *TreeWalk_Type = nullptr;    // the iterator walk returns
PyObject *empty_path = nullptr;           // Path(), shared: paths are immutable
PyObject *numpy_array_equal = nullptr;    // numpy.array_equal, for arrays off the fast path
PyObject *str_added, *str_removed, *str_changed, *str_renamed;

// The native class of each tag id: an object that passes PyObject_TypeCheck against it
// has that id's layout.
PyTypeObject *class_of_id[kIdMax + 1];

// The tag id each class last asked about gives its instances, by a hash of the class's
// address: an instance carries the table of its class's nearest native class, so one
// lookup and one compare replace two walks over the class's MRO per tag. Each class is
// held while in the cache, so its address cannot come back as another class's.
struct ClassId {
    PyTypeObject *type;     // owned, or null
    const TagVTable *vtab;  // the table its instances carry (when `id` is not 0)
    int id;
};
ClassId class_ids[64];

QNBT_COLD int find_tag_id(PyObject *x, ClassId &slot) {
    int id = 0;
    if (PyObject_TypeCheck(x, values.AbstractBaseTag_Type)) {
        id = vtab_of(x)->tag_id;
        if (id < 1 || id > kIdMax || !PyObject_TypeCheck(x, class_of_id[id])) id = 0;
    }
    PyTypeObject *old = std::exchange(slot.type, reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(x))));
    slot.vtab = id ? vtab_of(x) : nullptr;
    slot.id = id;
    Py_XDECREF(old);  // last: freeing a class may run code that asks again
    return id;
}

// The tag id of `x` when it is an instance of a package tag class (or a subclass), else
// 0: only then is its layout known.
QNBT_INLINE int tag_id_of(PyObject *x) {
    PyTypeObject *t = Py_TYPE(x);
    ClassId &slot = class_ids[(reinterpret_cast<uintptr_t>(t) >> 6) & 63];
    if (QNBT_LIKELY(slot.type == t) && (slot.id == 0 || vtab_of(x) == slot.vtab)) return slot.id;
    return find_tag_id(x, slot);
}

// The dict or list a container tag holds its children in (borrowed), or null for any
// other object and for a compound whose __init__ never ran (it has no entries).
QNBT_INLINE PyObject *children_of(PyObject *x, int id) {
    if (id == kIdList) return as<ListTagObject>(x)->items;
    if (id == kIdCompound && PyDict_Check(as<CompoundTagObject>(x)->entries))
        return as<CompoundTagObject>(x)->entries;
    return nullptr;
}

QNBT_INLINE bool is_atomic_step(PyObject *step) { return PyUnicode_CheckExact(step) || PyLong_CheckExact(step); }

// A new, empty instance of `type` (a tuple subclass without a __dict__, checked at
// import) with `n` null items, for the caller to fill at once.
PyObject *new_tuple_of(PyTypeObject *type, Py_ssize_t n) {
    PyObject *t = type->tp_alloc(type, n);
#if PY_VERSION_HEX >= 0x030E0000
    if (t) reinterpret_cast<PyTupleObject *>(t)->ob_hash = -1;  // the hash cache tp_alloc left zeroed
#endif
    return t;
}

// The path through the first `n` frames of a walk's stack: each one's step to the
// child it is at. New reference, or null.
template <class F> PyObject *path_through(std::vector<F> &frames, size_t n) {
    if (n == 0) return Py_NewRef(empty_path);
    Ref path = Ref::steal(new_tuple_of(Path_Type, static_cast<Py_ssize_t>(n)));
    if (!path) return nullptr;
    bool atomic = true;
    for (size_t i = 0; i < n; ++i) {
        PyObject *step = frames[i].step_of_child();
        if (!step) return nullptr;
        atomic = atomic && is_atomic_step(step);
        PyTuple_SET_ITEM(path.get(), static_cast<Py_ssize_t>(i), Py_NewRef(step));
    }
    if (atomic) PyObject_GC_UnTrack(path.get());
    return path.release();
}

QNBT_COLD PyObject *raise_changed_size(bool is_list) {
    if (!is_list) return raise_dict_changed_size();
    return raise_exc(PyExc_RuntimeError, "list changed size during iteration");
}

QNBT_COLD PyObject *raise_cycle() {
    return raise_exc(PyExc_ValueError, "the tree contains itself: a container is its own descendant");
}

// One open container of a walk.
struct Frame {
    Ref container;     // the compound or list tag
    Ref items;         // its dict or list, as it was when the walk entered it
    Ref step;          // the key of the child last taken, or its index once a path needed it
    Py_ssize_t index;  // list: the index of the child last taken (-1 before the first)
    Py_ssize_t pos;    // compound: the PyDict_Next position
    Py_ssize_t size;   // the size when entered
    Py_ssize_t taken;  // compound: entries taken so far
    bool is_list;
    bool tracked;  // entered in the cycle check's set

    // The next child into `child` (borrowed from `items`, which stays held): 1, 0 past
    // the last one, or -1 with RuntimeError when the container changed size.
    int advance(PyObject *&child) {
        if (is_list) {
            if (QNBT_UNLIKELY(PyList_GET_SIZE(items.get()) != size)) return raise_changed_size(true), -1;
            if (index + 1 >= size) return 0;
            child = PyList_GET_ITEM(items.get(), ++index);
            step.reset();
            return 1;
        }
        if (QNBT_UNLIKELY(PyDict_GET_SIZE(items.get()) != size)) return raise_changed_size(false), -1;
        PyObject *k;
        if (!PyDict_Next(items.get(), &pos, &k, &child)) {
            if (QNBT_UNLIKELY(taken != size))  // same size, other keys: as a dict iterator says
                return raise_exc(PyExc_RuntimeError, "dictionary keys changed during iteration"), -1;
            return 0;
        }
        ++taken;
        step = Ref::borrow(k);
        return 1;
    }

    // The step to the child last taken: the key, or the index as an int made once.
    // Borrowed, or null.
    PyObject *step_of_child() {
        if (!step) step = Ref::steal(PyLong_FromSsize_t(index));
        return step.get();
    }
};

// The open containers of a walk, with the cycle check: past kMaxDepth levels (no file
// holds more) each container entered is remembered until it is left, and one met again
// inside itself is refused rather than walked forever.
class FrameStack {
public:
    std::vector<Frame> frames;

    // Opens `container` (tag id `id`, children in `items`, borrowed). 0, or -1.
    int push(PyObject *container, PyObject *items, bool is_list) {
        const bool tracked = frames.size() >= kMaxDepth;
        const Py_ssize_t size = is_list ? PyList_GET_SIZE(items) : PyDict_GET_SIZE(items);
        try {
            if (QNBT_UNLIKELY(tracked) && !m_open.insert(container).second) return raise_cycle(), -1;
            frames.push_back(
                Frame{Ref::borrow(container), Ref::borrow(items), Ref(), -1, 0, size, 0, is_list, tracked});
        } catch (const std::bad_alloc &) {
            if (tracked) m_open.erase(container);
            return PyErr_NoMemory(), -1;
        }
        return 0;
    }

    void pop() {
        if (frames.back().tracked) m_open.erase(frames.back().container.get());
        frames.pop_back();
    }

    void clear() {
        frames.clear();
        m_open.clear();
    }

    // The path of the child last taken by the innermost frame (every frame's step);
    // `inner` false: of the innermost container itself. New reference, or null.
    PyObject *path(bool inner = true) { return path_through(frames, inner ? frames.size() : frames.size() - 1); }

    int traverse(visitproc visit, void *arg) const {
        for (const Frame &f : frames) {
            Py_VISIT(f.container.get());
            Py_VISIT(f.items.get());
            Py_VISIT(f.step.get());
        }
        return 0;
    }

private:
    std::unordered_set<PyObject *> m_open;  // borrowed: each is held by its frame
};

// The tree a walk starts at: a tag, or the tag of a NamedTag. Borrowed, or null with
// TypeError naming the function.
PyObject *root_of(PyObject *x, const char *fname) {
    if (PyObject_TypeCheck(x, pairtags.NamedTag_Type)) x = as<NamedTagObject>(x)->tag;
    if (PyObject_TypeCheck(x, values.AbstractBaseTag_Type)) return x;
    PyErr_Format(PyExc_TypeError, "%s() expected a tag or a NamedTag, got %.200s", fname, Py_TYPE(x)->tp_name);
    return nullptr;
}

// Walks a tree one tag at a time, in document order: the root first, then each child
// after its container.
class Cursor {
public:
    explicit Cursor(PyObject *root) : m_root(Ref::borrow(root)) {}

    // The next tag (borrowed: held by the walk until the next call) into `tag`: 1, 0 at
    // the end, or -1.
    int next(PyObject *&tag) {
        if (m_root) {
            m_last = std::move(m_root);
            if (enter(m_last.get()) < 0) return -1;
            tag = m_last.get();
            return 1;
        }
        while (!m_stack.frames.empty()) {
            PyObject *child;
            const int r = m_stack.frames.back().advance(child);
            if (r < 0) return -1;
            if (r == 0) {
                m_stack.pop();
                continue;
            }
            m_last = Ref::borrow(child);
            if (enter(child) < 0) return -1;
            tag = m_last.get();
            return 1;
        }
        return 0;
    }

    // The path of the tag `next` gave last. New reference, or null.
    PyObject *path() {
        if (m_stack.frames.empty()) return Py_NewRef(empty_path);
        // A container just entered is the innermost frame; its path ends one frame out.
        return m_stack.path(m_stack.frames.back().container.get() != m_last.get());
    }

    void finish() {
        m_stack.clear();
        m_root.reset();
        m_last.reset();
    }

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(m_root.get());
        Py_VISIT(m_last.get());
        return m_stack.traverse(visit, arg);
    }

private:
    Ref m_root;  // until the first call
    Ref m_last;  // the tag given last
    FrameStack m_stack;

    // Opens `tag` when it is a container with children to walk.
    int enter(PyObject *tag) {
        const int id = tag_id_of(tag);
        PyObject *items = id == kIdList || id == kIdCompound ? children_of(tag, id) : nullptr;
        return items ? m_stack.push(tag, items, id == kIdList) : 0;
    }
};

// ---------------------------------------------------------------------------
// walk: the iterator

struct TreeWalkObject {
    PyObject_HEAD
    Cursor *cursor;  // owned; null once finished (a C++ object, so held by pointer)
    PyObject *item;  // the last (path, tag) pair given, reused when nobody else holds it
    bool running;    // in __next__: a tag freed meanwhile may run code that asks again
};

TreeWalkObject *as_walk(PyObject *op) { return reinterpret_cast<TreeWalkObject *>(op); }

void walk_finish(TreeWalkObject *it) {
    delete std::exchange(it->cursor, nullptr);
    Py_CLEAR(it->item);
}

// A (path, tag) pair holding the two references (stolen), in the last pair's tuple when
// only the iterator holds it (as dict.items() iterators do).
PyObject *walk_pair(TreeWalkObject *it, PyObject *path_steal, PyObject *tag_steal) {
    PyObject *pair = it->item;
    if (pair && Py_REFCNT(pair) == 1) {
        Ref old_path = Ref::steal(PyTuple_GET_ITEM(pair, 0)), old_tag = Ref::steal(PyTuple_GET_ITEM(pair, 1));
        PyTuple_SET_ITEM(pair, 0, path_steal);
        PyTuple_SET_ITEM(pair, 1, tag_steal);
        if (!PyObject_GC_IsTracked(pair)) PyObject_GC_Track(pair);  // the collector may have untracked it
        return Py_NewRef(pair);  // the old items go only now, with the pair whole again
    }
    pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(path_steal);
        Py_DECREF(tag_steal);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, path_steal);
    PyTuple_SET_ITEM(pair, 1, tag_steal);
    Py_XSETREF(it->item, Py_NewRef(pair));
    return pair;
}

PyObject *TreeWalk_next(PyObject *op) {
    TreeWalkObject *it = as_walk(op);
    if (!it->cursor) return nullptr;
    if (it->running) return raise_exc(PyExc_ValueError, "walk() iterator already executing");
    it->running = true;
    PyObject *tag, *path = nullptr, *pair = nullptr;
    if (it->cursor->next(tag) > 0 && (path = it->cursor->path())) pair = walk_pair(it, path, Py_NewRef(tag));
    it->running = false;
    if (!pair) walk_finish(it);  // the end, or an error: the walk is over either way
    return pair;
}

int TreeWalk_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_walk(op)->item);
    return as_walk(op)->cursor ? as_walk(op)->cursor->traverse(visit, arg) : 0;
}

int TreeWalk_clear(PyObject *op) {
    walk_finish(as_walk(op));
    return 0;
}

void TreeWalk_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    walk_finish(as_walk(op));
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyType_Slot TreeWalk_slots[] = {
    {Py_tp_dealloc, fn_ptr(TreeWalk_dealloc)}, {Py_tp_traverse, fn_ptr(TreeWalk_traverse)},
    {Py_tp_clear, fn_ptr(TreeWalk_clear)},     {Py_tp_iter, fn_ptr(PyObject_SelfIter)},
    {Py_tp_iternext, fn_ptr(TreeWalk_next)},   {0, nullptr},
};

// clang-format off
PyType_Spec TreeWalk_spec = {
    "quorin_nbt._treewalk.TreeWalk", sizeof(TreeWalkObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, TreeWalk_slots,
};
// clang-format on

PyObject *walk(PyObject *, PyObject *tag) {
    PyObject *root = root_of(tag, "walk");
    if (!root) return nullptr;
    Ref it = Ref::steal(TreeWalk_Type->tp_alloc(TreeWalk_Type, 0));
    if (!it) return nullptr;
    as_walk(it.get())->cursor = new (std::nothrow) Cursor(root);
    if (!as_walk(it.get())->cursor) return PyErr_NoMemory();
    return it.release();
}

// ---------------------------------------------------------------------------
// find_all

// What a predicate given as classes matches: instances of the classes or their
// subclasses, found through the classes' MROs with no Python call (registered virtual
// subclasses of an ABC are not asked for).
class ClassMatch {
public:
    // 1 when `predicate` is a class or a non-empty tuple of classes (then kept), 0 when
    // it is anything else (a callable), -1 with TypeError for a tuple holding a non-class.
    int set(PyObject *predicate) {
        if (PyType_Check(predicate)) {
            m_classes.push_back(reinterpret_cast<PyTypeObject *>(predicate));
            return 1;
        }
        if (!PyTuple_Check(predicate)) return 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(predicate); ++i) {
            PyObject *c = PyTuple_GET_ITEM(predicate, i);
            if (!PyType_Check(c)) {
                PyErr_Format(PyExc_TypeError, "find_all() predicate tuple must hold classes only, not %.200s",
                             Py_TYPE(c)->tp_name);
                return -1;
            }
            m_classes.push_back(reinterpret_cast<PyTypeObject *>(c));
        }
        return 1;
    }

    QNBT_INLINE bool matches(PyObject *tag) const {
        for (PyTypeObject *c : m_classes)
            if (PyObject_TypeCheck(tag, c)) return true;
        return false;
    }

private:
    std::vector<PyTypeObject *> m_classes;  // borrowed from the predicate, held by the caller
};

PyObject *find_all(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) return raise_nargs("find_all", 2, nargs);
    PyObject *root = root_of(args[0], "find_all");
    if (!root) return nullptr;
    Ref predicate = Ref::borrow(args[1]);
    ClassMatch classes;
    const int by_class = classes.set(predicate.get());
    if (by_class < 0) return nullptr;
    if (!by_class && !PyCallable_Check(predicate.get()))
        return raise_arg_type("predicate", "a class, a tuple of classes or a callable", predicate.get());
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return nullptr;
    Cursor cursor(root);
    PyObject *tag;
    int r;
    while ((r = cursor.next(tag)) > 0) {
        int hit;
        if (by_class) {
            hit = classes.matches(tag);
        } else {
            Ref keep = Ref::borrow(tag);
            Ref result = Ref::steal(PyObject_CallOneArg(predicate.get(), tag));
            if (!result || (hit = PyObject_IsTrue(result.get())) < 0) return nullptr;
        }
        if (!hit) continue;
        Ref path = Ref::steal(cursor.path());
        Ref pair = path ? Ref::steal(PyTuple_Pack(2, path.get(), tag)) : Ref();
        if (!pair || PyList_Append(found.get(), pair.get()) < 0) return nullptr;
    }
    return r < 0 ? nullptr : found.release();
}

// ---------------------------------------------------------------------------
// diff

// Whether two arrays of one array tag id hold the same elements. 1, 0, or -1.
int arrays_equal(PyObject *a, PyObject *b) {
    PyArrayObject *x = reinterpret_cast<PyArrayObject *>(a), *y = reinterpret_cast<PyArrayObject *>(b);
    if (PyArray_Check(a) && PyArray_Check(b) && PyArray_NDIM(x) == 1 && PyArray_NDIM(y) == 1 &&
        PyArray_TYPE(x) == PyArray_TYPE(y) && PyArray_ISCARRAY_RO(x) && PyArray_ISCARRAY_RO(y) &&
        PyArray_ISNOTSWAPPED(x) && PyArray_ISNOTSWAPPED(y)) {
        if (PyArray_DIM(x, 0) != PyArray_DIM(y, 0)) return 0;
        return PyArray_NBYTES(x) == 0 ||
               std::memcmp(PyArray_DATA(x), PyArray_DATA(y), static_cast<size_t>(PyArray_NBYTES(x))) == 0;
    }
    // Off the layout every path keeps: numpy decides.
    Ref same = Ref::steal(PyObject_CallFunctionObjArgs(numpy_array_equal, a, b, nullptr));
    return same ? PyObject_IsTrue(same.get()) : -1;
}

// Whether two array tags of tag id `id` hold the same elements: in place when both still
// hold theirs (in their class's element type), else through their arrays. 1, 0, or -1.
int array_tags_equal(PyObject *a, PyObject *b, int id) {
    const char *x = held_elements(a), *y = held_elements(b);
    if (x && y) {
        const Py_ssize_t n = as<ArrayTagObject>(a)->held_count;
        const size_t width = id == kIdByteArray ? 1 : id == kIdIntArray ? 4 : 8;
        return n == as<ArrayTagObject>(b)->held_count &&
               (n == 0 || std::memcmp(x, y, static_cast<size_t>(n) * width) == 0);
    }
    Ref p = Ref::steal(arrays.np_array_of(a));
    if (!p) return -1;
    Ref q = Ref::steal(arrays.np_array_of(b));
    if (!q) return -1;
    return arrays_equal(p.get(), q.get());
}

template <class Obj> bool same_value(PyObject *a, PyObject *b) { return as<Obj>(a)->value == as<Obj>(b)->value; }

// Floats compare by their bits: a NaN equals a NaN of the same pattern, and 0.0 differs
// from -0.0, as the files do.
template <class Obj> bool same_bits(PyObject *a, PyObject *b) {
    return std::memcmp(&as<Obj>(a)->value, &as<Obj>(b)->value, sizeof as<Obj>(a)->value) == 0;
}

// Whether two leaves of tag id `id` hold the same value. 1, 0, or -1.
int leaves_equal(PyObject *a, PyObject *b, int id) {
    switch (id) {
    case kIdByte: return same_value<ByteTagObject>(a, b);
    case kIdShort: return same_value<ShortTagObject>(a, b);
    case kIdInt: return same_value<IntTagObject32>(a, b);
    case kIdLong: return same_value<LongTagObject>(a, b);
    case kIdFloat: return same_bits<FloatTagObject>(a, b);
    case kIdDouble: return same_bits<DoubleTagObject>(a, b);
    case kIdString:
        return PyObject_RichCompareBool(as<StringTagObject>(a)->value, as<StringTagObject>(b)->value, Py_EQ);
    default: return array_tags_equal(a, b, id);
    }
}

// One open pair of containers of one type: where the diff is in them.
struct PairFrame {
    Ref a, b;  // the two containers
    Ref a_items, b_items;
    Ref step;          // the key of the pair last taken, or its index once a path needed it
    Py_ssize_t index;  // list: the index of the pair last taken (-1 before the first)
    Py_ssize_t pos;    // compound: the PyDict_Next position, in a's entries, then in b's
    Py_ssize_t a_size, b_size;
    bool is_list;
    bool in_b;     // compound: past a's entries, taking the keys only b has
    bool tracked;  // entered in the cycle check's set

    // As Frame::step_of_child. Borrowed, or null.
    PyObject *step_of_child() {
        if (!step) step = Ref::steal(PyLong_FromSsize_t(index));
        return step.get();
    }
};

class Differ {
public:
    Ref found = Ref::steal(PyList_New(0));

    // Compares the two trees. 0, or -1.
    int run(PyObject *a, PyObject *b) {
        if (!found || compare(a, b) < 0) return -1;
        while (!m_frames.empty()) {
            const int r = m_frames.back().is_list ? step_list() : step_compound();
            if (r < 0) return -1;
            if (r == 0) pop();
        }
        return 0;
    }

    // Appends a Difference at the path of the pair being compared (every open frame's
    // step). `old` and `new_` are borrowed, null for None.
    int record(PyObject *kind, PyObject *old, PyObject *new_) {
        Ref path = Ref::steal(path_through(m_frames, m_frames.size()));
        if (!path) return -1;
        Ref d = Ref::steal(new_tuple_of(Difference_Type, 4));
        if (!d) return -1;
        PyTuple_SET_ITEM(d.get(), 0, Py_NewRef(kind));
        PyTuple_SET_ITEM(d.get(), 1, path.release());
        PyTuple_SET_ITEM(d.get(), 2, Py_NewRef(old ? old : Py_None));
        PyTuple_SET_ITEM(d.get(), 3, Py_NewRef(new_ ? new_ : Py_None));
        return PyList_Append(found.get(), d.get());
    }

private:
    std::vector<PairFrame> m_frames;
    std::unordered_set<PyObject *> m_open;  // a's containers open past kMaxDepth levels

    // Compares the pair at the current path: records a change of type or value, opens a
    // pair of containers of one type. 0, or -1.
    int compare(PyObject *a, PyObject *b) {
        if (a == b) return 0;  // one tag, or one subtree: nothing to see
        const int id = tag_id_of(a);
        if (id != tag_id_of(b)) return record(str_changed, a, b);
        if (id == 0) {  // neither is a tag (only put there by hand): as == says
            Ref keep_a = Ref::borrow(a), keep_b = Ref::borrow(b);
            const int same = PyObject_RichCompareBool(a, b, Py_EQ);
            return same < 0 ? -1 : same ? 0 : record(str_changed, a, b);
        }
        if (id == kIdList || id == kIdCompound) {
            PyObject *a_items = children_of(a, id), *b_items = children_of(b, id);
            if (!a_items || !b_items) return a_items == b_items ? 0 : record(str_changed, a, b);
            // Lists of two element types are one change, unless one is empty: then what
            // differs is the elements, added or removed one by one.
            if (id == kIdList && as<ListTagObject>(a)->element_tag_id != as<ListTagObject>(b)->element_tag_id &&
                (PyList_GET_SIZE(a_items) == 0) == (PyList_GET_SIZE(b_items) == 0))
                return record(str_changed, a, b);
            return push(a, b, a_items, b_items, id == kIdList);
        }
        const int same = leaves_equal(a, b, id);
        return same < 0 ? -1 : same ? 0 : record(str_changed, a, b);
    }

    int push(PyObject *a, PyObject *b, PyObject *a_items, PyObject *b_items, bool is_list) {
        const bool tracked = m_frames.size() >= kMaxDepth;
        const Py_ssize_t a_size = is_list ? PyList_GET_SIZE(a_items) : PyDict_GET_SIZE(a_items);
        const Py_ssize_t b_size = is_list ? PyList_GET_SIZE(b_items) : PyDict_GET_SIZE(b_items);
        try {
            if (QNBT_UNLIKELY(tracked) && !m_open.insert(a).second) return raise_cycle(), -1;
            m_frames.push_back(PairFrame{Ref::borrow(a), Ref::borrow(b), Ref::borrow(a_items),
                                         Ref::borrow(b_items), Ref(), -1, 0, a_size, b_size, is_list, false,
                                         tracked});
        } catch (const std::bad_alloc &) {
            if (tracked) m_open.erase(a);
            return PyErr_NoMemory(), -1;
        }
        return 0;
    }

    void pop() {
        if (m_frames.back().tracked) m_open.erase(m_frames.back().a.get());
        m_frames.pop_back();
    }

    // Checks that neither container changed size. 0, or -1 with RuntimeError.
    static int check_sizes(const PairFrame &f) {
        const bool same =
            f.is_list
                ? PyList_GET_SIZE(f.a_items.get()) == f.a_size && PyList_GET_SIZE(f.b_items.get()) == f.b_size
                : PyDict_GET_SIZE(f.a_items.get()) == f.a_size && PyDict_GET_SIZE(f.b_items.get()) == f.b_size;
        return same ? 0 : (raise_changed_size(f.is_list), -1);
    }

    // Lists: the pairs index by index, then the elements past the shorter one's end.
    // 1 for a step taken, 0 at the end, or -1.
    int step_list() {
        PairFrame &f = m_frames.back();
        if (check_sizes(f) < 0) return -1;
        const Py_ssize_t i = ++f.index;
        f.step.reset();
        if (i < f.a_size && i < f.b_size) {
            Ref a = Ref::borrow(PyList_GET_ITEM(f.a_items.get(), i));
            Ref b = Ref::borrow(PyList_GET_ITEM(f.b_items.get(), i));
            return compare(a.get(), b.get()) < 0 ? -1 : 1;
        }
        if (i < f.a_size) return record(str_removed, PyList_GET_ITEM(f.a_items.get(), i), nullptr) < 0 ? -1 : 1;
        if (i < f.b_size) return record(str_added, nullptr, PyList_GET_ITEM(f.b_items.get(), i)) < 0 ? -1 : 1;
        return 0;
    }

    // Compounds: a's keys in a's order (removed, or the pair compared), then the keys only
    // b has in b's order (added). 1 for a step taken, 0 at the end, or -1.
    int step_compound() {
        PairFrame &f = m_frames.back();
        if (check_sizes(f) < 0) return -1;
        PyObject *k, *v;
        if (!f.in_b) {
            if (PyDict_Next(f.a_items.get(), &f.pos, &k, &v)) {
                f.step = Ref::borrow(k);
                Ref a = Ref::borrow(v), b_items = Ref::borrow(f.b_items.get());
                Ref b = Ref::borrow(PyDict_GetItemWithError(b_items.get(), k));
                if (!b) return PyErr_Occurred() ? -1 : record(str_removed, a.get(), nullptr) < 0 ? -1 : 1;
                return compare(a.get(), b.get()) < 0 ? -1 : 1;
            }
            f.in_b = true;
            f.pos = 0;
        }
        while (PyDict_Next(f.b_items.get(), &f.pos, &k, &v)) {
            Ref key = Ref::borrow(k), b = Ref::borrow(v), a_items = Ref::borrow(f.a_items.get());
            const int in_a = PyDict_Contains(a_items.get(), key.get());
            if (in_a < 0) return -1;
            if (in_a) {
                if (check_sizes(m_frames.back()) < 0) return -1;  // hashing a key may run code
                continue;
            }
            PairFrame &g = m_frames.back();
            g.step = std::move(key);
            return record(str_added, nullptr, b.get()) < 0 ? -1 : 1;
        }
        return 0;
    }
};

// The root name of a NamedTag as what a "renamed" Difference holds: a StringTag, or
// None (borrowed) for a root without a name. New reference, or null.
PyObject *name_tag(PyObject *named) {
    PyObject *name = as<NamedTagObject>(named)->name;
    return name == Py_None ? Py_NewRef(Py_None) : strings.make_string_tag(name);
}

PyObject *diff(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) return raise_nargs("diff", 2, nargs);
    PyObject *a = root_of(args[0], "diff"), *b = a ? root_of(args[1], "diff") : nullptr;
    if (!b) return nullptr;
    Ref keep_a = Ref::borrow(a), keep_b = Ref::borrow(b);
    GcPause pause;  // the records are new containers, and nothing here frees any
    Differ differ;
    if (PyObject_TypeCheck(args[0], pairtags.NamedTag_Type) &&
        PyObject_TypeCheck(args[1], pairtags.NamedTag_Type)) {
        PyObject *name_a = as<NamedTagObject>(args[0])->name, *name_b = as<NamedTagObject>(args[1])->name;
        const int same = PyObject_RichCompareBool(name_a, name_b, Py_EQ);
        if (same < 0) return nullptr;
        if (!same) {
            Ref old = Ref::steal(name_tag(args[0]));
            Ref new_ = old ? Ref::steal(name_tag(args[1])) : Ref();
            if (!new_ || differ.record(str_renamed, old.get(), new_.get()) < 0) return nullptr;
        }
    }
    if (differ.run(a, b) < 0) return nullptr;
    return differ.found.release();
}

// ---------------------------------------------------------------------------
// Module

PyDoc_STRVAR(walk_doc,
             "walk($module, tag, /)\n--\n\n"
             "Every tag of the tree as (path, tag) pairs, in document order: the root first with\n"
             "Path(), then each container's children (a compound's in insertion order, a list's\n"
             "by index) right after it. A NamedTag is walked from its tag. Changing the size of a\n"
             "compound or list while it is walked raises RuntimeError; a tree that holds itself,\n"
             "ValueError.");
PyDoc_STRVAR(find_all_doc,
             "find_all($module, tag, predicate, /)\n--\n\n"
             "The (path, tag) pairs of the tree, in document order, whose tag the predicate picks.\n"
             "A class or a tuple of classes picks instances of those classes and their subclasses\n"
             "with no Python call per tag; any other callable is called with each tag, and its\n"
             "exceptions propagate.");
PyDoc_STRVAR(diff_doc,
             "diff($module, a, b, /)\n--\n\n"
             "The differences between two trees, as Difference records in document order.\n"
             "Compounds compare key by key (a's keys in a's order, then the keys only b has),\n"
             "lists index by index (lists of two element types are one change unless one is\n"
             "empty); a tag of another type or value is one 'changed' record. Floats compare by\n"
             "their bits. Two NamedTags' names are compared too ('renamed'). A tree that holds\n"
             "itself raises ValueError.");

PyMethodDef treewalk_methods[] = {
    {"walk", walk, METH_O, walk_doc},
    {"find_all", meth(find_all), METH_FASTCALL, find_all_doc},
    {"diff", meth(diff), METH_FASTCALL, diff_doc},
    {},
};

// Imports module.name, a tuple subclass whose instances this module allocates itself:
// its instances must have the tuple layout and no __dict__ or weak references.
int import_tuple_class(const char *module, const char *name, PyTypeObject *&out) {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    if (!m || import_type(m.get(), name, 0, out) < 0) return -1;
    if (!PyType_IsSubtype(out, &PyTuple_Type) || out->tp_basicsize != PyTuple_Type.tp_basicsize ||
        out->tp_itemsize != PyTuple_Type.tp_itemsize || out->tp_dictoffset != 0 || out->tp_weaklistoffset != 0 ||
        PyType_HasFeature(out, Py_TPFLAGS_MANAGED_DICT)) {
        PyErr_Format(PyExc_ImportError, "%s.%s is not a tuple subclass with __slots__ = ()", module, name);
        return -1;
    }
    return 0;
}

int treewalk_exec(PyObject *module) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    if (values.bind() < 0 || ints.bind() < 0 || floats.bind() < 0 || strings.bind() < 0 || arrays.bind() < 0 ||
        lists.bind() < 0 || compounds.bind() < 0 || pairtags.bind() < 0)
        return -1;
    fill_native_classes(class_of_id, ints, floats, arrays, strings, lists, compounds);
    if (import_tuple_class("quorin_nbt._path", "Path", Path_Type) < 0 ||
        import_tuple_class("quorin_nbt._difference", "Difference", Difference_Type) < 0)
        return -1;
    if (!empty_path) {
        if (!(empty_path = new_tuple_of(Path_Type, 0))) return -1;
        PyObject_GC_UnTrack(empty_path);  // as every path of atomic steps
    }
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    Py_XSETREF(numpy_array_equal, PyObject_GetAttrString(numpy.get(), "array_equal"));
    if (!numpy_array_equal) return -1;
    if (intern(str_added, "added") < 0 || intern(str_removed, "removed") < 0 ||
        intern(str_changed, "changed") < 0 || intern(str_renamed, "renamed") < 0)
        return -1;
    TreeWalk_Type = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &TreeWalk_spec, nullptr));
    return TreeWalk_Type ? 0 : -1;
}

PyModuleDef_Slot treewalk_slots[] = {QNBT_MODULE_SLOTS(treewalk_exec)};

// clang-format off
PyModuleDef treewalk_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._treewalk",
    "Walks over tag trees in document order: walk, find_all and diff.", 0,
    treewalk_methods, treewalk_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__treewalk() { return PyModuleDef_Init(&qnbt::treewalk_module); }
