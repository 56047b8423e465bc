// _array: AbstractBaseArrayTag and the three numpy-backed array tags (byte, int and
// long arrays), with their binary readers.
#pragma once
#include "_value.hpp"

namespace qnbt {

struct ArrayTagObject {
    TagObject base;   // PyObject_HEAD + vtab; must stay the first member
    PyObject *array;  // owned 1-D C-contiguous numpy array in native byte order, dtype
                      // int8/int32/int64 for ByteArrayTag/IntArrayTag/LongArrayTag; set by
                      // every allocation path, never null afterwards
};

// Reads one array payload (int32 count in the given byte order, then the elements) and
// returns a new exact ByteArrayTag / IntArrayTag / LongArrayTag, or null with an
// exception set (NBTLoadError for a negative count or a short buffer, checked before
// anything is allocated). Advances the buffer past the payload.
inline constexpr char kReadArrayTagSig[] = "PyObject *(BufferContextObject *, int)";
using ReadArrayTagFn = PyObject *(BufferContextObject *, int);

// make_array_tag(tag_id, values, n): a new exact ByteArrayTag (tag id 7), IntArrayTag (11)
// or LongArrayTag (12) holding the n values; OverflowError naming the first value outside
// the element range (the constructor's message), ValueError for another tag id.
inline constexpr char kMakeArrayTagSig[] = "PyObject *(int, const long long *, Py_ssize_t)";
using MakeArrayTagFn = PyObject *(int tag_id, const long long *values, Py_ssize_t n);

// append_snbt (kAppendSnbtSig): the compact SNBT text of an exact array tag.

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
#define QNBT_ARRAY_API(CLASS, ENTRY)                             \
    CLASS(AbstractBaseArrayTag, sizeof(ArrayTagObject))          \
    CLASS(ByteArrayTag, sizeof(ArrayTagObject))                  \
    CLASS(IntArrayTag, sizeof(ArrayTagObject))                   \
    CLASS(LongArrayTag, sizeof(ArrayTagObject))                  \
    ENTRY(read_byte_array_tag, ReadArrayTagFn, kReadArrayTagSig) \
    ENTRY(read_int_array_tag, ReadArrayTagFn, kReadArrayTagSig)  \
    ENTRY(read_long_array_tag, ReadArrayTagFn, kReadArrayTagSig) \
    ENTRY(append_snbt, AppendSnbtFn, kAppendSnbtSig)             \
    ENTRY(make_array_tag, MakeArrayTagFn, kMakeArrayTagSig)

struct ArrayApi {
    QNBT_API_MEMBERS(QNBT_ARRAY_API)
    int bind() { return bind_api(*this, "_array"); }
};

}  // namespace qnbt
