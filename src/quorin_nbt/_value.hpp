// _value: the tag base classes and the native method table every tag carries.
#pragma once
#include "_const.hpp"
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

struct ValueApi {
    PyTypeObject *AbstractBase_Type = nullptr;
    PyTypeObject *AbstractBaseTag_Type = nullptr;
    PyTypeObject *AbstractBaseImmutableTag_Type = nullptr;
    PyTypeObject *AbstractBaseMutableTag_Type = nullptr;
    const TagVTable *AbstractBase_vtable = nullptr;
    const TagVTable *AbstractBaseTag_vtable = nullptr;
    const TagVTable *AbstractBaseImmutableTag_vtable = nullptr;
    const TagVTable *AbstractBaseMutableTag_vtable = nullptr;
    IndentUnitFn *indent_unit = nullptr;
    LeafPrettyFn *leaf_pretty_to_snbt = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_value"));
        if (!m) return -1;
        PyObject *v = m.get();
        if (import_type(v, "AbstractBase", sizeof(TagObject), AbstractBase_Type) < 0 ||
            import_type(v, "AbstractBaseTag", sizeof(TagObject), AbstractBaseTag_Type) < 0 ||
            import_type(v, "AbstractBaseImmutableTag", sizeof(TagObject), AbstractBaseImmutableTag_Type) < 0 ||
            import_type(v, "AbstractBaseMutableTag", sizeof(TagObject), AbstractBaseMutableTag_Type) < 0 ||
            bind_value(v, "AbstractBase_vtable", kTagVTableSig, AbstractBase_vtable) < 0 ||
            bind_value(v, "AbstractBaseTag_vtable", kTagVTableSig, AbstractBaseTag_vtable) < 0 ||
            bind_value(v, "AbstractBaseImmutableTag_vtable", kTagVTableSig, AbstractBaseImmutableTag_vtable) < 0 ||
            bind_value(v, "AbstractBaseMutableTag_vtable", kTagVTableSig, AbstractBaseMutableTag_vtable) < 0 ||
            qnbt::bind(v, "indent_unit", kIndentUnitSig, indent_unit) < 0 ||
            qnbt::bind(v, "leaf_pretty_to_snbt", kLeafPrettySig, leaf_pretty_to_snbt) < 0)
            return -1;
        return 0;
    }
};

// The shared py_data docstring.
#define QNBT_PY_DATA_DOC                                                                        \
    "A python representation of the class. Note that the return type is undefined and may "     \
    "change in the future.\n"                                                                   \
    "You would be better off using the py_{type} or np_array properties if you require a fixed " \
    "type.\n"                                                                                   \
    "This is here for convenience to get a python representation under the same property name."

// Allocates an instance of `type` (a native tag class or a Python subclass of one)
// without running __init__, and installs the native table. New reference or null.
inline PyObject *tag_alloc(PyTypeObject *type, const TagVTable *vtab) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self) reinterpret_cast<TagObject *>(self)->vtab = vtab;
    return self;
}

// Root deallocation for every tag: subclasses clear their own fields first.
inline void tag_dealloc_root(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

}  // namespace qnbt
