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

struct ArrayApi {
    PyTypeObject *AbstractBaseArrayTag_Type = nullptr;
    PyTypeObject *ByteArrayTag_Type = nullptr;
    PyTypeObject *IntArrayTag_Type = nullptr;
    PyTypeObject *LongArrayTag_Type = nullptr;
    ReadArrayTagFn *read_byte_array_tag = nullptr;
    ReadArrayTagFn *read_int_array_tag = nullptr;
    ReadArrayTagFn *read_long_array_tag = nullptr;
    AppendSnbtFn *append_snbt = nullptr;
    MakeArrayTagFn *make_array_tag = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_array"));
        if (!m) return -1;
        PyObject *a = m.get();
        constexpr Py_ssize_t size = sizeof(ArrayTagObject);
        if (import_type(a, "AbstractBaseArrayTag", size, AbstractBaseArrayTag_Type) < 0 ||
            import_type(a, "ByteArrayTag", size, ByteArrayTag_Type) < 0 ||
            import_type(a, "IntArrayTag", size, IntArrayTag_Type) < 0 ||
            import_type(a, "LongArrayTag", size, LongArrayTag_Type) < 0 ||
            qnbt::bind(a, "read_byte_array_tag", kReadArrayTagSig, read_byte_array_tag) < 0 ||
            qnbt::bind(a, "read_int_array_tag", kReadArrayTagSig, read_int_array_tag) < 0 ||
            qnbt::bind(a, "read_long_array_tag", kReadArrayTagSig, read_long_array_tag) < 0 ||
            qnbt::bind(a, "append_snbt", kAppendSnbtSig, append_snbt) < 0 ||
            qnbt::bind(a, "make_array_tag", kMakeArrayTagSig, make_array_tag) < 0)
            return -1;
        return 0;
    }
};

}  // namespace qnbt
