// _value: the tag base classes and the native method table every tag carries.
#pragma once
#include "_const.hpp"
#include "_textwriter.hpp"
#include "_util.hpp"

namespace qnbt {

// Native method table, in fixed slot order. A subclass's table struct begins with
// its base's and appends its own slots.
struct TagVTable {
    // 0: to_snbt(indent, indent_chr); either may be null for None. Honours a Python
    //    override of to_snbt. New str reference, or null.
    PyObject *(*to_snbt)(PyObject *self, PyObject *indent, PyObject *indent_chr);
    // 1: compact SNBT. New str reference, or null.
    PyObject *(*_to_snbt)(PyObject *self);
    // 2: indented SNBT with `unit` (a str) repeated per level, at nesting `depth`;
    //    starts with unit*depth only when leading_indent. New str reference, or null.
    PyObject *(*_pretty_to_snbt)(PyObject *self, PyObject *unit, int depth, int leading_indent);
    // 3: appends id byte, name (a str) and payload. 0, or -1 with an exception set.
    int (*write_tag)(PyObject *self, OutBuffer *out, PyObject *name, int little_endian, PyObject *encoder);
    // 4: appends the payload alone. 0, or -1 with an exception set.
    int (*write_payload)(PyObject *self, OutBuffer *out, int little_endian, PyObject *encoder);
    // The identifier write_tag emits: 1..12 for concrete tags, -1 for abstract classes
    // (then write_tag reads the class attribute tag_id instead).
    int8_t tag_id;
};

// Every tag (and NamedTag) starts with this header.
struct TagObject {
    PyObject_HEAD
    const TagVTable *vtab;  // the table of the nearest native class; set by tp_new
};

inline const TagVTable *vtab_of(PyObject *o) noexcept { return reinterpret_cast<TagObject *>(o)->vtab; }

// The package's exact tag classes by tag id (two for list and compound: the native class
// and the one made in Python), each read through where it is stored so that a class made
// late is seen once made, with a memo per class of whether it still keeps a method of the
// package's that Python could override. The printer, the binary writer and the deep copy
// each keep one.
struct ExactClasses {
    PyTypeObject *const *exact[kIdMax + 1][2] = {};
    // A cache written while in use: the version tag of each class last found keeping the
    // method (0: none; CPython never gives a valid tag 0).
    unsigned int seen_version[kIdMax + 1][2] = {};

    void set(int id, PyTypeObject *const *type, PyTypeObject *const *alt = nullptr) noexcept {
        exact[id][0] = type;
        exact[id][1] = alt ? alt : type;
    }

    // Class k (0 or 1) of tag id `id`; null while not set or not made.
    PyTypeObject *type(int id, int k) const noexcept { return exact[id][k] ? *exact[id][k] : nullptr; }

    // The tag id of `tag` (a tag) when its class is exactly one of the package's, else 0;
    // `k` receives which of the id's two classes it is. Every id must be set.
    QNBT_INLINE int exact_id(PyObject *tag, int &k) const noexcept {
        int id = vtab_of(tag)->tag_id;
        if (static_cast<unsigned>(id - 1) >= static_cast<unsigned>(kIdMax)) return 0;
        PyTypeObject *t = Py_TYPE(tag);
        k = t == *exact[id][0] ? 0 : 1;
        return k == 0 || t == *exact[id][1] ? id : 0;
    }
    QNBT_INLINE int exact_id(PyObject *tag) const noexcept {
        int k;
        return exact_id(tag, k);
    }

    // True when `t`, class k of tag id `id`, keeps the method, as `keeps(t)` (a bool; sets
    // no exception) decides. A class found keeping it is remembered by its version tag,
    // which CPython changes whenever the class or one of its bases is modified, so a class
    // patched at run time is asked again.
    template <class Keeps> QNBT_INLINE bool keeps_method(PyTypeObject *t, int id, int k, Keeps &&keeps) {
        unsigned int &seen = seen_version[id][k];
        if (QNBT_LIKELY(PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == seen))
            return true;
        if (!keeps(t)) return false;
        if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) seen = t->tp_version_tag;
        return true;
    }
};

// tag.to_snbt(indent, indent_chr, syntax="1.21.5") through the Python method (so an
// override is called). New reference, or null.
inline PyObject *call_to_snbt_current(PyObject *tag, PyObject *str_to_snbt, PyObject *indent,
                                      PyObject *indent_chr) {
    static PyObject *kwnames = nullptr, *current = nullptr;  // kept for the process
    if (!kwnames && !(kwnames = Py_BuildValue("(s)", "syntax"))) return nullptr;
    if (!current && !(current = PyUnicode_InternFromString("1.21.5"))) return nullptr;
    PyObject *args[] = {tag, indent, indent_chr, current};
    return PyObject_VectorcallMethod(str_to_snbt, args, 3, kwnames);
}

// How the containers print their children: a child whose class is exactly one of the
// package's tag classes is appended by that class's module straight into the parent's
// writer; any other child (a Python subclass, or a class whose to_snbt is overridden
// from Python) goes through its table slots, exactly as a separate call would.
struct SnbtChildren : ExactClasses {
    // Per tag id 1..12: the entries of the module of the package's class.
    AppendSnbtFn *append[kIdMax + 1] = {};
    AppendPrettySnbtFn *append_pretty[kIdMax + 1] = {};
    PyObject *str_to_snbt = nullptr;      // "to_snbt", interned
    PyObject *to_snbt_builtin = nullptr;  // AbstractBase.to_snbt, to detect Python overrides

    void set(int id, PyTypeObject *const *type, PyTypeObject *const *alt, AppendSnbtFn *fn,
             AppendPrettySnbtFn *pretty = nullptr) noexcept {
        ExactClasses::set(id, type, alt);
        append[id] = fn;
        append_pretty[id] = pretty;
    }

    // True when the class of `child` (class k of tag id `id`) does not override to_snbt.
    QNBT_INLINE bool keeps_to_snbt(PyObject *child, int id, int k) {
        return keeps_method(Py_TYPE(child), id, k, [&](PyTypeObject *) {
            return !has_python_override(child, str_to_snbt, to_snbt_builtin);
        });
    }

    // Appends child.to_snbt() (the compact text; slot 0, so an override is honoured).
    int append_compact(PyObject *child, TextWriter &w) {
        int k;
        int id = exact_id(child, k);
        if (QNBT_LIKELY(id) && keeps_to_snbt(child, id, k)) return append[id](child, &w);
        if (w.current_syntax()) return append_current(child, w);
        w.note_python_call();
        Ref text = Ref::steal(vtab_of(child)->to_snbt(child, nullptr, nullptr));
        return text ? w.write_str(text.get()) : -1;
    }

    // Appends child._pretty_to_snbt(unit, depth, false) (slot 2, which Python cannot
    // override; a leaf's is its compact text).
    int append_indented(PyObject *child, TextWriter &w, PyObject *unit, int depth) {
        int id = exact_id(child);
        if (!id && w.current_syntax()) id = native_id(child);
        if (QNBT_LIKELY(id)) {
            if (append_pretty[id]) return append_pretty[id](child, &w, unit, depth);
            return append[id](child, &w);
        }
        w.note_python_call();
        Ref text = Ref::steal(vtab_of(child)->_pretty_to_snbt(child, unit, depth, 0));
        return text ? w.write_str(text.get()) : -1;
    }

private:
    // The tag id of the nearest native class of `child`, or 0 for an abstract one.
    static int native_id(PyObject *child) noexcept {
        const int id = vtab_of(child)->tag_id;
        return id >= 1 && id <= kIdMax ? id : 0;
    }

    // A child of another class in the 1.21.5 syntax: its Python to_snbt, called with
    // syntax="1.21.5", when it overrides the package's; else its native class's printer.
    int append_current(PyObject *child, TextWriter &w) {
        const int id = native_id(child);
        if (id && !has_python_override(child, str_to_snbt, to_snbt_builtin)) return append[id](child, &w);
        w.note_python_call();
        Ref text = Ref::steal(call_to_snbt_current(child, str_to_snbt, Py_None, Py_None));
        if (text && !PyUnicode_Check(text.get())) return raise_expected("str", text.get()), -1;
        return text ? w.write_str(text.get()) : -1;
    }
};

// Exported vtables of the four base classes (pointers to const TagVTable).
inline constexpr char kTagVTableSig[] = "TagVTable";

// Builds the indentation unit from to_snbt's arguments: indent an int gives
// (indent_chr or " ") * indent, indent a str is the unit itself. New reference or null.
inline constexpr char kIndentUnitSig[] = "PyObject *(PyObject *, PyObject *)";
using IndentUnitFn = PyObject *(PyObject *indent, PyObject *indent_chr);

// Default leaf _pretty_to_snbt: the lead (when leading_indent) + _to_snbt.
inline constexpr char kLeafPrettySig[] = "PyObject *(PyObject *, PyObject *, int, int)";
using LeafPrettyFn = PyObject *(PyObject *self, PyObject *unit, int depth, int leading_indent);

// unit * count as a new str (empty for count <= 0). New reference or null.
inline PyObject *repeat_unit(PyObject *unit, Py_ssize_t count) {
    if (count <= 0) return PyUnicode_New(0, 0);
    return PySequence_Repeat(unit, count);
}

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
#define QNBT_VALUE_API(CLASS, ENTRY)                                 \
    CLASS(AbstractBase, sizeof(TagObject))                           \
    CLASS(AbstractBaseTag, sizeof(TagObject))                        \
    CLASS(AbstractBaseImmutableTag, sizeof(TagObject))               \
    CLASS(AbstractBaseMutableTag, sizeof(TagObject))                 \
    ENTRY(AbstractBase_vtable, TagVTable, kTagVTableSig)             \
    ENTRY(AbstractBaseTag_vtable, TagVTable, kTagVTableSig)          \
    ENTRY(AbstractBaseImmutableTag_vtable, TagVTable, kTagVTableSig) \
    ENTRY(AbstractBaseMutableTag_vtable, TagVTable, kTagVTableSig)   \
    ENTRY(indent_unit, IndentUnitFn, kIndentUnitSig)                 \
    ENTRY(leaf_pretty_to_snbt, LeafPrettyFn, kLeafPrettySig)

struct ValueApi {
    QNBT_API_MEMBERS(QNBT_VALUE_API)
    int bind() { return bind_api(*this, "_value"); }
};

// TypeError for an object found where a tag must be (a container's child, a record's tag):
// "Cannot convert int to quorin_nbt._value.AbstractBaseTag".
QNBT_COLD inline PyObject *raise_not_a_tag(const ValueApi &v, PyObject *got) {
    return raise_cannot_convert(got, v.AbstractBaseTag_Type->tp_name);
}
// TypeError for a value given to be stored that is not a tag (an item set or added, a
// record's value): "Argument 'value' has incorrect type (expected ...AbstractBaseTag, got int)".
QNBT_COLD inline PyObject *raise_value_not_a_tag(const ValueApi &v, PyObject *got) {
    return raise_arg_type("value", v.AbstractBaseTag_Type->tp_name, got);
}

// The shared py_data docstring.
#define QNBT_PY_DATA_DOC                                                                         \
    "A python representation of the class. Note that the return type is undefined and may "      \
    "change in the future.\n"                                                                    \
    "You would be better off using the py_{type} or np_array properties if you require a fixed " \
    "type.\n"                                                                                    \
    "This is here for convenience to get a python representation under the same property name."

// find() and find_one() of the container tags: the paths are Python (quorin_nbt._path),
// so both forward to its _find and _find_one, looked up on the first call. Each
// container module keeps one in its file state.
struct PathMethods {
    PyObject *find = nullptr;      // _path._find, once looked up
    PyObject *find_one = nullptr;  // _path._find_one
    PyObject *call(bool one, PyObject *self, PyObject *path) {
        PyObject *&fn = one ? find_one : find;
        if (!fn) {
            Ref module = Ref::steal(import_sibling("_path"));
            if (!module || !(fn = PyObject_GetAttrString(module.get(), one ? "_find_one" : "_find")))
                return nullptr;
        }
        PyObject *args[] = {self, path};
        return PyObject_Vectorcall(fn, args, 2, nullptr);
    }
};

#define QNBT_FIND_DOC                                                              \
    "find($self, path, /)\n--\n\n"                                                 \
    "Every tag the path reaches from this one, in document order ([] when none): " \
    "Path(path).get(self). path is a Path or its text, such as 'Items[{Slot:3b}].id'."
#define QNBT_FIND_ONE_DOC                                                                \
    "find_one($self, path, /)\n--\n\n"                                                   \
    "The one tag the path reaches from this one: Path(path).get_one(self). KeyError or " \
    "IndexError naming the step that reaches nothing; ValueError when several match."

// Allocates an instance of `type` (a native tag class or a Python subclass of one)
// without running __init__, and installs the native table. New reference or null.
inline PyObject *tag_alloc(PyTypeObject *type, const TagVTable *vtab) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self) reinterpret_cast<TagObject *>(self)->vtab = vtab;
    return self;
}

// tag_alloc for a reader making an instance of a package class that the cyclic GC does
// not track (the scalar, string and array tags): the same object without the generic
// allocator's size arithmetic and zeroing, so the caller sets every field after the
// table before the object can be released. Any other class takes tag_alloc.
inline PyObject *tag_alloc_untracked(PyTypeObject *type, const TagVTable *vtab) {
    if (type->tp_alloc != PyType_GenericAlloc || PyType_IS_GC(type) || type->tp_itemsize != 0 ||
        type->tp_free != PyObject_Free)
        return tag_alloc(type, vtab);
    PyObject *self = static_cast<PyObject *>(PyObject_Malloc(static_cast<size_t>(type->tp_basicsize)));
    if (!self) return PyErr_NoMemory();
    PyObject_Init(self, type);  // the type (a reference to it for a heap type) and the refcount
    reinterpret_cast<TagObject *>(self)->vtab = vtab;
    return self;
}

// Container tags and the cyclic collector. A list or compound of one of the package's own
// classes (no attributes, a class the module keeps for the process's life) whose children the
// collector does not track can be part of no cycle, as a CPython dict of atomic values cannot:
// the builders leave it untracked. Its own list or dict (`held`), which nothing
// else holds, stays untracked even once the tag is tracked: the tag's traverse then visits the
// children in its place, so the collector meets one object per container, not two. Whatever
// stores a child the collector tracks tracks the tag (track_tag); whatever hands `held` to
// code outside the package tracks both (track_container), and nothing untracks either again.
// Instances of other subclasses stay tracked with their held list or dict: their slots and
// class can close a cycle that no code of ours sees.
//
// The package's Python-level classes (ListTag, CompoundTag) give their instances an attribute
// dict, which CPython keeps for them (as a dict or as inline values) and their class's
// traverse visits before handing over to the native traverse. Only our hooks can put
// anything there: setting or deleting an attribute (tag_setattro) and handing the dict out
// (the classes' own `__dict__` descriptor, attribute_dict_get / attribute_dict_set) track the
// tag first, and no builder untracks a tag that holds attributes (holds_attributes).

// Whether the collector tracks objects of `child`'s class. Tags are never type objects (the
// only ones whose tp_is_gc decides per object), so the class flag is the answer.
QNBT_INLINE bool gc_child(PyObject *child) noexcept { return PyType_IS_GC(Py_TYPE(child)); }

inline void track_tag(PyObject *tag) noexcept {
    if (!PyObject_GC_IsTracked(tag)) PyObject_GC_Track(tag);
}

// tp_setattro of the container tags. Their tp_getattro stays CPython's own: any other
// would end the specialisation of attribute and method lookups on every tag.
inline int tag_setattro(PyObject *tag, PyObject *name, PyObject *value) {
    track_tag(tag);
    return PyObject_GenericSetAttr(tag, name, value);
}

inline constexpr char kAttributeDictDoc[] = "dictionary for instance variables";  // as CPython's own

// The `__dict__` descriptor of ListTag and CompoundTag (vars(), tag.__dict__, pickle's BUILD):
// whoever holds the dict may store anything in it.
inline PyObject *attribute_dict_get(PyObject *tag, void *context) {
    track_tag(tag);
    return PyObject_GenericGetDict(tag, context);
}

// As CPython's own descriptor, deleting `__dict__` leaves the instance an empty one.
inline int attribute_dict_set(PyObject *tag, PyObject *value, void *context) {
    track_tag(tag);
    if (value) return PyObject_GenericSetDict(tag, value, context);
    Ref empty = Ref::steal(PyDict_New());
    return empty ? PyObject_GenericSetDict(tag, empty.get(), context) : -1;
}

inline int stop_at_first_visit(PyObject *child, void *first) {
    *static_cast<PyObject **>(first) = child;
    return 1;
}

inline int count_visit(PyObject *, void *count) {
    ++*static_cast<Py_ssize_t *>(count);
    return 0;
}

// Whether `tag`, of a native container class or of the Python-level class right over it,
// holds attributes (or anything else its class's traverse visits that the native traverse
// does not). The Python class's traverse visits them first, and the native one starts with
// the tag's class: when that is the first visit, an attribute may still hold the class, so
// both traverses' visits are counted. No visit runs code.
inline bool holds_attributes(PyObject *tag) {
    PyTypeObject *type = Py_TYPE(tag);
    if (!type->tp_dictoffset) return false;  // the native class: no attribute dict
    PyObject *first = nullptr;
    type->tp_traverse(tag, stop_at_first_visit, &first);
    if (first != type_obj(type)) return true;
    Py_ssize_t all = 0, native = 0;
    type->tp_traverse(tag, count_visit, &all);
    type->tp_base->tp_traverse(tag, count_visit, &native);
    return all != native;
}

inline void track_container(PyObject *tag, PyObject *held) noexcept {
    if (held && PyObject_IS_GC(held) && !PyObject_GC_IsTracked(held)) PyObject_GC_Track(held);
    track_tag(tag);
}

// For a builder of a tag of the package's own classes, `held` (a list or dict) in place: the
// tag is tracked when some child is a GC object or it holds attributes (Python code that ran
// while it was built may have set some), `held` not while the tag alone holds it.
inline void settle_new_container(PyObject *tag, PyObject *held, bool gc_children) noexcept {
    const bool alone = Py_REFCNT(held) == 1;
    if (alone) PyObject_GC_UnTrack(held);
    if (gc_children || !alone || holds_attributes(tag)) track_tag(tag);
    else PyObject_GC_UnTrack(tag);
}

// Before a tag lets go of `held`: whoever keeps it past the tag (a walk, a caller borrowing
// it) finds it tracked, as the collector must then see it for itself.
inline void release_held(PyObject *held) noexcept {
    if (held && Py_REFCNT(held) > 1 && PyObject_IS_GC(held) && !PyObject_GC_IsTracked(held))
        PyObject_GC_Track(held);
}

// Root deallocation for every tag: subclasses clear their own fields first.
inline void tag_dealloc_root(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

}  // namespace qnbt
