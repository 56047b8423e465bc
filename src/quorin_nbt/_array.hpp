// _array: AbstractBaseArrayTag and the three numpy-backed array tags (byte, int and
// long arrays), with their binary readers.
#pragma once
#include "_value.hpp"

namespace qnbt {

// Elements of up to this many bytes (6 ints, 3 longs: a UUID's 4 ints) are held in the
// tag until its numpy array is first asked for; the tag then fills a 64-byte block.
inline constexpr size_t kHeldArrayBytes = 24;

struct ArrayTagObject {
    TagObject base;                         // PyObject_HEAD + vtab; must stay the first member
    PyObject *array;                        // owned 1-D C-contiguous numpy array in native byte order, dtype
                                            // int8/int32/int64 for ByteArrayTag/IntArrayTag/LongArrayTag; or
                                            // null while the elements are in `held`. Once made, it stays
    Py_ssize_t held_count;                  // while `array` is null: the number of elements in `held`
    alignas(8) char held[kHeldArrayBytes];  // while `array` is null: the elements, native order
};

// The elements an array tag still holds itself (no numpy array made yet), else null:
// read them there rather than make the array. Every other reader takes np_array_of.
inline const char *held_elements(PyObject *tag) noexcept {
    const ArrayTagObject *t = reinterpret_cast<const ArrayTagObject *>(tag);
    return t->array ? nullptr : t->held;
}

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

// np_array_of(tag): the numpy array of an array tag (any of the three classes or a
// subclass), made now and kept when the tag still holds its elements itself. New
// reference, or null with MemoryError.
inline constexpr char kNpArrayOfSig[] = "PyObject *(PyObject *)";
using NpArrayOfFn = PyObject *(PyObject *);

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
    ENTRY(make_array_tag, MakeArrayTagFn, kMakeArrayTagSig)      \
    ENTRY(np_array_of, NpArrayOfFn, kNpArrayOfSig)

struct ArrayApi {
    QNBT_API_MEMBERS(QNBT_ARRAY_API)
    int bind() { return bind_api(*this, "_array"); }
};

}  // namespace qnbt
