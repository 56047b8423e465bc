// _string: StringTag, the tag holding one str, and the native entries siblings call
// (the binary reader, SNBT escaping and a constructor that skips __init__).
#pragma once
#include "_value.hpp"

namespace qnbt {

struct StringTagObject {
    TagObject base;   // PyObject_HEAD + vtab; must stay the first member
    PyObject *value;  // owned str, or None until __init__ runs; never null after tp_new
};

// Reads one string payload (u16 length in the given byte order, then the encoded
// bytes, decoded by `decoder`) and returns a new exact StringTag without running
// __init__. Advances the buffer past the payload; null with the reader's or the
// decoder's exception (TypeError when the decoder returns no str).
inline constexpr char kReadStringTagSig[] = "PyObject *(BufferContextObject *, int, PyObject *)";
using ReadStringTagFn = PyObject *(BufferContextObject *, int, PyObject *);

// SNBT escaping of a borrowed str: every \ becomes \\ and every " becomes \". New
// reference (the argument itself when nothing needs escaping); AttributeError for
// None, TypeError for any other non-str.
inline constexpr char kEscapeSig[] = "PyObject *(PyObject *)";
using EscapeFn = PyObject *(PyObject *);

// A new exact StringTag holding the borrowed str `text` (TypeError for a non-str).
inline constexpr char kMakeStringTagSig[] = "PyObject *(PyObject *)";
using MakeStringTagFn = PyObject *(PyObject *);

// append_snbt (kAppendSnbtSig): the compact SNBT text of an exact StringTag.

struct StringApi {
    PyTypeObject *StringTag_Type = nullptr;
    ReadStringTagFn *read_string_tag = nullptr;
    EscapeFn *escape = nullptr;
    MakeStringTagFn *make_string_tag = nullptr;
    AppendSnbtFn *append_snbt = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_string"));
        if (!m) return -1;
        PyObject *s = m.get();
        if (import_type(s, "StringTag", sizeof(StringTagObject), StringTag_Type) < 0 ||
            qnbt::bind(s, "read_string_tag", kReadStringTagSig, read_string_tag) < 0 ||
            qnbt::bind(s, "escape", kEscapeSig, escape) < 0 ||
            qnbt::bind(s, "make_string_tag", kMakeStringTagSig, make_string_tag) < 0 ||
            qnbt::bind(s, "append_snbt", kAppendSnbtSig, append_snbt) < 0)
            return -1;
        return 0;
    }
};

}  // namespace qnbt
