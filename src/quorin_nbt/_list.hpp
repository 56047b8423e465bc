// _list: CyListTag, the native list tag, and ListTag(CyListTag, MutableSequence).
#pragma once
#include "_value.hpp"

namespace qnbt {

struct ListTagObject {
    TagObject base;         // PyObject_HEAD + vtab; must stay the first member
    PyObject *items;        // owned list of tags, all instances of the class of element_tag_id;
                            // set by every allocation path, never null afterwards
    int8_t element_tag_id;  // 1..12, or 0 only while the list is empty and has no element type
};

// Reads a list payload (element id byte, int32 count, the elements) in the given byte
// order, decoding strings with `decoder` (borrowed). New ListTag reference, or null
// with an exception set (NBTLoadError for malformed input). Advances past the payload.
inline constexpr char kReadListTagSig[] = "PyObject *(BufferContextObject *, int, PyObject *)";
using ReadListTagFn = PyObject *(BufferContextObject *, int, PyObject *);

// make_list_steal(items, tag_id): a new ListTag holding `items` (a list of tags, consumed
// even on failure; null passes an earlier failure through), checked as
// CyListTag.create(items, tag_id) checks them; tag_id 0 takes the element type from the
// first element. New reference, or null with TypeError / ValueError.
inline constexpr char kMakeListStealSig[] = "PyObject *(PyObject *, int)";
using MakeListStealFn = PyObject *(PyObject *items_steal, int tag_id);

// append_snbt (kAppendSnbtSig) and append_pretty_snbt (kAppendPrettySnbtSig): the SNBT
// texts of an exact CyListTag or ListTag.

// Everything a module binds from _list.
struct ListApi {
    PyTypeObject *CyListTag_Type = nullptr;
    PyTypeObject *ListTag_Type = nullptr;  // a Python-level subclass: its size is not fixed
    const TagVTable *CyListTag_vtable = nullptr;
    ReadListTagFn *read_list_tag = nullptr;
    AppendSnbtFn *append_snbt = nullptr;
    AppendPrettySnbtFn *append_pretty_snbt = nullptr;
    MakeListStealFn *make_list_steal = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_list"));
        if (!m) return -1;
        PyObject *l = m.get();
        if (import_type(l, "CyListTag", sizeof(ListTagObject), CyListTag_Type) < 0 ||
            import_type(l, "ListTag", 0, ListTag_Type) < 0 ||
            bind_value(l, "CyListTag_vtable", kTagVTableSig, CyListTag_vtable) < 0 ||
            qnbt::bind(l, "read_list_tag", kReadListTagSig, read_list_tag) < 0 ||
            qnbt::bind(l, "append_snbt", kAppendSnbtSig, append_snbt) < 0 ||
            qnbt::bind(l, "append_pretty_snbt", kAppendPrettySnbtSig, append_pretty_snbt) < 0 ||
            qnbt::bind(l, "make_list_steal", kMakeListStealSig, make_list_steal) < 0)
            return -1;
        if (!PyType_IsSubtype(ListTag_Type, CyListTag_Type)) {
            PyErr_SetString(PyExc_ImportError, "quorin_nbt._list.ListTag is not a CyListTag subclass");
            return -1;
        }
        return 0;
    }
};

}  // namespace qnbt
