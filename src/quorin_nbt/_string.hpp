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
// bytes, decoded by `decoder`) and returns an exact StringTag made without running
// __init__: under the default decoder, loaded_string_tag's tag of the text. Advances
// the buffer past the payload; null with the reader's or the decoder's exception
// (TypeError when the decoder returns no str).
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

// The StringTag a loader makes for the borrowed str `text` it read (TypeError for a
// non-str): the one exact StringTag shared by every load of that text when _util's cache
// of short texts holds `text`, else a new one. New reference.
inline constexpr char kLoadedStringTagSig[] = "PyObject *(PyObject *)";
using LoadedStringTagFn = PyObject *(PyObject *);

// True when `tag`, an exact StringTag, is the loaders' shared tag of its text (which a
// reference of the sharing table holds). No errors.
inline constexpr char kIsSharedStringTagSig[] = "bool (PyObject *)";
using IsSharedStringTagFn = bool(PyObject *);

// append_snbt (kAppendSnbtSig): the compact SNBT text of an exact StringTag.

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
#define QNBT_STRING_API(CLASS, ENTRY)                                \
    CLASS(StringTag, sizeof(StringTagObject))                        \
    ENTRY(read_string_tag, ReadStringTagFn, kReadStringTagSig)       \
    ENTRY(escape, EscapeFn, kEscapeSig)                              \
    ENTRY(make_string_tag, MakeStringTagFn, kMakeStringTagSig)       \
    ENTRY(append_snbt, AppendSnbtFn, kAppendSnbtSig)                 \
    ENTRY(loaded_string_tag, LoadedStringTagFn, kLoadedStringTagSig) \
    ENTRY(is_shared_string_tag, IsSharedStringTagFn, kIsSharedStringTagSig)

struct StringApi {
    QNBT_API_MEMBERS(QNBT_STRING_API)
    int bind() { return bind_api(*this, "_string"); }
};

}  // namespace qnbt
