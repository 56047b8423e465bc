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

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
// ListTag is a Python-level subclass: its size is not fixed.
#define QNBT_LIST_API(CLASS, ENTRY)                                     \
    CLASS(CyListTag, sizeof(ListTagObject))                             \
    CLASS(ListTag, 0)                                                   \
    ENTRY(read_list_tag, ReadListTagFn, kReadListTagSig)                \
    ENTRY(CyListTag_vtable, TagVTable, kTagVTableSig)                   \
    ENTRY(append_snbt, AppendSnbtFn, kAppendSnbtSig)                    \
    ENTRY(append_pretty_snbt, AppendPrettySnbtFn, kAppendPrettySnbtSig) \
    ENTRY(make_list_steal, MakeListStealFn, kMakeListStealSig)

struct ListApi {
    QNBT_API_MEMBERS(QNBT_LIST_API)
    int bind() {
        if (bind_api(*this, "_list") < 0) return -1;
        if (!PyType_IsSubtype(ListTag_Type, CyListTag_Type)) {
            PyErr_SetString(PyExc_ImportError, "quorin_nbt._list.ListTag is not a CyListTag subclass");
            return -1;
        }
        return 0;
    }
};

}  // namespace qnbt
